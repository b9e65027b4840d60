// The read side shared by both faces: the one message read ahead and the connection's end.
#include "platform/websocket/connection.h"

namespace kestrova_platform::websocket::detail {

std::optional<ReadResult> Connection::try_take() {
  std::optional<ReadResult> out;
  bool read_more = false;
  {
    std::lock_guard lock(inbox_->mutex);
    if (inbox_->item) {
      read_more = inbox_->item->type != MessageType::Close && !inbox_->end;
      out.emplace(std::move(*inbox_->item));
      inbox_->item.reset();
    } else if (inbox_->end) {
      out.emplace(std::unexpected(*inbox_->end));
    }
  }
  if (read_more) read_next();
  return out;
}

void Connection::deliver_message(Message message) {
  std::lock_guard lock(inbox_->mutex);
  if (message.type == MessageType::Close && !inbox_->end) {
    inbox_->end = WsError::make(WsErrorKind::Closed, "the connection was closed by the peer");
  }
  inbox_->item.emplace(std::move(message));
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
