// Trading commands and the broker event stream: connect, disconnect and account switch,
// the stream that keeps the trading state and the page current, refresh, order entry,
// symbol search, quotes, short locates and the state queries.
//
// Every broker call runs on the runtime's blocking pool, and no lock of CombinedState is
// held while one runs: a command copies the shared handle out of its lock first.
#pragma once

#include "app/src/commands/command.h"
#include "app/src/trading/order_log.h"
#include "app/src/state.h"
#include "core/src/broker/handle.h"
#include "core/src/config.h"
#include "core/src/state.h"
#include "core/src/text.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/watch.h"
#include "platform/webview/event_sink.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::trading_cmds {

namespace rt = kestrova_platform::runtime;
namespace broker = kestrova_core::broker;
using dispatcher::arg;
using dispatcher::ArgsRead;
using dispatcher::CommandArgs;
using dispatcher::CommandEnv;
using dispatcher::CommandResult;
using kestrova_core::json::Json;
using state::CombinedState;
using EventSinkPtr = std::shared_ptr<kestrova_platform::webview::EventSink>;

// Every wait of this module.
struct Timings {
  // Longest wait for the next broker event before the stop request is looked at again.
  std::chrono::milliseconds stream_wait{500};
  // How often a silent stream asks an adapter that can tell whether its socket is still
  // open (the TWS API session keeps its threads running after the gateway hung up).
  std::chrono::milliseconds link_check{500};
  // Once the socket is gone, how long the adapter may take to hand over what arrived
  // before it closed (its channel then ends) before the loss is reported anyway.
  std::chrono::milliseconds lost_link_grace{5'000};
  // Once this program has ended a session, how long its stream still takes what the
  // adapter hands over (news from before the end) while the adapter's threads stop.
  std::chrono::milliseconds end_drain{2'000};
  // At the program's end, before the connection is closed: how long the stream still
  // listens for news of the working orders this connection hears of (a fill on its way),
  // counted from when it saw the end, once no request sent waits for its answer.
  std::chrono::milliseconds end_listen{1'500};
  // How long a connect waits for the order logs of earlier sessions to write what they
  // hold before it reads the day's orders back.
  std::chrono::milliseconds log_drain{5'000};
  // A list of orders at connect that was not whole is asked again after the first pause
  // (the positions' next poll), then after pauses that double up to the longest, until a
  // whole one is read.
  std::chrono::milliseconds relist_first{10'000};
  std::chrono::milliseconds relist_longest{60'000};
};

// The local end of a relay tunnel.
struct TunnelEndpoint {
  std::string ip;
  std::uint16_t port = 0;
  // Reaches the relay before the broker connects through it; why it cannot. Empty: not offered.
  std::function<rt::Task<std::expected<void, std::string>>()> reach;
  // Why the tunnel's last session failed (it closed that connection), if one did.
  std::function<std::optional<std::string>()> last_failure;
};

// What a connect reaches outside this module. The defaults are the real ones; tests put
// scripted brokers in their place. An empty function means "not part of this build".
struct Adapters {
  using Connect = std::function<broker::Result<broker::BrokerSession>(const kestrova_core::config::Config&)>;
  using StartTunnel = std::function<rt::Task<std::expected<TunnelEndpoint, std::string>>(
      std::string url, std::string api_key, std::string service, rt::ShutdownReceiver shutdown)>;

  Connect ibkr;     // default: kestrova_core::ibkr::connect
  Connect dxtrade;  // default: kestrova_core::dxtrade::connect
  std::function<std::optional<std::string>()> api_key;  // default: config::l2_keyring_get
  StartTunnel start_tunnel;                             // default: relay_tunnel()
  std::function<std::optional<std::filesystem::path>()> config_dir;  // default: config::config_dir
  // The time an order is logged as sent with. Default: empty, the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;

  static Adapters defaults();
};

// The relay's TCP-over-QUIC tunnel, listening on 127.0.0.1. `extra_ca_file` (tests only)
// names a CA trusted besides the system's roots; the relay's certificate is always checked.
Adapters::StartTunnel relay_tunnel(std::string extra_ca_file = {});

// Replaces the adapters and timings used for this shared state (tests). Without a call
// the defaults apply.
void configure(const std::shared_ptr<CombinedState>& state, Adapters adapters, Timings timings = {});

// ---- payloads ------------------------------------------------------------------------

// "connection-status": {"connected", "account" (text or null), "status"}.
struct BrokerConnectionPayload {
  bool connected = false;
  std::optional<std::string> account;
  std::string status;
  // What the trader must know of the session beside its status (a list of orders at
  // connect that was not whole); the key "notice" is written only when there is one.
  std::optional<std::string> notice;
};
Json to_json(const BrokerConnectionPayload& payload);

// "state-update": {"state": the trading state}.
// The "state-update" payload {"state": ...} as compact JSON text.
std::string trading_state_payload(const kestrova_core::state::AppState& state);

// ---- helpers -------------------------------------------------------------------------

// Upper case by the Unicode mapping (no trimming); bytes that are not UTF-8 stay as they are.
using kestrova_core::text::to_upper;

// "ETB" / "HTB" from the first key that contains EASY_TO_BORROW, none without one.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields);

// Start of the New York calendar day holding `now_ms`, in epoch milliseconds (the earlier
// instant when midnight occurs twice, now − 18 h when it does not occur).
std::int64_t new_york_day_start_ms(std::int64_t now_ms);

// "%H:%M:%S.mmm" of the instant in New York; empty outside the calendar's range.
std::string new_york_time_text(std::int64_t time_ms);

// ---- refresh and commands ------------------------------------------------------------

// Fetches positions and orders once, asks for the day's order history, applies both and
// sends "state-update". Never fails; problems go to standard error.
rt::Task<void> do_refresh(std::shared_ptr<CombinedState> state, EventSinkPtr events);

// ---- the commands' arguments, each read in the order its keys are listed --------------

struct SwitchAccountArgs {
  std::string account_id;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("accountId", account_id)); }
};

struct PlaceOrderArgs {
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0.0;
  std::optional<double> price;  // absent and null both mean none
  std::optional<double> stop_price;
  std::string tif;
  ArgsRead read(const CommandArgs& a) {
    return a.read(arg("symbol", symbol), arg("side", side), arg("orderType", order_type), arg("quantity", quantity),
                  arg("price", price), arg("stopPrice", stop_price), arg("tif", tif));
  }
};

struct CancelOrderArgs {
  std::string order_chain_id;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("orderChainId", order_chain_id)); }
};

struct ClosePositionArgs {
  std::string position_code;
  std::string symbol;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("positionCode", position_code), arg("symbol", symbol)); }
};

struct CloseSymbolPositionArgs {
  std::string symbol;
  double fraction = 0.0;
  std::optional<double> price;  // absent and null both mean none
  ArgsRead read(const CommandArgs& a) {
    return a.read(arg("symbol", symbol), arg("fraction", fraction), arg("price", price));
  }
};

struct SearchSymbolArgs {
  std::string query;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("query", query)); }
};

struct SubscribeQuotesArgs {
  std::vector<std::string> symbols;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("symbols", symbols)); }
};

struct RequestShortLocateArgs {
  std::string symbol;
  std::int64_t quantity = 0;
  std::string destination;
  ArgsRead read(const CommandArgs& a) {
    return a.read(arg("symbol", symbol), arg("quantity", quantity), arg("destination", destination));
  }
};

// `accept_short_locate` and `decline_short_locate`.
struct ShortLocateIdArgs {
  std::string locate_id;
  ArgsRead read(const CommandArgs& a) { return a.read(arg("locateId", locate_id)); }
};

// The program's end: the broker session ends as a disconnect ends it (after a connect still
// under way, and without telling the page), and no connect starts any more. Before its
// connection is closed, its stream keeps taking what the broker says (the connection open)
// while a request sent waits for its answer, until `drain_until` at the latest, and for
// `Timings::end_listen` while the connection hears of working orders; nothing waited for, it
// is closed at once. Its order log is let go before the broker's disconnect, which may hang.
rt::Task<void> end_for_quit(std::shared_ptr<CombinedState> state, std::chrono::steady_clock::time_point drain_until);

// What the program's end still waits for once the broker session is told to end (whether or
// not its disconnect has returned): the broker event streams (each with its adapter's
// threads) and the order logs writing what they hold.
struct StillEnding {
  std::vector<std::shared_future<void>> streams;
  std::vector<std::shared_future<void>> logs;
};
StillEnding still_ending(const CombinedState& state);

rt::Task<CommandResult> connect_broker(CommandEnv env);
rt::Task<CommandResult> disconnect_broker(CommandEnv env);
rt::Task<CommandResult> switch_account(CommandEnv env, SwitchAccountArgs args);
rt::Task<CommandResult> get_trading_state(CommandEnv env);
rt::Task<CommandResult> place_order(CommandEnv env, PlaceOrderArgs args);
rt::Task<CommandResult> cancel_order(CommandEnv env, CancelOrderArgs args);
rt::Task<CommandResult> close_position(CommandEnv env, ClosePositionArgs args);
rt::Task<CommandResult> close_symbol_position(CommandEnv env, CloseSymbolPositionArgs args);
rt::Task<CommandResult> search_symbol(CommandEnv env, SearchSymbolArgs args);
rt::Task<CommandResult> subscribe_quotes(CommandEnv env, SubscribeQuotesArgs args);
rt::Task<CommandResult> refresh(CommandEnv env);
rt::Task<CommandResult> get_short_locate_destinations(CommandEnv env);
rt::Task<CommandResult> get_short_locate_requests(CommandEnv env);
rt::Task<CommandResult> request_short_locate(CommandEnv env, RequestShortLocateArgs args);
rt::Task<CommandResult> accept_short_locate(CommandEnv env, ShortLocateIdArgs args);
rt::Task<CommandResult> decline_short_locate(CommandEnv env, ShortLocateIdArgs args);

}  // namespace kestrova2::trading_cmds
