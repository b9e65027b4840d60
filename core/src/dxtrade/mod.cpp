#include "core/src/dxtrade/mod.h"

#include "core/src/debug.h"
#include "core/src/diag.h"
#include "core/src/dxtrade/account_switch.h"
#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/headers.h"
#include "core/src/dxtrade/push_log.h"
#include "core/src/dxtrade/rest.h"
#include "platform/runtime/try.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <thread>
#include <utility>

namespace kestrova_core::dxtrade {

namespace {

using broker::Result;
using error::Error;
using types::debug_line;
using types::stderr_line;

struct Login {
  std::string csrf_token;
};

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The start page (cookies and page token), then the JSON login. The password goes only
// into the login body.
Result<Login> log_in(const rest::Agent& agent, const std::string& base, auth::SharedCookieJar& jar,
                     const std::string& username, const std::string& password) {
  auto page = agent.get(base, auth::document_headers());
  if (!page) return std::unexpected(rest::to_error(page.error(), base));
  jar.merge_from_response(*page);
  const std::string page_text = TRY(rest::body_text(std::move(*page)));
  Login out{convert::page_token(page_text)};

  const std::string url = base + "/api/auth/login";
  auto reply = agent.post(url, auth::login_headers(base, jar.header_string()), convert::login_body(username, password));
  if (!reply) return std::unexpected(rest::to_error(reply.error(), url));
  jar.merge_from_response(*reply);
  const std::string reply_text = TRY(rest::body_text(std::move(*reply)));
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(reply_text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(convert::json_read_error(e.what()));
  }
  const bool successful = answer.is_object() && answer.contains("loginInfoTO") && answer["loginInfoTO"].is_object() &&
                          answer["loginInfoTO"].value("successful", nlohmann::json()) == true;
  if (!successful) {
    return std::unexpected(Error::LoginError(
        fmt::format("Login failed: {}", answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))));
  }
  return out;
}

void log_short_locates(std::string_view what, const state::AppState& state) {
  stderr_line("[connect] {} short locate: {} destinations, {} requests", what, state.short_locate_destinations.size(),
              state.short_locate_requests.size());
}

// Makes `target` the account of the session. A second push channel is opened when the
// account changes, since the first one keeps reporting for the account it was opened on.
Result<void> select_account(const rest::Agent& agent, const std::string& base, const std::string& csrf_token,
                            const std::string& target, auth::SharedCookieJar& jar, ws::Handshake& session,
                            const Timings& timings, const ConnectOptions& options) {
  const auto current = session.state.current_account_id();
  const bool needs_new_ws = !current || *current != target;
  stderr_line("[connect] Account switch: target={}, current={}, needs_new_ws={}", target, diag::optional(current),
              needs_new_ws);
  log_short_locates("Pre-drain", session.state);

  TRY(jar.with_lock(
      [&](auth::CookieJar& cookies) { return auth::switch_account(agent, base, csrf_token, target, cookies); }));

  std::this_thread::sleep_for(timings.switch_settle);
  ws::set_read_timeout(session.channel, timings.switch_read_timeout);
  ws::drain_into(session, timings.switch_drain);
  ws::set_read_timeout(session.channel, timings.handshake_read_timeout);
  log_short_locates("Post-drain", session.state);

  if (needs_new_ws) {
    std::vector<std::string> destinations = session.state.short_locate_destinations;
    std::vector<kestrova_core::types::ShortLocateRequest> requests = session.state.short_locate_requests;
    stderr_line("[connect] Saved {} destinations and {} locates before new WS", destinations.size(), requests.size());
    ws::close_quietly(session.channel);
    session = TRY(ws::handshake(base, jar.header_string(), timings, options.extra_ca_file));
    stderr_line("[connect] New WS handshake: {} destinations, {} requests", session.state.short_locate_destinations.size(),
                session.state.short_locate_requests.size());
    // The new channel may not repeat what the old one already told.
    if (session.state.short_locate_destinations.empty() && !destinations.empty()) {
      debug_line("[connect] Merging {} saved short locate destinations from pre-switch WS", destinations.size());
      session.state.short_locate_destinations = std::move(destinations);
    }
    if (session.state.short_locate_requests.empty() && !requests.empty()) {
      debug_line("[connect] Merging {} saved short locate requests from pre-switch WS", requests.size());
      session.state.short_locate_requests = std::move(requests);
    }
  }
  log_short_locates("Final", session.state);
  return {};
}

// A session trades for the account the server names as current. When the server gave no
// account data the trader is told what it did instead: the cause is the server's, and the
// live-account guard speaks only of an account it knows.
Result<void> require_account(const ws::Handshake& session, bool allow_live) {
  const auto& state = session.state;
  if (state.current_account) return {};
  if (state.accounts.empty()) {
    return std::unexpected(Error::WebSocketError(session.without_accounts.empty()
                                                     ? std::string("the server listed no accounts")
                                                     : fmt::format("no account data arrived: {}",
                                                                   session.without_accounts)));
  }
  if (allow_live) return {};
  return std::unexpected(Error::WebSocketError(
      fmt::format("the server named no current account among the {} it listed, so none can be checked to be a paper "
                  "account",
                  state.accounts.size())));
}

Result<void> live_account_guard(const kestrova_core::types::Account& account) {
  if (account.paperMoney != true) return std::unexpected(Error::LiveAccountGuard(account.id, account.paperMoney));
  return {};
}

std::optional<std::string> stock_route(const state::AppState& state, const std::string& account_id) {
  const auto routes = state.default_routes.find(account_id);
  if (routes == state.default_routes.end()) return std::nullopt;
  const auto stock = routes->second.find("STOCK");
  if (stock == routes->second.end()) return std::nullopt;
  return stock->second;
}

// Orders need a default stock route in the user settings; the server's page writes one
// over the push channel, with the settings PUT as the fallback.
std::string write_stock_route(const rest::Agent& agent, const std::string& base, const std::string& csrf_token,
                              const std::string& target, auth::SharedCookieJar& jar, ws::Handshake& session,
                              const Timings& timings) {
  const std::string value = stock_route(session.state, target).value_or("SMART");
  const std::string key = convert::stock_route_key(target);
  debug_line("[connect] USER_SETTINGS missing STOCK route — setting {}={}", key, value);
  const std::string message = convert::route_setting_message(key, value);
  debug_line("[ws] Writing user settings: {}", message);
  auto sent = session.channel.socket.send_text(message);
  if (sent) {
    debug_line("[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route");
    std::this_thread::sleep_for(timings.route_setting_settle);
    return value;
  }
  debug_line("[connect] WS settings write failed: {} — trying REST fallback",
             Error::from_websocket_failure(sent.error().text).to_string());
  auto reply = agent.put(base + "/api/users/settings", auth::settings_write_headers(csrf_token, jar.header_string()),
                         convert::route_setting_body(key, value));
  if (reply) {
    debug_line("[connect] userSettings REST response: {}", rest::excerpt(rest::body_or_empty(*reply), 200));
  } else {
    stderr_line("[connect] WARNING: Could not set default stock route via REST: {}", reply.error().text);
  }
  return value;
}

}  // namespace

Result<broker::BrokerSession> connect(const config::Config& config, const Timings& timings,
                                      const ConnectOptions& options) {
  const auto agent = rest::make_agent(timings.request_timeout, options.extra_ca_file);
  const std::string base = trimmed_base(config.broker.base_url);
  const bool allow_live = config.account.allow_live;
  const std::optional<std::string>& configured = config.account.id;

  const auto [username, password] = TRY(options.credentials ? options.credentials() : config::load_credentials());

  auto jar = std::make_shared<auth::SharedCookieJar>();
  const std::string csrf_token = TRY(log_in(*agent, base, *jar, username, password)).csrf_token;
  ws::Handshake session = TRY(ws::handshake(base, jar->header_string(), timings, options.extra_ca_file));

  const std::optional<std::string> target = configured ? configured : session.state.current_account_id();
  if (target) TRY(select_account(*agent, base, csrf_token, *target, *jar, session, timings, options));
  TRY(require_account(session, allow_live));
  if (!allow_live) TRY(live_account_guard(*session.state.current_account));

  std::optional<std::string> default_route;
  if (session.state.current_account) default_route = stock_route(session.state, session.state.current_account->id);
  debug_line("[connect] default_stock_route={} user_has_stock_route={}", diag::optional(default_route),
             session.state.has_user_route());
  if (!session.state.has_user_route() && target) {
    std::string written = write_stock_route(*agent, base, csrf_token, *target, *jar, session, timings);
    if (!default_route) default_route = std::move(written);
  }

  debug::log_always(fmt::format("[connect] Final cookie keys: {}", auth::cookie_name_list(jar->header_string())));

  std::optional<std::string> account_id = configured ? configured : session.state.current_account_id();
  ws::SessionRefresher refresher{base, csrf_token, session.tracking_id, jar, options.extra_ca_file};
  auto handle = std::make_shared<DxTradeHandle>(
      DxTradeHandle::Session{.base_url = base,
                             .csrf_token = csrf_token,
                             .tracking_id = session.tracking_id,
                             .default_route = std::move(default_route),
                             .agent = agent,
                             .cookies = jar,
                             .current_account_id = std::move(account_id),
                             .allow_live = allow_live,
                             .push_closer = session.channel.socket.closer()},
      timings);
  auto streamer = std::make_unique<DxTradeStreamer>(std::move(session.channel), std::move(refresher), timings);
  auto listing_failure = session.orders.failure();
  if (listing_failure) stderr_line("[connect] The order list is not whole: {}", *listing_failure);
  broker::BrokerSession out{std::move(session.state), std::move(handle), std::move(streamer),
                            std::move(listing_failure)};
  out.order_list_absent = session.orders.none_came();
  return out;
}

}  // namespace kestrova_core::dxtrade
