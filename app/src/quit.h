// The end of a run: every session ends and the runtime stops before `main` returns, so that
// no thread of ours still runs (and no connection still writes) while the process runs its
// exit-time clean-up (OpenSSL's, GnuTLS's, the loggers'). The window's close, Control+w,
// SIGTERM and SIGINT in the program, and the end of input, a signal or `close_window` in the
// command harness all end this way.
#pragma once

#include "app/src/state.h"

#include <chrono>
#include <memory>

namespace kestrova2::quit {

// How long each step of the end may take. What is still running past them is left: the
// process then ends without its exit-time clean-up (see leave).
struct Limits {
  // The depth session (its feed's Close to the relay, its tasks), the broker session (its
  // disconnect, the event stream and the adapter's threads, a connect still under way) and
  // the order logs writing what they hold, together.
  std::chrono::milliseconds sessions{10'000};
  // Tasks told to stop that still finish their way (a feed's closing handshake) before the
  // runtime aborts what remains (it then waits its own shutdown limit for them and again for
  // blocking calls still running).
  std::chrono::milliseconds tasks{2'000};
};

// Ends the depth session and the broker session as their disconnect commands do (without
// telling the page, which is gone), waits for the broker event streams, the adapters'
// threads and the order logs to end, lets the tasks told to stop finish, then shuts the
// runtime down and joins its workers. True when everything ended within the limits. Call
// it on a plain thread (the window's), once no command can arrive any more.
bool end_all(const std::shared_ptr<state::CombinedState>& state, Limits limits = {});

// Returns `code` after an end that was whole. After one that was not (a call that does not
// return, a peer that holds a Close up), the process ends here with `code`, its output
// flushed, without the exit-time clean-up that would run under the threads still there.
int leave(bool ended_whole, int code);

}  // namespace kestrova2::quit
