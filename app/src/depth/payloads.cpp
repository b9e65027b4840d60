#include "app/src/depth/payloads.h"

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

// A level with one exchange writes about 60 bytes; the fixed members about 250.
std::size_t estimated_size(const DepthUpdatePayload& payload) {
  std::size_t exchanges = 0;
  for (const auto* side : {&payload.bids, &payload.asks}) {
    for (const auto& level : *side) exchanges += level.exchanges.size();
  }
  return 256 + 48 * (payload.bids.size() + payload.asks.size()) + 24 * exchanges;
}

}  // namespace

std::string depth_update_text(const DepthUpdatePayload& payload) {
  kestrova_core::json::TextWriter w;
  w.reserve(estimated_size(payload));
  write_json(w, payload);
  return w.take();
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
