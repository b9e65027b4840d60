// The run tracker as a state machine: numbers in, which runs take each envelope, which run
// is followed.
//
// Runs are named by letter in the order they start: A is the connection's first run, B the
// first run a snapshot starts, and so on. A step's expectation reads "AB" (A and B take it),
// "" (dropped), with "*" when the envelope starts a run (the last letter), "!" when it is held
// as no run's, "~" when it is held beside being taken; then the run followed afterwards.
#include "depthwatch/src/numbering.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

namespace depthwatch::numbering {
namespace {

using Tracker = RunTracker;

struct Step {
  char kind;  // 'r' row, 's' snapshot, 'h' a held row offered again (held as no run's), 'k' (held beside)
  std::uint64_t seq;
  std::string expect;  // runs taking it and marks, as above
  char live;           // the run followed afterwards
};

std::vector<Step> rows(std::uint64_t from, std::uint64_t to, const std::string& expect, char live,
                       std::uint64_t step = 1) {
  std::vector<Step> out;
  for (std::uint64_t seq = from; seq <= to; seq += step) out.push_back(Step{'r', seq, expect, live});
  return out;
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
      case 'h': v = tracker_.held(s.seq, true); break;
      default: v = tracker_.held(s.seq, false); break;
    }
    if (v.started >= 0) names_[static_cast<std::size_t>(v.started)] = next_++;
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
}

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

// Old run: a snapshot at 1, rows 2..1100.
std::vector<Step> old_run() { return steps({one('s', 1, "A", 'A'), rows(2, 1100, "A", 'A')}); }

INSTANTIATE_TEST_SUITE_P(
    Numbering, RunMachine,
    ::testing::Values(
        Script{"OneRunTakesItsNextAndLateNumbers",
               steps({one('s', 1000, "A", 'A'), rows(1001, 1010, "A", 'A'), rows(1012, 1020, "A", 'A'),
                      one('r', 1011, "A", 'A'), one('r', 5000, "A", 'A'), one('r', 4990, "A", 'A'),
                      one('r', 4000, "A~", 'A')}),
               {}},
        // Each number comes once in a run: a second one is no run's (held, in case a new run
        // overtook its snapshot).
        Script{"ANumberTheRunHadIsNoRunsAndHeld", steps({old_run(), one('r', 1050, "!", 'A')}), {}},
        // Too far below, or below everything it took since its snapshot.
        Script{"OutOfReachIsNoRunsAndHeld",
               steps({one('s', 100, "A", 'A'), rows(101, 200, "A", 'A'), one('r', 99, "!", 'A'),
                      one('r', 70'000, "A", 'A'), one('r', 70'000 - Tracker::kSeenWindow, "!", 'A'),
                      one('r', 70'000 - Tracker::kSeenWindow + 1, "A~", 'A')}),
               {}},
        // Before its first snapshot a connection's first envelopes may come in any order.
        Script{"BeforeItsFirstSnapshotARunTakesAnyNumberItHasNotHad",
               steps({rows(681, 700, "A", 'A'), rows(2, 10, "A~", 'A'), one('r', 680, "A", 'A')}), {}},
        // A snapshot it can have, far below: the run takes it in its place, and a run starts
        // from it beside, which the run going on makes it forget.
        Script{"ALateSnapshotFarBelowIsTakenAndStartsARunBeside",
               steps({one('s', 1, "A", 'A'), rows(3, 1100, "A", 'A', 2), one('s', 900, "AB*", 'A'),
                      rows(1101, 1101 + Tracker::kNewerIdle - 1, "A", 'A'), one('r', 902, "A~", 'A')}),
               {}},
        Script{"ALateSnapshotNearTheTopStartsNoRun",
               steps({old_run(), rows(1102, 1110, "A", 'A'), one('s', 1101, "A", 'A')}), {}},
        // Rows close to the run started beside, that the run can have too: both take them.
        Script{"RowsBehindALateSnapshotGoToBoth",
               steps({one('s', 1, "A", 'A'), rows(2, 499, "A", 'A'), rows(506, 800, "A", 'A'),
                      one('s', 500, "AB*", 'A'), rows(501, 505, "AB", 'A'), rows(801, 803, "A", 'A')}),
               {}},
        // A restart: its snapshot's number was had. The relay numbers from it again.
        Script{"ASnapshotWhoseNumberTheRunHadIsFollowedAtOnce",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 10, "B", 'B')}), {Change{0, 1100, 1, 1, false}}},
        // A snapshot below everything the run took since its first snapshot: that run's only
        // with an envelope the old run cannot have.
        Script{"ASnapshotBelowAllTheRunTookIsFollowedWithAnEnvelopeTheRunCannotHave",
               steps({one('s', 1000, "A", 'A'), rows(1001, 1100, "A", 'A'), one('s', 900, "B*", 'A'),
                      one('r', 901, "B", 'B'), rows(902, 910, "B", 'B')}),
               {Change{0, 1100, 900, 901, false}}},
        // The evidence must come without a next number of the old run between its pieces.
        Script{"EvidenceBrokenByTheOldRunGoingOnCountsAgain",
               steps({one('s', 1000, "A", 'A'), rows(1001, 1100, "A", 'A'), one('s', 900, "B*", 'A'),
                      one('r', 1101, "A", 'A'), one('r', 901, "B", 'A'), one('r', 1102, "A", 'A'),
                      one('r', 902, "B", 'A'), one('r', 903, "B", 'B')}),
               {Change{0, 1102, 900, 903, false}}},
        // The old run's last envelopes after the new run's first ones: a stray next number of
        // the old run does not bring it back.
        Script{"StraysOfTheOldRunBetweenTheNewRunsFirstEnvelopes",
               steps({one('s', 1, "A", 'A'), rows(2, 1097, "A", 'A'), one('s', 1, "B*", 'B'),
                      one('r', 1098, "A", 'B'), one('r', 2, "B", 'B'), one('r', 1099, "A", 'B'), one('r', 3, "B", 'B'),
                      one('r', 1100, "A", 'B'), rows(4, 20, "B", 'B')}),
               {Change{0, 1097, 1, 1, false}}},
        Script{"ThreeStrayNextNumbersOfALeftRunInARowDoNotBringItBack",
               steps({one('s', 1, "A", 'A'), rows(2, 1097, "A", 'A'), one('s', 1, "B*", 'B'), rows(2, 3, "B", 'B'),
                      rows(1098, 1100, "A", 'B'), rows(4, 60, "B", 'B')}),
               {Change{0, 1097, 1, 1, false}}},
        // A run that goes on sends a stream of its numbers: the book goes back to it.
        Script{"ARunThatGoesOnIsFollowedAgain",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 3, "B", 'B'), rows(1101, 1103, "A", 'B'),
                      one('r', 1104, "A", 'A'), rows(1105, 1110, "A", 'A'), one('r', 4, "B", 'A')}),
               {Change{0, 1100, 1, 1, false}, Change{1, 3, 0, 1104, true}}},
        // A left run can show that it goes on only for a while: later, its next numbers are
        // strays it keeps from the run followed, whatever their number.
        Script{"ALeftRunGoesOnOnlyForAWhile",
               steps({old_run(), one('s', 1, "B*", 'B'), rows(2, 1 + Tracker::kProbation, "B", 'B'),
                      rows(1101, 1101 + Tracker::kBack, "A", 'B'), rows(18, 20, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // Late envelopes of the old run go to it, not to the run followed.
        Script{"LateEnvelopesOfALeftRunGoToIt",
               steps({one('s', 1, "A", 'A'), rows(2, 1049, "A", 'A'), rows(1051, 1094, "A", 'A'),
                      rows(1096, 1100, "A", 'A'), one('s', 1, "B*", 'B'), rows(2, 40, "B", 'B'),
                      one('r', 1050, "A", 'B'), one('s', 1095, "A", 'B'), rows(41, 45, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // A new run whose numbers the old run never had (the relay's trades took them): a
        // stream of its own next numbers with none of the old run's.
        Script{"ARunTheOldOneCouldHaveIsFollowedOnAStream",
               steps({one('s', 1, "A", 'A'), rows(3, 1100, "A", 'A', 2), one('s', 200, "AB*", 'A'),
                      rows(202, 200 + 2 * (Tracker::kStreak - 1), "AB", 'A', 2),
                      one('r', 200 + 2 * Tracker::kStreak, "AB", 'B'), rows(234, 242, "AB", 'B', 2)}),
               {Change{0, 1099, 200, 232, false}}},
        // Rows of a run ahead of its snapshot are held and offered again once it starts.
        Script{"RowsAheadOfTheirSnapshotJoinItsRun",
               steps({old_run(), one('r', 2, "!", 'A'), one('r', 3, "!", 'A'), one('s', 1, "B*", 'B'),
                      one('h', 2, "B", 'B'), one('h', 3, "B", 'B')}),
               {Change{0, 1100, 1, 1, false}}},
        // Rows held ahead of a snapshot that is not sure evidence by itself make it so.
        Script{"RowsAheadOfASnapshotBelowAllTheRunTookAreEvidence",
               steps({one('s', 1000, "A", 'A'), rows(1001, 1100, "A", 'A'), one('r', 901, "!", 'A'),
                      one('s', 900, "B*", 'A'), one('h', 901, "B", 'B')}),
               {Change{0, 1100, 900, 901, false}}},
        // A held row that the old run could have had (not foreign) is no evidence.
        Script{"AHeldRowTheOldRunCouldHaveIsNoEvidence",
               steps({one('s', 1, "A", 'A'), rows(3, 1100, "A", 'A', 2), one('r', 500, "A~", 'A'),
                      one('s', 498, "AB*", 'A'), one('k', 500, "B", 'A')}),
               {}},
        // The top of the range: a restart from 1 is far out of reach.
        Script{"AtTheTopOfTheRange",
               steps({one('s', kTop - 100, "A", 'A'), rows(kTop - 99, kTop - 51, "A", 'A'),
                      rows(kTop - 49, kTop - 1, "A", 'A'), one('r', kTop, "A", 'A'), one('s', 1, "B*", 'B'),
                      one('r', 2, "B", 'B'), one('r', kTop - 50, "A", 'B')}),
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
    for (std::uint64_t seq = 4; seq <= 300; ++seq) tracker.row(seq);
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

}  // namespace
}  // namespace depthwatch::numbering
