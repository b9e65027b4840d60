#include "depthwatch/src/numbering.h"

#include <algorithm>

namespace depthwatch::numbering {

RunTracker::RunTracker() { restart(); }

void RunTracker::restart() {
  for (Run& run : runs_) run.used = false;
  live_ = 0;
  others_ = 0;
  runs_[0].start(0, false, births_++);
}

// ---- one run's numbers ------------------------------------------------------------------

void RunTracker::Run::start(std::uint64_t seq, bool snapshot, std::uint64_t order) {
  used = true;
  has_snapshot = snapshot;
  since = seq;
  born = order;
  top = 0;
  lowest = 0;
  first = 0;
  support = 0;
  streak = 0;
  idle = 0;
  open = 0;
  steps = kFirstSteps;
  if (seq != 0) take(seq);
}

RunTracker::Place RunTracker::Run::place(std::uint64_t seq) const {
  if (first == 0 || seq > top) return Place{Fit::Next, seq - top};
  const std::uint64_t below = top - seq;
  // Below everything it took since its first snapshot is another run's, unless near enough to
  // be a little late.
  if (below >= kSeenWindow || (has_snapshot && seq < lowest && below >= kCandidateGap) || had(seq)) return Place{};
  return Place{Fit::Late, below};
}

void RunTracker::Run::take(std::uint64_t seq) {
  if (first == 0) {
    top = seq;
    lowest = seq;
    first = seq;
    clear_seen();
    set_seen(seq);
    seen_set = true;
    return;
  }
  if (seq > top) {
    steps += std::min(seq - top, kJump) - steps / 16;
    if (seq - top <= 64) {
      advance_near(seq);
    } else {
      advance_far(seq);
    }
    return;
  }
  lowest = std::min(lowest, seq);
  if (top - seq >= kSeenWindow) return;
  if (seq < first) first = seq;  // the bits between are clear: those numbers never came
  set_seen(seq);
  seen_set = true;
}

void RunTracker::Run::advance_far(std::uint64_t seq) {
  if (seq - top - 1 >= kSeenWindow) {
    clear_seen();  // every number the ring held is out of the window now
  } else {
    // The numbers between have not come yet: their bits stood for numbers a window below.
    for (std::uint64_t n = top + 1; n < seq; ++n) {
      if (n % 64 == 0 && seq - n >= 64) {
        seen[(n / 64) % kSeenWords] = 0;
        n += 63;
      } else {
        seen[(n / 64) % kSeenWords] &= ~(std::uint64_t{1} << (n % 64));
      }
    }
  }
  top = seq;
  set_seen(seq);
  seen_set = true;
}

bool RunTracker::Run::had(std::uint64_t seq) const {
  if (first == 0 || seq < first || seq > top || top - seq >= kSeenWindow) return false;
  return (seen[(seq / 64) % kSeenWords] >> (seq % 64)) & 1U;
}

void RunTracker::Run::clear_seen() {
  if (seen.empty()) {
    seen.assign(kSeenWords, 0);
  } else if (seen_set) {
    std::fill(seen.begin(), seen.end(), 0);
  }
  seen_set = false;
}

// ---- runs -------------------------------------------------------------------------------

Verdict RunTracker::decide(std::uint64_t seq, bool snapshot, bool offered_again, bool foreign) {
  std::array<Place, kMaxRuns> places{};
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (runs_[i].used) places[i] = runs_[i].place(seq);
  }
  const std::size_t owner = owner_of(seq, places);
  const Place live_place = places[live_];
  const bool live_can = live_place.fit != Fit::None;

  Verdict verdict;
  if (snapshot && owner == live_ && live_place.fit == Fit::Late && live_place.distance >= kCandidateGap) {
    // Far below the live run's highest: a late snapshot of it, or the start of a new run. The
    // live run takes it in its place, and a run starts from it beside.
    start_from(seq, places, verdict);
    return verdict;
  }
  if (owner == kMaxRuns) {
    if (snapshot && !live_can) {
      // A snapshot the live run cannot have starts a run. One whose number the live run had,
      // or out of its reach, shows that the relay numbers from it again; one below everything
      // the live run took is that run's only with an envelope the live run cannot have.
      const Run& live = runs_[live_];
      const bool sure = live.had(seq) || live.top - seq >= kSeenWindow;
      const std::size_t slot = start_from(seq, places, verdict);
      if (sure) {
        turn_to(slot);
      } else {
        runs_[slot].support = 1;
      }
    } else if (!offered_again) {
      // Perhaps the first of a run whose snapshot is still on its way.
      verdict.hold = true;
      verdict.foreign = true;
    }
    return verdict;
  }

  Run& run = runs_[owner];
  const Place place = places[owner];
  verdict.take = static_cast<RunSet>(1U << owner);
  take_too(seq, snapshot, places, run.born, verdict);
  run.take(seq);
  run.has_snapshot |= snapshot;
  if (!snapshot && !offered_again && owner == live_ && place.fit == Fit::Late && place.distance >= kHoldGap) {
    verdict.hold = true;
  }
  if (offered_again) {
    // A row that overtook a new run's snapshot: evidence only if no run could have it then.
    if (foreign && owner != live_ && run.born > runs_[live_].born && ++run.support >= kSupport) turn_to(owner);
    return verdict;
  }

  if (owner == live_) {
    if (place.fit == Fit::Next) note_live_next();
    return verdict;
  }
  run.idle = 0;
  if (run.born > runs_[live_].born) {
    if (!live_can) ++run.support;
    if (place.fit == Fit::Next) ++run.streak;
    if (run.support >= kSupport || run.streak >= kStreak) turn_to(owner);
  } else if (place.fit == Fit::Next && run.open != 0) {
    run.open = kProbation;
    if (++run.streak >= kBack) turn_to(owner);
  }
  return verdict;
}

std::size_t RunTracker::owner_of(std::uint64_t seq, const std::array<Place, kMaxRuns>& places) const {
  const std::uint64_t live_born = runs_[live_].born;
  const Place& live_place = places[live_];
  const bool live_can = live_place.fit != Fit::None;
  // The live run's numbers climb in small steps; a jump may be a stray of a run it left.
  const std::uint64_t jump = std::clamp(kJumpSteps * runs_[live_].steps / 16, kMinJump, kJump);
  const bool live_jumps = live_place.fit == Fit::Next && live_place.distance > jump;

  // The live run takes it, unless another run is nearer by more than kMargin. A run the book
  // has left sends only a few late envelopes, so it must be nearer by twice its distance below
  // its highest; it takes next numbers only for a while after it was left (long enough to show
  // that it goes on, should it), and later only those the live run would have to jump for.
  std::size_t best = kMaxRuns;
  std::uint64_t best_cost = 0;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    const Place& place = places[i];
    if (i == live_ || place.fit == Fit::None) continue;
    const bool left = runs_[i].born < live_born;
    if (left && place.fit == Fit::Next && runs_[i].open == 0 && live_can &&
        !(live_jumps && place.distance < live_place.distance)) {
      continue;
    }
    const std::uint64_t cost = left && place.fit == Fit::Late ? place.distance * 2 : place.distance;
    if (best == kMaxRuns || cost < best_cost || (cost == best_cost && runs_[i].born > runs_[best].born)) {
      best = i;
      best_cost = cost;
    }
  }
  if (best != kMaxRuns) {
    const bool left = runs_[best].born < live_born;
    // A jump of the live run goes to a run it left that can have it; a newer run takes what it
    // is as near to as the live run where the live run still takes it as a late one.
    if (!live_can || (live_jumps && left) || best_cost + kMargin < live_place.distance ||
        (!left && live_place.fit == Fit::Late && best_cost <= live_place.distance)) {
      return best;
    }
  }
  if (live_jumps) {
    // A jump into the numbers of a run it left, which that run had: a copy, or a stray that
    // came by a path that repeats; no run's.
    for (std::size_t i = 0; i < kMaxRuns; ++i) {
      const Run& run = runs_[i];
      if (i != live_ && run.used && run.born < live_born && run.lowest <= seq && seq <= run.top) return kMaxRuns;
    }
  }
  return live_can ? live_ : kMaxRuns;
}

std::size_t RunTracker::start_from(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, Verdict& verdict) {
  const std::size_t slot = start_run(seq);
  verdict.started = static_cast<int>(slot);
  verdict.take = static_cast<RunSet>(1U << slot);
  // The runs before it that can have it take it too (the live one among them).
  take_too(seq, true, places, runs_[slot].born, verdict);
  return slot;
}

void RunTracker::take_too(std::uint64_t seq, bool snapshot, const std::array<Place, kMaxRuns>& places,
                          std::uint64_t born, Verdict& verdict) {
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    Run& run = runs_[i];
    if (!run.used || run.born >= born || places[i].fit != Fit::Late) continue;
    verdict.take |= static_cast<RunSet>(1U << i);
    run.take(seq);
    run.has_snapshot |= snapshot;
  }
}

void RunTracker::note_live_next() {
  if (others_ == 0) return;
  const std::uint64_t live_born = runs_[live_].born;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    Run& run = runs_[i];
    if (i == live_ || !run.used) continue;
    run.support = 0;
    run.streak = 0;
    if (run.open != 0) --run.open;
    if (++run.idle >= (run.born > live_born ? kNewerIdle : kOlderIdle)) forget(i);
  }
}

std::size_t RunTracker::start_run(std::uint64_t seq) {
  std::size_t slot = kMaxRuns;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (!runs_[i].used) {
      slot = i;
      break;
    }
  }
  if (slot == kMaxRuns) {
    // Every slot is taken: the run other than the live one that has waited longest goes.
    for (std::size_t i = 0; i < kMaxRuns; ++i) {
      if (i == live_) continue;
      if (slot == kMaxRuns || runs_[i].idle > runs_[slot].idle ||
          (runs_[i].idle == runs_[slot].idle && runs_[i].born < runs_[slot].born)) {
        slot = i;
      }
    }
    forget(slot);
  }
  runs_[slot].start(seq, true, births_++);
  ++others_;
  return slot;
}

void RunTracker::forget(std::size_t slot) {
  runs_[slot].used = false;
  --others_;
}

void RunTracker::turn_to(std::size_t slot) {
  const Run& from = runs_[live_];
  const Run& to = runs_[slot];
  ++changes_.count;
  if (changes_.last.size() == kChangesKept) changes_.last.erase(changes_.last.begin());
  changes_.last.push_back(Change{from.since, from.top, to.since, to.top, to.born < from.born});
  live_ = slot;
  for (Run& run : runs_) {
    run.support = 0;
    run.streak = 0;
    run.idle = 0;
    run.open = kProbation;
  }
}

RunTracker::Changes RunTracker::take_changes() {
  Changes out = std::move(changes_);
  changes_ = Changes{};
  return out;
}

}  // namespace depthwatch::numbering
