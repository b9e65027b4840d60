// The blocking client's streams: a subscription's queue and end, and the requests that
// open one (order updates, P&L, market depth, tick-by-tick, market data).
#include "platform/runtime/try.h"
#include "platform/tws/client.h"
#include "platform/tws/session.h"
#include "platform/tws/stream_request.h"

namespace kestrova_platform::tws {

Subscription::Subscription(std::shared_ptr<detail::Session> session, std::shared_ptr<detail::Channel> channel,
                           Kind kind, std::int64_t id, std::string cancel_payload)
    : session_(std::move(session)), channel_(std::move(channel)), kind_(kind), id_(id),
      cancel_payload_(std::move(cancel_payload)) {}

// The moved-from subscription holds no session, so its end does nothing.
Subscription::Subscription(Subscription&& other) noexcept = default;

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    channel_ = std::move(other.channel_);
    kind_ = other.kind_;
    id_ = other.id_;
    cancel_payload_ = std::move(other.cancel_payload_);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!session_) return;
  switch (kind_) {
    case Kind::Request: session_->unregister_request(static_cast<int>(id_)); break;
    case Kind::Order: session_->unregister_order(static_cast<OrderId>(id_), channel_); break;
    case Kind::OrderStream: session_->unregister_order_stream(static_cast<std::uint64_t>(id_)); break;
  }
  session_->send_cancel(cancel_payload_);
  session_.reset();
  channel_.reset();
}

std::expected<Message, TwsError> Subscription::next(std::chrono::milliseconds timeout) {
  if (!channel_) return std::unexpected(detail::disconnected_error("subscription released"));
  return channel_->pop_until(detail::Clock::now() + timeout);
}

std::expected<std::optional<Message>, TwsError> Subscription::try_next() {
  if (!channel_) return std::unexpected(detail::disconnected_error("subscription released"));
  return channel_->try_pop();
}

// ----------------------------------------------------------------------------------------

std::expected<Subscription, TwsError> TwsClient::order_updates() {
  if (!session_->open()) return std::unexpected(detail::disconnected_error("connection closed"));
  auto [token, channel] = session_->register_order_stream();
  return Subscription(session_, std::move(channel), Subscription::Kind::OrderStream, static_cast<std::int64_t>(token),
                      {});
}

// Registered before sending, so a quick answer is not missed; the cancel is armed only
// once the request went out.
std::expected<Subscription, TwsError> TwsClient::request_stream(detail::StreamRequest request) {
  Subscription stream(session_, session_->register_request(request.req_id), Subscription::Kind::Request,
                      request.req_id, {});
  TRY(session_->send(request.request));
  stream.cancel_payload_ = std::move(request.cancel);
  return stream;
}

std::expected<Subscription, TwsError> TwsClient::pnl(std::string_view account, std::string_view model_code) {
  return request_stream(TRY(detail::pnl_request(*session_, account, model_code)));
}

std::expected<Subscription, TwsError> TwsClient::market_depth(const Contract& contract, int rows, bool smart_depth) {
  return request_stream(TRY(detail::market_depth_request(*session_, contract, rows, smart_depth)));
}

std::expected<Subscription, TwsError> TwsClient::tick_by_tick(const Contract& contract, std::string_view tick_type,
                                                              int number_of_ticks, bool ignore_size) {
  return request_stream(
      TRY(detail::tick_by_tick_request(*session_, contract, tick_type, number_of_ticks, ignore_size)));
}

std::expected<Subscription, TwsError> TwsClient::market_data(const Contract& contract, std::string_view generic_ticks,
                                                             bool snapshot, bool regulatory_snapshot) {
  return request_stream(
      TRY(detail::market_data_request(*session_, contract, generic_ticks, snapshot, regulatory_snapshot)));
}

}  // namespace kestrova_platform::tws
