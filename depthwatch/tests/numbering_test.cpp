// The run tracker as a state machine: numbers in, which runs take each envelope, which run
// is followed.
//
// Runs are named by letter in the order they start: A is the connection's first run, B the
// first run a snapshot starts, and so on. A step's expectation reads "AB" (A and B take it),
// "" (dropped), with "*" when the envelope starts a run (the last letter), "!" when it is held
// as no run's, "~" when it is held beside being taken; then the run followed afterwards.
#include "depthwatch/src/numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace depthwatch::numbering {
namespace {

using Tracker = RunTracker;
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

struct Step {
  char kind;  // 'r' row, 's' snapshot, 'o' another envelope's number, 'h' held, offered to the run started last
  std::uint64_t seq;
  std::string expect;  // runs taking it and marks, as above
  char live;           // the run followed afterwards
};

std::vector<Step> many(char kind, std::uint64_t from, std::uint64_t to, const std::string& expect, char live,
                       std::uint64_t step = 1) {
  std::vector<Step> out;
  for (std::uint64_t seq = from; seq <= to; seq += step) out.push_back(Step{kind, seq, expect, live});
  return out;
}
std::vector<Step> rows(std::uint64_t from, std::uint64_t to, const std::string& expect, char live,
                       std::uint64_t step = 1) {
  return many('r', from, to, expect, live, step);
}
std::vector<Step> others(std::uint64_t from, std::uint64_t to, const std::string& expect, char live) {
  return many('o', from, to, expect, live);
}
std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
std::vector<Step> one(char kind, std::uint64_t seq, std::string expect, char live) {
  return {Step{kind, seq, std::move(expect), live}};
}

struct Script {
  const char* name;
  std::vector<Step> steps;
  std::vector<Change> changes;  // changes of run, in order (empty: none)
  std::size_t runs_at_end = 0;  // how many runs are kept at the end (0: not checked)
};
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// Runs each step, naming slots by the order their runs started.
class Machine {
 public:
  Machine() { names_[tracker_.live()] = 'A'; }

  std::string step(const Step& s) {
    Verdict v;
    switch (s.kind) {
      case 'r': v = tracker_.row(s.seq); break;
      case 's': v = tracker_.snapshot(s.seq); break;
      case 'o': v = tracker_.other(s.seq); break;
      default: v = tracker_.held(s.seq, true, 0, started_); break;
    }
    if (v.started >= 0) {
      started_ = static_cast<std::size_t>(v.started);
      names_[started_] = next_++;
    }
    std::string out;
    for (std::size_t slot = 0; slot < kMaxRuns; ++slot) {
      if (v.take & (1U << slot)) out += names_[slot];
    }
    std::sort(out.begin(), out.end());
    if (v.started >= 0) out += '*';
    if (v.hold) out += v.foreign ? '!' : '~';
    return out;
  }
  char live() const { return names_.at(tracker_.live()); }
  Tracker& tracker() { return tracker_; }

 private:
  Tracker tracker_;
  std::map<std::size_t, char> names_;
  std::size_t started_ = 0;
  char next_ = 'B';
};

class RunMachine : public ::testing::TestWithParam<Script> {};

TEST_P(RunMachine, TakesAndFollowsAsScripted) {
  Machine machine;
  const Script& script = GetParam();
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    const std::string got = machine.step(s);
    ASSERT_EQ(got, s.expect) << "step " << i << ": " << s.kind << " " << s.seq;
    ASSERT_EQ(machine.live(), s.live) << "step " << i << ": " << s.kind << " " << s.seq;
  }
  EXPECT_EQ(machine.tracker().take_changes().last, script.changes);
  if (script.runs_at_end != 0) {
    EXPECT_EQ(machine.tracker().runs(), script.runs_at_end);
  }
}

// Old run: a snapshot at 1, rows 2..1100.
std::vector<Step> old_run() { return steps({one('s', 1, "A", 'A'), rows(2, 1100, "A", 'A')}); }
// The same, but for 950, which was lost on the way.
std::vector<Step> old_run_without_950() {
  return steps({one('s', 1, "A", 'A'), rows(2, 949, "A", 'A'), rows(951, 1100, "A", 'A')});
}
const std::uint64_t kPastTheBound = Tracker::kLate + Tracker::kCheckEvery;

INSTANTIATE_TEST_SUITE_P(
    Numbering, RunMachine,
    ::testing::Values(
        // Rows and other envelopes share the numbers; a late one is taken and held beside.
        Script{"OneRunTakesItsNextAndLateNumbers",
               steps({one('s', 1000, "A", 'A'), rows(1001, 1010, "A", 'A'), others(1012, 1400, "A", 'A'),
                      one('r', 1011, "A~", 'A'), rows(1401, 1410, "A", 'A')}),
               {},
               1},
        // A burst of other envelopes is the run going on, not a jump: the rows after it are its next.
        Script{"ABurstOfTradesIsTheRunsOwn",
               steps({old_run(), others(1101, 1600, "A", 'A'), one('s', 1601, "A", 'A'), rows(1602, 1610, "A", 'A')}),
               {},
               1},
        // Each number comes once in a run: a second one is no run's (held, in case a new run
        // overtook its snapshot).
        Script{"ANumberTheRunHadIsNoRunsAndHeld",
               steps({old_run(), one('r', 1050, "!", 'A'), one('o', 1060, "!", 'A')}), {}, 1},
        // What came more than the bound ago is below the run's floor; what the relay sent before
        // the connection's first snapshot is no row of its book.
        Script{"BelowTheFloorIsNoRuns",
               steps({one('s', 100, "A", 'A'), rows(101, 100 + kPastTheBound + 10, "A", 'A'), one('r', 99, "!", 'A'),
                      one('r', 150, "!", 'A'), one('r', 100 + kPastTheBound + 5, "!", 'A')}),
               {}},
        // The relay skipped numbers: the jump is the run's next, late rows from before it are
        // still its own, a number among those skipped is nobody's.
        Script{"ARunThatSkipsNumbers",
               steps({old_run(), one('r', 1'000'000'000'000, "A", 'A'), one('r', 1099 + 1, "!", 'A'),
                      rows(1'000'000'000'001, 1'000'000'000'000 + Tracker::kMargin, "A", 'A'),
                      one('r', 500'000, "!", 'A')}),
               {}},
        // A relay that skips twice in a row sends the first jump's number just before the
        // second: the network may swap them, and the first comes just after the second.
        Script{"TwoSkipsInARowSwappedOnTheWay",
               steps({old_run(), one('r', 1'000'000'000'000, "A", 'A'), one('r', 500'000, "A~", 'A'),
                      one('r', 1'000'000'000'001, "A", 'A')}),
               {}},
        Script{"LateRowsFromBeforeASkip",
               steps({one('s', 1, "A", 'A'), rows(2, 1098, "A", 'A'), one('r', 1'000'000'000'000, "A", 'A'),
                      one('r', 1100, "A~", 'A'), one('r', 1099, "A~", 'A')}),
               {}},
        // A snapshot the run can have, far below: the run takes it in its place, and a run
        // starts from it beside, forgotten once the run has gone on for kMargin next numbers.
        Script{"ALateSnapshotStartsARunBesideUntilTheRunGoesOn",
               steps({old_run_without_950(), one('s', 950, "AB*", 'A'), rows(1101, 1100 + Tracker::kMargin - 1, "A", 'A'),
                      one('r', 1100 + Tracker::kMargin, "A", 'A')}),
               {},
               1},
        Script{"ALateSnapshotNearTheTopStartsNoRun",
               steps({one('s', 1, "A", 'A'), rows(2, 1097, "A", 'A'), rows(1099, 1100, "A", 'A'), one('s', 1098, "A", 'A')}),
               {},
               1},
        // A restart: its snapshot's number was had. The relay numbers from it again.
        Script{"ASnapshotWhoseNumberTheRunHadIsFollowedAtOnce",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 10, "B", 'B'), others(11, 20, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // Below everything the connection took: an earlier snapshot of its own, later still, or
        // a restart; a stream of the numbers after it with none of the run's own tells.
        Script{"ASnapshotBelowEverythingTheConnectionTookIsFollowedOnAStream",
               steps({one('s', 100, "A", 'A'), rows(101, 200, "A", 'A'), one('s', 50, "AB*", 'A'),
                      rows(51, 50 + Tracker::kStreak - 1, "AB", 'A'), one('r', 50 + Tracker::kStreak, "AB", 'B')}),
               {Change{0, 200, 50, 50 + Tracker::kStreak, false}}},
        // Below the snapshot a restart started from: an earlier one of that run, or another
        // restart; evidence tells.
        Script{"ASnapshotBelowTheOneARunStartedFromStartsARunBeside",
               steps({old_run(), one('s', 500, "B*", 'B'), rows(501, 600, "B", 'B'), one('s', 450, "C*", 'B'),
                      rows(451, 453, "C", 'B'), one('r', 454, "C", 'C')}),
               {Change{0, 1100, 500, 500, false}, Change{500, 600, 450, 454, false}}},
        // A restart at a number the old run lost: its next numbers are ones the old run had.
        Script{"ARestartAtALostNumberIsFollowedOnNumbersTheOldRunHad",
               steps({old_run_without_950(), one('s', 950, "AB*", 'A'), rows(951, 953, "B", 'A'), one('o', 954, "B", 'B'),
                      rows(955, 960, "B", 'B')}),
               {Change{0, 1100, 950, 954, false}}},
        // That evidence must come without a next number of the old run between its pieces.
        Script{"EvidenceBrokenByTheOldRunGoingOnCountsAgain",
               steps({old_run_without_950(), one('s', 950, "AB*", 'A'), rows(951, 952, "B", 'A'), one('r', 1101, "A", 'A'),
                      rows(953, 955, "B", 'A'), one('r', 1102, "A", 'A'), rows(956, 958, "B", 'A'),
                      one('r', 959, "B", 'B')}),
               {Change{0, 1102, 950, 959, false}}},
        // Copies of the old run's envelopes look like that evidence, one at a time.
        Script{"CopiesBetweenTheRunsNextNumbersTurnNothing",
               steps({old_run_without_950(), one('s', 950, "AB*", 'A'), one('r', 1001, "B", 'A'), one('r', 1101, "A", 'A'),
                      one('r', 1002, "B", 'A'), one('r', 1102, "A", 'A'), one('o', 1003, "B", 'A'),
                      one('r', 1103, "A", 'A'), one('r', 1004, "B", 'A'), one('r', 1104, "A", 'A')}),
               {}},
        // The old run's last envelopes after the new run's first ones go to the old run (one
        // the new run would have to jump for is held too: a later run may start just below it);
        // the new run's next numbers stay its own.
        Script{"LateEnvelopesOfALeftRunGoToIt",
               steps({one('s', 1, "A", 'A'), rows(2, 1049, "A", 'A'), rows(1051, 1097, "A", 'A'), one('s', 1, "B*", 'B'),
                      rows(2, 40, "B", 'B'), one('r', 1050, "A~", 'B'), one('r', 1098, "A", 'B'), one('o', 1099, "A", 'B'),
                      rows(41, 45, "B", 'B')}),
               {Change{0, 1097, 1, 1, false}}},
        // A run the book left gets nothing more than kMargin above where it was left (beyond
        // that the run followed jumps: the relay skipped numbers), and only what the run
        // followed would have to jump for.
        Script{"ALeftRunGetsOnlyWhatWasOnItsWay",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 30, "B", 'B'), one('r', 1100 + Tracker::kMargin, "A", 'B'),
                      one('r', 1101 + Tracker::kMargin, "B", 'B'), rows(1102 + Tracker::kMargin, 1110 + Tracker::kMargin, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // Two restarts close together, the second a few hundred below the first run's top.
        Script{"TwoRestartsCloseTogether",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 300, "B", 'B'), one('s', 800, "C*", 'C'),
                      rows(801, 810, "C", 'C'), one('r', 301, "B", 'C'), rows(811, 815, "C", 'C')}),
               {Change{0, 1100, 1, 1, false}, Change{1, 300, 800, 800, false}}},
        // A run that goes on after all (the relay sent a snapshot's number twice) sends a
        // stream of its next numbers: the book goes back.
        Script{"ARunThatGoesOnIsFollowedAgain",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(1101, 1099 + Tracker::kStreak, "A", 'B'),
                      one('r', 1100 + Tracker::kStreak, "A", 'A'), rows(1101 + Tracker::kStreak, 1110 + Tracker::kStreak, "A", 'A')}),
               {Change{0, 1100, 1, 1, false}, Change{1, 1, 0, 1100 + Tracker::kStreak, true}}},
        // A run the book left, or one a late snapshot started, is forgotten once the bound has
        // passed, whatever arrives.
        Script{"ARunLeftIsForgottenOnceTheBoundHasPassed",
               steps({old_run(), one('s', 1, "B*", 'B'), others(2, kPastTheBound + 2, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}},
               1},
        // Rows of a run ahead of its snapshot are held and offered once it starts.
        Script{"RowsAheadOfTheirSnapshotJoinItsRun",
               steps({old_run(), one('r', 2, "!", 'A'), one('r', 3, "!", 'A'), one('s', 1, "B*", 'B'),
                      one('h', 2, "B", 'B'), one('h', 3, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // Four of them held with no next number of the live run between them show the restart.
        Script{"HeldEnvelopesAreEvidence",
               steps({old_run_without_950(), others(951, 954, "!", 'A'), one('s', 950, "AB*", 'A'),
                      one('h', 951, "B", 'A'), one('h', 952, "B", 'A'), one('h', 953, "B", 'A'), one('h', 954, "B", 'B')}),
               {Change{0, 1100, 950, 954, false}}},
        // The top of the range: a restart from 1 is far out of reach.
        Script{"AtTheTopOfTheRange",
               steps({one('s', kTop - 100, "A", 'A'), rows(kTop - 99, kTop - 51, "A", 'A'),
                      rows(kTop - 49, kTop - 1, "A", 'A'), one('r', kTop, "A", 'A'), one('r', kTop - 50, "A~", 'A'),
                      one('s', 1, "B*", 'B'), one('r', 2, "B", 'B')}),
               {Change{0, kTop, 1, 1, false}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Repeated restarts: each is followed, and the slots of runs left behind are reused.
TEST(RunTracker, RepeatedRestartsReuseTheSlots) {
  Tracker tracker;
  std::size_t followed = tracker.live();
  tracker.snapshot(1);
  for (std::uint64_t seq = 2; seq <= 1000; ++seq) tracker.row(seq);
  for (int restart = 0; restart < 20; ++restart) {
    tracker.snapshot(1);
    tracker.row(2);
    tracker.row(3);
    ASSERT_NE(tracker.live(), followed) << "restart " << restart;
    followed = tracker.live();
    for (std::uint64_t seq = 4; seq <= 300; ++seq) tracker.other(seq);
    ASSERT_LE(tracker.runs(), kMaxRuns);
  }
  EXPECT_EQ(tracker.take_changes().count, 20u);
}

TEST(RunTracker, ANumberlessSnapshotStartsAfresh) {
  Tracker tracker;
  tracker.snapshot(1);
  for (std::uint64_t seq = 2; seq <= 1000; ++seq) tracker.row(seq);
  tracker.snapshot(1);
  tracker.restart();
  EXPECT_EQ(tracker.runs(), 1u);
  const Verdict v = tracker.row(500);
  EXPECT_EQ(v.take, 1U << tracker.live());
  EXPECT_FALSE(v.hold);
}

// A range of other numbers in order is the live run's; anything else goes one by one.
TEST(RunTracker, OtherNumbersInOrderAreTakenAtOnce) {
  Tracker tracker;
  tracker.snapshot(1);
  EXPECT_TRUE(tracker.others_in_order(2, 500));
  EXPECT_EQ(tracker.arrivals(), 501u);
  EXPECT_EQ(tracker.row(502).take, 1U << tracker.live()) << "501 lost: 502 is the next";
  EXPECT_FALSE(tracker.others_in_order(300, 2)) << "numbers the run had";
  EXPECT_TRUE(tracker.held(0, false, 0, tracker.live()).take == 0) << "nothing offered as number 0";
  // The range ends at the top of the number space.
  Tracker top;
  top.snapshot(kTop - 10);
  EXPECT_TRUE(top.others_in_order(kTop - 9, 100));
  EXPECT_EQ(top.top(top.live()), kTop);
}

// Memory stays bounded whatever numbers come: the runs kept, each with its window.
TEST(RunTracker, RandomNumbersKeepAtMostTheRunsItHasRoomFor) {
  Tracker tracker;
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 200'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t seq = x % 4 == 0 ? x : x % 100'000 + 1;
    switch (x % 7) {
      case 0: tracker.snapshot(seq); break;
      case 1: tracker.other(seq); break;
      default: tracker.row(seq); break;
    }
    ASSERT_LE(tracker.runs(), kMaxRuns);
  }
}

}  // namespace
}  // namespace depthwatch::numbering
