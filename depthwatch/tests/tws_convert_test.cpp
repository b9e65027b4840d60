// What the TWS depth feed makes of single gateway items: sizes, depth rows, print times and
// RT Volume texts.
#include "depthwatch/src/tws/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace depthwatch::ibkr {
namespace {

namespace tws = kestrova_platform::tws;
using Limits = std::numeric_limits<std::int64_t>;

// whole_size drops the fraction toward zero and clamps to the int64 range; NaN gives 0. For
// example, 1e19 lies above 2^63 (about 9.22e18), so it reads as the maximum.
TEST(TwsConvert, SizesAreCutTowardZeroAndSaturate) {
  const struct {
    double in;
    std::int64_t out;
  } cases[] = {
      {12.9, 12},
      {-12.9, -12},
      {300.0, 300},
      {1e19, Limits::max()},
      {-1e19, Limits::min()},
      {9223372036854775807.0, Limits::max()},  // 2^63 as a double
      {std::numeric_limits<double>::infinity(), Limits::max()},
      {-std::numeric_limits<double>::infinity(), Limits::min()},
      {std::nan(""), 0},
  };
  // Streaming c.in names the failing input, since one loop checks every case.
  for (const auto& c : cases) EXPECT_EQ(whole_size(c.in), c.out) << c.in;
}

// With level2 set, the market maker name becomes the row's exchange; price and position pass
// through unchanged, and the size goes through whole_size.
TEST(TwsConvert, DepthRowsTakeSideOperationAndMarketMaker) {
  tws::MarketDepth l2;
  l2.level2 = true;
  l2.market_maker = "NSDQ";
  l2.side = 1;
  l2.operation = 0;
  l2.price = 10.5;
  l2.size = 300.0;
  l2.position = 3;
  const auto bid = depth_update(l2);
  EXPECT_EQ(bid.exchange, "NSDQ");
  EXPECT_EQ(bid.side, 0);
  EXPECT_EQ(bid.operation, 0);
  EXPECT_EQ(bid.price, 10.5);
  EXPECT_EQ(bid.size, 300);
  EXPECT_EQ(bid.position, 3);

  // Only a gateway side of 1 maps to 0; every other side tried here (0, 2, -1) maps to 1.
  // Operations 0 to 2 are kept, and out-of-range ones (7, -1, 5) become 1.
  const struct {
    int side;
    int operation;
    std::uint8_t want_side;
    std::uint8_t want_operation;
  } mapping[] = {{0, 7, 1, 1}, {0, 2, 1, 2}, {1, 1, 0, 1}, {2, -1, 1, 1}, {-1, 5, 1, 1}};
  for (const auto& m : mapping) {
    tws::MarketDepth l1;
    // level2 stays at its default, so the market maker is dropped and the exchange reads empty.
    l1.market_maker = "ignored without level 2";
    l1.side = m.side;
    l1.operation = m.operation;
    const auto row = depth_update(l1);
    EXPECT_EQ(row.exchange, "");
    EXPECT_EQ(row.side, m.want_side) << m.side;
    EXPECT_EQ(row.operation, m.want_operation) << m.operation;
  }
}

TEST(TwsConvert, TradePrintsShowTheirUtcTimeOfDay) {
  tws::TickByTick print;
  print.time = 1704204187;  // 2024-01-02 14:03:07 UTC
  print.price = 190.25;
  print.size = 99.9;
  print.exchange = "ARCA";
  EXPECT_EQ(trade_update(print), (l2_types::TradeUpdate{"14:03:07", 190.25, 99, "ARCA"}));
  EXPECT_EQ(utc_time_of_day(1704186303), "09:05:03");
  EXPECT_EQ(utc_time_of_day(0), "00:00:00");
  // A negative time falls back into the previous day: -1 s reads as 23:59:59.
  EXPECT_EQ(utc_time_of_day(-1), "23:59:59");
  // Even the lowest int64 still gives an eight-character time.
  EXPECT_EQ(utc_time_of_day(Limits::min()).size(), 8U);
}

// RT Volume times are shown in the machine's zone: each case runs under a fixed TZ.
class RtVolumeText : public ::testing::Test {
 protected:
  // tzset makes the new TZ take effect for the local-time conversion that follows.
  void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Restores the TZ captured when the fixture was built, or removes it if there was none, so no
  // test leaks its zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_ = [] {
    const char* tz = std::getenv("TZ");
    return tz ? std::optional<std::string>(tz) : std::nullopt;
  }();
};

// The fields used here are price;size;time in ms;…;vwap, and a sixth field may be left out.
TEST_F(RtVolumeText, ReadsPriceSizeVwapAndLocalTime) {
  use_zone("UTC");
  const auto tick = parse_rt_volume("10.25;100;0;5000;10.2;true");
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->vwap, 10.2);
  EXPECT_EQ(tick->print, (l2_types::TradeUpdate{"00:00:00", 10.25, 100, ""}));

  // Milliseconds split by floor division; the zone decides the time of day.
  EXPECT_EQ(parse_rt_volume("1;1;-1;0;1")->print.time, "23:59:59");
  // EST5 sits five hours behind UTC, so 0 ms reads as 19:00:00.
  use_zone("EST5");
  EXPECT_EQ(parse_rt_volume("1;1;0;0;1")->print.time, "19:00:00");
  // 1704204187999 ms floors to 1704204187 s, which is 14:03:07 UTC and 09:03:07 in EST5. The size
  // +2.7 becomes 2.
  EXPECT_EQ(parse_rt_volume("1;+2.7;1704204187999;0;+3")->print, (l2_types::TradeUpdate{"09:03:07", 1.0, 2, ""}));
}

// A time that is empty, non-numeric, fractional, too long or double-signed clears only the time;
// the tick is still returned.
TEST_F(RtVolumeText, NoWholeTimeGivesAnEmptyTimeAndBadFieldsGiveNothing) {
  use_zone("UTC");
  for (const char* text : {"10.25;100;;5000;10.2", "10.25;100;abc;5000;10.2", "10.25;100;1.5;5000;10.2",
                           "10.25;100;99999999999999999999;5000;10.2", "10.25;100;+-1;5000;10.2"}) {
    const auto tick = parse_rt_volume(text);
    ASSERT_TRUE(tick) << text;
    EXPECT_EQ(tick->print.time, "") << text;
    EXPECT_EQ(tick->print.price, 10.25) << text;
  }
  // Texts are rejected when they have too few fields, a bad price, size or vwap, a padded number,
  // or a time at the int64 limits.
  for (const char* text : {"10.25;100;0;5000", "10.25;x;0;5000;10.2", "x;100;0;5000;10.2", "10.25;100;0;5000;",
                           ";;;;", "", "10.25 ;100;0;5000;10.2", "10.25;100;9223372036854775807;5000;10.2",
                           "10.25;100;-9223372036854775808;5000;10.2"}) {
    EXPECT_FALSE(parse_rt_volume(text)) << text;
  }
  // Numbers beyond a double read as infinity or zero of their sign; the size then saturates.
  const auto huge = parse_rt_volume("1e400;-1e400;0;0;-1e-400");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(std::isinf(huge->print.price));
  EXPECT_EQ(huge->print.size, Limits::min());
  // -1e-400 underflows to negative zero, which compares equal to 0.0.
  EXPECT_EQ(huge->vwap, 0.0);
}

}  // namespace
}  // namespace depthwatch::ibkr
