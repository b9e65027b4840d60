// The relay's envelopes as the harness tests write them for the fake relays (JSON, packed by
// the fake), and the ladder's levels as the tests read them from "depth-update".
#pragma once

#include "tests/harness/test_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova2::harness_support {

using RelayJson = nlohmann::json;

inline RelayJson depth_row(std::uint64_t seq, const char* side, int position, double price, int size, int operation = 1) {
  return RelayJson{{"seq", seq},   {"type", "depth"}, {"symbol", "AAPL"}, {"position", position},
                   {"operation", operation}, {"side", side}, {"price", price}, {"size", size},
                   {"exchange", "ARCA"}};
}
inline RelayJson trade(std::uint64_t seq, double price) {
  return RelayJson{{"seq", seq},   {"type", "trade"}, {"symbol", "AAPL"}, {"time", "09:30:01.123"},
                   {"price", price}, {"size", 100},    {"exchange", "NSDQ"}};
}
// A snapshot of one bid and one ask row.
inline RelayJson snapshot(std::uint64_t seq, double bid, int bid_size, double ask, int ask_size) {
  return RelayJson{
      {"seq", seq},
      {"type", "snapshot"},
      {"symbol", "AAPL"},
      {"bids", {{{"position", 0}, {"side", "bid"}, {"price", bid}, {"size", bid_size}, {"exchange", "ARCA"}}}},
      {"asks", {{{"position", 0}, {"side", "ask"}, {"price", ask}, {"size", ask_size}, {"exchange", "ARCA"}}}}};
}
// A burst of trades numbered from..to, the last at `last_price`.
inline std::vector<RelayJson> burst(std::uint64_t from, std::uint64_t to, double last_price) {
  std::vector<RelayJson> out;
  for (std::uint64_t seq = from; seq <= to; ++seq) out.push_back(trade(seq, seq == to ? last_price : 50.02));
  return out;
}

// "price×size" per level.
inline std::vector<std::string> levels(const Json& side) {
  std::vector<std::string> out;
  for (const auto& level : side) out.push_back(level["price"].dump() + "x" + level["total_size"].dump());
  return out;
}

// The status line while the ladder's book is not sure to be the relay's.
inline constexpr const char* kDoubtLine = "L2: book not sure (";
// The log line of each new connection asked for.
inline constexpr const char* kResyncLogLine = "L2: resynchronising with the relay: ";

}  // namespace kestrova2::harness_support
