// The DXtrade push decoder side by side with a peer doing the same work: an ORDERS message
// of 500 orders, one frame of text, turned into the broker event it stands for.
//  - ours: the frame splitter and the push decoder (the records filled straight from the
//    text, every strictness rule of the decoder kept);
//  - peer: Boost.JSON parses the envelope into its value tree, and the same records are
//    filled from that tree by the same rules (member kinds, lenient figures, legs, the
//    instruments kept as a tree, the completion from other members and the envelope).
// Rounds alternate between the two (median of each); the ratio is ours / peer in MB/s.
#include "bench/dxtrade_orders_sample.h"
#include "bench/side_by_side.h"
#include "core/src/broker/handle.h"
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"

#include <benchmark/benchmark.h>
#include <boost/json/src.hpp>  // Boost.JSON is header-only here; this program alone compiles it
#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace {

namespace dx = kestrova_core::dxtrade::types;
namespace core = kestrova_core::types;
namespace bj = boost::json;
using kestrova_core::broker::BrokerEvent;

// Frames the sample ORDERS message as "<length>|<text>", the length being the text's byte count;
// the sample is built from ASCII format strings only.
std::string orders_frame() {
  const std::string text = kestrova_bench::dxtrade_orders_message();
  return fmt::format("{}|{}", text.size(), text);
}

// ---- ours -------------------------------------------------------------------------------

std::size_t ours(const std::string& frame) {
  std::size_t orders = 0;
  // Each message is moved from because into_broker_events consumes it; events other than Orders
  // are skipped, so the count is the number of orders across every Orders event in the frame.
  for (auto& message : dx::parse_atmosphere_frame(frame).messages) {
    for (auto& event : std::move(message).into_broker_events()) {
      if (const auto* list = std::get_if<BrokerEvent::Orders>(&event.value)) orders += list->orders.size();
    }
  }
  return orders;
}

// ---- peer: Boost.JSON and the same records -------------------------------------------

// Boost.JSON's tree as the record's JSON member (the instruments are kept as a tree).
core::Json to_tree(const bj::value& v) {
  // Copies Boost.JSON's value into the core JSON type recursively, one kind for one kind, so the
  // instruments member costs the peer a second tree, as it does the decoder.
  switch (v.kind()) {
    case bj::kind::null: return nullptr;
    case bj::kind::bool_: return v.get_bool();
    case bj::kind::int64: return v.get_int64();
    case bj::kind::uint64: return v.get_uint64();
    case bj::kind::double_: return v.get_double();
    case bj::kind::string: return std::string(v.get_string());
    case bj::kind::array: {
      core::Json out = core::Json::array();
      for (const auto& item : v.get_array()) out.push_back(to_tree(item));
      return out;
    }
    case bj::kind::object: {
      core::Json out = core::Json::object();
      for (const auto& [key, item] : v.get_object()) out[std::string(key)] = to_tree(item);
      return out;
    }
  }
  // Reached for no listed kind; it keeps every path of the function returning a value.
  return nullptr;
}

// Thrown when a member has the wrong kind; nothing in this file catches it.
struct Wrong : std::exception {};

const bj::value* member(const bj::object& o, std::string_view key) {
  // Absent and null are the same to every reader below: "rejectReason":null reads as no value, not
  // as a wrong kind.
  const bj::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

std::optional<std::string> text(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw Wrong();
  return std::string(v->get_string());
}

std::optional<std::int64_t> integer(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  if (v == nullptr) return std::nullopt;
  // Integers only: a uint64 above INT64_MAX, such as 9223372036854775808, and any double, even
  // 3.0, throw Wrong.
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->get_uint64());
  }
  throw Wrong();
}

std::optional<double> lenient(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  // Unlike the strict readers, a non-number yields no value instead of throwing: "price":"150.25"
  // reads as nullopt, while an integer 100 becomes 100.0.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<bool> flag(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) throw Wrong();
  return v->get_bool();
}

std::optional<std::string> string_or_number(const bj::object& o, std::string_view key) {
  const bj::value* v = member(o, key);
  if (v == nullptr) return std::nullopt;
  // A string stays as it is, an integer is printed in decimal (orderId 700000 becomes "700000"),
  // and any other kind is stored as its compact JSON text.
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return kestrova_core::json::dump_compact(to_tree(*v));
}

core::Order peer_order(const bj::value& value) {
  if (!value.is_object()) throw Wrong();
  const bj::object& o = value.get_object();
  core::Order out;
  // Members the sample lacks (instrument, side, tif, issueTime, transactionTime, rejectReason,
  // lastFillTime) come out empty; members no line reads, such as positionCode, are passed over.
  out.account = text(o, "account");
  out.orderId = string_or_number(o, "orderId");
  out.orderCode = text(o, "orderCode");
  out.version = integer(o, "version");
  out.clientOrderId = text(o, "clientOrderId");
  out.actionCode = text(o, "actionCode");
  out.legCount = integer(o, "legCount");
  out.type = text(o, "type");
  out.instrument = text(o, "instrument");
  out.status = text(o, "status");
  out.finalStatus = flag(o, "finalStatus");
  out.side = text(o, "side");
  out.tif = text(o, "tif");
  // An absent or null legs member leaves the optional disengaged; an array, even an empty one,
  // engages it.
  if (const bj::value* legs = member(o, "legs")) {
    if (!legs->is_array()) throw Wrong();
    out.legs.emplace();
    for (const auto& item : legs->get_array()) {
      if (!item.is_object()) throw Wrong();
      const bj::object& l = item.get_object();
      out.legs->push_back(core::OrderLeg{text(l, "instrument"), text(l, "positionEffect"), lenient(l, "price"),
                                         lenient(l, "legRatio"), lenient(l, "quantity"), lenient(l, "filledQuantity"),
                                         lenient(l, "remainingQuantity"), lenient(l, "averagePrice")});
    }
  }
  out.issueTime = text(o, "issueTime");
  out.transactionTime = text(o, "transactionTime");
  out.orderChainId = string_or_number(o, "orderChainId");
  out.quantity = lenient(o, "quantity");
  out.limitPrice = lenient(o, "limitPrice");
  out.averagePrice = lenient(o, "averagePrice");
  out.filledQuantity = lenient(o, "filledQuantity");
  out.remainingQuantity = lenient(o, "remainingQuantity");
  out.rejectReason = text(o, "rejectReason");
  out.timeInForce = text(o, "timeInForce");
  if (const bj::value* instruments = member(o, "instruments")) out.instruments = to_tree(*instruments);
  out.createdTime = integer(o, "createdTime");
  out.modifiedTime = integer(o, "modifiedTime");
  out.lastFillTime = integer(o, "lastFillTime");
  return out;
}


std::size_t peer(const std::string& frame) {
  // The length prefix is skipped by finding the first bar and is not compared with the text that
  // follows; bj::parse and the as_/at calls throw on text or shapes they do not accept.
  const std::string_view text = std::string_view(frame).substr(frame.find('|') + 1);
  const bj::value envelope = bj::parse(text);
  const bj::object& e = envelope.as_object();
  const std::string account_id(e.at("accountId").as_string());
  std::vector<core::Order> orders;
  for (const auto& item : e.at("body").as_array()) {
    orders.push_back(peer_order(item));
    // Each order is completed with the envelope's accountId, so the same completion rules apply to
    // both sides.
    dx::bodies::complete_order(orders.back(), account_id);
  }
  // The peer builds the same BrokerEvent as the decoder, so both pay for the same final allocation
  // before counting.
  const BrokerEvent event{BrokerEvent::Orders{account_id, std::move(orders)}};
  return std::get<BrokerEvent::Orders>(event.value).orders.size();
}

void BM_Orders500AgainstBoostJson(benchmark::State& state) {
  const std::string frame = orders_frame();
  // Both sides must yield exactly 500 orders before any timing, or the comparison is void.
  if (ours(frame) != 500 || peer(frame) != 500) {
    state.SkipWithError("the sample frame does not decode into its 500 orders");
    return;
  }
  kestrova_bench::SideBySide run;
  for (auto _ : state) {
    run = kestrova_bench::side_by_side(15, 20, [&] { benchmark::DoNotOptimize(ours(frame)); },
                                       [&] { benchmark::DoNotOptimize(peer(frame)); });
    // The benchmark's reported time is the decoder's side; the peer's time only feeds the counters
    // below.
    state.SetIterationTime(run.first_seconds);
  }
  const double megabytes = static_cast<double>(frame.size()) / 1e6;
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.counters["ours_MBps"] = megabytes / run.first_seconds;
  state.counters["boost_json_MBps"] = megabytes / run.second_seconds;
  // Peer seconds over ours, which equals ours_MBps over boost_json_MBps: 2 ms against 5 ms gives
  // 2.5.
  state.counters["ratio"] = run.second_seconds / run.first_seconds;
}

}  // namespace

// A single iteration, so side_by_side runs once and its medians are the figures reported.
BENCHMARK(BM_Orders500AgainstBoostJson)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
