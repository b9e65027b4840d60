#include "core/src/ibkr/mod.h"

#include "core/src/diag.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kestrova_core::ibkr {

namespace tws = ::kestrova_platform::tws;
using broker::BrokerEvent;
using broker::Error;

std::string connect_hint(std::string_view error_text) {
  if (error_text.find("fill whole buffer") != std::string_view::npos ||
      error_text.find("connection reset") != std::string_view::npos) {
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake failed). Check "
           "that TWS is running and API connections are enabled.";
  }
  if (error_text.find("Connection refused") != std::string_view::npos ||
      error_text.find("No connection") != std::string_view::npos) {
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  }
  return {};
}

broker::Result<broker::BrokerSession> connect(const config::Config& config, const Timings& timings) {
  const std::string address = config.broker.gateway_address.value_or(std::string(kDefaultGatewayAddress));
  tws::ConnectOptions options;
  options.address = address;
  options.client_id = config.broker.client_id.value_or(kDefaultClientId);
  options.timings = timings.client;
  int client_id = options.client_id;  // the id of the last attempt
  tws::ClientIdTries tell;
  tell.trying = [&](int id, int /*attempt*/) {
    client_id = id;
    diag::write_stderr(fmt::format("[ibkr] connecting to {} with client_id={}\n", address, id));
  };
  tell.in_use = [](int refused, int next) {
    diag::write_stderr(fmt::format("[ibkr] client_id={} is in use, trying client_id={}\n", refused, next));
  };
  auto connected = tws::connect_first_free_id(options, tell);
  if (!connected) {
    const auto& text = connected.error().text;
    return std::unexpected(Error::ConfigError(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                                          address, client_id, text, connect_hint(text))));
  }
  std::shared_ptr<tws::TwsClient> client = std::move(*connected);
  diag::write_stderr(fmt::format("[ibkr] connected successfully as client_id={} (server_version={})\n",
                                 client->client_id(), client->server_version()));

  const auto managed = client->managed_accounts();
  if (!managed) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to get managed accounts: {}", managed.error().text)));
  }
  if (managed->empty()) return std::unexpected(Error::ConfigError("No managed accounts returned by TWS"));

  std::string selected = managed->front();
  if (const auto& wanted = config.account.id;
      wanted && std::find(managed->begin(), managed->end(), *wanted) != managed->end()) {
    selected = *wanted;
  }

  auto state = state::AppState::new_state();
  {
    BrokerEvent::Accounts accounts;
    for (const auto& id : *managed) accounts.accounts.push_back(types::account_from_ibkr(id));
    accounts.current = types::account_from_ibkr(selected);
    (void)state.apply(std::move(accounts));
  }

  // Before any account data is asked for: a live account needs the explicit opt-in.
  if (!config.account.allow_live && state.current_account && state.current_account->paperMoney != true) {
    return std::unexpected(Error::LiveAccountGuard(state.current_account->id, state.current_account->paperMoney));
  }

  // The handle first: the orders listed below get their times from it, as every later
  // report of them does.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<IbkrHandle>(shutdown, client, selected, timings);

  // The initial load. A request that fails leaves its part of the state empty (its failure
  // is on standard error) and never fails the connect.
  StreamSeed seed;
  std::optional<std::string> listing_failure;
  if (auto positions = fetch_positions(*client, selected); positions && !positions->empty()) {
    (void)state.apply(BrokerEvent::Positions{selected, std::move(*positions)});
  }
  // The open orders and the day's completed ones in one list: whoever compares it with the
  // orders it last saw working learns what became of them while it was away, but only
  // from a list that came back whole.
  if (auto day = fetch_day_orders(*client)) {
    if (day->completed_failure) listing_failure = "the completed orders: " + day->completed_failure->text;
    handle->note_orders(day->open, day->completed);
    if (auto orders = orders_from_ibkr(*day); !orders.empty()) {
      for (auto& order : orders) handle->stamp_time(order);
      (void)state.apply(BrokerEvent::Orders{selected, std::move(orders)});
    }
    seed.open_orders = std::move(day->open);
    seed.completed_orders = std::move(day->completed);
  } else {
    listing_failure = "the open orders: " + day.error().text;
  }
  if (auto metrics = fetch_account_summary(*client, selected); metrics && *metrics) {
    seed.summary = **metrics;
    (void)state.apply(BrokerEvent::Metrics{std::move(**metrics), selected});
  }

  auto order_updates = client->order_updates();
  if (!order_updates) {
    return std::unexpected(
        Error::ConfigError(fmt::format("Failed to start order update stream: {}", order_updates.error().text)));
  }
  auto pnl_updates = client->pnl(selected, "");
  if (!pnl_updates) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to start P&L stream: {}", pnl_updates.error().text)));
  }

  // The gateway binds every order to the client id that placed it: under another id the
  // trader must know that the orders of the configured one cannot be cancelled from here.
  std::optional<std::string> connected_as;
  if (client->client_id() != options.client_id) {
    connected_as = fmt::format(
        "Connected as client {}: client {} is still held by the gateway; its orders can be cancelled after a "
        "reconnect as client {}",
        client->client_id(), options.client_id, options.client_id);
  }
  client.reset();  // the handle holds the connection from here on
  auto streamer = std::make_unique<IbkrStreamer>(std::move(*order_updates), std::move(*pnl_updates), handle,
                                                 std::move(shutdown), selected, std::move(seed));
  broker::BrokerSession session{std::move(state), std::move(handle), std::move(streamer), std::move(listing_failure)};
  session.connected_as = std::move(connected_as);
  return session;
}

}  // namespace kestrova_core::ibkr
