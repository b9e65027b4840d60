// Limit-up/limit-down price bands of the depth symbol.
#pragma once

namespace depthwatch::luld {

// One price band as the feed reports it.
struct LuldUpdate {
  double limit_up = 0.0;
  double limit_down = 0.0;
  friend bool operator==(const LuldUpdate&, const LuldUpdate&) = default;
};

}  // namespace depthwatch::luld
