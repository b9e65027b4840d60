/*
 * Picks a size and position for a framed window beside an anchor rectangle, keeping it inside a
 * work area: the inner size is capped and then raised to a minimum, and the outer frame is placed
 * and clamped.
 */
#include "platform/webview/placement.h"

#include <algorithm>

namespace kestrova_platform::webview {

namespace {

// The start of a span of `length` inside [low, low + room), nearest `wanted`; the low end
// when it cannot fit.
int clamp_into(int wanted, int length, int low, int room) {
  return std::max(low, std::min(wanted, low + room - length));
}

}  // namespace

Placement place_beside(const Rect& work_area, const Rect& anchor, const FrameSizes& frame, Size inner,
                       Size min_inner) {
  const int frame_width = frame.left + frame.right;
  const int frame_height = frame.top + frame.bottom;
  // The minimum wins over the cap, so a work area narrower than min_inner plus the frame yields a
  // window wider than the area.
  Size size{std::max(min_inner.width, std::min(inner.width, work_area.width - frame_width)),
            std::max(min_inner.height, std::min(inner.height, work_area.height - frame_height))};
  const int outer_width = size.width + frame_width;
  const int outer_height = size.height + frame_height;

  const int right_of_anchor = anchor.x + anchor.width;
  const bool room_on_the_right = right_of_anchor + outer_width <= work_area.x + work_area.width;
  // Without room on the right, the outer right edge lines up with the anchor's right edge; for
  // example, an anchor ending at 1200 with outer width 400 gives x 800.
  const int x = room_on_the_right ? right_of_anchor : right_of_anchor - outer_width;
  return Placement{Position{clamp_into(x, outer_width, work_area.x, work_area.width),
                            clamp_into(anchor.y, outer_height, work_area.y, work_area.height)},
                   size};
}

}  // namespace kestrova_platform::webview
