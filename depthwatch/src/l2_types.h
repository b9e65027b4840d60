// Plain records that the depth feeds hand to the depth-session tasks through their
// bounded queues, and the control request that travels the other way.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace depthwatch::l2_types {

// One trade print, as the feed delivered it.
struct TradeUpdate {
  std::string time;  // the source's own text, not reformatted
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};

// Day volume and volume-weighted average price. A feed that knows only one of the two
// sends 0 for the other; consumers take only values above 0.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

// A request to a running relay feed.
struct ControlCommand {
  struct SetDepth {
    std::int32_t depth = 0;
    friend bool operator==(const SetDepth&, const SetDepth&) = default;
  };
  std::variant<SetDepth> kind;
  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

}  // namespace depthwatch::l2_types
