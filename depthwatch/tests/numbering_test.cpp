// The numbering as a state machine: numbers in, where each goes, and what is lost or in
// doubt at the end. Each rule both ways: the case it lets through and the one it stops.
#include "depthwatch/src/numbering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace depthwatch::numbering {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

struct Step {
  char kind;  // 'r' a datagram, 'R' a row on a stream, 's' a snapshot (on a stream), 'o' other numbers in a row
  std::uint64_t seq;
  char expect;  // 'N' next, 'L' late, 'C' copy, 'D' doubt, '.' not checked
  std::uint64_t count = 1;  // 'o': how many numbers from seq on
};
using Steps = std::vector<Step>;

Steps steps(std::initializer_list<Steps> parts) {
  Steps out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// Datagrams numbered from..to, each expected as given.
Steps rows(std::uint64_t from, std::uint64_t to, char expect = 'N') {
  Steps out;
  for (std::uint64_t seq = from;; ++seq) {
    out.push_back(Step{'r', seq, expect});
    if (seq == to) break;
  }
  return out;
}
Steps one(char kind, std::uint64_t seq, char expect) { return {Step{kind, seq, expect}}; }
Steps others(std::uint64_t first, std::uint64_t count) { return {Step{'o', first, '.', count}}; }
// The usual start of a connection: its snapshot at `at`, then datagrams up to `to`.
Steps opened(std::uint64_t at, std::uint64_t to) { return steps({one('s', at, 'N'), rows(at + 1, to)}); }

struct Script {
  const char* name;
  Steps steps;
  std::uint64_t lost = 0;   // at the end
  bool renumbered = false;  // at the end
  bool in_order = false;    // the transport
};
void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

char place_of(Place p) {
  switch (p) {
    case Place::Next: return 'N';
    case Place::Late: return 'L';
    case Place::Copy: return 'C';
    case Place::Doubt: return 'D';
  }
  return '?';
}

class Machine : public ::testing::TestWithParam<Script> {};

TEST_P(Machine, PlacesEachNumberAsScripted) {
  const Script& script = GetParam();
  Numbering numbering;
  numbering.in_order = script.in_order;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    char got = '.';
    switch (s.kind) {
      case 'r': got = place_of(numbering.number(s.seq)); break;
      case 'R': got = place_of(numbering.number(s.seq, true)); break;
      case 's': got = place_of(numbering.snapshot(s.seq, true)); break;
      default: numbering.numbers(s.seq, s.count); break;
    }
    if (s.expect != '.') {
      ASSERT_EQ(got, s.expect) << "step " << i << ": " << s.kind << " " << s.seq;
    }
  }
  EXPECT_EQ(numbering.lost(), script.lost);
  EXPECT_EQ(numbering.renumbered(), script.renumbered);
}

const std::uint64_t kAllow = Numbering::kAllow;
const std::uint64_t kMark = Numbering::kMark;
const std::uint64_t kCopies = Numbering::kCopies;
const std::uint64_t kLate = Numbering::kLate;
const std::uint64_t kWindow = Numbering::kWindow;

INSTANTIATE_TEST_SUITE_P(
    Numbering, Machine,
    ::testing::Values(
        // 1, 2: the first number is taken whatever it is, the next ones as they rise.
        Script{"AConnectionStartsAnywhereAndGoesOn", steps({opened(1'000'000'000'000, 1'000'000'000'500)})},
        Script{"OtherNumbersShareTheNumbering",
               steps({opened(1000, 1010), others(1011, 300), rows(1311, 1320), one('r', 1100, 'C')})},
        Script{"AtTheTopOfTheRange", steps({opened(kTop - 100, kTop - 1), one('r', kTop, 'N'), one('r', kTop - 5, 'C')})},
        // 3: late ones.
        Script{"DatagramsSwappedOnTheWay",
               steps({opened(1, 10), one('r', 12, 'N'), one('r', 11, 'L'), one('r', 14, 'N'), one('r', 13, 'L')})},
        // 101 comes kAllow - 1 arrivals after 102, then kAllow after it.
        Script{"ADatagramLateWithinTheAllowance",
               steps({opened(1, 100), rows(102, 100 + kAllow), one('r', 101, 'L')})},
        Script{"ADatagramLaterThanTheAllowanceIsGone",
               steps({opened(1, 100), rows(102, 100 + kAllow + 1), one('r', 101, 'C')}), 1},
        // Later than the allowance one by one among next numbers, as a network delays them, they
        // are lost; kCopies in a row, with no next number between them, are a new numbering's.
        Script{"DatagramsLaterThanTheAllowanceAmongNextOnes",
               [] {
                 Steps s = steps({opened(1, 100), rows(101 + 2 * kCopies, 100 + 2 * kCopies + kAllow + 1)});
                 for (std::uint64_t seq = 101; seq <= 100 + 2 * kCopies; ++seq) {
                   s.push_back(Step{'r', seq, 'C'});
                   s.push_back(Step{'r', seq + 2 * kCopies + kAllow + 1, 'N'});
                 }
                 return s;
               }(),
               2 * kCopies},
        Script{"DatagramsLaterThanTheAllowanceInARow",
               steps({opened(1, 100), rows(101 + kCopies, 100 + kCopies + kAllow + 1), rows(101, 99 + kCopies, 'C'),
                      one('r', 100 + kCopies, 'D')}),
               kCopies, true},
        Script{"AStreamEnvelopeFillsAHoleAtAnyDistance",
               steps({opened(1, 100), rows(102, 3000), one('R', 101, 'L')})},
        // Stream data handled before the datagrams that came with it: they are no later than
        // the datagrams before them.
        Script{"DatagramsBehindStreamDataAreLateOnes",
               steps({opened(1, 100), one('R', 700, 'N'), rows(101, 200, 'L'), one('r', 120, 'C')})},
        // The subscription's snapshot overtaken by the datagrams sent after it.
        Script{"TheSnapshotOvertakenOnANewConnection", steps({rows(501, 800), one('s', 500, 'L'), rows(801, 900)})},
        Script{"RowsBeforeTheSnapshotIsIn", steps({rows(501, 510), one('r', 505, 'C'), one('s', 500, 'L')})},
        // Skipped past the numbers kept, a row above the snapshot is still placed (the skip reads
        // as loss, counted as the numbers left the window).
        Script{"ALateRowAboveTheSnapshotAfterASkip", steps({opened(100, 110), one('r', 112 + kWindow, 'N'), one('R', 111, 'L')}),
               kWindow + 2 - kMark},
        // 4: copies.
        Script{"CopiesOneByOneAmongNextNumbers",
               [] {
                 Steps s = opened(1, 50);
                 for (std::uint64_t seq = 51; seq < 51 + 4 * kCopies; ++seq) {
                   s.push_back(Step{'r', seq, 'N'});
                   s.push_back(Step{'r', seq - 10, 'C'});
                 }
                 return s;
               }()},
        Script{"CopiesInARowAreTheRelayNumberingAgain",
               steps({opened(1, 500), rows(300, 300 + kCopies - 2, 'C'), one('r', 300 + kCopies - 1, 'D'),
                      one('r', 501, 'D')}),
               0, true},
        Script{"RowsBelowTheSnapshotAreCoveredCopies", steps({opened(100, 200), one('s', 300, 'N'), one('r', 250, 'C')})},
        // 5: snapshots.
        Script{"ASnapshotInAHoleCoversTheLossBelowIt",
               steps({opened(1, 100), rows(901, 1000), one('s', 500, 'L')}), 400},
        Script{"ASnapshotAboveTheTopCoversEverything", steps({opened(1, 100), rows(901, 1000), one('s', 1001, 'N')})},
        Script{"AnOlderSnapshotIsTheRelayNumberingAgain",
               steps({opened(1, 100), rows(102, 200), one('s', 201, 'N'), one('s', 101, 'D'), one('r', 202, 'D')}), 0,
               true},
        Script{"ASnapshotAtANumberHadIsTheRelayNumberingAgain",
               steps({opened(1, 1000), one('s', 600, 'D'), one('r', 1001, 'D')}), 0, true},
        // 6: loss.
        Script{"HolesAFewPlacesBehindAreNotLostYet", steps({opened(1, 100), rows(102, 100 + kMark)})},
        Script{"HolesFurtherBehindAreLost", steps({opened(1, 100), rows(102, 101 + kMark)}), 1},
        Script{"ABurstOfLoss", steps({opened(1, 100), rows(901, 1000)}), 800},
        Script{"StreamDataFillsTheLossAgain", steps({opened(1, 100), rows(901, 1000), one('R', 500, 'L')}), 799},
        Script{"LossBeyondTheWindowStaysLost",
               steps({opened(1, 100), rows(101 + Numbering::kWindow * 3, 200 + Numbering::kWindow * 3)}),
               Numbering::kWindow * 3},
        Script{"LossBeforeTheFirstSnapshotIsNotCounted", steps({rows(1, 100), rows(201, 300)})},
        // Loss counts from the connection's snapshot, whatever came before it: 101 was sent
        // after it, on this connection.
        Script{"ARowLostJustAfterTheSnapshotThatCameLate",
               steps({rows(102, 110), one('s', 100, 'L'), rows(111, 101 + kMark)}), 1},
        Script{"TheSnapshotOvertakenByAFewWithNothingLost",
               steps({rows(102, 105), one('s', 100, 'L'), one('r', 101, 'L'), rows(106, 500)})},
        Script{"ADatagramTooLateJustAfterTheSnapshot",
               steps({rows(102, 103), one('s', 100, 'L'), rows(104, 103 + kAllow), one('r', 101, 'C'), rows(104 + kAllow, 200)}),
               1},
        Script{"TheSnapshotOvertakenAfterASkip",
               steps({rows(101 + kWindow / 2, 110 + kWindow / 2), one('s', 100, 'L'), rows(111 + kWindow / 2, 200 + kWindow / 2)}),
               kWindow / 2},
        // 7: numbers later than the bound.
        Script{"ARestartAt1BelowTheFloor",
               steps({opened(1'000'000, 1'000'000 + Numbering::kLate + Numbering::kCheckEvery), one('s', 1, 'D')}),
               0, true},
        Script{"ACopyWithinTheBoundIsNoDoubt", steps({opened(1, 1 + Numbering::kLate / 2), one('R', 1, 'C'), one('R', 2, 'C')})},
        // The connection's snapshot within the bound is taken; none by then, the relay's book
        // is not coming on this connection.
        Script{"TheSnapshotLateWithinTheBound", steps({rows(101, 99 + kLate), one('s', 100, 'L'), rows(100 + kLate, 200 + kLate)})},
        Script{"NoSnapshotWithinTheBound",
               steps({rows(101, 100 + kLate + Numbering::kCheckEvery), one('s', 100, 'D')}), 0, true},
        // 7 after a restart right after the connection's snapshot: the new run's rows are
        // copies of what that snapshot covers, below the numbers kept or not, and a few of them
        // show the relay numbering again.
        Script{"ARestartFarBelowTheSnapshot",
               steps({one('s', 100, 'N'), one('s', 100 + kWindow + 1000, 'N'), rows(101, 100 + kCopies - 1, 'C'),
                      one('r', 100 + kCopies, 'D')}),
               0, true},
        Script{"ARestartFarBelowTheSnapshotAfterItsRows",
               steps({rows(101, 120), one('s', 100, 'L'), one('s', 100 + kWindow + 1000, 'N'),
                      rows(121, 120 + kCopies - 1, 'C'), one('r', 120 + kCopies, 'D')}),
               0, true},
        Script{"ARestartJustBelowTheSnapshot",
               steps({one('s', 1000, 'N'), one('s', 1500, 'N'), rows(1001, 1000 + kCopies - 1, 'C'), one('r', 1000 + kCopies, 'D')}),
               0, true},
        // Above it, the new run's snapshot replaces its book; the connection's own, coming after
        // the new run's, is older than the book: the relay numbering again.
        Script{"ARestartAboveTheSnapshot", steps({one('s', 1000, 'N'), one('s', 1010, 'N'), rows(1011, 1500)})},
        Script{"ARestartAboveTheSnapshotThatOvertookIt", steps({one('s', 1010, 'N'), one('s', 1000, 'D')}), 0, true},
        // The last datagrams of the old run overtook the connection's snapshot, and the relay
        // started again below them: its snapshot is taken for the connection's, its rows fill
        // the holes below them, and two of its numbers meet theirs. The network copies one
        // datagram now and then.
        Script{"ARestartBelowNumbersThatOvertookTheSnapshot",
               steps({rows(1051, 1052), one('s', 1000, 'L'), rows(1001, 1050, 'L'), one('r', 1051, 'C'),
                      one('r', 1052, 'D')}),
               0, true},
        Script{"ACopyOfANumberThatOvertookTheSnapshot",
               steps({rows(1001, 1003), one('s', 1000, 'L'), one('r', 1002, 'C'), rows(1004, 1100)})},
        // In order: numbers never given were skipped, not lost, and nothing comes late.
        Script{"InOrderASkipIsNoLoss", steps({opened(1, 100), rows(901, 1000), one('r', 500, 'C')}), 0, false, true},
        Script{"InOrderNothingBelowTheFirstNumber", steps({opened(500, 600), one('s', 1, 'D')}), 0, true, true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(Numbering, ARestartStartsAfresh) {
  Numbering numbering;
  numbering.snapshot(1, true);
  for (std::uint64_t seq = 2; seq <= 1000; ++seq) numbering.number(seq);
  numbering.snapshot(500, true);
  ASSERT_TRUE(numbering.renumbered());
  numbering.restart();
  EXPECT_FALSE(numbering.renumbered());
  EXPECT_FALSE(numbering.covered());
  EXPECT_EQ(numbering.number(500), Place::Next);
  EXPECT_EQ(numbering.snapshot(400, true), Place::Late);
  EXPECT_TRUE(numbering.covered());
}

// The floor rises with arrivals, whatever the numbers do.
TEST(Numbering, TheBoundCountsArrivals) {
  Numbering numbering;
  numbering.snapshot(1, true);
  for (std::uint64_t seq = 2; seq <= 2 * Numbering::kLate; ++seq) numbering.numbers(seq, 1);
  EXPECT_EQ(numbering.number(Numbering::kLate / 2, true), Place::Doubt) << "kLate arrivals ago and more";
  Numbering near;
  near.snapshot(1, true);
  for (std::uint64_t seq = 2; seq <= 2 * Numbering::kLate; ++seq) near.numbers(seq, 1);
  EXPECT_EQ(near.number(2 * Numbering::kLate - Numbering::kLate / 2, true), Place::Copy) << "within the bound";
}

// The loss count is exact under random datagram loss, and a snapshot in a hole covers what
// is below it and nothing above.
TEST(Numbering, LossCountsEveryNumberThatDidNotCome) {
  std::uint64_t x = 88172645463325252ULL;
  const auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int script = 0; script < 20; ++script) {
    Numbering numbering;
    numbering.snapshot(1, true);
    std::vector<std::uint64_t> missing;
    std::vector<std::uint64_t> came;  // in arrival order, after the snapshot
    const std::uint64_t last = 20'000 + next() % 50'000;
    for (std::uint64_t seq = 2; seq <= last; ++seq) {
      if (next() % 100 < 3) {
        missing.push_back(seq);
      } else {
        numbering.number(seq);
        came.push_back(seq);
      }
    }
    // Lost: those more than kMark below the highest datagram number, or below it as it stood
    // kAllow arrivals ago (the ones after may still come), and above `from`.
    const auto lost_above = [&](std::uint64_t from, std::size_t arrivals_since) {
      const std::uint64_t line = std::max(came[came.size() + arrivals_since - kAllow - 1], came.back() - kMark);
      return static_cast<std::uint64_t>(
          std::count_if(missing.begin(), missing.end(), [&](std::uint64_t n) { return n > from && n <= line; }));
    };
    ASSERT_EQ(numbering.lost(), lost_above(1, 0)) << "script " << script;
    // The relay's snapshot, sent where a datagram went missing not long ago.
    const std::uint64_t at = *std::find_if(missing.begin(), missing.end(), [&](std::uint64_t n) { return n > last - 2000; });
    ASSERT_EQ(numbering.snapshot(at, true), Place::Late) << "script " << script;
    EXPECT_EQ(numbering.lost(), lost_above(at, 1)) << "script " << script;
  }
}

// Memory and time stay bounded whatever numbers come.
TEST(Numbering, RandomNumbersAreHandled) {
  Numbering numbering;
  std::uint64_t x = 88172645463325252ULL;
  for (int i = 0; i < 200'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t seq = x % 4 == 0 ? x | 1 : x % 100'000 + 1;
    switch (x % 7) {
      case 0: numbering.snapshot(seq, x % 3 == 0); break;
      case 1: numbering.numbers(seq, x % 40 + 1); break;
      case 2: numbering.restart(); break;
      default: numbering.number(seq, x % 5 == 0); break;
    }
    (void)numbering.lost();
  }
}

}  // namespace
}  // namespace depthwatch::numbering
