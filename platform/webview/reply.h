// The pending answer to one page call. Completed once, from any thread; the window host
// carries the outcome back to the window thread, which never waits for it.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kestrova_platform::webview {

// A success value (sent to the page as JSON) or a failure text (the page's promise is
// rejected with exactly this text).
using CallOutcome = std::expected<nlohmann::ordered_json, std::string>;

class Reply {
 public:
  // `deliver` receives the outcome exactly once: on the first resolve/reject, or, when
  // every copy is gone without either, with the text "Command {name} ended without a reply".
  static Reply make(std::string command, std::function<void(CallOutcome)> deliver);

  // Copies share one answer; the first completion wins, later ones are ignored.
  void resolve(nlohmann::ordered_json value) const;
  void reject(std::string text) const;
  void complete(CallOutcome outcome) const;
  bool completed() const;

  struct State;

 private:
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestrova_platform::webview
