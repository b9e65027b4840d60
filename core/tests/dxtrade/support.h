// Helpers of the push decoding tests: broker events as JSON, a partial JSON match, the
// fixture frames, and captured log lines.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/debug.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"
#include "core/src/json.h"
#include "core/src/types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrova_test::dxtrade {

using kestrova_core::broker::BrokerEvent;
using kestrova_core::json::Json;
namespace dx = kestrova_core::dxtrade::types;

// Each venue becomes a two-element array of exchange then size, kept in the level's own order, so
// a level with venues ("A", 100) and ("B", 50) gives "venues": [["A", 100], ["B", 50]].
inline Json json_of(const kestrova_core::broker::DepthLevel& level) {
  Json venues = Json::array();
  for (const auto& [exchange, size] : level.venues) venues.push_back(Json::array({exchange, size}));
  return Json{{"price", level.price}, {"size", level.size}, {"venues", venues}};
}

// DepthLevel is picked out at compile time because it has its own json_of here. Every other
// element type goes through kestrova_core::types::to_json and must have such an overload, or the
// instantiation does not compile. An empty vector gives an empty array, not null.
template <class T>
Json json_list(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, kestrova_core::broker::DepthLevel>) {
      out.push_back(json_of(item));
    } else {
      out.push_back(kestrova_core::types::to_json(item));
    }
  }
  return out;
}

// {"Kind": {members...}}, the members under their C++ names.
inline Json json_of(const BrokerEvent& event) {
  using namespace kestrova_core::types;
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, BrokerEvent::Accounts>) {
          return {{"Accounts",
                   {{"accounts", json_list(e.accounts)}, {"current", e.current ? to_json(*e.current) : Json()}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::AccountSwitched>) {
          return {{"AccountSwitched", {{"account_id", e.account_id}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Metrics>) {
          return {{"Metrics", {{"metrics", to_json(e.metrics)}, {"account_id", e.account_id}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Orders>) {
          return {{"Orders", {{"account_id", e.account_id}, {"orders", json_list(e.orders)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Positions>) {
          return {{"Positions", {{"account_id", e.account_id}, {"positions", json_list(e.positions)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Instruments>) {
          return {{"Instruments", {{"instruments", json_list(e.instruments)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::PriceUpdate>) {
          return {{"PriceUpdate", {{"quote", to_json(e.quote)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::ShortLocateDestinations>) {
          return {{"ShortLocateDestinations", {{"destinations", e.destinations}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::ShortLocateUpdate>) {
          return {{"ShortLocateUpdate", {{"request", to_json(e.request)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::OrderRejection>) {
          return {{"OrderRejection", {{"code", e.code}, {"symbol", e.symbol}, {"reason", e.reason}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Depth>) {
          return {{"Depth", {{"symbol", e.symbol}, {"bids", json_list(e.bids)}, {"asks", json_list(e.asks)}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::TimeAndSale>) {
          return {{"TimeAndSale",
                   {{"symbol", e.symbol},
                    {"exchange", e.exchange},
                    {"time_ms", e.time_ms},
                    {"price", e.price},
                    {"size", e.size}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::DefaultRoutes>) {
          return {{"DefaultRoutes", {{"routes", e.routes}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::UserSettings>) {
          return {{"UserSettings", {{"settings", e.settings}}}};
        } else if constexpr (std::is_same_v<E, BrokerEvent::Ended>) {
          return {{"Ended", {{"cause", e.cause}}}};
        } else {
          // Any alternative that no earlier branch matched falls through to here and is written as
          // an empty Heartbeat object.
          return {{"Heartbeat", Json::object()}};
        }
      },
      event.value);
}

// Output elements follow the input order one for one, so holds compares them position by position.
inline Json json_of(const std::vector<BrokerEvent>& events) {
  Json out = Json::array();
  for (const auto& event : events) out.push_back(json_of(event));
  return out;
}

// Whether `actual` holds what `expected` names: objects by the keys `expected` lists
// (others are not looked at), arrays element by element and of the same length, and
// everything else equal (numbers by value). The first difference is described.
inline ::testing::AssertionResult holds(const Json& expected, const Json& actual, const std::string& path = "$") {
  // Keys that only actual has are ignored, so {"Orders": {"account_id": "A"}} matches an Orders
  // event for account A whatever its orders list holds.
  if (expected.is_object()) {
    if (!actual.is_object()) return ::testing::AssertionFailure() << path << ": expected an object, got " << actual;
    for (const auto& [key, want] : expected.items()) {
      if (!actual.contains(key)) return ::testing::AssertionFailure() << path << "." << key << ": missing";
      // The path grows with each step, for example $[0].Orders.account_id, so the failure names
      // the exact spot. The first mismatch is returned at once, and later keys are not checked.
      if (auto r = holds(want, actual.at(key), path + "." + key); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.is_array()) {
    // Arrays are not partial. An expected [] matches only an empty array, and a length difference
    // is reported before any element is compared.
    if (!actual.is_array() || actual.size() != expected.size()) {
      return ::testing::AssertionFailure() << path << ": expected " << expected.size() << " elements, got "
                                           << actual.dump();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (auto r = holds(expected[i], actual[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // An expected null matches only null, and an expected string matches only a string, not a number
  // holding the same text.
  if (expected != actual) {
    return ::testing::AssertionFailure() << path << ": expected " << expected.dump() << ", got " << actual.dump();
  }
  return ::testing::AssertionSuccess();
}

// KESTROVA_DXTRADE_FIXTURES has to be defined as a macro at compile time, or this header does not
// compile.
inline std::filesystem::path fixture_dir() { return KESTROVA_DXTRADE_FIXTURES; }

inline std::string read_file(const std::filesystem::path& path) {
  // Binary mode hands the bytes over untranslated. If the file cannot be opened, the stream has no
  // buffer, nothing is copied, and the result is an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The frames of a fixture: one a line.
inline std::vector<std::string> fixture_frames(const std::string& name) {
  std::vector<std::string> frames;
  std::istringstream lines(read_file(fixture_dir() / (name + ".txt")));
  // getline drops each '\n' but keeps a '\r' before it. A final newline adds no extra frame, while
  // an empty line inside the file gives an empty frame. A missing fixture gives no frames at all.
  for (std::string line; std::getline(lines, line);) frames.push_back(line);
  return frames;
}

// Every broker event the frames stand for, through one splitter as they would arrive.
inline std::vector<BrokerEvent> events_of_frames(const std::vector<std::string>& frames) {
  // One splitter serves every frame, so whatever it keeps between feed calls carries over from
  // frame to frame, as on a single connection. Events stay in frame order, then message order.
  dx::PushFrameSplitter splitter;
  std::vector<BrokerEvent> events;
  for (const auto& frame : frames) {
    for (auto& message : splitter.feed(frame).messages) {
      // A message is consumed here and can yield no event or several.
      for (auto& event : std::move(message).into_broker_events()) events.push_back(std::move(event));
    }
  }
  return events;
}

// Decodes one envelope text on its own.
inline dx::DxTradeMessage decode(const std::string& envelope_text) {
  auto envelope = dx::parse_envelope(envelope_text);
  // A text that does not parse records a non-fatal failure showing that text, and Unknown is
  // returned so the test can carry on.
  EXPECT_TRUE(envelope.has_value()) << envelope_text;
  if (!envelope) return dx::DxTradeMessage::Unknown{};
  return std::move(*envelope).into_message();
}

// Debug lines on and standard error captured while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    // Debug output is switched on before capture begins, so every debug line written while this
    // object lives lands in the capture.
    kestrova_core::debug::DEBUG_ENABLED.store(true);
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLog() {
    // GoogleTest allows only one standard error capture at a time. Ending it here when take was
    // never called lets a later CapturedLog start its own. Debug output is left off afterwards,
    // whatever it was before.
    if (!taken_) (void)::testing::internal::GetCapturedStderr();
    kestrova_core::debug::DEBUG_ENABLED.store(false);
  }
  // A copy would share the single capture and end it a second time.
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string take() {
    // Capture ends here, and later output goes to the real standard error. Debug lines stay
    // enabled until destruction, and the destructor does not end the capture again.
    taken_ = true;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

}  // namespace kestrova_test::dxtrade
