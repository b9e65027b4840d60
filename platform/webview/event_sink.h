// Where core code sends its page events. The window host implements it; tests use the
// recorder below, so commands and tasks can be exercised without a window.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_platform::webview {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // Both may be called from any thread; delivery is asynchronous and a failure to
  // deliver is dropped, as every emitter ignores it anyway.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
  // The same with a payload that is already compact JSON text, for large payloads
  // written directly as text. A sink that needs a value tree parses it.
  virtual void emit_text_to(std::string_view label, std::string_view event, std::string payload_json) {
    emit_to(label, event, nlohmann::ordered_json::parse(payload_json));
  }
};

// One emitted event as the recorder saw it; `target` is empty for "every window".
struct RecordedEvent {
  std::optional<std::string> target;
  std::string event;
  nlohmann::ordered_json payload;
};

// Thread-safe sink that keeps every event in emission order.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::nullopt, std::string(event), payload});
  }
  void emit_to(std::string_view label, std::string_view event,
               const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The recorded events with this name, in order.
  std::vector<RecordedEvent> named(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace kestrova_platform::webview
