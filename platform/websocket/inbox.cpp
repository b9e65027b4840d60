// The read side shared by both faces: the messages read ahead and the connection's end.
#include "platform/websocket/connection.h"

namespace kestrova_platform::websocket::detail {

// Reading resumes only when it was paused and the count has dropped below read_ahead_bytes_. For
// example, with a limit of 1000 and 1040 bytes held, taking 100 bytes resumes it. Clearing paused
// here means only one taker calls read_next.
bool Connection::taken(std::size_t bytes) {
  inbox_->bytes -= bytes;
  if (!inbox_->paused || inbox_->bytes >= read_ahead_bytes_) return false;
  inbox_->paused = false;
  return true;
}

// The end is never cleared, so every take after the last message reports it again.
std::optional<ReadResult> Connection::try_take() {
  std::optional<ReadResult> out;
  bool read_more = false;
  {
    std::lock_guard lock(inbox_->mutex);
    if (!inbox_->items.empty()) {
      read_more = taken(held_bytes(inbox_->items.front().data.size()));
      out.emplace(std::move(inbox_->items.front()));
      inbox_->items.pop_front();
    } else if (inbox_->end) {
      out.emplace(std::unexpected(*inbox_->end));
    }
  }
  // read_next is called after the lock is released.
  if (read_more) read_next();
  return out;
}

// All messages are moved out, so the end returned always follows them.
std::optional<WsError> Connection::take_all(std::vector<Message>& into) {
  std::optional<WsError> end;
  bool read_more = false;
  {
    std::lock_guard lock(inbox_->mutex);
    const std::size_t bytes = inbox_->bytes;
    for (auto& message : inbox_->items) into.push_back(std::move(message));
    inbox_->items.clear();
    read_more = taken(bytes);
    end = inbox_->end;
  }
  if (read_more) read_next();
  return end;
}

std::optional<std::size_t> Connection::room_to_read() {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->bytes < read_ahead_bytes_) return read_ahead_bytes_ - inbox_->bytes;
  // paused is set under the same lock that takers check, so no take can slip between this check
  // and the pause.
  inbox_->paused = true;
  return std::nullopt;
}

void Connection::deliver_messages(std::vector<Message>& batch) {
  if (batch.empty()) return;
  std::lock_guard lock(inbox_->mutex);
  for (auto& message : batch) {
    // The end is set while the Close is still queued, so takers get the Close first. A whole batch
    // may push bytes past the limit.
    if (message.type == MessageType::Close && !inbox_->end) {
      inbox_->end = WsError::make(WsErrorKind::Closed, "the connection was closed by the peer");
    }
    inbox_->bytes += held_bytes(message.data.size());
    inbox_->items.push_back(std::move(message));
  }
  batch.clear();
  inbox_->waiters.notify_all();
  inbox_->ready.notify_all();
}

void Connection::deliver_end(WsError error) {
  std::lock_guard lock(inbox_->mutex);
  if (inbox_->end) return;
  inbox_->end.emplace(std::move(error));
  inbox_->waiters.notify_all();
  inbox_->ready.notify_all();
}

}  // namespace kestrova_platform::websocket::detail
