// The way out of the end keeps its bound whatever the process's output does: a forced end
// ends with its code while standard output and standard error are full pipes and a thread
// stuck writing holds stdout's lock, and the guard ends an end whose own thread is held past
// the bound, but never one that ended whole. Each case runs in a child process of its own.
#include "app/src/quit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace kestrova2::quit {
namespace {

using namespace std::chrono_literals;

// A child that hangs is ended by SIGALRM, which fails the case instead of holding up the run.
void give_up_after_a_while() { ::alarm(30); }

// Puts a pipe that nobody reads, filled to its last byte, in the place of `fd`.
void full_pipe_as(int fd) {
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string bytes(4096, '#');
  for (std::size_t chunk = bytes.size(); chunk > 0; chunk /= 2) {
    while (::write(ends[1], bytes.data(), chunk) > 0) {
    }
  }
  (void)::fcntl(ends[1], F_SETFL, 0);
  ::dup2(ends[1], fd);
}

// A thread stuck in a write to standard output, holding stdout's lock.
void stuck_writer() {
  std::thread([] {
    std::fputs("a line that never goes out\n", stdout);
    std::fflush(stdout);
  }).detach();
  std::this_thread::sleep_for(100ms);  // it gets stuck at once; a late start only makes the case easier
}

class QuitLeave : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QuitLeave, AForcedEndSaysSoAndEndsWithItsCode) {
  EXPECT_EXIT((give_up_after_a_while(), leave(false, 0)), ::testing::ExitedWithCode(0),
              "\\[quit\\] ending without the exit-time clean-up");
  EXPECT_EXIT((give_up_after_a_while(), leave(false, 3)), ::testing::ExitedWithCode(3), "");
}

TEST_F(QuitLeave, AForcedEndEndsWhileItsOutputIsFullAndAWriterIsStuck) {
  EXPECT_EXIT(
      {
        give_up_after_a_while();
        full_pipe_as(STDOUT_FILENO);
        stuck_writer();
        full_pipe_as(STDERR_FILENO);
        leave(false, 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(QuitLeave, TheGuardEndsAnEndHeldPastItsBound) {
  // The end's thread is itself stuck on the full standard output.
  EXPECT_EXIT(
      {
        give_up_after_a_while();
        keep_bound(std::chrono::steady_clock::now(), Limits{200ms}, 0);
        full_pipe_as(STDOUT_FILENO);
        std::fputs("held\n", stdout);
        std::fflush(stdout);
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "\\[quit\\] the end was still held 0.7 s into it");
}

TEST_F(QuitLeave, AWholeEndStopsTheGuard) {
  EXPECT_EXIT(
      {
        keep_bound(std::chrono::steady_clock::now(), Limits{200ms}, 3);
        const int code = leave(true, 7);
        std::this_thread::sleep_for(1s);  // past the guard's time: it would have ended with 3
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace kestrova2::quit
