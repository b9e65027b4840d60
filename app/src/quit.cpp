#include "app/src/quit.h"

#include "app/src/depth/commands.h"
#include "app/src/trading/commands.h"
#include "platform/runtime/runtime.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrova2::quit {

namespace {

namespace rt = kestrova_platform::runtime;
using Clock = std::chrono::steady_clock;

// ---- the end's lines ----------------------------------------------------------------------
//
// Standard error may be a pipe nobody reads (full), or one whose reader went away, and a
// thread stuck writing to it holds stdio's lock. The end's lines go out with plain system
// calls, without stdio, without blocking and without SIGPIPE, each waiting for room at most
// `kLineWait`; once one could not go out, the later ones are not waited for either. A line
// that cannot go out is dropped: the end keeps its bound whatever its output does.
constexpr std::chrono::milliseconds kLineWait{100};
std::atomic<bool> g_output_stuck{false};

// Standard error as a descriptor that does not block, and whether it is a socket (written with
// send, which takes the flags itself). A pipe or a terminal gets a description of its own:
// O_NONBLOCK on the inherited one would change it for every process that shares it.
struct ErrorOutput {
  int fd = STDERR_FILENO;
  bool socket = false;
  bool own = false;
};

ErrorOutput open_error_output() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return {-1};
  if (S_ISSOCK(st.st_mode)) return {STDERR_FILENO, true, false};
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {fd, false, true};
    // A pipe whose reader is gone cannot be opened (ENXIO): nothing would read the line.
    if (errno == ENXIO) return {-1};
  }
  // A file (or no /proc): a write returns at once; poll() keeps a pipe's from waiting.
  return {STDERR_FILENO, false, false};
}

void say(std::string_view line) {
  const ErrorOutput out = open_error_output();
  if (out.fd < 0) return;
  // A write to a pipe without a reader raises SIGPIPE for this thread: held back here and
  // taken off again, so the process still ends with its own status.
  sigset_t pipe_signal;
  sigset_t before;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  const auto until = Clock::now() + (g_output_stuck.load() ? std::chrono::milliseconds::zero() : kLineWait);
  bool broken = false;
  while (!line.empty()) {
    // Room first: with the inherited descriptor of a pipe, a write without room would block.
    pollfd room{out.fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int ready = ::poll(&room, 1, static_cast<int>(std::max(left, std::chrono::milliseconds::zero()).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      g_output_stuck.store(true);
      break;
    }
    const ssize_t n = out.socket ? ::send(out.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(out.fd, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      broken = errno == EPIPE;
      break;
    }
  }
  if (broken) {
    const timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (out.own) ::close(out.fd);
}

// ---- the bound's last guard ------------------------------------------------------------------

// How long after the bound the guard waits for the end's own exit (which follows the bound's
// last step at once) before it ends the process itself.
constexpr std::chrono::milliseconds kGuardGrace{500};

struct Guard {
  std::mutex mutex;
  std::condition_variable stop;
  bool stopped = false;
  std::thread thread;
};
// Made once, never destroyed: the process may end while its thread waits.
Guard* g_guard = nullptr;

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
    say(fmt::format("[quit] {} did not end by {} into the end\n", what, limit));
    return false;
  }
  if (auto ended = running.blocking_join(); !ended) {
    say(fmt::format("[quit] ending {} failed: {}\n", what, ended.error().message));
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
      say(fmt::format("[quit] {} order log(s) still writing {} into the end: their last rows may be lost\n", logs,
                      schedule.said(8)));
      whole = false;
    }
    if (const auto streams = late(still.streams); streams != 0) {
      say(fmt::format("[quit] {} broker stream(s) still running {} into the end (an adapter's thread waits "
                      "for its peer)\n",
                      streams, schedule.said(8)));
      whole = false;
    }
  }
  // The feeds told to stop close their connections (a Close to the relay) and end.
  const auto idle_wait = std::chrono::duration_cast<std::chrono::milliseconds>(schedule.by(9) - Clock::now());
  if (!runtime->wait_idle(std::max(idle_wait, std::chrono::milliseconds::zero()))) {
    say(fmt::format("[quit] {} task(s) still running {} into the end are stopped\n", runtime->live_tasks(),
                    schedule.said(9)));
  }
  if (!runtime->shutdown(schedule.by(10))) {
    say(fmt::format("[quit] a blocking call or a worker is still running {} into the end\n", schedule.said(10)));
    whole = false;
  }
  return whole;
}

void keep_bound(Clock::time_point begun, Limits limits, int code) {
  if (g_guard != nullptr) return;
  auto* guard = new Guard;
  const auto deadline = begun + limits.whole + kGuardGrace;
  const auto said = std::chrono::duration_cast<std::chrono::milliseconds>(limits.whole + kGuardGrace);
  guard->thread = std::thread([guard, deadline, said, code] {
    pthread_setname_np(pthread_self(), "quit-guard");
    std::unique_lock lock(guard->mutex);
    if (guard->stop.wait_until(lock, deadline, [guard] { return guard->stopped; })) return;
    say(fmt::format("[quit] the end was still held {:g} s into it: ending now, without the exit-time clean-up\n",
                    static_cast<double>(said.count()) / 1000.0));
    ::_exit(code);
  });
  g_guard = guard;
}

int leave(bool ended_whole, int code) {
  if (ended_whole) {
    if (g_guard != nullptr) {
      {
        std::lock_guard lock(g_guard->mutex);
        g_guard->stopped = true;
      }
      g_guard->stop.notify_all();
      g_guard->thread.join();
    }
    return code;
  }
  // No stdio here: a thread stuck writing to a full pipe holds its lock for good.
  say("[quit] ending without the exit-time clean-up, which would run under threads still at work\n");
  ::_exit(code);
}

}  // namespace kestrova2::quit
