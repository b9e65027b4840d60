// The market-depth settings commands: `get_l2_settings` and `save_l2_settings`.
//
// The depth API key lives only in the credential store: the page never receives it, only
// whether one is stored (`api_key_saved`), and an empty key on save keeps the stored one.
#pragma once

#include "app/src/settings/commands.h"

#include <string>

namespace kestrova2::config_cmds {

// What `save_l2_settings` receives (all nine arguments are required), read in this order.
struct L2SettingsArgs {
  std::string remote;
  std::string api_key;
  std::string protocol;
  std::string quic_url;
  std::string tunnel_quic_url;
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
  bool luld_enabled = false;
  std::string market_data_source;
  ArgsRead read(const CommandArgs& a) {
    return a.read(arg("remote", remote), arg("apiKey", api_key), arg("protocol", protocol), arg("quicUrl", quic_url),
                  arg("tunnelQuicUrl", tunnel_quic_url), arg("tunnelIbkrHost", tunnel_ibkr_host),
                  arg("brokerTunnel", broker_tunnel), arg("luldEnabled", luld_enabled),
                  arg("marketDataSource", market_data_source));
  }
};

// The dispatcher's bodies.
rt::Task<CommandResult> get_l2_settings(CommandEnv env);
rt::Task<CommandResult> save_l2_settings(CommandEnv env, L2SettingsArgs args);

// Opens the Level 2 session of `symbol` again with the settings just stored.
rt::Task<CommandResult> reconnect_depth_view(CommandEnv env, std::string symbol);

}  // namespace kestrova2::config_cmds
