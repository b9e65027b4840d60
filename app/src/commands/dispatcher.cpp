#include "app/src/commands/dispatcher.h"

#include "app/src/settings/commands.h"
#include "app/src/depth/commands.h"
#include "app/src/depth/connect_symbol.h"
#include "app/src/settings/l2_commands.h"
#include "app/src/trading/order_log.h"
#include "app/src/trading/commands.h"
#include "core/src/debug.h"
#include "core/src/diag.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

namespace kestrova2::dispatcher {

namespace {

namespace rt = kestrova_platform::runtime;
using config_cmds::Panel;

enum class ArgKind { Text, Float, OptFloat, I64, U64, Bool, TextList, ConfigPayload, OrderSettings, Hotkeys };

struct ArgSpec {
  const char* key;
  ArgKind kind;
};

using SyncBody = CommandResult (*)(const CommandEnv&, const CommandArgs&);
using TaskBody = rt::Task<CommandResult> (*)(CommandEnv, Json);

struct Command {
  CommandInfo info;
  std::vector<ArgSpec> args;
  SyncBody sync = nullptr;
  TaskBody task = nullptr;  // null: the command's body is not part of this build
};

// Reads every argument in table order; the first failure is the command's answer.
std::optional<std::string> check_args(const CommandArgs& args, const std::vector<ArgSpec>& specs) {
  for (const auto& spec : specs) {
    std::optional<std::string> error;
    auto fail_with = [&](auto&& result) {
      if (!result) error = result.error();
    };
    switch (spec.kind) {
      case ArgKind::Text:
        fail_with(args.text(spec.key));
        break;
      case ArgKind::Float:
        fail_with(args.number(spec.key));
        break;
      case ArgKind::OptFloat:
        fail_with(args.optional_number(spec.key));
        break;
      case ArgKind::I64:
        fail_with(args.int64(spec.key));
        break;
      case ArgKind::U64:
        fail_with(args.uint64(spec.key));
        break;
      case ArgKind::Bool:
        fail_with(args.flag(spec.key));
        break;
      case ArgKind::TextList:
        fail_with(args.text_list(spec.key));
        break;
      case ArgKind::ConfigPayload:
      case ArgKind::OrderSettings:
      case ArgKind::Hotkeys: {
        auto present = args.object_or_value(spec.key);
        if (!present) {
          error = present.error();
          break;
        }
        const Json& value = **present;
        std::optional<std::string> reason;
        if (spec.kind == ArgKind::ConfigPayload) {
          if (auto r = config_cmds::config_payload_from_json(value); !r) reason = r.error();
        } else if (spec.kind == ArgKind::OrderSettings) {
          if (auto r = config_cmds::order_settings_from_json(value); !r) reason = r.error();
        } else if (auto r = kestrova_core::config::hotkeys_from_json(value); !r) {
          reason = r.error().message;
        }
        if (reason) error = args.invalid(spec.key, *reason);
        break;
      }
    }
    if (error) return error;
  }
  return std::nullopt;
}

// ---- bodies served here ----

CommandResult get_version(const CommandEnv&, const CommandArgs&) { return Json(std::string(kBuildText)); }

CommandResult toggle_debug(const CommandEnv&, const CommandArgs&) {
  const bool enabled = kestrova_core::debug::toggle_enabled();
  const std::string* path = kestrova_core::debug::LOG_PATH.get();
  kestrova_core::debug::log_always(enabled ? "[debug] Debug logging ENABLED by user"
                                           : "[debug] Debug logging DISABLED by user");
  Json j = Json::object();
  j["enabled"] = enabled;
  j["log_file"] = path ? *path : std::string();
  return j;
}

CommandResult open_detached_panel(const CommandEnv& env, const CommandArgs& args) {
  return config_cmds::open_panel(env, Panel::Detached, *args.flag("alwaysOnTop"));
}
CommandResult close_detached_panel(const CommandEnv& env, const CommandArgs&) {
  return config_cmds::close_panel(env, Panel::Detached);
}
CommandResult open_locator_panel(const CommandEnv& env, const CommandArgs& args) {
  return config_cmds::open_panel(env, Panel::Locator, *args.flag("alwaysOnTop"));
}
CommandResult close_locator_panel(const CommandEnv& env, const CommandArgs&) {
  return config_cmds::close_panel(env, Panel::Locator);
}

rt::Task<CommandResult> get_hotkeys(CommandEnv env, Json) {
  auto settings = co_await env.state->config.lock();
  co_return kestrova_core::config::to_json(settings->hotkeys);
}

rt::Task<CommandResult> diag_log(CommandEnv, Json args) {
  CommandArgs a("diag_log", args);
  kestrova_core::diag::write_stderr(fmt::format("[JS] {}\n", *a.text("msg")));
  co_return nullptr;
}

rt::Task<CommandResult> get_session_orders(CommandEnv, Json) {
  auto query = [] { return order_logger::query_session_orders(); };
  auto orders = co_await rt::run_blocking(std::move(query));
  if (!orders) co_return std::unexpected(fmt::format("Task join error: {}", orders.error().message));
  if (!*orders) co_return std::unexpected(orders->error());
  Json list = Json::array();
  for (const auto& order : **orders) list.push_back(kestrova_core::types::to_json(order));
  co_return list;
}

rt::Task<CommandResult> get_config(CommandEnv env, Json) { return config_cmds::get_config(std::move(env)); }
rt::Task<CommandResult> save_config(CommandEnv env, Json args) {
  return config_cmds::save_config(std::move(env), *config_cmds::config_payload_from_json(args["config"]));
}
rt::Task<CommandResult> close_window(CommandEnv env, Json) { return config_cmds::close_window(std::move(env)); }
rt::Task<CommandResult> save_theme(CommandEnv env, Json args) {
  return config_cmds::save_theme(std::move(env), args["theme"].get<std::string>());
}
rt::Task<CommandResult> get_ui_settings(CommandEnv env, Json) {
  return config_cmds::get_ui_settings(std::move(env));
}
rt::Task<CommandResult> get_order_settings(CommandEnv env, Json) {
  return config_cmds::get_order_settings(std::move(env));
}
rt::Task<CommandResult> save_order_settings(CommandEnv env, Json args) {
  return config_cmds::save_order_settings(std::move(env), *config_cmds::order_settings_from_json(args["settings"]));
}
rt::Task<CommandResult> save_hotkeys(CommandEnv env, Json args) {
  return config_cmds::save_hotkeys(std::move(env), *kestrova_core::config::hotkeys_from_json(args["hotkeys"]));
}

constexpr RunsOn W = RunsOn::WindowThread;
constexpr RunsOn T = RunsOn::Task;

const std::vector<Command>& commands() {
  using K = ArgKind;
  static const std::vector<Command> table = {
      {{"connect_broker", T}, {}, nullptr, trading_cmds::connect_broker},
      {{"disconnect_broker", T}, {}, nullptr, trading_cmds::disconnect_broker},
      {{"switch_account", T}, {{"accountId", K::Text}}, nullptr, trading_cmds::switch_account},
      {{"get_trading_state", T}, {}, nullptr, trading_cmds::get_trading_state},
      {{"place_order", T},
       {{"symbol", K::Text},
        {"side", K::Text},
        {"orderType", K::Text},
        {"quantity", K::Float},
        {"price", K::OptFloat},
        {"stopPrice", K::OptFloat},
        {"tif", K::Text}},
       nullptr,
       trading_cmds::place_order},
      {{"cancel_order", T}, {{"orderChainId", K::Text}}, nullptr, trading_cmds::cancel_order},
      {{"close_position", T}, {{"positionCode", K::Text}, {"symbol", K::Text}}, nullptr, trading_cmds::close_position},
      {{"close_symbol_position", T},
       {{"symbol", K::Text}, {"fraction", K::Float}, {"price", K::OptFloat}},
       nullptr,
       trading_cmds::close_symbol_position},
      {{"search_symbol", T}, {{"query", K::Text}}, nullptr, trading_cmds::search_symbol},
      {{"subscribe_quotes", T}, {{"symbols", K::TextList}}, nullptr, trading_cmds::subscribe_quotes},
      {{"refresh", T}, {}, nullptr, trading_cmds::refresh},
      {{"get_hotkeys", T}, {}, nullptr, get_hotkeys},
      {{"get_short_locate_destinations", T}, {}, nullptr, trading_cmds::get_short_locate_destinations},
      {{"get_short_locate_requests", T}, {}, nullptr, trading_cmds::get_short_locate_requests},
      {{"request_short_locate", T},
       {{"symbol", K::Text}, {"quantity", K::I64}, {"destination", K::Text}},
       nullptr,
       trading_cmds::request_short_locate},
      {{"accept_short_locate", T}, {{"locateId", K::Text}}, nullptr, trading_cmds::accept_short_locate},
      {{"decline_short_locate", T}, {{"locateId", K::Text}}, nullptr, trading_cmds::decline_short_locate},
      {{"get_session_orders", T}, {}, nullptr, get_session_orders},
      {{"diag_log", T}, {{"msg", K::Text}}, nullptr, diag_log},
      {{"connect_l1", T}, {{"symbol", K::Text}}, nullptr, l2_cmds::connect_l1},
      {{"connect_l2", T}, {{"symbol", K::Text}, {"depth", K::U64}}, nullptr, l2_cmds::connect_l2},
      {{"disconnect_l2", T}, {}, nullptr, l2_cmds::disconnect_l2},
      {{"set_l2_depth", T}, {{"depth", K::U64}}, nullptr, l2_cmds::set_l2_depth},
      {{"toggle_depth_off", T}, {}, nullptr, l2_cmds::toggle_depth_off},
      {{"toggle_depth_on", T}, {}, nullptr, l2_cmds::toggle_depth_on},
      {{"get_config", T}, {}, nullptr, get_config},
      {{"save_config", T}, {{"config", K::ConfigPayload}}, nullptr, save_config},
      {{"get_l2_settings", T}, {}, nullptr, config_cmds::get_l2_settings},
      {{"save_l2_settings", T},
       {{"remote", K::Text},
        {"apiKey", K::Text},
        {"protocol", K::Text},
        {"quicUrl", K::Text},
        {"tunnelQuicUrl", K::Text},
        {"tunnelIbkrHost", K::Text},
        {"brokerTunnel", K::Bool},
        {"luldEnabled", K::Bool},
        {"marketDataSource", K::Text}},
       nullptr,
       config_cmds::save_l2_settings},
      {{"get_version", W}, {}, get_version},
      {{"connect_symbol", T}, {{"symbol", K::Text}}, nullptr, config_cmds::connect_symbol},
      {{"close_window", T}, {}, nullptr, close_window},
      {{"save_theme", T}, {{"theme", K::Text}}, nullptr, save_theme},
      {{"get_ui_settings", T}, {}, nullptr, get_ui_settings},
      {{"get_order_settings", T}, {}, nullptr, get_order_settings},
      {{"save_order_settings", T}, {{"settings", K::OrderSettings}}, nullptr, save_order_settings},
      {{"save_hotkeys", T}, {{"hotkeys", K::Hotkeys}}, nullptr, save_hotkeys},
      {{"open_detached_panel", W}, {{"alwaysOnTop", K::Bool}}, open_detached_panel},
      {{"close_detached_panel", W}, {}, close_detached_panel},
      {{"open_locator_panel", W}, {{"alwaysOnTop", K::Bool}}, open_locator_panel},
      {{"close_locator_panel", W}, {}, close_locator_panel},
      {{"toggle_debug", W}, {}, toggle_debug},
  };
  return table;
}

void answer(const webview::Reply& reply, CommandResult result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(std::move(result.error()));
  }
}

}  // namespace

const std::array<CommandInfo, 42>& command_table() {
  static const std::array<CommandInfo, 42> infos = [] {
    std::array<CommandInfo, 42> out{};
    const auto& all = commands();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = all.at(i).info;
    return out;
  }();
  return infos;
}

bool dispatch(const CommandEnv& env, std::string_view name, Json args, webview::Reply reply) {
  const Command* command = nullptr;
  for (const auto& c : commands()) {  // table order, exact bytes
    if (c.info.name == name) {
      command = &c;
      break;
    }
  }
  if (!command) return false;

  if (command->info.runs_on == RunsOn::WindowThread) {
    CommandArgs reader(command->info.name, args);
    if (auto bad = check_args(reader, command->args)) {
      reply.reject(std::move(*bad));
      return true;
    }
    answer(reply, command->sync(env, reader));
    return true;
  }

  CommandEnv task_env = env;
  task_env.app = nullptr;  // window operations belong to the window thread
  rt::Runtime::current_or_global().spawn_detached([env = std::move(task_env), args = std::move(args), reply,
                                                   command]() mutable -> rt::Task<void> {
    CommandResult result;
    try {
      CommandArgs reader(command->info.name, args);
      if (auto bad = check_args(reader, command->args)) {
        result = std::unexpected(std::move(*bad));
      } else if (!command->task) {
        result = std::unexpected(fmt::format("Command {} is not available in this build", command->info.name));
      } else {
        // Built outside the co_await: g++ 12 destroys aggregate arguments made inside a
        // co_await expression twice.
        auto pending = command->task(env, std::move(args));
        result = co_await std::move(pending);
      }
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("Task join error: {}", e.what()));
    }
    answer(reply, std::move(result));
  });
  return true;
}

void dispatch_or_reject(const CommandEnv& env, std::string_view name, Json args, webview::Reply reply) {
  if (!dispatch(env, name, std::move(args), reply)) reply.reject(fmt::format("Command {} not found", name));
}

}  // namespace kestrova2::dispatcher
