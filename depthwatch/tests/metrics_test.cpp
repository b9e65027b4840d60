#include "depthwatch/src/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace depthwatch::metrics {
namespace {

using book::AggregatedLevel;
using Levels = std::vector<AggregatedLevel>;

// One level per size, at distinct prices.
Levels levels(std::initializer_list<std::int64_t> sizes) {
  Levels out;
  double price = 10.0;
  for (std::int64_t s : sizes) out.push_back(AggregatedLevel{price += 0.01, s, {{"X", s}}});
  return out;
}

// ---- pressure and imbalance ------------------------------------------------------------

struct PressureCase {
  const char* name;
  Levels bids;
  Levels asks;
  double pressure;
  std::optional<double> imbalance;  // none: no imbalance recorded
};
void PrintTo(const PressureCase& c, std::ostream* os) { *os << c.name; }

class Pressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(Pressure, FromLevelTotals) {
  const PressureCase& c = GetParam();
  MetricsTracker t;
  MetricsSnapshot s = t.update(c.bids, c.asks, std::nullopt);
  EXPECT_DOUBLE_EQ(s.pressure, c.pressure);
  EXPECT_EQ(t.pressure_history().size(), 1u) << "pressure is recorded whatever the sides hold";
  if (c.imbalance) {
    ASSERT_EQ(t.window5().size(), 1u);
    EXPECT_DOUBLE_EQ(s.cum5, *c.imbalance);
    EXPECT_DOUBLE_EQ(s.cum20, *c.imbalance);
    EXPECT_DOUBLE_EQ(s.cum100, *c.imbalance);
  } else {
    EXPECT_EQ(t.window5().size(), 0u);
    EXPECT_EQ(t.window100().size(), 0u);
    EXPECT_EQ(s.cum5, 0.0);
    EXPECT_EQ(s.cum100, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Metrics, Pressure,
    ::testing::Values(
        PressureCase{"BidsOverAsks", levels({200, 100}), levels({100}), 3.0, 0.5},
        PressureCase{"EmptyAsks", levels({500}), {}, 1.0, 1.0},
        PressureCase{"AsksOfTotalZero", levels({500}), levels({5, -5}), 1.0, 1.0},
        PressureCase{"BothEmpty", {}, {}, 1.0, std::nullopt},
        PressureCase{"NegativeAsks", levels({10}), levels({-40}), 1.0, std::nullopt},
        PressureCase{"NegativeBidsPositiveAsks", levels({-100}), levels({50}), -2.0,
                     std::nullopt},
        PressureCase{"NegativeBidsOutweighed", levels({-100}), levels({300}), -1.0 / 3.0,
                     -2.0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Metrics, WindowsAndSumsAfterRepeatedPictures) {
  MetricsTracker t;
  MetricsSnapshot s;
  for (int i = 0; i < 6; ++i) s = t.update(levels({300}), levels({100}), std::nullopt);
  EXPECT_DOUBLE_EQ(s.cum5, 2.5);
  EXPECT_DOUBLE_EQ(s.cum20, 3.0);
  EXPECT_DOUBLE_EQ(s.cum100, 3.0);

  // An empty picture leaves the sums where they were.
  MetricsSnapshot empty = t.update({}, {}, std::nullopt);
  EXPECT_EQ(empty.cum5, s.cum5);
  EXPECT_EQ(empty.cum20, s.cum20);
  EXPECT_EQ(empty.cum100, s.cum100);
  EXPECT_EQ(empty.pressure, 1.0);

  for (int i = 0; i < 150; ++i) s = t.update(levels({100}), levels({300}), std::nullopt);
  EXPECT_EQ(t.window5().size(), 5u);
  EXPECT_EQ(t.window20().size(), 20u);
  EXPECT_EQ(t.window100().size(), 100u);
  EXPECT_EQ(t.pressure_history().size(), 20u);
  EXPECT_NEAR(s.cum5, -2.5, 1e-9);
  EXPECT_NEAR(s.cum20, -10.0, 1e-9);
  EXPECT_NEAR(s.cum100, -50.0, 1e-9);
  // The room set at creation is all a window ever gets.
  EXPECT_EQ(t.window5().room(), 6u);
  EXPECT_EQ(t.window100().room(), 101u);
  EXPECT_EQ(t.pressure_history().room(), 21u);
  EXPECT_EQ(t.tick_history().room(), 21u);
}

// ---- z-score ---------------------------------------------------------------------------

TEST(Metrics, PressureZNeedsFiveValues) {
  MetricsTracker t;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(t.update(levels({100}), levels({100}), std::nullopt).pressure_z) << i;
  }
  // Pressures 1, 1, 1, 1, 3: mean 1.4, population deviation 0.8, z = 2.
  auto z = t.update(levels({300}), levels({100}), std::nullopt).pressure_z;
  ASSERT_TRUE(z);
  EXPECT_DOUBLE_EQ(*z, 2.0);
}

TEST(Metrics, PressureZIsZeroWithoutSpread) {
  MetricsTracker t;
  std::optional<double> z;
  for (int i = 0; i < 5; ++i) z = t.update(levels({70}), levels({30}), std::nullopt).pressure_z;
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0.0);
}

TEST(Metrics, PressureZUsesOnlyTheLastTwentyValues) {
  MetricsTracker t;
  for (int i = 0; i < 5; ++i) t.update(levels({900}), levels({100}), std::nullopt);  // pressure 9
  std::optional<double> z;
  for (int i = 0; i < 20; ++i) z = t.update(levels({100}), levels({100}), std::nullopt).pressure_z;
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0.0) << "the 9s have left the history";
}

// ---- ticks -----------------------------------------------------------------------------

struct TickCase {
  const char* name;
  std::vector<std::optional<double>> prices;
  std::uint32_t up;
  std::uint32_t down;
  std::optional<double> last;
};
void PrintTo(const TickCase& c, std::ostream* os) { *os << c.name; }

class Ticks : public ::testing::TestWithParam<TickCase> {};

TEST_P(Ticks, CountsMovesOfTheReferencePrice) {
  const TickCase& c = GetParam();
  MetricsTracker t;
  MetricsSnapshot s;
  for (const auto& p : c.prices) s = t.update(levels({1}), levels({1}), p);
  EXPECT_EQ(s.upticks, c.up);
  EXPECT_EQ(s.downticks, c.down);
  EXPECT_EQ(t.last_tick_price(), c.last);
}

const double kOne = 1.0;
const double kOneAndEpsilon = kOne + MetricsTracker::kTickEpsilon;

INSTANTIATE_TEST_SUITE_P(
    Metrics, Ticks,
    ::testing::Values(
        TickCase{"UpThenDown", {10.00, 10.01, 10.01, 10.00}, 1, 1, 10.00},
        TickCase{"FirstPriceIsOnlyAReference", {10.00}, 0, 0, 10.00},
        TickCase{"ExactlyEpsilonIsNoTick", {kOne, kOneAndEpsilon}, 0, 0, kOneAndEpsilon},
        TickCase{"CreepNeverTicks",
                 {10.0, 10.000005, 10.00001, 10.000015, 10.00002, 10.000025, 10.00003},
                 0, 0, 10.00003},
        TickCase{"AbsentPriceKeepsTheReference", {10.0, std::nullopt, 10.5}, 1, 0, 10.5},
        TickCase{"AbsentOnlyStaysAbsent", {std::nullopt, std::nullopt}, 0, 0, std::nullopt},
        TickCase{"AbsentBetweenMovesIgnored", {10.0, std::nullopt, 9.0, std::nullopt}, 0, 1,
                 9.0}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Metrics, TickHistoryKeepsTheLastTwenty) {
  MetricsTracker t;
  MetricsSnapshot s;
  double price = 10.0;
  for (int i = 0; i < 22; ++i) s = t.update({}, {}, price += 0.01);  // 21 upticks
  EXPECT_EQ(s.upticks, 20u);
  EXPECT_EQ(s.downticks, 0u);
  s = t.update({}, {}, price -= 0.01);
  EXPECT_EQ(s.upticks, 19u);
  EXPECT_EQ(s.downticks, 1u);
  EXPECT_EQ(t.tick_history().size(), 20u);
}

// ---- reset -----------------------------------------------------------------------------

TEST(Metrics, ResetStartsAfresh) {
  MetricsTracker t;
  double price = 10.0;
  for (int i = 0; i < 30; ++i) t.update(levels({300}), levels({100}), price += 0.01);
  t.reset();
  EXPECT_FALSE(t.last_tick_price());
  EXPECT_EQ(t.pressure_history().size(), 0u);
  EXPECT_EQ(t.tick_history().size(), 0u);

  MetricsSnapshot s = t.update(levels({100}), levels({300}), 50.0);
  EXPECT_FALSE(s.pressure_z);
  EXPECT_EQ(s.upticks, 0u);
  EXPECT_EQ(s.downticks, 0u);
  EXPECT_DOUBLE_EQ(s.cum5, -0.5);
  EXPECT_DOUBLE_EQ(s.cum100, -0.5);
  EXPECT_EQ(t.last_tick_price(), 50.0);
}

// ---- push_window -----------------------------------------------------------------------

TEST(PushWindow, KeepsTheLimitAndAdjustsTheSumIncrementally) {
  RingWindow<double> w(3);
  double sum = 0.0;
  push_window(w, sum, 2, 1.0);
  push_window(w, sum, 2, 2.0);
  EXPECT_EQ(sum, 3.0);
  push_window(w, sum, 2, 4.0);
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], 2.0);
  EXPECT_EQ(sum, 6.0);

  // The sum is adjusted, never recomputed: rounding stays in it.
  RingWindow<double> big(2);
  double s = 0.0;
  push_window(big, s, 1, 1e16);
  push_window(big, s, 1, 1.0);
  EXPECT_EQ(big[0], 1.0);
  EXPECT_EQ(s, 0.0);  // (1e16 + 1) − 1e16 in doubles
}

TEST(PushWindow, LimitBeyondTheRoomNeverOverflowsTheWindow) {
  RingWindow<double> w(3);
  double sum = 0.0;
  for (int i = 1; i <= 10; ++i) push_window(w, sum, 1000, static_cast<double>(i));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0], 9.0);
  EXPECT_EQ(w[1], 10.0);
  EXPECT_EQ(sum, 19.0);
}

// ---- JSON ------------------------------------------------------------------------------

TEST(MetricsJson, AppendsInPayloadOrder) {
  Json obj = Json::object();
  obj["update_count"] = 7;
  append_json(obj, MetricsSnapshot{1.5, std::nullopt, -0.25, 0.5, 1.0, 3, 2});
  EXPECT_EQ(obj.dump(),
            R"({"update_count":7,"pressure":1.5,"pressure_z":null,"cum100":-0.25,)"
            R"("cum20":0.5,"cum5":1.0,"upticks":3,"downticks":2})");

  Json with_z = Json::object();
  append_json(with_z, MetricsSnapshot{1.0, 0.0, 0.0, 0.0, 0.0, 0, 0});
  EXPECT_EQ(with_z["pressure_z"].dump(), "0.0");
  Json nan = Json::object();
  append_json(nan, MetricsSnapshot{std::numeric_limits<double>::quiet_NaN(), std::nullopt, 0, 0,
                                   0, 0, 0});
  EXPECT_TRUE(nan["pressure"].is_null());
}

}  // namespace
}  // namespace depthwatch::metrics
