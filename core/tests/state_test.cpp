/*
 * Tests the application state reducer: AppState.apply takes one broker event, updates the state
 * and returns whether the page-visible state changed. The scripted session fixture feeds every
 * test a fixed list of events, each with its name and expected change flag. The golden tests
 * serialize each changed state and compare it byte for byte with checked-in files. The trace tests
 * run a separate probe binary under chosen environments and compare its standard output (change
 * flags) and standard error (trace lines). The remaining tests build small states by hand and
 * check account switching, caching, symbol filling, rejections and route queries.
 */
#include "core/src/broker/handle.h"
#include "core/tests/scripted_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace kestrova_core;
using broker::BrokerEvent;
using state::AppState;
using types::Json;

namespace {

// A missing file reads as an empty string, so comparing it against a golden fails instead of
// throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Any value, even an empty one, turns on rewriting of the golden files.
bool updating_golden() { return std::getenv("KESTROVA_UPDATE_GOLDEN") != nullptr; }

const std::string kGolden = std::string(KESTROVA_GOLDEN_DIR) + "/scripted_session.json";
const std::string kTraceGolden = std::string(KESTROVA_GOLDEN_DIR) + "/scripted_session.trace";

// Runs the trace probe under `env_prefix` (shell words), returning {stdout, stderr}.
std::pair<std::string, std::string> run_probe(const std::string& env_prefix, const std::string& arg = "") {
  // mkdtemp creates a private directory for the output files. The command is one shell string so
  // the prefix words apply to the probe, for example "KESTROVA_DEBUG= '<probe>'  >dir/out
  // 2>dir/err".
  char dir_template[] = "/tmp/kestrova-probe-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string cmd = env_prefix + " '" KESTROVA_TRACE_PROBE "' " + arg + " >" + dir + "/out 2>" + dir + "/err";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  auto result = std::make_pair(read_file(dir + "/out"), read_file(dir + "/err"));
  // The temporary directory is removed only after both files have been read.
  std::system(("rm -rf '" + dir + "'").c_str());
  return result;
}

std::string expected_flags() {
  std::string flags;
  // Gives one digit per step: steps whose flags are true, false, true give "101\n", the exact line
  // the probe prints.
  for (const auto& step : fixtures::scripted_session()) flags += step.changes ? '1' : '0';
  return flags + "\n";
}

}  // namespace

// Every state the page would be sent over the scripted session, byte for byte.
TEST(AppStateScript, ProducesTheGoldenStates) {
  AppState state = AppState::new_state();
  Json sent = Json::array();
  for (auto& step : fixtures::scripted_session()) {
    SCOPED_TRACE(step.name);
    // A snapshot is taken before applying, so a step reported as unchanged can be checked for
    // leaving the JSON identical.
    const std::string before = state.to_json().dump();
    const bool changed = state.apply(std::move(step.event));
    EXPECT_EQ(changed, step.changes);
    if (!changed) {
      EXPECT_EQ(state.to_json().dump(), before) << "a step that reports no change must not change the page's state";
      continue;
    }
    // to_json_text is a separate writer, and its output must equal the dump of the JSON tree.
    EXPECT_EQ(state.to_json_text(), state.to_json().dump()) << "the direct text writer must match the tree";
    Json entry = Json::object();
    entry["step"] = step.name;
    entry["state"] = state.to_json();
    sent.push_back(std::move(entry));
  }
  // When rewriting, the collected states replace the golden file, and the comparison below is
  // skipped.
  if (updating_golden()) {
    write_file(kGolden, sent.dump(2) + "\n");
    GTEST_SKIP() << "golden file rewritten";
  }
  auto golden = json::parse_strict(read_file(kGolden));
  ASSERT_TRUE(golden.has_value()) << golden.error().message;
  ASSERT_EQ(golden->size(), sent.size());
  // Comparing entry by entry lets a failure name the step whose state differs.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].dump(), (*golden)[i].dump()) << "state sent after step " << sent[i]["step"];
  }
}

TEST(AppStateScript, UnpublishedBookkeeping) {
  AppState state;
  // Applies the same session to a default-constructed state and inspects fields that to_json does
  // not publish.
  for (auto& step : fixtures::scripted_session()) state.apply(std::move(step.event));
  // The session ends with no current account, after metrics were cached for both.
  EXPECT_FALSE(state.current_account_id());
  EXPECT_EQ(state.metrics_cache.size(), 2u);
  EXPECT_EQ(state.metrics_cache.at("U222").equity, 250000.5);
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOC\"B"}));
  EXPECT_EQ(state.default_routes.at("DU111").at("STOCK"), "SMART");
  EXPECT_EQ(state.user_settings.size(), 2u);
  EXPECT_TRUE(state.pending_orders.empty());
  EXPECT_TRUE(state.pending_positions.empty());
}

TEST(AppStateTrace, LinesAreByteExactWhenSwitchIsSetEvenEmpty) {
  // KESTROVA_DEBUG set to an empty value still turns the trace on.
  auto [out, err] = run_probe("KESTROVA_DEBUG=");
  EXPECT_EQ(out, expected_flags());
  if (updating_golden()) {
    write_file(kTraceGolden, err);
    GTEST_SKIP() << "trace golden rewritten";
  }
  // Trace lines on stderr must match the golden file byte for byte.
  EXPECT_EQ(err, read_file(kTraceGolden));
}

TEST(AppStateTrace, SilentWhenUnsetNotTextOrSetTooLate) {
  struct Case {
    const char* name;
    std::string env;
    std::string arg;
  };
  // Each case leaves stderr empty: the switch unset, set to the single byte 0xFF, or set only
  // after the probe's warm-up event.
  const Case cases[] = {
      {"unset", "env -u KESTROVA_DEBUG", ""},
      {"not valid text", "KESTROVA_DEBUG=\"$(printf '\\377')\"", ""},
      {"set after the first event", "env -u KESTROVA_DEBUG", "set-later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, err] = run_probe(c.env, c.arg);
    EXPECT_EQ(out, expected_flags());
    EXPECT_EQ(err, "");
  }
}

TEST(AppState, NewStateJson) {
  // Both the key order and the starting values are fixed in the serialized text.
  EXPECT_EQ(AppState::new_state().to_json().dump(),
            R"({"current_account":null,"accounts":[],"metrics":null,"positions":[],"orders":[],)"
            R"("instruments":[],"prices":{},"connected":false,"status":"Disconnected","short_locate_requests":[]})");
}

TEST(AppState, AccountsEventKeepsOrClearsByIdentity) {
  types::Account a{.id = "A"};
  types::Account b{.id = "B"};
  types::AccountMetrics figures;
  figures.equity = 1.0;
  // Each block below starts from a fresh state in which account A is current and has metrics, one
  // order and one position.
  auto loaded = [&] {
    AppState s;
    s.apply(BrokerEvent::Accounts{{a, b}, a});
    s.apply(BrokerEvent::Metrics{figures, "A"});
    s.apply(BrokerEvent::Orders{"A", {fixtures::make_order("A", "1", "X", "WORKING", 1, 1.0)}});
    s.apply(BrokerEvent::Positions{"A", {fixtures::make_position("A", "9", 1, "X")}});
    return s;
  };
  {
    AppState s = loaded();
    EXPECT_TRUE(s.apply(BrokerEvent::Accounts{{a, b}, a}));
    EXPECT_TRUE(s.metrics);
    EXPECT_EQ(s.orders.size(), 1u);
    EXPECT_EQ(s.positions.size(), 1u);
  }
  {
    AppState s = loaded();
    // Switching to B clears the lists. B has no cached metrics, so metrics end up empty.
    EXPECT_TRUE(s.apply(BrokerEvent::Accounts{{a, b}, b}));
    EXPECT_FALSE(s.metrics) << "nothing cached for B";
    EXPECT_TRUE(s.orders.empty());
    EXPECT_TRUE(s.positions.empty());
    // Switching back to A restores its metrics at once, because the earlier Metrics event for "A"
    // filled the cache.
    EXPECT_TRUE(s.apply(BrokerEvent::Accounts{{a, b}, a}));
    EXPECT_EQ(s.metrics, figures) << "A's figures come from the cache at once";
  }
  {
    AppState s = loaded();
    EXPECT_TRUE(s.apply(BrokerEvent::Accounts{{a, b}, std::nullopt}));
    EXPECT_FALSE(s.current_account);
    EXPECT_FALSE(s.metrics);
  }
}

TEST(AppState, SwitchToOwnAccountWithoutCachedFigures) {
  types::Account a{.id = "A"};
  AppState s;
  s.apply(BrokerEvent::Accounts{{a}, a});
  // Metrics with an empty account id are applied but not cached, so switching later finds nothing
  // to restore.
  s.apply(BrokerEvent::Metrics{types::AccountMetrics{}, ""});  // applied, never cached
  s.apply(BrokerEvent::Orders{"A", {fixtures::make_order("A", "1", "X", "WORKING", 1, 1.0)}});
  ASSERT_TRUE(s.metrics);
  EXPECT_TRUE(s.metrics_cache.empty());
  EXPECT_TRUE(s.apply(BrokerEvent::AccountSwitched{"A"}));
  EXPECT_FALSE(s.metrics);
  // Switching to the account already current clears metrics but keeps the orders.
  EXPECT_EQ(s.orders.size(), 1u) << "same account: lists stay";
}

TEST(AppState, EmptyIdListsApplyAtOnceWithoutAccount) {
  AppState s;
  // An empty account id is applied even when there is no current account.
  EXPECT_TRUE(s.apply(BrokerEvent::Orders{"", {fixtures::make_order("", "1", "X", "WORKING", 1, 1.0)}}));
  EXPECT_EQ(s.orders.size(), 1u);
  types::AccountMetrics m;
  EXPECT_TRUE(s.apply(BrokerEvent::Metrics{m, ""}));
  EXPECT_TRUE(s.metrics);
}

TEST(AppState, SymbolFillUsesInstrumentsKnownWhenTheListArrives) {
  AppState s;
  types::Instrument late;
  late.id = "42";
  late.symbol = "LATE";
  EXPECT_TRUE(s.apply(BrokerEvent::Positions{"", {fixtures::make_position("", "42", 1, std::nullopt)}}));
  s.apply(BrokerEvent::Instruments{{late}});
  EXPECT_FALSE(s.positions[0].symbol) << "an instrument that arrives later fills nothing already stored";
  // Symbols are filled when the list arrives. Id 42 takes "LATE", id 43 has no instrument, and a
  // position's own symbol "KEEP" is not overwritten.
  s.apply(BrokerEvent::Positions{"", {fixtures::make_position("", "42", 1, std::nullopt),
                                      fixtures::make_position("", "43", 1, std::nullopt),
                                      fixtures::make_position("", "42", 1, "KEEP")}});
  EXPECT_EQ(s.positions[0].symbol, "LATE");
  EXPECT_FALSE(s.positions[1].symbol);
  EXPECT_EQ(s.positions[2].symbol, "KEEP");
}

TEST(AppState, RejectionMatchesCodeAndIdSeparately) {
  AppState s;
  auto by_code = fixtures::make_order("", "1", "X", "WORKING", 1, 1.0);  // orderCode "C-1"
  auto by_id = fixtures::make_order("", "C-1", "Y", "WORKING", 1, 1.0);  // orderId "C-1"
  auto untouched = fixtures::make_order("", "2", "X", "REJECTED", 1, 1.0);
  s.apply(BrokerEvent::Orders{"", {by_code, by_id, untouched}});
  // A single rejection updates both orders whose code or id equals "C-1", and leaves the order
  // already in REJECTED status untouched.
  EXPECT_TRUE(s.apply(BrokerEvent::OrderRejection{"C-1", "", ""}));
  EXPECT_EQ(s.orders[0].rejectReason, "");
  EXPECT_EQ(s.orders[1].rejectReason, "");
  EXPECT_FALSE(s.orders[2].rejectReason);
  EXPECT_FALSE(s.apply(BrokerEvent::OrderRejection{"", "Y", "not rejected status"}));
}

TEST(AppState, AccountQueries) {
  AppState none;
  // With no current account, every id, even an empty one, counts as current.
  EXPECT_TRUE(none.is_current_account(""));
  EXPECT_TRUE(none.is_current_account("anything"));
  EXPECT_FALSE(none.has_user_route());

  AppState s;
  s.apply(BrokerEvent::Accounts{{types::Account{.id = "A"}}, types::Account{.id = "A"}});
  EXPECT_EQ(s.current_account_id(), "A");
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_TRUE(s.is_current_account("A"));
  // The id comparison is case-sensitive.
  EXPECT_FALSE(s.is_current_account("a"));

  // Only the exact key "DEFAULT_ORDER_ROUTE_" + current id + " STOCK" counts: it must be upper
  // case, have a single space and be for STOCK.
  const std::pair<const char*, bool> routes[] = {
      {"DEFAULT_ORDER_ROUTE_A STOCK", true},
      {"default_order_route_a stock", false},
      {"DEFAULT_ORDER_ROUTE_A OPTION", false},
      {"DEFAULT_ORDER_ROUTE_B STOCK", false},
      {"DEFAULT_ORDER_ROUTE_ASTOCK", false},
  };
  for (const auto& [key, expected] : routes) {
    // Each settings event replaces the earlier keys, since only the first key in the list gives
    // true.
    s.apply(BrokerEvent::UserSettings{{{key, ""}}});
    EXPECT_EQ(s.has_user_route(), expected) << key;
  }
}

TEST(AppState, CopyIsDeep) {
  AppState s;
  for (auto& step : fixtures::scripted_session()) s.apply(std::move(step.event));
  AppState copy = s;
  s.apply(BrokerEvent::PriceUpdate{types::PriceQuote{.symbol = "AAPL", .bid = 1.0}});
  s.metrics_cache.clear();
  // The copy keeps the session's price of 150.25 and both cache entries after the original is
  // changed.
  EXPECT_EQ(copy.prices.at("AAPL").bid, 150.25);
  EXPECT_EQ(copy.metrics_cache.size(), 2u);
}
