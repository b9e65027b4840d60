// The DXtrade adapter's BrokerHandle: the web API operations of one logged-in session.
// Their effects on the trading state (order states, positions, quotes, short locates)
// arrive only through the push channel.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/cookies.h"
#include "core/src/dxtrade/rest.h"
#include "core/src/dxtrade/timings.h"
#include "platform/websocket/blocking_client.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::dxtrade {

class DxTradeHandle final : public broker::BrokerHandle {
 public:
  struct Session {
    std::string base_url;     // without trailing "/"
    std::string csrf_token;   // may be empty
    std::string tracking_id;  // may be empty
    std::optional<std::string> default_route;
    std::shared_ptr<const rest::Agent> agent;
    std::shared_ptr<auth::SharedCookieJar> cookies;
    std::optional<std::string> current_account_id;
    bool allow_live = false;
    // Ends the session's push channel from any thread (the push thread owns the channel).
    kestrova_platform::websocket::BlockingWebSocket::Closer push_closer;
  };

  explicit DxTradeHandle(Session session, Timings timings = {});

  // The headers of every web API call: the API header set with the jar as it is now.
  kestrova_platform::http::Headers auth_headers() const;
  std::optional<std::string> current_account_id() const;
  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& default_route() const { return default_route_; }
  bool allow_live() const { return allow_live_; }

  // Places one order already read by the order entry: the pre-check, then the order.
  broker::Result<std::string> send_order(const OrderTicket& order) const;

  broker::Result<std::string> place_order(const broker::OrderRequest& request) const override;
  broker::Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const override;
  broker::Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const override;
  broker::Result<std::vector<kestrova_core::types::SymbolSuggest>> search_symbol(std::string_view query) const override;
  broker::Result<kestrova_core::types::Instrument> get_instrument_info(std::string_view symbol) const override;
  broker::Result<void> switch_account(std::string_view account_id) const override;
  broker::Result<void> subscribe_quotes(std::span<const std::string> symbols) const override;
  broker::Result<void> subscribe_depth(std::span<const std::string> add,
                                       std::span<const std::string> remove) const override;
  broker::Result<void> subscribe_timeandsale(std::span<const std::string> add,
                                             std::span<const std::string> remove) const override;
  std::string_view broker_name() const override { return "dxtrade"; }
  // Positions and orders arrive only by push; the listing defaults stay empty. The push
  // channel ends with the connection, so the link needs no probe. Its LADDER and
  // TIME_AND_SALE messages are the broker's own depth and prints.
  broker::Capabilities capabilities() const override {
    return {.lists_positions_and_orders = false, .gives_market_depth = true};
  }
  broker::Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const override;
  broker::Result<void> request_short_locate(std::string_view symbol, std::uint64_t quantity,
                                            std::string_view destination) const override;
  broker::Result<void> accept_short_locate(std::string_view locate_id) const override;
  broker::Result<void> decline_short_locate(std::string_view locate_id) const override;
  // Closes the push channel with a Close message; its thread then ends, and with it the
  // session's event channel. The web API calls still under way end at once (their outcome
  // not known when they may have reached the server), and later ones are not sent.
  void disconnect() const override;

 private:
  struct Subscription;
  void subscribe(const Subscription& kind, std::string url, std::string body) const;
  broker::Result<void> short_locate(std::string_view word, std::string url) const;
  std::string account_or_empty() const;
  // An order's request id that no earlier order of this session had: the order log knows a
  // sent order by it until the server reports the order.
  std::string fresh_request_id() const;

  std::string base_url_;
  std::string csrf_token_;
  std::string tracking_id_;
  std::optional<std::string> default_route_;
  std::shared_ptr<const rest::Agent> agent_;
  std::shared_ptr<auth::SharedCookieJar> cookies_;
  mutable std::mutex account_mutex_;
  mutable std::optional<std::string> current_account_id_;  // guarded by account_mutex_
  bool allow_live_;
  kestrova_platform::websocket::BlockingWebSocket::Closer push_closer_;
  Timings timings_;
  mutable std::mutex requests_mutex_;
  mutable std::set<std::string> request_ids_;  // of the orders sent; guarded by requests_mutex_
};

namespace rest {
// The error body's text, with the reply's cookies merged into the jar; empty (after a log
// line) when there was no reply.
std::string extract_error_body(const http::HttpError& failure, auth::SharedCookieJar& cookies);
}  // namespace rest

}  // namespace kestrova_core::dxtrade
