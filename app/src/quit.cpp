#include "app/src/quit.h"

#include "app/src/depth/commands.h"
#include "app/src/trading/commands.h"
#include "core/src/diag.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <utility>
#include <vector>

namespace kestrova2::quit {

namespace {

namespace rt = kestrova_platform::runtime;
using kestrova_core::diag::write_stderr;
using Clock = std::chrono::steady_clock;

// The depth session first: one on the broker's own feed drops its subscriptions while the
// broker is still connected. Its turn comes after every set-up the page asked for before.
rt::Task<std::vector<std::shared_future<void>>> end_sessions(std::shared_ptr<state::CombinedState> state) {
  auto depth = l2_cmds::disconnect_l2(nullptr, state, state->l2_setup_line.join());
  co_await std::move(depth);
  auto broker = trading_cmds::end_for_quit(state);
  co_return co_await std::move(broker);
}

std::string seconds(std::chrono::milliseconds limit) {
  return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
}

}  // namespace

bool end_all(const std::shared_ptr<state::CombinedState>& state, Limits limits) {
  rt::Runtime* runtime = rt::Runtime::global_if_started();
  if (runtime == nullptr) return true;  // no command ever ran: nothing was started
  bool whole = true;
  if (state) {
    const auto deadline = Clock::now() + limits.sessions;
    auto ending = runtime->spawn(end_sessions(state));
    std::vector<std::shared_future<void>> still;
    if (!ending.blocking_wait_for(limits.sessions)) {
      ending.abort();
      write_stderr(fmt::format("[quit] the sessions did not end within {}\n", seconds(limits.sessions)));
      whole = false;
    } else if (auto ended = ending.blocking_join(); !ended) {
      write_stderr(fmt::format("[quit] ending the sessions failed: {}\n", ended.error().message));
      whole = false;
    } else {
      still = std::move(*ended);
    }
    std::size_t late = 0;
    for (const auto& end : still) late += end.wait_until(deadline) == std::future_status::ready ? 0 : 1;
    if (late != 0) {
      write_stderr(fmt::format("[quit] {} broker stream(s) or order log(s) still running after {}\n", late,
                               seconds(limits.sessions)));
      whole = false;
    }
  }
  // The feeds told to stop close their connections (a Close to the relay) and end.
  if (!runtime->wait_idle(limits.tasks)) {
    write_stderr(fmt::format("[quit] {} task(s) still running after {} are stopped\n", runtime->live_tasks(),
                             seconds(limits.tasks)));
  }
  if (!runtime->shutdown()) {
    write_stderr("[quit] a blocking call is still running\n");
    whole = false;
  }
  return whole;
}

int leave(bool ended_whole, int code) {
  if (ended_whole) return code;
  write_stderr("[quit] ending without the exit-time clean-up, which would run under threads still at work\n");
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kestrova2::quit
