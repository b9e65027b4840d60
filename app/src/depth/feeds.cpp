// The real feeds of a depth session: the relay over QUIC and WebSocket, the relay tunnel
// and the TWS API depth feed behind it.
#include "app/src/depth/session.h"

#include "app/src/settings/settings_file.h"
#include "depthwatch/src/relay/quic_feed.h"
#include "depthwatch/src/relay/tunnel.h"
#include "depthwatch/src/relay/ws_feed.h"
#include "depthwatch/src/tws/ibkr.h"
#include "depthwatch/src/tws/ibkr_client.h"
#include "platform/runtime/time.h"

#include <chrono>
#include <utility>

namespace kestrova2::l2_cmds {

namespace {

// The tunnel's own reach, its failure as the whole text (cause included).
rt::Task<std::expected<void, std::string>> reach_through(
    std::function<rt::Task<std::expected<void, depthwatch::tunnel_client::TunnelError>>()> reach) {
  // Each call runs the tunnel's reach function afresh; success carries no value.
  auto reaching = reach();
  auto reached = co_await std::move(reaching);
  if (!reached) co_return std::unexpected(reached.error().full());
  co_return std::expected<void, std::string>{};
}

// Starts the tunnel with the extra CA file as its only option and turns its local end into the
// session's TunnelEnd; a start failure's text is passed on unchanged.
rt::Task<std::expected<TunnelEnd, std::string>> open_tunnel(std::string extra_ca, std::string url, std::string key,
                                                           std::string service, rt::ShutdownReceiver shutdown) {
  depthwatch::tunnel_client::TunnelOptions options;
  options.extra_ca_file = std::move(extra_ca);
  auto starting = depthwatch::tunnel_client::start_tunnel(std::move(url), std::move(key), std::move(service),
                                                          std::move(shutdown), std::move(options));
  auto local = co_await std::move(starting);
  if (!local) co_return std::unexpected(std::move(local.error()));
  // The reach member is left empty in the braces and filled on the next line, wrapping the
  // tunnel's reach so its typed error becomes text for the session.
  TunnelEnd end{local->address, local->port, {}, local->last_failure};
  end.reach = [reach = local->reach]() { return reach_through(reach); };
  co_return end;
}

// Opens the TWS API session for the symbol, Level 1 only when l1_only is set, and moves each
// receiver and the client into a TwsSession; a failure's text is handed on as is.
rt::Task<std::expected<TwsSession, std::string>> open_tws_session(depthwatch::config::Args args, std::string symbol,
                                                                 bool l1_only, rt::ShutdownReceiver shutdown) {
  auto subscribing = depthwatch::ibkr_client::subscribe(std::move(args), std::move(symbol), l1_only, std::move(shutdown));
  auto session = co_await std::move(subscribing);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return TwsSession{std::move(session->depth_rx), std::move(session->trade_rx), std::move(session->volume_rx),
                       std::move(session->info_rx),  std::move(session->depth_active), std::move(session->client)};
}

// Opens depth alone on an existing client with the given number of rows, keeping only the depth
// receiver and its active flag.
rt::Task<std::expected<TwsDepth, std::string>> open_tws_depth(std::shared_ptr<kestrova_platform::tws::TwsClient> client,
                                                             std::string symbol, std::int32_t rows) {
  auto subscribing = depthwatch::ibkr::subscribe_depth(std::move(client), std::move(symbol), rows);
  auto depth = co_await std::move(subscribing);
  if (!depth) co_return std::unexpected(std::move(depth.error()));
  co_return TwsDepth{std::move(depth->depth_rx), std::move(depth->depth_active)};
}

// Looks at the connection every quarter second; the client is held only for the look.
rt::Task<bool> watch_tws_connection(std::weak_ptr<kestrova_platform::tws::TwsClient> client,
                                    rt::ShutdownReceiver shutdown) {
  constexpr auto kLook = std::chrono::milliseconds(250);
  for (;;) {
    // Shutdown ends the watch with false, which reports no lost connection.
    if (rt::shutdown_requested(shutdown)) co_return false;
    {
      // The client is locked only inside this block, so the watch never keeps it alive across the
      // sleep; a client already destroyed also gives false.
      auto held = client.lock();
      if (!held) co_return false;
      // True is returned only when the client still exists but reports itself disconnected.
      if (!held->is_connected()) co_return true;
    }
    auto pause = rt::sleep_for(kLook);
    co_await std::move(pause);
  }
}

}  // namespace

// Builds the default feed set; each lambda captures only copies (the CA file path, the retry
// delay), so the Feeds never refer to the caller's strings.
Feeds Feeds::defaults(const std::string& extra_ca_file, std::optional<std::chrono::milliseconds> relay_retry) {
  Feeds f;
  // The relay key is read from the keyring each time the function is called, not once when the
  // Feeds are built.
  f.api_key = [] { return config::l2_keyring_get(); };
  f.quic = [extra_ca_file, relay_retry](RelayRequest r) {
    depthwatch::quic_client::FeedOptions options;
    options.extra_ca_file = extra_ca_file;
    // With no retry given, the feed's own reconnect delay stays in place.
    if (relay_retry) options.timings.reconnect_delay = *relay_retry;
    // The QUIC and WebSocket feeds are set up the same way apart from the client they call; the
    // request is taken by value and its members are moved out.
    options.turns = std::move(r.turns);
    return depthwatch::quic_client::subscribe(std::move(r.address), std::move(r.symbol), std::move(r.api_key),
                                              r.with_luld, r.l1_only, r.depth, std::move(r.shutdown),
                                              std::move(options));
  };
  f.ws = [extra_ca_file, relay_retry](RelayRequest r) {
    depthwatch::ws_client::FeedOptions options;
    options.extra_ca_file = extra_ca_file;
    if (relay_retry) options.timings.reconnect_delay = *relay_retry;
    options.turns = std::move(r.turns);
    return depthwatch::ws_client::subscribe(std::move(r.address), std::move(r.symbol), std::move(r.api_key),
                                            r.with_luld, r.l1_only, r.depth, std::move(r.shutdown),
                                            std::move(options));
  };
  // Plain lambdas handing their arguments to coroutines that own copies: nothing the
  // coroutines use lives in the lambda.
  f.start_tunnel = [extra_ca_file](std::string url, std::string key, std::string service,
                                   rt::ShutdownReceiver shutdown) {
    return open_tunnel(extra_ca_file, std::move(url), std::move(key), std::move(service), std::move(shutdown));
  };
  f.tws_subscribe = [](depthwatch::config::Args args, std::string symbol, bool l1_only, rt::ShutdownReceiver shutdown) {
    return open_tws_session(std::move(args), std::move(symbol), l1_only, std::move(shutdown));
  };
  f.tws_subscribe_depth = [](std::shared_ptr<kestrova_platform::tws::TwsClient> client, std::string symbol,
                             std::int32_t rows) { return open_tws_depth(std::move(client), std::move(symbol), rows); };
  // The watch is given a weak reference, so a client the session drops ends the watch at its next
  // look.
  f.tws_watch = [](std::weak_ptr<kestrova_platform::tws::TwsClient> client, rt::ShutdownReceiver shutdown) {
    return watch_tws_connection(std::move(client), std::move(shutdown));
  };
  return f;
}

}  // namespace kestrova2::l2_cmds
