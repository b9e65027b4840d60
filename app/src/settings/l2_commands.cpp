#include "app/src/settings/l2_commands.h"

#include "app/src/settings/saving.h"
#include "app/src/settings/settings_file.h"
#include "app/src/depth/commands.h"
#include "core/src/secret_store.h"

#include <fmt/format.h>

#include <utility>

namespace kestrova2::config_cmds {

namespace {

namespace ss = kestrova_core::secret_store;
using config::Kestrova2Config;

// Only whether a key is stored leaves this function: the key itself never reaches the page.
bool key_is_stored() { return config::l2_keyring_get().has_value(); }

// A failure is dropped: the settings are saved all the same, and the store's texts could
// not name the key anyway. The key is never logged.
void store_key(const std::string& key) { (void)ss::set_password(config::L2_KEYRING_SERVICE, config::L2_KEYRING_USER, key); }

}  // namespace

rt::Task<CommandResult> get_l2_settings(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  // The credential store blocks on D-Bus: keep it off the runtime's workers.
  auto read = [] { return key_is_stored(); };
  auto stored = co_await rt::run_blocking(std::move(read));
  const bool key_saved = stored && *stored;
  const config::L2Config& l2 = settings->l2;
  Json j = Json::object();
  j["remote"] = l2.remote;
  j["api_key"] = "";
  j["protocol"] = l2.protocol;
  j["quic_url"] = l2.quic_url;
  j["tunnel_quic_url"] = l2.tunnel_quic_url;
  j["tunnel_ibkr_host"] = l2.tunnel_ibkr_host;
  j["broker_tunnel"] = l2.broker_tunnel;
  j["luld_enabled"] = l2.luld_enabled;
  j["depth"] = static_cast<std::uint64_t>(l2.depth);
  j["market_data_source"] = l2.market_data_source;
  j["api_key_saved"] = key_saved;
  co_return j;
}

rt::Task<CommandResult> save_l2_settings(CommandEnv env, L2SettingsArgs a) {
  if (!a.api_key.empty()) {
    auto store = [key = std::move(a.api_key)] { store_key(key); };
    // A failed job is ignored like a failed store.
    (void)co_await rt::run_blocking(std::move(store));
  }

  {
    auto settings = co_await env.state->config.lock();
    config::L2Config& l2 = settings->l2;
    l2.remote = std::move(a.remote);
    l2.protocol = std::move(a.protocol);
    l2.quic_url = std::move(a.quic_url);
    l2.tunnel_quic_url = std::move(a.tunnel_quic_url);
    l2.tunnel_ibkr_host = std::move(a.tunnel_ibkr_host);
    l2.market_data_source = std::move(a.market_data_source);
    l2.broker_tunnel = a.broker_tunnel;
    l2.luld_enabled = a.luld_enabled;
    // The lock stays held across the write, so saves never interleave.
    auto pending = config::save_settings(*settings, env.state->settings_notice);
    auto written = co_await std::move(pending);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }

  std::optional<std::string> symbol;
  {
    auto held = co_await env.state->l2_symbol.lock();
    symbol = *held;
  }
  if (!symbol) co_return nullptr;
  bool connected = false;
  {
    auto held = co_await env.state->l2_connected.lock();
    connected = *held;
  }
  if (!connected) co_return nullptr;
  auto pending = reconnect_depth_view(env, std::move(*symbol));
  co_return co_await std::move(pending);
}

rt::Task<CommandResult> reconnect_depth_view(CommandEnv env, std::string symbol) {
  auto pending = l2_cmds::connect_l2_for_symbol(env.events, env.state, std::move(symbol));
  auto connected = co_await std::move(pending);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  co_return nullptr;
}

}  // namespace kestrova2::config_cmds
