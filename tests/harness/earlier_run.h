// An earlier run of the day, for the tests of what a restart shows: the core (the command
// harness, a program of its own) trades against the fake TWS gateway as client 7, then
// disconnects and ends. What it leaves is its order log in `home`'s configuration folder.
#pragma once

#include "app/src/trading/order_log.h"
#include "tests/harness/test_support.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>

namespace kestrova2::harness_support {

// The client id the earlier run trades as.
inline constexpr int kEarlierClientId = 7;

// The orders of the earlier run, each as the gateway answers it: A (AAPL, order 1000) fills
// whole at 190.20; B (MSFT, order 1001) works until the run cancels it; C (NVDA) is placed
// on the other account, DU222, and fills at 120.50.
inline Json earlier_run_gateway() {
  const auto filled = [](std::int64_t perm_id, const char* quantity, double price) {
    return Json::array({{{"type", "open_order"}, {"perm_id", perm_id}, {"status", "Submitted"}},
                        {{"type", "order_status"},
                         {"perm_id", perm_id},
                         {"status", "Filled"},
                         {"filled", quantity},
                         {"remaining", "0"},
                         {"avg_fill_price", price}}});
  };
  return Json{{"accounts", {"DU111", "DU222"}},
              {"next_valid_id", 1000},
              {"open_orders", Json::array()},
              {"place_script_by_symbol",
               {{"AAPL", filled(880001, "10", 190.20)},
                {"MSFT",
                 Json::array({{{"type", "open_order"}, {"perm_id", 880002}, {"status", "Submitted"}},
                              {{"type", "order_status"}, {"perm_id", 880002}, {"status", "Submitted"},
                               {"remaining", "5"}}})},
                {"NVDA", filled(880003, "3", 120.50)}}}};
}

inline Json limit_order(const char* symbol, const char* side, int quantity, double price) {
  return Json{{"symbol", symbol}, {"side", side},           {"orderType", "LIMIT"}, {"quantity", quantity},
              {"price", price},   {"stopPrice", nullptr}, {"tif", "DAY"}};
}

// Runs the earlier run in `home` (the harness's HOME; its settings and order log go to
// `home`/config/kestrova2) and waits until the order log holds A filled and B cancelled for
// DU111 and C filled for DU222, and the harness has ended with exit status 0. What went
// wrong, if anything.
inline std::optional<std::string> trade_an_earlier_run(const std::filesystem::path& home) {
  FakeGateway gateway(176, earlier_run_gateway());
  write_ibkr_settings(home / "config", gateway.address(), "DU111", kEarlierClientId);
  Harness h(home);
  const auto shows = [&](const char* order_id, const char* status) {
    return h
        .wait_line(
            [&](const Json& l) {
              if (l.value("event", "") != "state-update") return false;
              for (const auto& o : l["payload"]["state"]["orders"]) {
                if (o.value("orderId", "") == order_id && o.value("status", "") == status) return true;
              }
              return false;
            },
            20s)
        .has_value();
  };
  const auto ok = [&](const char* cmd, Json args, const Json& want) -> std::optional<std::string> {
    const auto reply = h.call(cmd, std::move(args), 30s);
    if (reply.contains("ok") && reply["ok"] == want) return std::nullopt;
    return fmt::format("{}: {}\n{}", cmd, reply.dump(), h.transcript());
  };
  const auto logged = [&](const char* account, const char* order_id, const char* status) {
    return eventually(
        [&] {
          const auto day = order_logger::query_account_day_at(home / "config" / "kestrova2" / "orders.db", account);
          if (!day) return false;
          for (auto it = day->rbegin(); it != day->rend(); ++it) {  // the latest logging first
            if (it->orderId == order_id) return it->status == status;
          }
          return false;
        },
        20s);
  };
  try {
    if (auto e = ok("connect_broker", Json::object(), nullptr)) return e;
    if (auto e = ok("place_order", limit_order("AAPL", "BUY", 10, 190.25), "Order 1000 submitted")) return e;
    if (!shows("880001", "FILLED")) return "A never filled\n" + h.transcript();
    if (auto e = ok("place_order", limit_order("MSFT", "SELL", 5, 410.5), "Order 1001 submitted")) return e;
    if (!shows("880002", "WORKING")) return "B never worked\n" + h.transcript();
    if (auto e = ok("cancel_order", {{"orderChainId", "880002"}}, "Order 880002 cancelled")) return e;
    if (!shows("880002", "CANCELLED")) return "B never showed cancelled\n" + h.transcript();
    if (auto e = ok("switch_account", {{"accountId", "DU222"}}, nullptr)) return e;
    if (auto e = ok("place_order", limit_order("NVDA", "BUY", 3, 120.5), "Order 1002 submitted")) return e;
    if (!shows("880003", "FILLED")) return "C never filled\n" + h.transcript();
    if (!logged("DU111", "880001", "FILLED") || !logged("DU111", "880002", "CANCELLED") ||
        !logged("DU222", "880003", "FILLED")) {
      return "the order log never held the run's ends\n" + h.transcript();
    }
    if (auto e = ok("disconnect_broker", Json::object(), nullptr)) return e;
  } catch (const std::exception& e) {
    return fmt::format("{}\n{}", e.what(), h.transcript());
  }
  if (const Ending ended = h.end(); !ended.clean()) {
    return fmt::format("the earlier run {}\n{}", ended.text(), h.transcript());
  }
  return std::nullopt;
}

}  // namespace kestrova2::harness_support
