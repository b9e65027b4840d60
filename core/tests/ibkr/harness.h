// Test harness of the Interactive Brokers adapter: the fake gateway of
// tests/fakes/tws_gateway as a child process on 127.0.0.1, a capture of standard error
// (where the adapter writes its "[ibkr] " lines) and helpers to wait on events.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/config.h"
#include "core/src/ibkr/timings.h"
#include "tests/fakes/tws_gateway/fake_gateway.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kestrova_core::ibkr::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Polls `ready` until it holds or `limit` passes; the result is the last answer.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

inline std::filesystem::path fresh_dir(const char* what) {
  static int counter = 0;
  auto dir = std::filesystem::temp_directory_path() /
             (std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

using FakeGateway = kestrova_test::FakeTwsGateway;

// Redirects standard error into a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : path_(fresh_dir("ibkr-stderr") / "stderr.txt") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(path_.parent_path(), ec);
  }

  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::size_t count(std::string_view line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
  }
  bool wait_for_line(std::string_view line, std::chrono::milliseconds limit = 5s) const {
    return eventually([&] { return count(line) > 0; }, limit);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  int saved_ = -1;
};

// Short waits everywhere, so the threads' cycles fit in a test.
inline Timings quick_timings() {
  Timings t;
  t.position_poll_step = 10ms;
  t.position_poll_steps = 3;
  t.order_idle = 5ms;
  t.cancel_confirm = 5s;
  t.place_confirm = 5s;
  t.client.connect = 5s;
  t.client.handshake = 5s;
  t.client.request = 5s;
  return t;
}

inline config::Config config_for(const FakeGateway& gw, std::optional<std::string> account = std::nullopt) {
  config::Config c;
  c.broker.broker_type = config::BrokerType::Ibkr;
  c.broker.gateway_address = gw.address();
  c.account.id = std::move(account);
  return c;
}

// The next event of kind T that satisfies `match`, skipping others; none after `limit`.
template <class T>
std::optional<T> next_event(broker::EventReceiver& events, const std::function<bool(const T&)>& match = nullptr,
                            std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = events.recv_for(deadline - std::chrono::steady_clock::now());
    if (!e) return std::nullopt;
    if (auto* v = std::get_if<T>(&e->value); v && (!match || match(*v))) return std::move(*v);
  }
  return std::nullopt;
}

// The accounts, positions, orders, figures and symbols most tests start from.
inline Json base_scenario() {
  return Json{
      {"accounts", {"DU111", "DU222"}},
      {"next_valid_id", 100},
      {"startup_notices", {{-1, 2104, "Market data farm connection is OK:usfarm"}}},
      {"positions",
       {{{"account", "DU111"}, {"con_id", 42}, {"symbol", "XYZ"}, {"position", "-100"}, {"avg_cost", 12.5}},
        {{"account", "DU111"}, {"con_id", 43}, {"symbol", "FLAT"}, {"position", "0"}, {"avg_cost", 3.0}},
        {{"account", "du111"}, {"con_id", 44}, {"symbol", "CASE"}, {"position", "5"}, {"avg_cost", 1.0}},
        {{"account", "DU222"}, {"con_id", 7}, {"symbol", "ABC"}, {"position", "0.5"}, {"avg_cost", 3.0}}}},
      {"open_orders",
       {{{"type", "order_status"},
         {"order_id", 11},
         {"status", "Submitted"},
         {"filled", "2"},
         {"remaining", "8"},
         {"avg_fill_price", 150.1}},
        {{"type", "open_order"},
         {"order_id", 11},
         {"symbol", "AAPL"},
         {"action", "BUY"},
         {"total_quantity", "10"},
         {"order_type", "LMT"},
         {"lmt_price", "150.25"},
         {"tif", "GTC"},
         {"account", "DU111"},
         {"status", "PreSubmitted"}},
        {{"type", "open_order"},
         {"order_id", 12},
         {"symbol", "MSFT"},
         {"action", "SSHORT"},
         {"total_quantity", "5"},
         {"order_type", "MKT"},
         {"tif", "FOK"},
         {"account", "DU222"},
         {"status", "PreSubmitted"}},
        {{"type", "order_status"}, {"order_id", 12}, {"status", "Filled"}, {"filled", "5"}, {"remaining", "0"}}}},
      {"account_summary",
       {{{"account", "DU111"}, {"tag", "NetLiquidation"}, {"value", "100000.5"}, {"currency", "USD"}},
        {{"account", "DU111"}, {"tag", "NetLiquidation"}, {"value", "90000"}, {"currency", "BASE"}},
        {{"account", "DU111"}, {"tag", "AccountType"}, {"value", "INDIVIDUAL"}},
        {{"account", "DU111"}, {"tag", "BuyingPower"}, {"value", "400000"}},
        {{"account", "DU111"}, {"tag", "UnrealizedPnL"}, {"value", "-12.5"}},
        {{"account", "DU222"}, {"tag", "AvailableFunds"}, {"value", "5000"}}}},
      {"pnl", {{{"daily", 12.5}, {"unrealized", -3.25}, {"realized", 7.0}}}},
      {"symbols",
       {{"AAP",
         {{{"con_id", 265598}, {"symbol", "AAPL"}, {"description", "APPLE INC"}},
          {{"con_id", 9999}, {"symbol", "AAP"}, {"sec_type", "WAR"}, {"description", ""}}}}}},
      {"contracts",
       {{"AAPL",
         {{{"symbol", "AAPL"},
           {"con_id", 265598},
           {"long_name", "APPLE INC"},
           {"min_tick", 0.01},
           {"trading_hours", "20240102:0930-20240102:1600;20240103:CLOSED"}}}},
        {"ES", {{{"symbol", "ES"}, {"con_id", 5}, {"multiplier", "50"}, {"min_tick", 0.0}, {"long_name", ""}}}},
        {"EMPTY", Json::array()}}},
      // A gateway answers every order it takes in.
      {"place_replies", true},
  };
}

}  // namespace kestrova_core::ibkr::testing
