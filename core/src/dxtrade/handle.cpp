#include "core/src/dxtrade/handle.h"

#include "core/src/debug.h"
#include "core/src/dxtrade/account_switch.h"
#include "core/src/dxtrade/headers.h"
#include "core/src/dxtrade/push_log.h"
#include "platform/http/text.h"
#include "platform/runtime/try.h"

#include <fmt/format.h>

#include <utility>

namespace kestrova_core::dxtrade {

namespace http = kestrova_platform::http;
using broker::Result;
using error::Error;
using kestrova_platform::http::percent_encode;
using types::debug_line;
using types::stderr_line;

namespace {

// The pre-check only informs the log: every outcome lets the order follow.
void log_precheck(const std::expected<http::Response, http::HttpError>& reply) {
  if (!reply) {
    stderr_line("[order] pre-check failed (continuing): {}", reply.error().text);
    return;
  }
  stderr_line("{}", convert::precheck_line(rest::body_or_empty(*reply)));
}

}  // namespace

// The debug-log lines of one subscription request.
struct DxTradeHandle::Subscription {
  const char* area;     // "[quotes]"
  const char* replied;  // "marketdata subscribe response"
  const char* failed;   // "marketdata subscribe failed"
};

DxTradeHandle::DxTradeHandle(Session session, Timings timings)
    : base_url_(std::move(session.base_url)),
      csrf_token_(std::move(session.csrf_token)),
      tracking_id_(std::move(session.tracking_id)),
      default_route_(std::move(session.default_route)),
      agent_(std::move(session.agent)),
      cookies_(std::move(session.cookies)),
      current_account_id_(std::move(session.current_account_id)),
      allow_live_(session.allow_live),
      push_closer_(std::move(session.push_closer)),
      timings_(timings) {}

void DxTradeHandle::disconnect() const {
  push_closer_.close();
  // A web API call still waiting for the server (a server that hangs) ends now: the session is
  // over, and nothing waits for it any more.
  if (agent_) agent_->close();
}

http::Headers DxTradeHandle::auth_headers() const {
  return auth::api_headers(base_url_, csrf_token_, tracking_id_, cookies_->header_string());
}

std::optional<std::string> DxTradeHandle::current_account_id() const {
  std::lock_guard lock(account_mutex_);
  return current_account_id_;
}

std::string DxTradeHandle::account_or_empty() const { return current_account_id().value_or(std::string()); }

// ---- orders ------------------------------------------------------------------------------

Result<std::string> DxTradeHandle::place_order(const broker::OrderRequest& request) const {
  std::optional<std::string_view> effect;
  if (request.position_effect) effect = *broker::word_for(convert::kPositionEffects, *request.position_effect);
  std::optional<std::string_view> instrument_id;
  if (request.instrument_id) instrument_id = *request.instrument_id;
  return send_order(OrderTicket{request.symbol, *broker::word_for(convert::kOrderSides, request.side),
                                request.quantity, *broker::word_for(convert::kOrderTypes, request.type),
                                request.limit_price, request.stop_price,
                                *broker::word_for(convert::kTimesInForce, request.time_in_force), effect,
                                instrument_id});
}

std::string DxTradeHandle::fresh_request_id() const {
  // Drawn again while it repeats one already sent (nine thousand numbers per tracking id);
  // a session that used up nearly all of them takes what the last draw gives.
  std::lock_guard lock(requests_mutex_);
  std::string id = convert::order_request_id(tracking_id_);
  for (int draw = 0; draw < 64 && request_ids_.contains(id); ++draw) id = convert::order_request_id(tracking_id_);
  request_ids_.insert(id);
  return id;
}

Result<std::string> DxTradeHandle::send_order(const OrderTicket& order) const {
  const std::string account = account_or_empty();
  const std::string request_id = fresh_request_id();
  std::string body = convert::order_body(order, account, default_route_, request_id);
  http::Headers headers = auth_headers();
  stderr_line("[order] payload: {}", body);

  const std::string precheck_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  stderr_line("[order] POST {} (pre-check)", precheck_url);
  log_precheck(agent_->send(http::Request{http::Method::Post, precheck_url, headers, body, timings_.precheck_timeout}));

  const std::string order_url = base_url_ + "/api/orders/single";
  stderr_line("[order] POST {} (order)", order_url);
  const auto watcher = send_watcher();
  const auto sent = convert::sent_order(order, account, request_id);
  if (watcher) watcher->order_sending(sent);
  auto answer = rest::send_order_request(
      *agent_, http::Request{http::Method::Post, order_url, std::move(headers), std::move(body), std::nullopt},
      "order");
  if (watcher) watcher->order_answered(sent, answer);
  return answer;
}

Result<std::string> DxTradeHandle::cancel_order(std::string_view account_id, std::string_view order_chain_id) const {
  const std::string url = fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                                      percent_encode(account_id), percent_encode(order_chain_id));
  const auto watcher = send_watcher();
  if (watcher) watcher->cancel_sending(account_id, order_chain_id);
  auto answer = rest::send_order_request(
      *agent_, http::Request{http::Method::Delete, url, auth_headers(), std::nullopt, std::nullopt}, "cancel");
  if (watcher) watcher->cancel_answered(account_id, order_chain_id, answer);
  return answer;
}

Result<std::string> DxTradeHandle::close_position(std::string_view position_code, std::string_view symbol) const {
  std::string body = convert::close_body(current_account_id(), position_code, symbol, convert::close_request_id());
  return rest::send_order_request(*agent_,
                                  http::Request{http::Method::Post, base_url_ + "/api/positions/close", auth_headers(),
                                                std::move(body), std::nullopt},
                                  "close order");
}

// ---- lookups -----------------------------------------------------------------------------

Result<std::vector<kestrova_core::types::SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view query) const {
  const std::string url =
      fmt::format("{}/api/suggest/multiasset?text={}&instrumentTypes=STOCK&instrumentTypes=ETF&groupBy=NONE", base_url_,
                  percent_encode(query));
  const std::string body =
      TRY(rest::send_for_text(*agent_, http::Request{http::Method::Get, url, auth_headers(), std::nullopt, std::nullopt}));
  return convert::read_suggestions(body);
}

Result<kestrova_core::types::Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) const {
  const std::string url = fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                                      base_url_, percent_encode(symbol));
  const std::string body =
      TRY(rest::send_for_text(*agent_, http::Request{http::Method::Get, url, auth_headers(), std::nullopt, std::nullopt}));
  return convert::read_instrument(body);
}

// ---- account -----------------------------------------------------------------------------

Result<void> DxTradeHandle::switch_account(std::string_view account_id) const {
  // The jar stays locked for the whole switch: no request may go out with the cookies of
  // the account being left while the server moves the session.
  TRY(cookies_->with_lock([&](auth::CookieJar& jar) {
    return auth::switch_account(*agent_, base_url_, csrf_token_, account_id, jar);
  }));
  std::lock_guard lock(account_mutex_);
  current_account_id_ = std::string(account_id);
  return {};
}

// ---- subscriptions and history -------------------------------------------------------------

void DxTradeHandle::subscribe(const Subscription& kind, std::string url, std::string body) const {
  debug_line("{} PUT {} body={}", kind.area, url, body);
  auto reply = agent_->send(http::Request{http::Method::Put, url, auth_headers(), std::move(body), std::nullopt});
  if (reply) {
    debug_line("{} {}: {}", kind.area, kind.replied, rest::excerpt(rest::body_or_empty(*reply), 500));
  } else {
    debug_line("{} {}: {}", kind.area, kind.failed, reply.error().text);
  }
}

Result<void> DxTradeHandle::subscribe_quotes(std::span<const std::string> symbols) const {
  static constexpr Subscription kInstruments{"[instruments]", "subscribe response", "subscribe failed"};
  static constexpr Subscription kQuotes{"[quotes]", "marketdata subscribe response", "marketdata subscribe failed"};
  subscribe(kInstruments, base_url_ + "/api/instruments/subscribeInstrumentSymbols", convert::instruments_body(symbols));
  subscribe(kQuotes, base_url_ + "/api/marketdata", convert::quotes_body(symbols));
  return {};
}

Result<void> DxTradeHandle::subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) const {
  static constexpr Subscription kDepth{"[depth]", "marketdepth subscribe response", "marketdepth subscribe failed"};
  subscribe(kDepth, base_url_ + "/api/marketdepth", convert::depth_body(add, remove));
  return {};
}

Result<void> DxTradeHandle::subscribe_timeandsale(std::span<const std::string> add,
                                                  std::span<const std::string> remove) const {
  static constexpr Subscription kTas{"[tas]", "timeandsale subscribe response", "timeandsale subscribe failed"};
  subscribe(kTas, base_url_ + "/api/timeandsale", convert::timeandsale_body(add, remove));
  return {};
}

Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) const {
  const std::string url = fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  debug_line("[orders] POST {}", url);
  auto reply = agent_->send(http::Request{http::Method::Post, url, auth_headers(), std::string(), std::nullopt});
  if (reply) {
    debug_line("[orders] historyToOrders request accepted");
  } else {
    debug_line("[orders] historyToOrders failed: {}", reply.error().text);
  }
  return {};
}

// ---- short locates -------------------------------------------------------------------------

Result<void> DxTradeHandle::request_short_locate(std::string_view symbol, std::uint64_t quantity,
                                                 std::string_view /*destination: not sent*/) const {
  return short_locate("issue", fmt::format("{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
                                           percent_encode(account_or_empty()), percent_encode(symbol), quantity));
}

Result<void> DxTradeHandle::accept_short_locate(std::string_view locate_id) const {
  return short_locate("accept", fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                                            percent_encode(account_or_empty()), percent_encode(locate_id)));
}

Result<void> DxTradeHandle::decline_short_locate(std::string_view locate_id) const {
  return short_locate("decline", fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                                             percent_encode(account_or_empty()), percent_encode(locate_id)));
}

Result<void> DxTradeHandle::short_locate(std::string_view word, std::string url) const {
  const bool issue = word == "issue";
  debug::log_always(fmt::format("[sls] POST {} ({})", url, word));
  cookies_->with_lock([](const auth::CookieJar& jar) { auth::log_cookie_keys(jar); });
  auto reply = agent_->send(http::Request{http::Method::Post, url, auth_headers(), std::string(), std::nullopt});
  if (reply) {
    const std::size_t set_cookies = cookies_->merge_from_response(*reply);
    if (issue && set_cookies != 0) {
      debug::log_always(fmt::format("[sls] issue Set-Cookie received: {} cookies updated", set_cookies));
    }
    const std::string_view body = rest::body_or_empty(*reply);
    debug::log_always(fmt::format("[sls] {} response ({}): {}", word, reply->status, rest::excerpt(body, 500)));
    auto answer = convert::read_locate_reply(body);
    if (answer.status != "FAILED" && answer.status != "ERROR") return {};
    const std::string reason = answer.message.value_or("unknown error");
    if (issue) debug::log_always(fmt::format("[sls] issue REJECTED by server: {}", reason));
    return std::unexpected(Error::HttpError(fmt::format("Short locate {} rejected: {}", word, reason)));
  }
  const auto& failure = reply.error();
  const std::string body = rest::extract_error_body(failure, *cookies_);
  debug::log_always(fmt::format("[sls] {} FAILED: {} body={}", word, failure.text, rest::excerpt(body, 500)));
  if (auto refusal = convert::parse_sls_error(body)) return std::unexpected(Error::HttpError(std::move(*refusal)));
  return std::unexpected(Error::HttpError(fmt::format("Short locate {} failed: {}", word, failure.text)));
}

namespace rest {

std::string extract_error_body(const http::HttpError& failure, auth::SharedCookieJar& cookies) {
  if (!failure.response) {
    debug::log_always(fmt::format("[sls] Non-HTTP error (connection/timeout): {}", failure.text));
    return {};
  }
  cookies.merge_from_response(*failure.response);
  std::string body(body_or_empty(*failure.response));
  debug::log_always(fmt::format("[sls] HTTP {} response body: {}", failure.response->status, excerpt(body, 500)));
  return body;
}

}  // namespace rest

}  // namespace kestrova_core::dxtrade
