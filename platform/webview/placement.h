// Where a window opened from another one goes on the screen: beside it, wholly on the
// work area of the monitor that holds it. Plain arithmetic, so it is tested without a
// display; the GTK side measures the rectangles and moves the window.
#pragma once

#include "platform/webview/app.h"

namespace kestrova_platform::webview {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// What the window manager's frame adds on each side of a window's client area.
struct FrameSizes {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

struct Placement {
  Position frame_origin;  // the top-left corner of the frame
  Size inner_size;
};

// A window of client size `inner` (at least `min_inner`) with a frame of `frame`, opened
// from the window whose frame covers `anchor`: right of the anchor where the work area
// has room, else with its right edge on the anchor's; its top level with the anchor's.
// The whole frame lies in `work_area`: the window moves in and, when it is larger than
// the work area, shrinks to it, though never below `min_inner` (a work area smaller than
// that gets the window's top-left corner).
Placement place_beside(const Rect& work_area, const Rect& anchor, const FrameSizes& frame, Size inner,
                       Size min_inner);

}  // namespace kestrova_platform::webview
