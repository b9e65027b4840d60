#include "core/src/dxtrade/push_channel.h"

#include "core/src/dxtrade/push_events.h"
#include "platform/websocket/address.h"
#include "platform/websocket/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace kestrova_core::dxtrade::ws {

namespace {

using Clock = std::chrono::steady_clock;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool is_timeout(const websocket::WsError& error) { return error.kind == websocket::WsErrorKind::Timeout; }

// What a drain does with the messages of one frame; true when they held an ACCOUNTS message.
bool take(types::FrameParts parts, state::AppState& state, OrderListing& orders, std::string* tracking_id,
          bool replace_tracking_id) {
  if (tracking_id != nullptr && parts.tracking_id && (replace_tracking_id || tracking_id->empty())) {
    *tracking_id = std::move(*parts.tracking_id);
  }
  bool accounts = false;
  for (auto& message : parts.messages) {
    accounts = accounts || message.is<types::DxTradeMessage::Accounts>();
    orders.apply(state, std::move(message));
  }
  return accounts;
}

enum class DrainEnd { Deadline, Accounts, Closed };

struct Drained {
  DrainEnd end = DrainEnd::Deadline;
  bool received = false;                      // a text or binary message came
  std::optional<websocket::WsError> failure;  // what ended a Closed drain, unless a Close message
};

// Reads until the deadline, a Close or a broken connection; with `stop_at_accounts`, also
// after the first frame that held an ACCOUNTS message. Each read waits at most until the
// deadline: the channel's read time-out is only the longest a read may take.
Drained drain(PushSocket& channel, state::AppState& state, OrderListing& orders, std::string* tracking_id,
              bool replace_tracking_id, bool stop_at_accounts, Clock::time_point deadline) {
  const auto read_timeout = channel.socket.read_timeout();
  Drained out;
  for (auto left = deadline - Clock::now(); left > Clock::duration::zero(); left = deadline - Clock::now()) {
    const auto wait = std::min(read_timeout, std::chrono::ceil<std::chrono::milliseconds>(left));
    channel.socket.set_read_timeout(wait);
    auto message = channel.socket.read();
    if (!message) {
      // A channel quiet for a whole read time-out will not finish a message it left
      // unfinished; one cut short by the deadline is left to the reads that follow.
      const bool accounts = wait == read_timeout && channel.frames.pending_bytes() != 0 &&
                            take(channel.frames.flush(), state, orders, tracking_id, replace_tracking_id);
      if (!is_timeout(message.error())) {
        out.end = DrainEnd::Closed;
        out.failure = std::move(message.error());
        break;
      }
      if (accounts && stop_at_accounts) {
        out.end = DrainEnd::Accounts;
        break;
      }
      continue;
    }
    if (message->type == websocket::MessageType::Close) {
      if (channel.frames.pending_bytes() != 0) {
        take(channel.frames.flush(), state, orders, tracking_id, replace_tracking_id);
      }
      out.end = DrainEnd::Closed;
      break;
    }
    out.received = true;
    if (message->type == websocket::MessageType::Text &&
        take(channel.frames.feed(message->data), state, orders, tracking_id, replace_tracking_id) && stop_at_accounts) {
      out.end = DrainEnd::Accounts;
      break;
    }
  }
  channel.socket.set_read_timeout(read_timeout);
  return out;
}

std::string seconds(std::chrono::milliseconds duration) {
  return fmt::format("{:g} s", static_cast<double>(duration.count()) / 1000.0);
}

// What the server did instead of sending its accounts, in the trader's words.
std::string without_accounts(const Drained& drained, std::chrono::milliseconds waited) {
  if (drained.end == DrainEnd::Deadline) {
    return drained.received ? fmt::format("the push channel brought none within {}", seconds(waited))
                            : fmt::format("the server sent nothing on the push channel within {}", seconds(waited));
  }
  if (!drained.failure) return "the server closed the push channel";
  if (drained.failure->kind == websocket::WsErrorKind::Unanswered) {
    return "the server stopped answering on the push channel";
  }
  return fmt::format("the push channel broke ({})", drained.failure->text);
}

}  // namespace

std::string push_address(std::string_view base_url) {
  std::string address = replace_all(std::string(base_url), "https://", "wss://");
  address = replace_all(std::move(address), "http://", "ws://");
  return fmt::format(
      "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false",
      address, "0");
}

std::string host_part(std::string_view base_url) {
  const auto scheme = base_url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? base_url : base_url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

void set_read_timeout(PushSocket& channel, std::chrono::milliseconds timeout) { channel.socket.set_read_timeout(timeout); }

void close_quietly(PushSocket& channel) { (void)channel.socket.close(); }

broker::Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header, const Timings& timings,
                                    const std::string& extra_ca_file) {
  websocket::ConnectOptions options;
  options.url = push_address(base_url);
  options.headers = {{"Host", host_part(base_url)},
                     {"Cookie", std::string(cookie_header)},
                     {"Origin", std::string(base_url)}};
  options.extra_ca_file = extra_ca_file;
  options.liveness = websocket::Liveness{timings.liveness_ping_after, timings.liveness_give_up};
  options.close_timeout = timings.close_answer;
  // The reasons name the header, never its value: the Cookie value is the session.
  if (auto address = websocket::parse_address(options.url); !address) {
    return std::unexpected(error::Error::WebSocketError(fmt::format("Failed to build WS request: {}", address.error().text)));
  }
  if (auto bad = websocket::check_request_headers(options.headers)) {
    return std::unexpected(error::Error::WebSocketError(fmt::format("Failed to build WS request: {}", bad->text)));
  }
  auto socket = websocket::BlockingWebSocket::connect(std::move(options));
  if (!socket) return std::unexpected(error::Error::from_websocket_failure(socket.error().text));

  Handshake out{state::AppState::new_state(), std::string(), PushSocket{std::move(*socket), types::PushFrameSplitter()},
                std::string(), OrderListing()};
  set_read_timeout(out.channel, timings.handshake_read_timeout);
  const Drained first = drain(out.channel, out.state, out.orders, &out.tracking_id, true, true,
                              Clock::now() + timings.accounts_drain);
  if (first.end == DrainEnd::Accounts) {
    drain(out.channel, out.state, out.orders, &out.tracking_id, false, false,
          Clock::now() + timings.after_accounts_drain);
  } else {
    out.without_accounts = without_accounts(first, timings.accounts_drain);
  }
  out.state.connected = true;
  out.state.status = "Connected";
  return out;
}

void drain_into(Handshake& session, std::chrono::milliseconds duration) {
  drain(session.channel, session.state, session.orders, nullptr, false, false, Clock::now() + duration);
}

}  // namespace kestrova_core::dxtrade::ws
