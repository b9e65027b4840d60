// The depth session's page events: their names, payload records, JSON forms and emitters.
//
// Every payload has one member list, written through either JSON writer: as text directly
// for the events that can be large ("depth-update", "trades-batch"), or as a value tree for
// the small ones. Keys come in the order listed; non-finite numbers are written as null.
// Emission failures are ignored: every sender carries on.
#pragma once

#include "app/src/state.h"
#include "core/src/json.h"
#include "core/src/json_writer.h"
#include "depthwatch/src/book.h"
#include "depthwatch/src/metrics.h"
#include "platform/webview/event_sink.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::l2_tasks {

using kestrova_core::json::Json;
using EventSinkPtr = std::shared_ptr<kestrova_platform::webview::EventSink>;
using state::CompanyInfoData;

inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::string_view kL2ConnectionStatusEvent = "l2-connection-status";  // every window
inline constexpr std::string_view kDepthUpdateEvent = "depth-update";                 // main
inline constexpr std::string_view kTradesBatchEvent = "trades-batch";                 // main
inline constexpr std::string_view kDepthStatusEvent = "depth-status";                 // every window
inline constexpr std::string_view kDepthToggleEvent = "depth-toggle";                 // every window
inline constexpr std::string_view kCompanyInfoEvent = "company-info";                 // every window
inline constexpr std::string_view kLuldUpdateEvent = "luld-update";                   // every window
inline constexpr std::string_view kLuldConnectionStatusEvent = "luld-connection-status";  // every window

// State of the depth session. "level" is left out (no key at all) when absent.
struct L2ConnectionStatusPayload {
  bool connected = false;
  std::optional<std::string> symbol;
  std::optional<std::string> protocol;  // null on an end
  std::optional<std::string> level;     // "l2" or "l1" on a start
};

// Why the book shown is not sure to be the relay's, and what the program does about it.
struct BookDoubtPayload {
  std::string what;   // what happened ("812 updates lost")
  std::string doing;  // what the program does ("fetching the relay's book again")
  // Milliseconds until the program next fetches the relay's book; none: a fetch is under way.
  std::optional<std::uint64_t> next_try_ms;
  // The levels are the last book that was sure, held: the book as it stands would mix two
  // numberings' levels, or is not in yet.
  bool last_sure = false;
  friend bool operator==(const BookDoubtPayload&, const BookDoubtPayload&) = default;
};

// One published picture of the book.
struct DepthUpdatePayload {
  std::vector<depthwatch::book::AggregatedLevel> bids;  // highest price first
  std::vector<depthwatch::book::AggregatedLevel> asks;  // lowest price first
  std::optional<double> spread;
  std::optional<double> best_bid;
  std::optional<double> best_ask;
  std::uint64_t update_count = 0;
  depthwatch::metrics::MetricsSnapshot stats;  // "pressure" … "downticks"
  double total_volume = 0.0;
  double vwap = 0.0;
  // Whether the levels are the relay's book as the program knows it; if not, why.
  bool sure = true;
  std::optional<BookDoubtPayload> doubt;
};

// One trade print.
struct TradeUpdatePayload {
  std::string time;
  double price = 0.0;
  double size = 0.0;
  std::string exchange;
};

struct DepthTogglePayload {
  std::string level;  // "l2" or "l1"
};

struct LuldUpdatePayload {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

struct LuldConnectionStatusPayload {
  bool connected = false;
};

// ---- member lists, for either writer ----

template <class W>
void write_json(W& w, const depthwatch::book::AggregatedLevel& level) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "price", level.price);
  write_field(w, "total_size", level.total_size);
  w.key("exchanges");
  w.begin_array();
  for (const auto& [exchange, size] : level.exchanges) {
    w.begin_array();
    w.string(exchange);
    w.integer(size);
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

template <class W>
void write_json(W& w, const std::vector<depthwatch::book::AggregatedLevel>& levels) {
  w.begin_array();
  for (const auto& level : levels) write_json(w, level);
  w.end_array();
}

template <class W>
void write_json(W& w, const L2ConnectionStatusPayload& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "connected", p.connected);
  write_field(w, "symbol", p.symbol);
  write_field(w, "protocol", p.protocol);
  if (p.level) write_field(w, "level", *p.level);
  w.end_object();
}

template <class W>
void write_json(W& w, const BookDoubtPayload& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "what", p.what);
  write_field(w, "doing", p.doing);
  write_field(w, "next_try_ms", p.next_try_ms);
  write_field(w, "last_sure", p.last_sure);
  w.end_object();
}

template <class W>
void write_json(W& w, const DepthUpdatePayload& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  w.key("bids");
  write_json(w, p.bids);
  w.key("asks");
  write_json(w, p.asks);
  write_field(w, "spread", p.spread);
  write_field(w, "best_bid", p.best_bid);
  write_field(w, "best_ask", p.best_ask);
  write_field(w, "update_count", p.update_count);
  write_field(w, "pressure", p.stats.pressure);
  write_field(w, "pressure_z", p.stats.pressure_z);
  write_field(w, "cum100", p.stats.cum100);
  write_field(w, "cum20", p.stats.cum20);
  write_field(w, "cum5", p.stats.cum5);
  write_field(w, "upticks", static_cast<std::uint64_t>(p.stats.upticks));
  write_field(w, "downticks", static_cast<std::uint64_t>(p.stats.downticks));
  write_field(w, "total_volume", p.total_volume);
  write_field(w, "vwap", p.vwap);
  write_field(w, "sure", p.sure);
  w.key("doubt");
  if (p.doubt) {
    write_json(w, *p.doubt);
  } else {
    w.null();
  }
  w.end_object();
}

template <class W>
void write_json(W& w, const TradeUpdatePayload& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "time", p.time);
  write_field(w, "price", p.price);
  write_field(w, "size", p.size);
  write_field(w, "exchange", p.exchange);
  w.end_object();
}

template <class W>
void write_json(W& w, const std::vector<TradeUpdatePayload>& batch) {
  w.begin_array();
  for (const auto& trade : batch) write_json(w, trade);
  w.end_array();
}

template <class W>
void write_json(W& w, const DepthTogglePayload& p) {
  w.begin_object();
  kestrova_core::json::write_field(w, "level", p.level);
  w.end_object();
}

template <class W>
void write_json(W& w, const CompanyInfoData& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "long_name", p.long_name);
  write_field(w, "industry", p.industry);
  write_field(w, "category", p.category);
  w.end_object();
}

template <class W>
void write_json(W& w, const LuldUpdatePayload& p) {
  using kestrova_core::json::write_field;
  w.begin_object();
  write_field(w, "symbol", p.symbol);
  write_field(w, "limit_up", p.limit_up);
  write_field(w, "limit_down", p.limit_down);
  write_field(w, "indicator", p.indicator);
  w.end_object();
}

template <class W>
void write_json(W& w, const LuldConnectionStatusPayload& p) {
  w.begin_object();
  kestrova_core::json::write_field(w, "connected", p.connected);
  w.end_object();
}

// Compact JSON text of a payload, written directly (no value tree).
template <class P>
std::string to_json_text(const P& payload) {
  kestrova_core::json::TextWriter w;
  write_json(w, payload);
  return w.take();
}

// The same payload as a value tree.
template <class P>
Json to_json(const P& payload) {
  kestrova_core::json::TreeWriter w;
  write_json(w, payload);
  return w.take();
}

// "depth-update" text with its room reserved up front: one picture can hold thousands of
// levels.
std::string depth_update_text(const DepthUpdatePayload& payload);

// ---- emitters ---------------------------------------------------------------------------

// To every window.
void emit_l2_connection_status(const EventSinkPtr& events, const L2ConnectionStatusPayload& payload);
// "l2-connection-status" for a symbol whose depth session could not be opened: connected
// false, the symbol, and protocol and level both written as null.
void emit_l2_unavailable(const EventSinkPtr& events, const std::string& symbol);
void emit_luld_connection_status(const EventSinkPtr& events, bool connected);
void emit_luld_update(const EventSinkPtr& events, const LuldUpdatePayload& payload);
void emit_company_info(const EventSinkPtr& events, const CompanyInfoData& info);
void emit_depth_status(const EventSinkPtr& events, std::string_view text);
void emit_depth_toggle(const EventSinkPtr& events, const DepthTogglePayload& payload);

// To the window `main`, written as text.
void emit_depth_update(const EventSinkPtr& events, const DepthUpdatePayload& payload);
// The batch is taken by reference so the caller can clear and reuse it.
void emit_trades_batch(const EventSinkPtr& events, const std::vector<TradeUpdatePayload>& batch);

}  // namespace kestrova2::l2_tasks
