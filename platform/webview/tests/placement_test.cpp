// Where a window opened from another one goes: beside it, its whole frame on the work area
// of the monitor that holds the other one.
#include "platform/webview/placement.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace kestrova_platform::webview;

// openbox's frame under Xvfb: a 1 px border and a title bar.
constexpr FrameSizes kFrame{1, 1, 24, 1};
constexpr Size kPanel{420, 600};
constexpr Size kPanelMin{300, 200};

struct Case {
  const char* name;
  Rect work_area;
  Rect anchor;  // the other window's frame
  Rect expected;  // the new window's frame
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlaceBeside : public ::testing::TestWithParam<Case> {};

TEST_P(PlaceBeside, PutsTheWholeFrameOnTheWorkArea) {
  const Case& c = GetParam();
  const Placement p = place_beside(c.work_area, c.anchor, kFrame, kPanel, kPanelMin);
  const Rect frame{p.frame_origin.x, p.frame_origin.y, p.inner_size.width + kFrame.left + kFrame.right,
                   p.inner_size.height + kFrame.top + kFrame.bottom};
  EXPECT_EQ(frame, c.expected);
  // The whole frame is on the work area wherever the window could fit in it.
  if (c.work_area.height >= kPanelMin.height + kFrame.top + kFrame.bottom) {
    EXPECT_GE(frame.x, c.work_area.x);
    EXPECT_GE(frame.y, c.work_area.y);
    EXPECT_LE(frame.x + frame.width, c.work_area.x + c.work_area.width);
    EXPECT_LE(frame.y + frame.height, c.work_area.y + c.work_area.height);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceBeside,
    ::testing::Values(
        Case{"room_on_the_right", {0, 0, 1600, 1000}, {0, 0, 802, 625}, {802, 0, 422, 625}},
        Case{"no_room_on_the_right", {0, 0, 1600, 1000}, {0, 0, 1402, 825}, {980, 0, 422, 625}},
        // A main window low on a 1000 px screen: the panel moves up rather than below it.
        Case{"anchor_low_on_the_screen", {0, 0, 1600, 1000}, {100, 415, 1402, 585}, {1080, 375, 422, 625}},
        Case{"anchor_partly_off_the_right", {0, 0, 1600, 1000}, {600, 10, 1402, 825}, {1178, 10, 422, 625}},
        Case{"panel_along_the_top", {0, 30, 1600, 970}, {0, 0, 1402, 825}, {980, 30, 422, 625}},
        Case{"second_monitor", {1600, 0, 1920, 1080}, {1700, 100, 1402, 825}, {2680, 100, 422, 625}},
        Case{"second_monitor_room_on_the_right", {1600, 0, 1920, 1080}, {1600, 100, 802, 625}, {2402, 100, 422, 625}},
        // A work area lower than the panel: it shrinks to the work area's height.
        Case{"low_work_area", {0, 0, 1024, 500}, {0, 0, 802, 425}, {380, 0, 422, 500}},
        Case{"narrow_work_area", {0, 0, 400, 1000}, {0, 0, 402, 425}, {0, 0, 400, 625}},
        // Lower than the panel's least height: that height, from the work area's top.
        Case{"work_area_below_the_least_height", {0, 40, 1600, 150}, {0, 40, 802, 425}, {802, 40, 422, 225}}),
    [](const ::testing::TestParamInfo<Case>& case_info) { return std::string(case_info.param.name); });

}  // namespace
