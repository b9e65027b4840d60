/*
 * Normalizes the symbol and tries to open its Level 2 session through the depth commands. When
 * that fails, it records the symbol as active with depth marked unconnected and tells the page. In
 * either case it then asks a connected broker for the symbol's quotes on a blocking thread. The
 * struct form only unpacks the dispatcher's arguments and forwards them.
 */
#include "app/src/depth/connect_symbol.h"

#include "app/src/depth/commands.h"
#include "app/src/depth/symbol.h"
#include "core/src/console.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <utility>
#include <vector>

namespace kestrova2::config_cmds {

namespace {

namespace rt = kestrova_platform::runtime;

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("kestrova2::config_cmds");
  return logger;
}

}  // namespace

rt::Task<dispatcher::CommandResult> connect_symbol(dispatcher::CommandEnv env, std::string symbol) {
  auto normal = l2_cmds::normalize_symbol(symbol);
  // A symbol the normalizer refuses ends the command with its error, before any state is touched.
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  const std::string& active = *normal;

  auto connecting = l2_cmds::connect_l2_for_symbol(env.events, env.state, active, env.setup_turn);
  auto depth = co_await std::move(connecting);
  if (!depth) {
    log().warn("L2 connection failed for {}: {} — continuing with broker only", active, depth.error());
    {
      // Stored here so this symbol becomes the active one although its session failed; each lock
      // is held only for its own block, so the two are never held together.
      auto held = co_await env.state->l2_symbol.lock();
      *held = active;
    }
    {
      auto held = co_await env.state->l2_connected.lock();
      *held = false;
    }
    l2_tasks::emit_l2_unavailable(env.events, active);
  }

  auto handle = co_await l2_cmds::connected_broker(*env.state);
  if (handle) {
    // Captured by value, since the job runs on another thread through run_blocking.
    auto job = [handle, one = std::vector<std::string>{active}] { (void)handle->subscribe_quotes(one); };
    auto pending = rt::run_blocking(std::move(job));
    (void)co_await std::move(pending);  // a refused subscription is not the command's failure
  }
  co_return nullptr;
}

rt::Task<dispatcher::CommandResult> connect_symbol(dispatcher::CommandEnv env, ConnectSymbolArgs args) {
  auto pending = connect_symbol(std::move(env), std::move(args.symbol));
  co_return co_await std::move(pending);
}

}  // namespace kestrova2::config_cmds
