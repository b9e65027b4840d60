// The book against scripted relays, family by family: one run of numbering with late,
// repeated or far-numbered envelopes, and relays that start their numbering again while
// the old run's last envelopes are still on their way. 200 random scripts a family.
//
// Without a restart the book is the one the envelopes arrived so far give in the order of
// their numbers, after every envelope. With a restart it is the old run's until the new
// run's first envelope arrives, the new run's from the 50th of the new run's envelopes after
// its first snapshot on, and the new run's at the end.
#include "depthwatch/tests/relay_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace depthwatch::book::script {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr int kScripts = 200;
constexpr std::size_t kSettle = 50;  // the new run's envelopes after its first snapshot
// How near the new run's highest number so far a late envelope of the old run reads as the
// new run's (its next numbers go up by as much as this when the relay's trades take many).
constexpr std::uint64_t kAmong = numbering::RunTracker::kJump;

// 300 to 200,000 numbers, evenly spread on a log scale.
std::uint64_t run_length(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> exponent(std::log(300.0), std::log(200'000.0));
  return static_cast<std::uint64_t>(std::exp(exponent(rng)));
}

double share_of_rows(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.2, 1.0)(rng); }

enum class Restart { None, At1, At2, At50, At5000, Inside, Below300, InsideWithLateRows, NearTop };

struct Family {
  const char* name;
  Restart restart = Restart::None;
  // Families without a restart: how the one run is numbered and delivered.
  bool long_runs = false;   // past the 65,536 numbers the book keeps track of
  bool near_top = false;    // ending at or near the top of the 64-bit range
  Network network;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

struct Outcome {
  int wrong_steps = 0;  // scripts with a wrong book at a step that is checked
  int wrong_final = 0;  // scripts whose final book is wrong
  // Scripts whose book was another reading of what came, at some step (not at the end): the
  // limits of what the numbers can tell.
  int strays_among_new = 0;  // a late envelope of the old run numbered among the new run's newest
  int close_restarts = 0;    // a restart a few numbers below the old run's highest
  std::string first_failure;
  std::string first_final;
};

// One run, no restart: the book is the sequence order's after every envelope.
void one_run(const Family& family, std::mt19937_64& rng, int script, Outcome& out) {
  RunShape shape;
  const std::uint64_t length = family.long_runs ? 70'000 + rng() % 130'000 : run_length(rng);
  shape.share = share_of_rows(rng);
  if (family.near_top) {
    shape.last = kMax - (rng() % 2 == 0 ? 0 : rng() % 1000);
    shape.first = shape.last - length;
  } else {
    shape.first = rng() % 2 == 0 ? 1 : 1 + rng() % 1'000'000;
    shape.last = shape.first + length;
  }
  const std::vector<Envelope> sent = relay_run(0, shape, rng);
  const std::vector<const Envelope*> arrival = deliver(sent, family.network, rng);
  L2Book book("X");
  Reference reference;
  bool wrong = false;
  for (std::size_t i = 0; i < arrival.size(); ++i) {
    feed(book, *arrival[i]);
    reference.take(*arrival[i]);
    if (!wrong && !reference.matches(book)) {
      wrong = true;
      if (out.first_failure.empty()) {
        out.first_failure = fmt::format("script {}: first wrong after arrival {} (number {}; {}), run {}..{}, share {:.2f}",
                                        script, i, arrival[i]->seq(), reference.difference(book), shape.first,
                                        shape.last, shape.share);
      }
    }
  }
  out.wrong_steps += wrong ? 1 : 0;
  out.wrong_final += reference.matches(book) ? 0 : 1;
}

// An old run, then a new one from a snapshot numbered `start`, all through one network.
void restart(const Family& family, std::mt19937_64& rng, int script, Outcome& out) {
  RunShape old_shape;
  old_shape.share = share_of_rows(rng);
  const std::uint64_t old_length = std::max<std::uint64_t>(run_length(rng), 301);
  if (family.restart == Restart::NearTop) {
    old_shape.last = kMax - rng() % 1000;
    old_shape.first = old_shape.last - old_length;
  } else {
    old_shape.first = rng() % 2 == 0 ? 1 : 1 + rng() % 1'000'000;
    old_shape.last = old_shape.first + old_length;
  }
  std::uint64_t start = 1;
  const auto inside = [&] { return old_shape.first + rng() % (old_shape.last - old_shape.first + 1); };
  switch (family.restart) {
    case Restart::At1: start = 1; break;
    case Restart::At2: start = 2; break;
    case Restart::At50: start = 50; break;
    case Restart::At5000: start = 5000; break;
    case Restart::Inside: start = inside(); break;
    case Restart::Below300: start = old_shape.last - 300; break;
    case Restart::InsideWithLateRows: start = rng() % 2 == 0 ? 1 : inside(); break;
    case Restart::NearTop: {
      const auto pick = rng() % 3;
      start = pick == 0 ? 1 : pick == 1 ? inside() : old_shape.last - 300;
      break;
    }
    case Restart::None: break;
  }
  RunShape new_shape;
  new_shape.share = share_of_rows(rng);
  new_shape.first = start;
  new_shape.last = start + std::min(run_length(rng), kMax - start);

  std::vector<Envelope> sent = relay_run(0, old_shape, rng);
  const std::size_t old_count = sent.size();
  std::vector<Envelope> fresh = relay_run(1, new_shape, rng);
  sent.insert(sent.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  const std::vector<const Envelope*> arrival = deliver(sent, family.network, rng);
  const Envelope* new_first = &sent[old_count];

  L2Book book("X");
  Reference old_book;
  Reference new_book;
  // The other reading of what came: the old run's late envelopes numbered among the new run's
  // newest taken for the new run's.
  Reference new_book_with_strays;
  std::uint64_t new_top = 0;  // the new run's highest number so far
  std::vector<std::uint64_t> stray_numbers;
  bool new_seen = false;
  bool first_snapshot_in = false;
  std::size_t settled = 0;  // new run's envelopes since its first snapshot, that one included
  bool wrong = false;
  bool other_reading = false;
  const auto fail = [&](std::size_t i, const char* what, const Reference& want) {
    if (wrong) return;
    wrong = true;
    if (out.first_failure.empty()) {
      out.first_failure = fmt::format(
          "script {}: {} after arrival {} (number {}, run {}; {}); old run {}..{} share {:.2f}, new run {}..{} share "
          "{:.2f}",
          script, what, i, arrival[i]->seq(), arrival[i]->run, want.difference(book), old_shape.first,
          old_shape.last, old_shape.share, new_shape.first, new_shape.last, new_shape.share);
    }
  };
  for (std::size_t i = 0; i < arrival.size(); ++i) {
    const Envelope& e = *arrival[i];
    feed(book, e);
    if (e.run == 0) {
      old_book.take(e);
      if (new_seen && e.seq() + kAmong >= new_top && e.seq() <= new_top + kAmong) {
        new_book_with_strays.take(e);
        stray_numbers.push_back(e.seq());
      }
    } else {
      new_seen = true;
      new_book.take(e);
      // (Its own envelope of a number a stray took is then the one that came twice.)
      if (std::find(stray_numbers.begin(), stray_numbers.end(), e.seq()) == stray_numbers.end()) {
        new_book_with_strays.take(e);
      }
      new_top = std::max(new_top, e.seq());
      if (&e == new_first) first_snapshot_in = true;
      if (first_snapshot_in) ++settled;
    }
    if (!new_seen) {
      if (!old_book.matches(book)) fail(i, "the old run's book wrong", old_book);
    } else if (settled >= kSettle && !new_book.matches(book)) {
      if (!stray_numbers.empty() && new_book_with_strays.matches(book)) {
        other_reading = true;
      } else {
        fail(i, "the new run's book wrong", new_book);
      }
    }
  }
  // A restart less than kCandidateGap below the old run's highest number reads as that run
  // going on, until a number comes that it had.
  const bool close = new_shape.first + numbering::RunTracker::kCandidateGap > old_shape.last;
  if (close && wrong) {
    ++out.close_restarts;
  } else if (wrong) {
    ++out.wrong_steps;
  } else if (other_reading) {
    ++out.strays_among_new;
  }
  if (!new_book.matches(book)) {
    ++out.wrong_final;
    if (out.first_final.empty()) {
      out.first_final = fmt::format("script {}: final book wrong ({}); old run {}..{} share {:.2f}, new run {}..{} share {:.2f}",
                                    script, new_book.difference(book), old_shape.first, old_shape.last,
                                    old_shape.share, new_shape.first, new_shape.last, new_shape.share);
    }
  }
}

class RunsSweep : public ::testing::TestWithParam<Family> {};

TEST_P(RunsSweep, TheBookIsTheRunTheRelayIsSending) {
  const Family& family = GetParam();
  std::mt19937_64 rng(std::hash<std::string>{}(family.name) ^ 20261216);
  Outcome out;
  for (int script = 0; script < kScripts; ++script) {
    if (family.restart == Restart::None) {
      one_run(family, rng, script, out);
    } else {
      restart(family, rng, script, out);
    }
  }
  std::printf("%s: %d of %d scripts with a wrong checked step, %d with a wrong final book; read otherwise at some "
              "step: %d with a late envelope of the old run among the new run's newest numbers, %d restarting a "
              "few numbers below the old run's highest\n",
              family.name, out.wrong_steps, kScripts, out.wrong_final, out.strays_among_new, out.close_restarts);
  EXPECT_EQ(out.wrong_final, 0) << out.first_final;
  EXPECT_EQ(out.wrong_steps, 0) << out.first_failure;
}

Network usual() { return Network{}; }
Network with_late_rows() {
  Network n;
  n.far_row_share = 0.01;
  n.far_row_run = 0;
  n.far_row_min = 10;
  n.far_row_max = 500;
  return n;
}
Network late_snapshots(double share, std::uint64_t from, std::uint64_t to) {
  Network n;
  n.far_snapshot_share = share;
  n.far_snapshot_min = from;
  n.far_snapshot_max = to;
  return n;
}
Network with_copies() {
  Network n;
  n.duplicate_share = 0.01;
  return n;
}
// Over QUIC a snapshot travels on a stream and rows by datagram: most snapshots a few places
// late, a fair share tens to hundreds.
Network quic_like() {
  Network n = late_snapshots(0.2, 20, 300);
  n.far_row_share = 0.002;
  n.far_row_min = 10;
  n.far_row_max = 60;
  return n;
}

INSTANTIATE_TEST_SUITE_P(
    Book, RunsSweep,
    ::testing::Values(Family{"RestartAt1", Restart::At1, false, false, usual()},
                      Family{"RestartAt2", Restart::At2, false, false, usual()},
                      Family{"RestartAt50", Restart::At50, false, false, usual()},
                      Family{"RestartAt5000", Restart::At5000, false, false, usual()},
                      Family{"RestartInsideTheOldRun", Restart::Inside, false, false, usual()},
                      Family{"Restart300BelowTheOldTop", Restart::Below300, false, false, usual()},
                      Family{"RestartWithLateRowsOfTheOldRun", Restart::InsideWithLateRows, false, false,
                             with_late_rows()},
                      Family{"RestartNearTheTopOfTheRange", Restart::NearTop, false, false, usual()},
                      Family{"OneLateSnapshot", Restart::None, false, false, late_snapshots(0.004, 260, 2000)},
                      Family{"ManyLateSnapshots", Restart::None, false, false, late_snapshots(0.3, 260, 2000)},
                      Family{"RunsPastTheWindow", Restart::None, true, false, late_snapshots(0.05, 260, 3000)},
                      Family{"CopiedRows", Restart::None, false, false, with_copies()},
                      Family{"NearTheTopOfTheRange", Restart::None, false, true, late_snapshots(0.05, 260, 2000)},
                      Family{"QuicDelays", Restart::None, false, false, quic_like()}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace depthwatch::book::script
