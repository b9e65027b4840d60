#include "app/src/quit.h"

#include "app/src/depth/commands.h"
#include "app/src/trading/commands.h"
#include "core/src/diag.h"
#include "platform/runtime/runtime.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova2::quit {

namespace {

namespace rt = kestrova_platform::runtime;
using kestrova_core::diag::write_stderr;
using Clock = std::chrono::steady_clock;

// The points in time each step ends by, as shares of the whole end.
struct Schedule {
  Clock::time_point begun;
  std::chrono::milliseconds whole;

  // The point `tenths` tenths of the whole after the beginning.
  Clock::time_point by(int tenths) const { return begun + whole * tenths / 10; }
  // The same point as the lines say it: "6 s".
  std::string said(int tenths) const {
    const auto limit = whole * tenths / 10;
    return fmt::format("{:g} s", static_cast<double>(limit.count()) / 1000.0);
  }
};

// Runs one step of the end as a task and waits for it until `deadline`; a step still running
// then is aborted (what it waits for is left to the runtime's shutdown). True when it ended.
bool run_step(rt::Runtime& runtime, rt::Task<void> step, Clock::time_point deadline, std::string_view what,
              std::string_view limit) {
  auto running = runtime.spawn(std::move(step));
  if (!running.blocking_wait_for(deadline - Clock::now())) {
    running.abort();
    write_stderr(fmt::format("[quit] {} did not end by {} into the end\n", what, limit));
    return false;
  }
  if (auto ended = running.blocking_join(); !ended) {
    write_stderr(fmt::format("[quit] ending {} failed: {}\n", what, ended.error().message));
    return false;
  }
  return true;
}

// The depth session first: one on the broker's own feed drops its subscriptions while the
// broker is still connected. Its turn comes after every set-up the page asked for before.
rt::Task<void> end_depth(std::shared_ptr<state::CombinedState> state) {
  auto ending = l2_cmds::disconnect_l2(nullptr, state, state->l2_setup_line.join());
  co_await std::move(ending);
}

}  // namespace

bool end_all(const std::shared_ptr<state::CombinedState>& state, Limits limits, Clock::time_point begun) {
  rt::Runtime* runtime = rt::Runtime::global_if_started();
  if (runtime == nullptr) return true;  // no command ever ran: nothing was started
  const Schedule schedule{begun, limits.whole};
  bool whole = true;
  if (state) {
    whole = run_step(*runtime, end_depth(state), schedule.by(3), "the depth session", schedule.said(3)) && whole;
    // Also when the depth session did not end: the broker's stream and its order log must.
    // Its stream keeps reading the broker, the connection open, while an answer is still
    // due, until 5/10 at the latest: the disconnect then has its time before 6/10.
    whole = run_step(*runtime, trading_cmds::end_for_quit(state, schedule.by(5)), schedule.by(6),
                     "the broker session", schedule.said(6)) &&
            whole;
    // Whether or not the broker's disconnect returned, its stream and order log were let go.
    const auto still = trading_cmds::still_ending(*state);
    const auto late = [&](const std::vector<std::shared_future<void>>& ends) {
      std::size_t count = 0;
      for (const auto& end : ends) count += end.wait_until(schedule.by(8)) == std::future_status::ready ? 0 : 1;
      return count;
    };
    if (const auto logs = late(still.logs); logs != 0) {
      write_stderr(fmt::format("[quit] {} order log(s) still writing {} into the end: their last rows may be lost\n",
                               logs, schedule.said(8)));
      whole = false;
    }
    if (const auto streams = late(still.streams); streams != 0) {
      write_stderr(fmt::format("[quit] {} broker stream(s) still running {} into the end (an adapter's thread waits "
                               "for its peer)\n",
                               streams, schedule.said(8)));
      whole = false;
    }
  }
  // The feeds told to stop close their connections (a Close to the relay) and end.
  const auto idle_wait = std::chrono::duration_cast<std::chrono::milliseconds>(schedule.by(9) - Clock::now());
  if (!runtime->wait_idle(std::max(idle_wait, std::chrono::milliseconds::zero()))) {
    write_stderr(fmt::format("[quit] {} task(s) still running {} into the end are stopped\n", runtime->live_tasks(),
                             schedule.said(9)));
  }
  if (!runtime->shutdown(schedule.by(10))) {
    write_stderr(fmt::format("[quit] a blocking call or a worker is still running {} into the end\n",
                             schedule.said(10)));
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
