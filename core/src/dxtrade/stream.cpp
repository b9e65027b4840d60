#include "core/src/dxtrade/stream.h"

#include "core/src/debug.h"
#include "core/src/dxtrade/headers.h"
#include "core/src/dxtrade/push_log.h"
#include "core/src/dxtrade/rest.h"

#include <fmt/format.h>
#include <pthread.h>

#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrova_core::dxtrade {

namespace ws {

namespace {

using Clock = std::chrono::steady_clock;
using types::debug_line;
using types::stderr_line;

// Sends every event of the messages, in order; false when the receiver is gone.
bool forward(types::FrameParts parts, broker::EventSender& events) {
  for (auto& message : parts.messages) {
    for (auto& event : std::move(message).into_broker_events()) {
      if (!events.send(std::move(event))) return false;
    }
  }
  return true;
}

// A message still unfinished when the channel goes quiet or ends will not be completed:
// what of it can be read is delivered.
bool forward_unfinished(PushSocket& channel, broker::EventSender& events) {
  if (channel.frames.pending_bytes() == 0) return true;
  return forward(channel.frames.flush(), events);
}

// Why the channel ended, when the server did not simply close it: what the page shows
// must not blame the server for an end made here, nor call a hung server a closed one.
std::optional<std::string> end_cause(const websocket::WsError& failure) {
  switch (failure.kind) {
    // A message over the size limit, or one that breaks the protocol, is refused here.
    case websocket::WsErrorKind::Protocol:
      return fmt::format("push channel closed by this program: {}", failure.text);
    // Nothing at all came for the liveness limit, not even a Pong: the server or the
    // network went while the connection stayed up.
    case websocket::WsErrorKind::Unanswered:
      return "server not responding";
    // Torn down without an orderly close: by the server, a proxy or the network between.
    case websocket::WsErrorKind::Disconnected:
      if (failure.reset) return "connection reset";
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

enum class Read { Continue, End };

Read read_one(PushSocket& channel, broker::EventSender& events) {
  auto message = channel.socket.read();
  if (!message) {
    if (message.error().kind == websocket::WsErrorKind::Timeout) {
      if (!forward_unfinished(channel, events)) return Read::End;
      debug_line("[ws] Heartbeat: nothing from the server for {} ms", channel.socket.read_timeout().count());
      return events.send(broker::BrokerEvent::Heartbeat{}) ? Read::Continue : Read::End;
    }
    if (channel.socket.closed_by_closer()) {
      // The session was ended here (a disconnect, the program's end): our Close went out
      // and the server answered it, or its time ran out.
      stderr_line("[ws] Push channel closed by this program");
      (void)forward_unfinished(channel, events);
      return Read::End;
    }
    stderr_line("[ws] Stream error (closing): {}", message.error().text);
    (void)forward_unfinished(channel, events);
    if (auto cause = end_cause(message.error())) (void)events.send(broker::BrokerEvent::Ended{std::move(*cause)});
    return Read::End;
  }
  switch (message->type) {
    case websocket::MessageType::Text:
      return forward(channel.frames.feed(message->data), events) ? Read::Continue : Read::End;
    case websocket::MessageType::Close:
      stderr_line("[ws] Server sent Close frame — stream ending");
      (void)forward_unfinished(channel, events);
      return Read::End;
    case websocket::MessageType::Binary:
      break;
  }
  return Read::Continue;
}

}  // namespace

void SessionRefresher::refresh(std::chrono::milliseconds timeout) const {
  const std::string jar_text = cookies->header_string();
  const auto agent = rest::make_agent(timeout, extra_ca_file);
  auto reply = agent->get(base_url + "/api/users/settings", auth::refresh_headers(csrf_token, tracking_id, jar_text));
  if (reply) {
    const std::size_t merged = cookies->merge_from_response(*reply);
    if (merged != 0) debug::log_always(fmt::format("[ws] HTTP session refresh: {} Set-Cookie headers merged", merged));
    debug_line("[ws] HTTP session refresh OK (status={})", reply->status);
    return;
  }
  const auto& failure = reply.error();
  if (failure.response) {
    const std::size_t merged = cookies->merge_from_response(*failure.response);
    debug::log_always(fmt::format("[ws] HTTP session refresh FAILED: HTTP {} (cookies updated: {})",
                                  failure.response->status, merged != 0));
    return;
  }
  debug::log_always(fmt::format("[ws] HTTP session refresh FAILED: {} (connection/timeout error)", failure.text));
}

void stream(PushSocket channel, std::optional<SessionRefresher> refresher, broker::EventSender events,
            const Timings& timings) {
  auto keepalive_from = Clock::now();
  // The first refresh falls due `first_refresh` after the start, later ones a full
  // interval after the one before.
  auto refresh_from = keepalive_from - (timings.refresh_interval - timings.first_refresh);
  for (;;) {
    if (read_one(channel, events) == Read::End) break;

    // Looked at after each read, so a silent channel is served within one read time-out.
    const auto now = Clock::now();
    if (now - keepalive_from >= timings.keepalive_interval) {
      if (auto sent = channel.socket.send_text("X"); sent) {
        debug_line("[ws] keepalive sent");
      } else {
        stderr_line("[ws] keepalive send FAILED: {}", sent.error().text);
      }
      keepalive_from = Clock::now();
    }
    if (now - refresh_from >= timings.refresh_interval) {
      if (refresher) refresher->refresh(timings.refresh_timeout);
      refresh_from = Clock::now();
    }
  }
  close_quietly(channel);
}

}  // namespace ws

DxTradeStreamer::DxTradeStreamer(ws::PushSocket channel, std::optional<ws::SessionRefresher> refresher,
                                 Timings timings)
    : channel_(std::move(channel)), refresher_(std::move(refresher)), timings_(timings) {}

broker::Result<broker::StreamStart> DxTradeStreamer::start() && {
  ws::set_read_timeout(channel_, timings_.stream_read_timeout);
  auto [sender, receiver] = kestrova_platform::runtime::event_channel<broker::BrokerEvent>();
  try {
    std::thread worker([channel = std::move(channel_), refresher = std::move(refresher_), events = std::move(sender),
                        timings = timings_]() mutable {
      pthread_setname_np(pthread_self(), "dxtrade-push");
      ws::stream(std::move(channel), std::move(refresher), std::move(events), timings);
    });
    return broker::StreamStart{std::move(receiver), std::move(worker)};
  } catch (const std::system_error& e) {
    return std::unexpected(error::Error::IoError(fmt::format("could not start the push thread: {}", e.what())));
  }
}

}  // namespace kestrova_core::dxtrade
