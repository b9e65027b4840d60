/*
 * Every copy of a Reply shares one State, and every completion goes through its finish, which
 * delivers at most once; when the last copy goes, the State's destructor rejects the call if
 * nothing answered it.
 */
#include "platform/webview/reply.h"

#include <atomic>
#include <utility>

namespace kestrova_platform::webview {

struct Reply::State {
  std::string command;
  std::function<void(CallOutcome)> deliver;
  std::atomic<bool> done{false};

  void finish(CallOutcome outcome) {
    // The exchange lets exactly one caller past even when threads race; deliver is moved out and
    // cleared so the callback cannot be reached a second time.
    if (done.exchange(true)) return;
    auto fn = std::move(deliver);
    deliver = nullptr;
    if (fn) fn(std::move(outcome));
  }

  ~State() {
    // A dropped answer would leave the page's promise pending for ever.
    if (!done.load()) finish(std::unexpected("Command " + command + " ended without a reply"));
  }
};

Reply Reply::make(std::string command, std::function<void(CallOutcome)> deliver) {
  auto state = std::make_shared<State>();
  state->command = std::move(command);
  state->deliver = std::move(deliver);
  return Reply(std::move(state));
}

void Reply::resolve(nlohmann::ordered_json value) const { state_->finish(std::move(value)); }

void Reply::reject(std::string text) const { state_->finish(std::unexpected(std::move(text))); }

void Reply::complete(CallOutcome outcome) const { state_->finish(std::move(outcome)); }

bool Reply::completed() const { return state_->done.load(); }

}  // namespace kestrova_platform::webview
