// The end of a run: every session ends and the runtime stops before `main` returns, so that
// no thread of ours still runs (and no connection still writes) while the process runs its
// exit-time clean-up (OpenSSL's, GnuTLS's, the loggers'). The window's close, Control+w,
// SIGTERM and SIGINT in the program, and the end of input, a signal or `close_window` in the
// command harness all end this way.
//
// The end keeps one bound, `Limits::whole`, from the trader's close (in the program: when the
// windows left the screen, at the close itself) to the process's exit. Each step ends by its
// own point within it, so a step that hangs leaves the later ones their time:
//   by 3/10  the depth session (its feed's Close to the relay; with a broker connected, the
//            symbol's subscriptions dropped at the broker);
//   by 6/10  the broker session: its stream is told to stop and its order log let go (before
//            the broker is disconnected, which may hang); the stream keeps reading the broker
//            with the connection open while an order or cancel sent waits for its answer (by
//            5/10 at the latest; one a command is still sending when the end begins counts as
//            sent, and once the stream has taken what it waited for none goes out any more)
//            and for `trading_cmds::Timings::end_listen` while there are working orders to
//            hear of, and at once with nothing to wait for the broker is disconnected; a
//            connect still under way is waited for, and the session it stores ends too;
//   by 8/10  the broker event streams and the order logs: each stream takes what its adapter
//            still hands over as its connection closes for at most
//            `trading_cmds::Timings::end_drain`, hands it to the order log, and then waits for
//            its adapter's threads; each order log writes everything it was handed and says
//            "[order-logger] shutting down";
//   by 9/10  the tasks told to stop finish their way (a relay that answers our Close slowly);
//   by 10/10 the runtime: the tasks still there are aborted, its workers joined, and the
//            calls still running on its blocking pool waited for.
//
// The broker's disconnect closes its connection whatever still waits on it (a gateway request,
// a web API call), so a peer that hangs holds the broker step no longer than the drain. An end
// that runs out of time all the same (a connect under way to a gateway that hangs, a relay that
// never answers our Close) is cut short, not prolonged. Each step that did not end in its time
// says so on standard error ("[quit] the depth session did not end by 3 s into the end",
// "[quit] the broker session …", "[quit] 1 broker stream(s) still running …", "[quit] 1
// task(s) still running …", "[quit] a blocking call or a worker is still running …"), what
// is still running is left, and the process ends at once, with exit status 0 all the same,
// without the exit-time clean-up that would run under the threads still at work ("[quit]
// ending without the exit-time clean-up, …"). What such an end may lose: the hung peer gets
// no orderly goodbye (its connection simply goes with the process), a call waiting on it
// never returns, and what a broker says after its stream's last take is not logged; a
// request whose outcome the broker had not reported when its connection was closed is named
// by a "[quit] the broker had not reported …" line, and its order stays logged as sent. The
// order log is let go in the broker step whether or not the disconnect returns; it loses rows
// only when it is still writing at the 8/10 point, said by "[quit] 1 order log(s) still
// writing …". The "[quit]" lines never hold the end up (standard error may be a full pipe),
// no stdio lock is taken on the way out, and should anything else hold the end's thread past
// the bound, a guard thread ends the process half a second after it ("[quit] the end was
// still held …").
#pragma once

#include "app/src/state.h"

#include <chrono>
#include <memory>

namespace kestrova2::quit {

struct Limits {
  // The whole end: from its first step to the process's exit.
  std::chrono::milliseconds whole{10'000};
};

// Ends the depth session and the broker session as their disconnect commands do (without
// telling the page, which is gone), waits for the broker event streams, the adapters'
// threads and the order logs to end, lets the tasks told to stop finish, then shuts the
// runtime down and joins its workers, each step by its point within `limits.whole` counted
// from `begun` (when the end began). True when everything ended in its time. Call it on a
// plain thread (the window's), once no command can arrive any more.
bool end_all(const std::shared_ptr<state::CombinedState>& state, Limits limits = {},
             std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now());

// From now on the end's bound holds whatever holds the thread that runs the end (a write to
// a pipe nobody reads, a lock that a stuck thread keeps): a guard thread ends the process
// with `code` a moment (0.5 s) after `begun + limits.whole`, unless `leave` came first.
// Call it once, as the end begins.
void keep_bound(std::chrono::steady_clock::time_point begun, Limits limits, int code);

// Returns `code` after an end that was whole (the guard of `keep_bound` stopped and joined).
// After one that was not (a call that does not return, a peer that holds a Close up), the
// process ends here with `code`, without the exit-time clean-up that would run under the
// threads still there. The "[quit]" lines never wait long on standard error, a pipe that
// nobody reads included, and no stdio buffer is flushed (a thread stuck writing to a full
// pipe holds its lock).
int leave(bool ended_whole, int code);

}  // namespace kestrova2::quit
