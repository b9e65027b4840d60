#include "app/src/commands/dispatcher.h"

#include "app/src/build_text.h"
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
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrova2::dispatcher {

namespace {

namespace rt = kestrova_platform::runtime;
using config_cmds::Panel;

using SyncRun = CommandResult (*)(const CommandEnv&, const CommandArgs&);
// The body's task, or the text of the first argument that could not be read.
using TaskStart = std::expected<rt::Task<CommandResult>, std::string> (*)(CommandEnv, const CommandArgs&);

struct Command {
  CommandInfo info;
  SyncRun sync = nullptr;
  TaskStart task = nullptr;
};

// Reads the command's arguments into its struct, keys in the struct's order.
template <class A>
std::expected<A, std::string> read_args(const CommandArgs& reader) {
  A args{};
  if (auto read = args.read(reader); !read) return std::unexpected(std::move(read.error()));
  return args;
}

// The table's entries: a body with its argument struct, or a body that takes none.
template <class A, CommandResult (*Body)(const CommandEnv&, const A&)>
CommandResult sync(const CommandEnv& env, const CommandArgs& reader) {
  auto args = read_args<A>(reader);
  if (!args) return std::unexpected(std::move(args.error()));
  return Body(env, *args);
}
template <CommandResult (*Body)(const CommandEnv&)>
CommandResult sync(const CommandEnv& env, const CommandArgs&) {
  return Body(env);
}
template <class A, rt::Task<CommandResult> (*Body)(CommandEnv, A)>
std::expected<rt::Task<CommandResult>, std::string> task(CommandEnv env, const CommandArgs& reader) {
  auto args = read_args<A>(reader);
  if (!args) return std::unexpected(std::move(args.error()));
  return Body(std::move(env), std::move(*args));
}
template <rt::Task<CommandResult> (*Body)(CommandEnv)>
std::expected<rt::Task<CommandResult>, std::string> task(CommandEnv env, const CommandArgs&) {
  return Body(std::move(env));
}

// ---- bodies served here ----

CommandResult get_version(const CommandEnv&) { return Json(std::string(kBuildText)); }

CommandResult toggle_debug(const CommandEnv&) {
  const bool enabled = kestrova_core::debug::toggle_enabled();
  const std::string* path = kestrova_core::debug::LOG_PATH.get();
  kestrova_core::debug::log_always(enabled ? "[debug] Debug logging ENABLED by user"
                                           : "[debug] Debug logging DISABLED by user");
  Json j = Json::object();
  j["enabled"] = enabled;
  j["log_file"] = path ? *path : std::string();
  return j;
}

CommandResult open_detached_panel(const CommandEnv& env, const config_cmds::OpenPanelArgs& args) {
  return config_cmds::open_panel(env, Panel::Detached, args.always_on_top);
}
CommandResult close_detached_panel(const CommandEnv& env) { return config_cmds::close_panel(env, Panel::Detached); }
CommandResult open_locator_panel(const CommandEnv& env, const config_cmds::OpenPanelArgs& args) {
  return config_cmds::open_panel(env, Panel::Locator, args.always_on_top);
}
CommandResult close_locator_panel(const CommandEnv& env) { return config_cmds::close_panel(env, Panel::Locator); }

rt::Task<CommandResult> get_hotkeys(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  co_return kestrova_core::config::to_json(settings->hotkeys);
}

struct DiagLogArgs {
  std::string msg;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("msg", msg)); }
};

rt::Task<CommandResult> diag_log(CommandEnv, DiagLogArgs args) {
  kestrova_core::diag::write_stderr(fmt::format("[JS] {}\n", args.msg));
  co_return nullptr;
}

// How long a listing of the day's orders waits for the order log to write what it holds.
constexpr std::chrono::seconds kLogWrittenWait{2};

// The day's orders as every window lists them: those logged on the current UTC day for the
// current account (and those logged without one) of the session's broker connection, newest
// logging first, then the orders the order log holds as working that no row of the day holds
// (one logged before 00:00 UTC and unchanged since). Windows show the current account's
// orders only; before any session has named an account, the whole day.
rt::Task<CommandResult> get_session_orders(CommandEnv env) {
  std::optional<std::string> account;
  {
    auto trading = co_await env.state->trading_state.lock();
    if (*trading) account = (*trading)->current_account_id();
  }
  std::vector<kestrova_core::types::Order> working;
  std::optional<std::shared_future<void>> written;
  std::optional<order_logger::BrokerConnection> connection;
  {
    auto logger = co_await env.state->order_logger.lock();
    if (*logger) {
      if (account) working = (*logger)->working_beside(*account, {});
      written = (*logger)->written();
      connection = (*logger)->connection();
    }
  }
  auto query = [account, written, connection] {
    // What the session handed the log before this call is in the file first: a row of an
    // order as it was sent, replaced by the broker's word on it already shown, is not listed
    // beside that word. A disk too slow for the wait is read as it stands.
    if (written) (void)written->wait_for(kLogWrittenWait);
    return order_logger::query_day_orders(account ? std::optional<std::string_view>(*account) : std::nullopt,
                                          connection);
  };
  auto orders = co_await rt::run_blocking(std::move(query));
  if (!orders) co_return std::unexpected(fmt::format("Task join error: {}", orders.error().message));
  if (!*orders) co_return std::unexpected(orders->error());
  Json list = Json::array();
  std::set<std::string> logged;
  for (const auto& order : **orders) {
    logged.insert(order_logger::order_key(order));
    list.push_back(kestrova_core::types::to_json(order));
  }
  for (const auto& order : working) {
    if (!logged.contains(order_logger::order_key(order))) list.push_back(kestrova_core::types::to_json(order));
  }
  co_return list;
}

constexpr RunsOn W = RunsOn::WindowThread;
constexpr RunsOn T = RunsOn::Task;

const std::vector<Command>& commands() {
  namespace tc = trading_cmds;
  namespace l2 = l2_cmds;
  namespace cc = config_cmds;
  static const std::vector<Command> table = {
      {{"connect_broker", T}, nullptr, task<tc::connect_broker>},
      {{"disconnect_broker", T}, nullptr, task<tc::disconnect_broker>},
      {{"switch_account", T}, nullptr, task<tc::SwitchAccountArgs, tc::switch_account>},
      {{"get_trading_state", T}, nullptr, task<tc::get_trading_state>},
      {{"place_order", T}, nullptr, task<tc::PlaceOrderArgs, tc::place_order>},
      {{"cancel_order", T}, nullptr, task<tc::CancelOrderArgs, tc::cancel_order>},
      {{"close_position", T}, nullptr, task<tc::ClosePositionArgs, tc::close_position>},
      {{"close_symbol_position", T}, nullptr, task<tc::CloseSymbolPositionArgs, tc::close_symbol_position>},
      {{"search_symbol", T}, nullptr, task<tc::SearchSymbolArgs, tc::search_symbol>},
      {{"subscribe_quotes", T}, nullptr, task<tc::SubscribeQuotesArgs, tc::subscribe_quotes>},
      {{"refresh", T}, nullptr, task<tc::refresh>},
      {{"get_hotkeys", T}, nullptr, task<get_hotkeys>},
      {{"get_short_locate_destinations", T}, nullptr, task<tc::get_short_locate_destinations>},
      {{"get_short_locate_requests", T}, nullptr, task<tc::get_short_locate_requests>},
      {{"request_short_locate", T}, nullptr, task<tc::RequestShortLocateArgs, tc::request_short_locate>},
      {{"accept_short_locate", T}, nullptr, task<tc::ShortLocateIdArgs, tc::accept_short_locate>},
      {{"decline_short_locate", T}, nullptr, task<tc::ShortLocateIdArgs, tc::decline_short_locate>},
      {{"get_session_orders", T}, nullptr, task<get_session_orders>},
      {{"diag_log", T}, nullptr, task<DiagLogArgs, diag_log>},
      {{"connect_l1", T}, nullptr, task<l2::ConnectL1Args, l2::connect_l1>},
      {{"connect_l2", T}, nullptr, task<l2::ConnectL2Args, l2::connect_l2>},
      {{"disconnect_l2", T}, nullptr, task<l2::disconnect_l2>},
      {{"set_l2_depth", T}, nullptr, task<l2::SetL2DepthArgs, l2::set_l2_depth>},
      {{"toggle_depth_off", T}, nullptr, task<l2::toggle_depth_off>},
      {{"toggle_depth_on", T}, nullptr, task<l2::toggle_depth_on>},
      {{"get_config", T}, nullptr, task<cc::get_config>},
      {{"save_config", T}, nullptr, task<cc::SaveConfigArgs, cc::save_config>},
      {{"get_l2_settings", T}, nullptr, task<cc::get_l2_settings>},
      {{"save_l2_settings", T}, nullptr, task<cc::L2SettingsArgs, cc::save_l2_settings>},
      {{"get_version", W}, sync<get_version>},
      {{"connect_symbol", T}, nullptr, task<cc::ConnectSymbolArgs, cc::connect_symbol>},
      {{"close_window", T}, nullptr, task<cc::close_window>},
      {{"save_theme", T}, nullptr, task<cc::SaveThemeArgs, cc::save_theme>},
      {{"get_ui_settings", T}, nullptr, task<cc::get_ui_settings>},
      {{"get_order_settings", T}, nullptr, task<cc::get_order_settings>},
      {{"save_order_settings", T}, nullptr, task<cc::SaveOrderSettingsArgs, cc::save_order_settings>},
      {{"save_hotkeys", T}, nullptr, task<cc::SaveHotkeysArgs, cc::save_hotkeys>},
      {{"open_detached_panel", W}, sync<cc::OpenPanelArgs, open_detached_panel>},
      {{"close_detached_panel", W}, sync<close_detached_panel>},
      {{"open_locator_panel", W}, sync<cc::OpenPanelArgs, open_locator_panel>},
      {{"close_locator_panel", W}, sync<close_locator_panel>},
      {{"toggle_debug", W}, sync<toggle_debug>},
  };
  return table;
}

// The commands that set a depth session up or end it: each joins the set-up line as it
// arrives, before its task is started.
bool joins_setup_line(std::string_view name) {
  return name == "connect_l1" || name == "connect_l2" || name == "disconnect_l2" || name == "connect_symbol";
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
    answer(reply, command->sync(env, CommandArgs(command->info.name, args)));
    return true;
  }

  CommandEnv task_env = env;
  task_env.app = nullptr;  // window operations belong to the window thread
  if (joins_setup_line(command->info.name)) task_env.setup_turn = env.state->l2_setup_line.join();
  rt::Runtime::current_or_global().spawn_detached([env = std::move(task_env), args = std::move(args), reply,
                                                   command]() mutable -> rt::Task<void> {
    CommandResult result;
    try {
      // Started outside the co_await: g++ 12 destroys aggregate arguments made inside a
      // co_await expression twice.
      auto started = command->task(env, CommandArgs(command->info.name, args));
      if (!started) {
        result = std::unexpected(std::move(started.error()));
      } else {
        result = co_await std::move(*started);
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
