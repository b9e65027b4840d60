// Helpers of the DXtrade session tests: shrunken timings, a configuration for the fake
// server, a connect with test credentials, and the events of a started stream.
#pragma once

#include "core/src/dxtrade/mod.h"
#include "tests/fakes/dxtrade/fake_dxtrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace kestrova_test::dxtrade_session {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace dx = kestrova_core::dxtrade;
namespace broker = kestrova_core::broker;

inline constexpr const char* kUser = "trader-7";
inline constexpr const char* kPassword = "S3cr3t-Pa55word";

// Every wait shrunk; the drains still end early where the server lets them.
inline dx::Timings fast_timings() {
  dx::Timings t;
  t.request_timeout = 5s;
  t.precheck_timeout = 1s;
  t.handshake_read_timeout = 150ms;
  t.accounts_drain = 3s;
  t.after_accounts_drain = 150ms;
  t.switch_settle = 50ms;
  t.switch_drain = 200ms;
  t.switch_read_timeout = 50ms;
  t.route_setting_settle = 20ms;
  t.stream_read_timeout = 100ms;
  t.keepalive_interval = 400ms;
  t.refresh_interval = 800ms;
  t.first_refresh = 500ms;
  t.refresh_timeout = 2s;
  return t;
}

inline kestrova_core::config::Config config_for(const FakeDxtradeServer& fake, std::optional<std::string> account = {},
                                                bool allow_live = false, std::string suffix = "/") {
  kestrova_core::config::Config config;
  config.broker.base_url = fake.base_url() + suffix;
  config.account.id = std::move(account);
  config.account.allow_live = allow_live;
  return config;
}

inline dx::ConnectOptions options_for(const FakeDxtradeServer& fake) {
  dx::ConnectOptions options;
  options.credentials = [] {
    return broker::Result<std::pair<std::string, std::string>>(std::pair<std::string, std::string>(kUser, kPassword));
  };
  options.extra_ca_file = fake.ca_file();
  return options;
}

inline broker::Result<broker::BrokerSession> connect_to(const FakeDxtradeServer& fake,
                                                        std::optional<std::string> account = {},
                                                        bool allow_live = false,
                                                        const dx::Timings& timings = fast_timings()) {
  return dx::connect(config_for(fake, std::move(account), allow_live), timings, options_for(fake));
}

inline Json paper(const std::string& id) {
  return Json{{"id", id}, {"accountCode", id}, {"paperMoney", true}, {"currency", "USD"}};
}

inline Json message(const std::string& type, const Json& body, const Json& account = nullptr) {
  Json envelope{{"type", type}, {"body", body}};
  if (!account.is_null()) envelope["accountId"] = account;
  return Json{{"message", envelope}};
}

// The names of the headers of a logged request, in order.
inline std::vector<std::string> header_names(const Json& record) {
  std::vector<std::string> out;
  for (const auto& h : record["headers"]) out.push_back(h[0]);
  return out;
}

// The names of the headers a logged request carried in a header set, in order: the HTTP
// client's own transport headers (Host, User-Agent, Content-Length, and Accept or
// Accept-Encoding where the set has none) are left out.
inline std::vector<std::string> sent_set(const Json& record, const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (const auto& h : record["headers"]) {
    const std::string name = h[0];
    const bool own = name == "Host" || name == "User-Agent" || name == "Content-Length" || name == "Accept" ||
                     name == "Accept-Encoding";
    if (own && std::find(set.begin(), set.end(), name) == set.end()) continue;
    out.push_back(name);
  }
  return out;
}

// Takes events until `done` says so or `limit` passes; heartbeats are counted, not kept.
struct Collected {
  std::vector<broker::BrokerEvent> events;
  int heartbeats = 0;
  bool closed = false;
};

template <class Done>
Collected collect(broker::EventReceiver& receiver, Done done, std::chrono::milliseconds limit = 10s) {
  Collected out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    auto event = receiver.recv_for(50ms);
    if (!event) {
      if (event.error() == kestrova_platform::runtime::RecvError::Closed) {
        out.closed = true;
        break;
      }
      continue;
    }
    if (std::holds_alternative<broker::BrokerEvent::Heartbeat>(event->value)) {
      ++out.heartbeats;
    } else {
      out.events.push_back(std::move(*event));
    }
  }
  return out;
}

template <class T>
std::vector<T> of_kind(const Collected& collected) {
  std::vector<T> out;
  for (const auto& e : collected.events) {
    if (const auto* kind = std::get_if<T>(&e.value)) out.push_back(*kind);
  }
  return out;
}

}  // namespace kestrova_test::dxtrade_session
