#include "app/src/depth/commands.h"

#include "app/src/depth/symbol.h"
#include "app/src/settings/saving.h"
#include "core/src/console.h"

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrova2::l2_cmds {

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("kestrova2::l2_cmds");
  return logger;
}

constexpr std::uint64_t kMaxDepth = 30;

// The optional symbol as a log line shows it: Some("AAPL") or None.
std::string debug_form(const std::optional<std::string>& symbol) {
  if (!symbol) return "None";
  std::string out = "Some(\"";
  for (char c : *symbol) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

template <class T>
rt::Task<T> read(rt::AsyncMutex<T>& member) {
  auto held = co_await member.lock();
  co_return *held;
}

rt::Task<std::string> market_data_source(state::CombinedState& state) {
  auto settings = co_await state.config.lock();
  co_return settings->l2.market_data_source;
}

// Adds or drops the symbol's broker depth on the blocking pool; outcomes are ignored.
rt::Task<void> broker_depth(std::shared_ptr<const kestrova_core::broker::BrokerHandle> handle, std::string symbol,
                            bool add) {
  auto job = [handle = std::move(handle), one = std::vector<std::string>{std::move(symbol)}, add] {
    if (add) {
      (void)handle->subscribe_depth(one, {});
    } else {
      (void)handle->subscribe_depth({}, one);
    }
  };
  auto pending = rt::run_blocking(std::move(job));
  (void)co_await std::move(pending);
}

// A fresh book for the symbol (when there is one) and fresh statistics; the next tick of
// a depth task publishes in full.
rt::Task<void> reset_picture(CombinedStatePtr state, const std::optional<std::string>& symbol) {
  if (symbol) {
    depthwatch::book::L2Book fresh(*symbol);
    auto book = co_await state->l2_book.lock();
    *book = std::move(fresh);
  }
  {
    auto metrics = co_await state->metrics.lock();
    metrics->reset();
  }
  state->depth_reset.store(true);
}

// A Level 2 session for the symbol once it is trimmed and upper-cased, with `rows` brought
// into [10, 30] as the depth rows. The rows are stored in the set-up's turn, so the set-ups
// asked before it still get their own.
rt::Task<SetupResult> connect_with_rows(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                        std::uint64_t rows, std::shared_ptr<state::SetupTurn> turn) {
  auto normal = normalize_symbol(symbol);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  co_await wait_for_turn(turn);
  {
    auto held = co_await state->l2_depth.lock();
    *held = static_cast<std::uint64_t>(depthwatch::config::clamp_depth_rows(rows));
  }
  auto pending = connect_l2_inner(std::move(events), std::move(state), std::move(*normal), std::move(turn));
  co_return co_await std::move(pending);
}

CommandResult to_result(const SetupResult& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

// ---- sessions ----------------------------------------------------------------------------

rt::Task<SetupResult> connect_l2(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                 std::uint64_t depth, std::shared_ptr<state::SetupTurn> turn) {
  auto pending = connect_with_rows(std::move(events), std::move(state), std::move(symbol), depth, std::move(turn));
  co_return co_await std::move(pending);
}

rt::Task<SetupResult> connect_l1(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                 std::shared_ptr<state::SetupTurn> turn) {
  auto normal = normalize_symbol(symbol);
  if (!normal) co_return std::unexpected(std::move(normal.error()));
  auto pending = connect_l1_inner(std::move(events), std::move(state), std::move(*normal), std::move(turn));
  co_return co_await std::move(pending);
}

rt::Task<void> disconnect_l2(EventSinkPtr events, CombinedStatePtr state, std::shared_ptr<state::SetupTurn> turn) {
  // A set-up in progress has stored its session's signal already: stopping that signal
  // makes its feed, tunnel and TWS connection attempts end, so it returns soon.
  {
    auto slot = co_await state->l2_shutdown.lock();
    if (*slot) (*slot)->send(true);
  }
  auto holding = hold_for_set_up(state, std::move(turn));
  const SetupHold set_up = co_await std::move(holding);
  co_await disconnect_l2_inner(state);
  // Told before the next set-up in line may start, so the page hears the two in order.
  auto symbol = co_await read(state->l2_symbol);
  l2_tasks::emit_l2_connection_status(
      events, l2_tasks::L2ConnectionStatusPayload{false, std::move(symbol), std::nullopt, std::nullopt});
}

rt::Task<SetupResult> connect_l2_for_symbol(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                                            std::shared_ptr<state::SetupTurn> turn) {
  // The rows in force once the set-ups asked before this one have stored theirs.
  co_await wait_for_turn(turn);
  const std::uint64_t current = co_await read(state->l2_depth);
  auto pending = connect_with_rows(std::move(events), std::move(state), std::move(symbol), current, std::move(turn));
  co_return co_await std::move(pending);
}

// ---- depth control -----------------------------------------------------------------------

rt::Task<SetupResult> set_l2_depth(EventSinkPtr events, CombinedStatePtr state, std::uint64_t depth) {
  if (depth > kMaxDepth) {
    const std::string text = "Maximum depth is 30 levels";
    l2_tasks::emit_depth_status(events, text);
    co_return std::unexpected(text);
  }
  const auto rows = depthwatch::config::clamp_depth_rows(depth);
  {
    auto held = co_await state->l2_depth.lock();
    *held = static_cast<std::uint64_t>(rows);
  }
  state->depth_reset.store(true);
  const bool handed_to_relay = co_await hand_over_depth(state, rows);
  {
    // The settings stay locked across the write, so saves never interleave.
    auto settings = co_await state->config.lock();
    settings->l2.depth = static_cast<std::size_t>(rows);
    auto pending = config::save_settings(*settings, state->settings_notice);
    (void)co_await std::move(pending);  // a failed save changes nothing here
  }
  if (handed_to_relay) co_return SetupResult{};

  const auto symbol = co_await read(state->l2_symbol);
  const bool connected = co_await read(state->l2_connected);
  if (!symbol || !connected) co_return SetupResult{};
  log().info("Reconnecting L2 for {} with new depth {}", *symbol, rows);
  auto pending = connect_l2_inner(std::move(events), std::move(state), *symbol);
  co_return co_await std::move(pending);
}

rt::Task<SetupResult> toggle_depth_on(EventSinkPtr events, CombinedStatePtr state) {
  const auto symbol = co_await read(state->l2_symbol);
  if (!symbol) co_return std::unexpected(std::string("No active symbol"));
  const std::string source = co_await market_data_source(*state);

  if (source == "broker") {
    // Fresh before the broker's rows can arrive, so none of them is wiped.
    co_await reset_picture(state, symbol);
    auto handle = co_await connected_broker(*state);
    if (handle) co_await broker_depth(std::move(handle), *symbol, true);
  } else if (pauses_depth_in_place(state)) {
    // The relay's rows kept reaching the book while paused: it is shown whole at once.
    {
      auto metrics = co_await state->metrics.lock();
      metrics->reset();
    }
    if (auto gate = publish_gate(state)) gate->set_paused(false);
    state->depth_reset.store(true);
  } else {
    auto client = co_await read(state->l2_tws_client);
    if (!client) co_return std::unexpected(std::string("No active IBKR connection — cannot re-subscribe depth"));
    // A depth task still running goes first: two would write one book from two feeds.
    co_await stop_task(state->depth_task);

    const std::uint64_t stored = co_await read(state->l2_depth);
    const auto rows = depthwatch::config::clamp_depth_rows(stored);
    const auto feeds = feeds_for(state);
    if (!feeds.tws_subscribe_depth) {
      co_return std::unexpected(std::string("Failed to subscribe depth: the TWS depth feed is not available in "
                                            "this build"));
    }
    auto subscribing = feeds.tws_subscribe_depth(client, *symbol, rows);
    auto depth = co_await std::move(subscribing);
    if (!depth) co_return std::unexpected("Failed to subscribe depth: " + depth.error());

    std::optional<rt::ShutdownReceiver> shutdown;
    {
      auto slot = co_await state->l2_shutdown.lock();
      if (*slot) shutdown = (*slot)->subscribe();
    }
    if (!shutdown) co_return std::unexpected(std::string("No active shutdown channel"));
    // TWS rows wait in the new queue until the task below reads them: none is wiped.
    co_await reset_picture(state, symbol);
    auto task = rt::spawn(l2_tasks::depth_background(events, state, std::move(depth->depth_rx), std::move(*shutdown),
                                                     feeds.timings, publish_gate(state)));
    auto slot = co_await state->depth_task.lock();
    *slot = std::move(task);
  }

  log().info("Depth toggled ON for {}", *symbol);
  l2_tasks::emit_depth_toggle(events, l2_tasks::DepthTogglePayload{"l2"});
  co_return SetupResult{};
}

rt::Task<void> toggle_depth_off(EventSinkPtr events, CombinedStatePtr state) {
  const auto symbol = co_await read(state->l2_symbol);
  const std::string source = co_await market_data_source(*state);
  if (source == "broker" && symbol) {
    auto handle = co_await connected_broker(*state);
    if (handle) co_await broker_depth(std::move(handle), *symbol, false);
  }
  if (pauses_depth_in_place(state)) {
    // The depth task goes on applying the relay's rows to the book; only its pictures stop
    // (from here on: the gate is shut under the lock pictures go out under).
    if (auto gate = publish_gate(state)) gate->set_paused(true);
    co_await reset_picture(state, std::nullopt);
  } else {
    {
      // Held until the task has ended, so no second toggle sees it half stopped.
      auto slot = co_await state->depth_task.lock();
      std::optional<rt::JoinHandle<void>> task = std::move(*slot);
      slot->reset();
      if (task) {
        task->abort();
        (void)co_await task->join();
      }
    }
    co_await reset_picture(state, symbol);
  }
  log().info("Depth toggled OFF for {}", debug_form(symbol));
  l2_tasks::emit_depth_toggle(events, l2_tasks::DepthTogglePayload{"l1"});
}

// ---- the dispatcher's bodies ------------------------------------------------------------

rt::Task<CommandResult> connect_l2(CommandEnv env, ConnectL2Args args) {
  auto pending = connect_l2(env.events, env.state, std::move(args.symbol), args.depth, env.setup_turn);
  co_return to_result(co_await std::move(pending));
}

rt::Task<CommandResult> connect_l1(CommandEnv env, ConnectL1Args args) {
  auto pending = connect_l1(env.events, env.state, std::move(args.symbol), env.setup_turn);
  co_return to_result(co_await std::move(pending));
}

rt::Task<CommandResult> disconnect_l2(CommandEnv env) {
  auto pending = disconnect_l2(env.events, env.state, env.setup_turn);
  co_await std::move(pending);
  co_return Json(nullptr);
}

rt::Task<CommandResult> set_l2_depth(CommandEnv env, SetL2DepthArgs args) {
  auto pending = set_l2_depth(env.events, env.state, args.depth);
  co_return to_result(co_await std::move(pending));
}

rt::Task<CommandResult> toggle_depth_on(CommandEnv env) {
  auto pending = toggle_depth_on(env.events, env.state);
  co_return to_result(co_await std::move(pending));
}

rt::Task<CommandResult> toggle_depth_off(CommandEnv env) {
  auto pending = toggle_depth_off(env.events, env.state);
  co_await std::move(pending);
  co_return Json(nullptr);
}

}  // namespace kestrova2::l2_cmds
