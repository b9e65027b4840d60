// The recorded push scenarios: frames -> messages -> broker events -> trading state,
// checked against what each scenario's expectation file says.
#include "core/tests/dxtrade/support.h"

#include "core/src/dxtrade/push_events.h"
#include "core/src/state.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrova_test::dxtrade {
namespace {

using kestrova_core::state::AppState;

class PushFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(PushFixture, FramesBecomeTheExpectedEventsAndState) {
  const std::string name = GetParam();
  const Json expect = Json::parse(read_file(fixture_dir() / (name + ".expect.json")));
  const auto frames = fixture_frames(name);
  ASSERT_FALSE(frames.empty());

  CapturedLog log;
  dx::PushFrameSplitter splitter;
  std::optional<std::string> tracking_id;
  std::vector<BrokerEvent> events;
  AppState state;
  for (const auto& frame : frames) {
    auto parts = splitter.feed(frame);
    if (!tracking_id) tracking_id = parts.tracking_id;
    for (auto& message : parts.messages) {
      for (auto& event : std::move(message).into_broker_events()) events.push_back(std::move(event));
    }
  }
  EXPECT_EQ(splitter.pending_bytes(), 0u);
  const Json actual_events = json_of(events);
  for (auto& event : events) (void)state.apply(std::move(event));
  const std::string lines = log.take();

  EXPECT_TRUE(holds(expect.at("events"), actual_events)) << actual_events.dump(1);
  EXPECT_TRUE(holds(expect.at("state"), state.to_json()));
  if (expect.contains("tracking_id")) {
    EXPECT_EQ(tracking_id, expect.at("tracking_id").get<std::string>());
  }
  for (const auto& line : expect.at("log")) {
    EXPECT_NE(lines.find(line.get<std::string>()), std::string::npos) << line << "\nin:\n" << lines;
  }
}

// Frames that hold whole messages decode the same on their own as through a splitter.
class WholeFrames : public ::testing::TestWithParam<std::string> {};

TEST_P(WholeFrames, DecodeTheSameOnTheirOwn) {
  const std::string name = GetParam();
  const auto frames = fixture_frames(name);
  std::vector<BrokerEvent> alone;
  for (const auto& frame : frames) {
    for (auto& message : dx::parse_atmosphere_frame(frame).messages) {
      for (auto& event : std::move(message).into_broker_events()) alone.push_back(std::move(event));
    }
  }
  EXPECT_EQ(json_of(alone), json_of(events_of_frames(frames)));
}

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    if (entry.path().extension() == ".txt") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The scenarios whose messages each fit their frame.
std::vector<std::string> whole_frame_names() {
  auto names = fixture_names();
  std::erase_if(names, [](const std::string& n) { return n == "split_message" || n == "malformed"; });
  return names;
}

std::string param_name(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

INSTANTIATE_TEST_SUITE_P(Recorded, PushFixture, ::testing::ValuesIn(fixture_names()), param_name);
INSTANTIATE_TEST_SUITE_P(Recorded, WholeFrames, ::testing::ValuesIn(whole_frame_names()), param_name);

TEST(PushFixtures, EveryScenarioHasItsExpectations) {
  std::set<std::string> frames;
  std::set<std::string> expectations;
  for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
    const auto file = entry.path().filename().string();
    if (file.ends_with(".expect.json")) expectations.insert(file.substr(0, file.size() - 12));
    if (entry.path().extension() == ".txt") frames.insert(entry.path().stem().string());
  }
  EXPECT_EQ(frames, expectations);
  EXPECT_GE(frames.size(), 9u);
}

// The set-up drains apply every message of the first frames to a fresh state.
TEST(PushDrain, HandshakeFramesFillTheTradingState) {
  AppState state;
  std::optional<std::string> tracking_id;
  bool accounts_seen = false;
  for (const auto& frame : fixture_frames("handshake")) {
    auto parts = dx::parse_atmosphere_frame(frame);
    if (parts.tracking_id) tracking_id = parts.tracking_id;
    for (auto& message : parts.messages) {
      accounts_seen = accounts_seen || message.is<dx::DxTradeMessage::Accounts>();
      kestrova_core::dxtrade::ws::apply_message(state, std::move(message));
    }
  }
  EXPECT_TRUE(accounts_seen);
  EXPECT_EQ(tracking_id, "5f2b8c1e-3d4a-4b6c-9e7f-0a1b2c3d4e5f");
  EXPECT_EQ(state.current_account_id(), "default:D8123456");
  EXPECT_TRUE(state.has_user_route());
  EXPECT_EQ(state.default_routes.at("default:D8123456").at("STOCK"), "SMART");
  EXPECT_EQ(state.user_settings.size(), 2u);
  EXPECT_EQ(state.short_locate_destinations, (std::vector<std::string>{"LOCA", "LOCB"}));
  ASSERT_TRUE(state.metrics.has_value());
  EXPECT_EQ(state.metrics->equity, 100250.0);
  EXPECT_EQ(state.metrics_cache.count("default:D8123456"), 1u);
  // Positions that came before the account list waited for it; their instrument came later.
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].uid, "p-1");
  EXPECT_FALSE(state.positions[0].symbol.has_value());
}

}  // namespace
}  // namespace kestrova_test::dxtrade
