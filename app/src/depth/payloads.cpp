#include "app/src/depth/payloads.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

namespace kestrova2::l2_tasks {

namespace {

// Emitting is fire-and-forget: a sink that fails is not the sender's problem.
template <class Emit>
void ignoring_failure(const EventSinkPtr& events, Emit emit) {
  if (!events) return;
  try {
    emit(*events);
  } catch (const std::exception&) {
  }
}

void emit_all(const EventSinkPtr& events, std::string_view event, const Json& payload) {
  ignoring_failure(events, [&](kestrova_platform::webview::EventSink& sink) { sink.emit(event, payload); });
}

void emit_main_text(const EventSinkPtr& events, std::string_view event, std::string payload) {
  ignoring_failure(events, [&](kestrova_platform::webview::EventSink& sink) {
    sink.emit_text_to(kMainWindow, event, std::move(payload));
  });
}

namespace js = kestrova_core::json;
using depthwatch::book::AggregatedLevel;

// Writes into a buffer sized beforehand for the whole payload, so no value checks for room.
class RawText {
 public:
  explicit RawText(char* at) : at_(at) {}

  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  // Non-finite numbers are written as null, as every payload writes them.
  void number(double value) {
    if (std::isfinite(value)) {
      at_ = js::write_number(at_, value);
    } else {
      put("null");
    }
  }
  void number(const std::optional<double>& value) {
    if (value) {
      number(*value);
    } else {
      put("null");
    }
  }
  void integer(std::int64_t value) { at_ = js::write_integer(at_, value); }
  void unsigned_integer(std::uint64_t value) { at_ = js::write_unsigned(at_, value); }
  void string(std::string_view text) { at_ = js::write_string(at_, text); }
  // A member after the first: its comma, quoted key and colon given as one literal.
  void member(std::string_view prefix, const std::optional<double>& value) {
    put(prefix);
    number(value);
  }
  void member(std::string_view prefix, double value) {
    put(prefix);
    number(value);
  }
  void member(std::string_view prefix, std::uint64_t value) {
    put(prefix);
    unsigned_integer(value);
  }

  char* end() const { return at_; }

 private:
  char* at_;
};

// {"price":…,"total_size":…,"exchanges":[["…",…],…]}, and the comma before the next one.
std::size_t room_for(const std::vector<AggregatedLevel>& levels) {
  std::size_t room = 2;
  for (const auto& level : levels) {
    room += 48 + js::kMaxNumberText + js::kMaxIntegerText;
    for (const auto& exchange : level.exchanges) {
      room += 8 + js::string_text_bound(exchange.first.size()) + js::kMaxIntegerText;
    }
  }
  return room;
}

void write_levels(RawText& out, const std::vector<AggregatedLevel>& levels) {
  out.put('[');
  bool first_level = true;
  for (const auto& level : levels) {
    if (!first_level) out.put(',');
    first_level = false;
    out.put(R"({"price":)");
    out.number(level.price);
    out.put(R"(,"total_size":)");
    out.integer(level.total_size);
    out.put(R"(,"exchanges":[)");
    bool first_exchange = true;
    for (const auto& [exchange, size] : level.exchanges) {
      if (!first_exchange) out.put(',');
      first_exchange = false;
      out.put('[');
      out.string(exchange);
      out.put(',');
      out.integer(size);
      out.put(']');
    }
    out.put("]}");
  }
  out.put(']');
}

// Keys and values of the members after the two sides.
constexpr std::size_t kFixedRoom = 256 + 11 * js::kMaxNumberText;

}  // namespace

// Written by hand rather than through the member list: a picture of a deep book holds
// thousands of levels and goes out ten times a second. The text is the one the member
// list gives (a test holds the two together).
std::string depth_update_text(const DepthUpdatePayload& payload) {
  std::string text;
  // Small and rare: written through the member list.
  const std::string doubt = payload.doubt ? to_json_text(*payload.doubt) : std::string("null");
  const std::size_t room = kFixedRoom + room_for(payload.bids) + room_for(payload.asks) + doubt.size();
  text.resize_and_overwrite(room, [&payload, &doubt](char* data, std::size_t) {
    RawText out(data);
    out.put(R"({"bids":)");
    write_levels(out, payload.bids);
    out.put(R"(,"asks":)");
    write_levels(out, payload.asks);
    out.member(R"(,"spread":)", payload.spread);
    out.member(R"(,"best_bid":)", payload.best_bid);
    out.member(R"(,"best_ask":)", payload.best_ask);
    out.member(R"(,"update_count":)", payload.update_count);
    out.member(R"(,"pressure":)", payload.stats.pressure);
    out.member(R"(,"pressure_z":)", payload.stats.pressure_z);
    out.member(R"(,"cum100":)", payload.stats.cum100);
    out.member(R"(,"cum20":)", payload.stats.cum20);
    out.member(R"(,"cum5":)", payload.stats.cum5);
    out.member(R"(,"upticks":)", std::uint64_t{payload.stats.upticks});
    out.member(R"(,"downticks":)", std::uint64_t{payload.stats.downticks});
    out.member(R"(,"total_volume":)", payload.total_volume);
    out.member(R"(,"vwap":)", payload.vwap);
    out.put(payload.sure ? R"(,"sure":true)" : R"(,"sure":false)");
    out.put(R"(,"doubt":)");
    out.put(doubt);
    out.put('}');
    return static_cast<std::size_t>(out.end() - data);
  });
  return text;
}

void emit_l2_connection_status(const EventSinkPtr& events, const L2ConnectionStatusPayload& payload) {
  emit_all(events, kL2ConnectionStatusEvent, to_json(payload));
}

void emit_l2_unavailable(const EventSinkPtr& events, const std::string& symbol) {
  Json payload = to_json(L2ConnectionStatusPayload{false, symbol, std::nullopt, std::nullopt});
  payload["level"] = nullptr;
  emit_all(events, kL2ConnectionStatusEvent, payload);
}

void emit_luld_connection_status(const EventSinkPtr& events, bool connected) {
  emit_all(events, kLuldConnectionStatusEvent, to_json(LuldConnectionStatusPayload{connected}));
}

void emit_luld_update(const EventSinkPtr& events, const LuldUpdatePayload& payload) {
  emit_all(events, kLuldUpdateEvent, to_json(payload));
}

void emit_company_info(const EventSinkPtr& events, const CompanyInfoData& info) {
  emit_all(events, kCompanyInfoEvent, to_json(info));
}

void emit_depth_status(const EventSinkPtr& events, std::string_view text) {
  emit_all(events, kDepthStatusEvent, Json(std::string(text)));
}

void emit_depth_toggle(const EventSinkPtr& events, const DepthTogglePayload& payload) {
  emit_all(events, kDepthToggleEvent, to_json(payload));
}

void emit_depth_update(const EventSinkPtr& events, const DepthUpdatePayload& payload) {
  emit_main_text(events, kDepthUpdateEvent, depth_update_text(payload));
}

void emit_trades_batch(const EventSinkPtr& events, const std::vector<TradeUpdatePayload>& batch) {
  emit_main_text(events, kTradesBatchEvent, to_json_text(batch));
}

}  // namespace kestrova2::l2_tasks
