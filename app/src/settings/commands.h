// Settings commands (broker connection, interface, orders, hotkeys), the panel-window
// commands and `close_window`.
#pragma once

#include "app/src/commands/command.h"
#include "core/src/config.h"
#include "platform/runtime/runtime.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrova2::config_cmds {

using dispatcher::arg;
using dispatcher::ArgsRead;
using dispatcher::CommandArgs;
using dispatcher::CommandEnv;
using dispatcher::CommandResult;
using dispatcher::record_arg;
using kestrova_core::json::Json;
namespace rt = kestrova_platform::runtime;

// What the settings dialog edits. The password never travels to the page: `get_config`
// answers it empty and says with `password_saved` whether one is stored.
struct ConfigPayload {
  std::string broker_type = "dxtrade";
  std::string base_url;
  std::string username;
  std::string password;
  std::string gateway_address;
  std::optional<std::int32_t> client_id;
  std::string account_id;
  bool allow_live = false;
  std::optional<std::string> theme;
  bool auto_connect_broker = false;
};

struct OrderSettingsPayload {
  std::string default_order_type;
  double default_quantity = 0.0;
  std::string default_tif;
  double default_price_offset = 0.0;
  std::string close_order_type;
  double close_price_offset = 0.0;
};

// Readers of the argument records; the error is the reader's message (no values).
std::expected<ConfigPayload, std::string> config_payload_from_json(const Json& value);
std::expected<OrderSettingsPayload, std::string> order_settings_from_json(const Json& value);
Json to_json(const OrderSettingsPayload& payload);

// ---- the commands' arguments, each read in the order its keys are listed -----------------

struct SaveConfigArgs {
  ConfigPayload config;
  ArgsRead read(const CommandArgs& a) { return a.read(record_arg("config", config, config_payload_from_json)); }
};

struct SaveThemeArgs {
  std::string theme;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("theme", theme)); }
};

struct SaveOrderSettingsArgs {
  OrderSettingsPayload settings;
  ArgsRead read(const CommandArgs& a) {
    return a.read(record_arg("settings", settings, order_settings_from_json));
  }
};

struct SaveHotkeysArgs {
  std::vector<kestrova_core::config::HotkeyBinding> hotkeys;
  ArgsRead read(const CommandArgs& a) {
    return a.read(record_arg("hotkeys", hotkeys, kestrova_core::config::hotkeys_from_json));
  }
};

// `open_detached_panel` and `open_locator_panel`.
struct OpenPanelArgs {
  bool always_on_top = false;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("alwaysOnTop", always_on_top)); }
};

rt::Task<CommandResult> get_config(CommandEnv env);
rt::Task<CommandResult> save_config(CommandEnv env, SaveConfigArgs args);
rt::Task<CommandResult> close_window(CommandEnv env);
rt::Task<CommandResult> save_theme(CommandEnv env, SaveThemeArgs args);
rt::Task<CommandResult> get_ui_settings(CommandEnv env);
rt::Task<CommandResult> get_order_settings(CommandEnv env);
rt::Task<CommandResult> save_order_settings(CommandEnv env, SaveOrderSettingsArgs args);
rt::Task<CommandResult> save_hotkeys(CommandEnv env, SaveHotkeysArgs args);

// The two panel windows (window thread).
enum class Panel { Detached, Locator };
CommandResult open_panel(const CommandEnv& env, Panel panel, bool always_on_top);
CommandResult close_panel(const CommandEnv& env, Panel panel);

}  // namespace kestrova2::config_cmds
