// Plain records that the depth feeds hand to the depth-session tasks through their
// bounded queues, the control request that travels the other way, and the relay's
// messages as the envelope reader gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace depthwatch::l2_types {

// One trade print, as the feed delivered it.
struct TradeUpdate {
  std::string time;  // the source's own text, not reformatted
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  friend bool operator==(const TradeUpdate&, const TradeUpdate&) = default;
};

// Day volume and volume-weighted average price. A feed that knows only one of the two
// sends 0 for the other; consumers take only values above 0.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
  friend bool operator==(const RtVolumeUpdate&, const RtVolumeUpdate&) = default;
};

// Company information of the symbol.
struct CompanyInfo {
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const CompanyInfo&, const CompanyInfo&) = default;
};

// Item of the company-information queue: none when the feed found no information.
using CompanyInfoItem = std::optional<CompanyInfo>;

// Item of the depth-status queue: the relay's status text.
using DepthStatusItem = std::string;

// Item of a relay feed's link queue: the feed reached its relay (authenticated and
// subscribed: `up`), or could not reach it or lost it, `reason` saying why.
struct FeedLink {
  bool up = false;
  std::string reason;
  friend bool operator==(const FeedLink&, const FeedLink&) = default;
};

// A request to a running relay feed.
struct ControlCommand {
  struct SetDepth {
    std::int32_t depth = 0;
    friend bool operator==(const SetDepth&, const SetDepth&) = default;
  };
  // The book is not the relay's (`reason` says why): end the connection and connect again at
  // once; the new connection's subscription brings the relay's snapshot. The depth queue
  // gets the empty snapshot without a number between the two connections' envelopes.
  struct Resync {
    std::string reason;
    friend bool operator==(const Resync&, const Resync&) = default;
  };
  std::variant<SetDepth, Resync> kind;
  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// Capacities of the feed queues.
inline constexpr std::size_t kDepthQueueCapacity = 1000;
inline constexpr std::size_t kTradeQueueCapacity = 1000;
inline constexpr std::size_t kVolumeQueueCapacity = 200;
inline constexpr std::size_t kInfoQueueCapacity = 4;
inline constexpr std::size_t kStatusQueueCapacity = 16;
inline constexpr std::size_t kLuldQueueCapacity = 50;
inline constexpr std::size_t kControlQueueCapacity = 16;
inline constexpr std::size_t kLinkQueueCapacity = 16;

// ---- relay messages ---------------------------------------------------------------------

// One book row of a relay snapshot.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;  // "bid" (exactly) is the bid side; any other text the ask side
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the relay left it out
  friend bool operator==(const SnapshotEntry&, const SnapshotEntry&) = default;
};

// The relay's market-data messages, one record per kind (fields in wire order).
struct DepthMessage {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  friend bool operator==(const DepthMessage&, const DepthMessage&) = default;
};
struct TradeMessage {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  friend bool operator==(const TradeMessage&, const TradeMessage&) = default;
};
struct RtVolumeMessage {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
  friend bool operator==(const RtVolumeMessage&, const RtVolumeMessage&) = default;
};
struct ContractInfoMessage {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  friend bool operator==(const ContractInfoMessage&, const ContractInfoMessage&) = default;
};
struct SnapshotMessage {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  friend bool operator==(const SnapshotMessage&, const SnapshotMessage&) = default;
};
struct DepthStatusMessage {
  std::string symbol;
  std::string message;
  friend bool operator==(const DepthStatusMessage&, const DepthStatusMessage&) = default;
};
struct LuldMessage {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
  friend bool operator==(const LuldMessage&, const LuldMessage&) = default;
};

// One market-data message of the relay. The order of the alternatives is the kind's
// number on the wire.
struct L2Message {
  using Depth = DepthMessage;
  using Trade = TradeMessage;
  using RtVolume = RtVolumeMessage;
  using ContractInfo = ContractInfoMessage;
  using Snapshot = SnapshotMessage;
  using DepthStatus = DepthStatusMessage;
  using Luld = LuldMessage;

  std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld> kind;
  friend bool operator==(const L2Message&, const L2Message&) = default;
};

// One relay envelope: the relay's sequence number and its message.
struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message message;
  // Not on the wire: the envelope came on a QUIC stream (see book::DepthUpdate::stream).
  bool stream = false;
  friend bool operator==(const L2Envelope&, const L2Envelope&) = default;
};

}  // namespace depthwatch::l2_types
