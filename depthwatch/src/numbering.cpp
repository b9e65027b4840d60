#include "depthwatch/src/numbering.h"

#include <algorithm>

namespace depthwatch::numbering {

namespace {
constexpr std::uint64_t kMax = ~std::uint64_t{0};
}  // namespace

RunTracker::RunTracker() { restart(); }

void RunTracker::restart() {
  for (Run& run : runs_) run.used = false;
  live_ = 0;
  others_ = 0;
  foreign_ = 0;
  renumbered_ = false;
  waited_ = false;
  gaps_.clear();
  unhealed_ = 0;
  runs_[0].start(0, births_++, arrivals_);
}

// ---- one run's numbers ------------------------------------------------------------------

void RunTracker::Run::start(std::uint64_t seq, std::uint64_t order, std::uint64_t now) {
  used = true;
  since = seq;
  born = order;
  top = 0;
  lowest = 0;
  left_top = 0;
  opened = seq;
  opened_at = now;
  floor = seq == 0 ? 0 : seq - 1;  // what a run's relay sent before its snapshot is no row of its book
  bound_floor = 0;
  past_floor = floor;
  mark = now;
  first = 0;
  tops.fill(0);
  past_tops.fill(0);
  before.clear();
  skipped.clear();
  support = 0;
  streak = 0;
  idle = 0;
  held_support = 0;
  held_after = 0;
  if (seq != 0) take(seq);
}

RunTracker::Place RunTracker::Run::place(std::uint64_t seq, bool stream, std::uint64_t now) const {
  if (first == 0) return Place{Fit::Next, 0};  // a run with no number yet can have any
  if (seq > top) return Place{Fit::Next, seq - top};
  // Nor further below the lowest number it took than a late envelope can be: the relay sent
  // what came before that number to this connection within the bound too.
  if (seq <= floor || (seq < lowest && lowest - seq >= kWindow) || had(seq)) return Place{};
  // A datagram lost in a gap is gone, and numbers the relay skipped never come; stream data
  // is sent again until it arrives, so a number in a gap may still come that way.
  if (!stream) {
    for (const Skip& skip : skipped) {
      if (seq >= skip.from && seq <= skip.to && now > skip.until) return Place{};
    }
  }
  return Place{Fit::Late, top - seq};
}

void RunTracker::Run::take(std::uint64_t seq) {
  if (first == 0) {
    top = seq;
    first = seq;
    lowest = seq;
    clear_seen();
    set_seen(seq);
    seen_set = true;
    return;
  }
  if (seq > top) {
    if (seq - top <= 64) {
      advance_near(seq);
    } else {
      advance_far(seq);
    }
    return;
  }
  if (top - seq >= kWindow) return;  // nothing is kept that far below
  if (seq < first) first = seq;      // the bits between are clear: those numbers never came
  set_seen(seq);
  seen_set = true;
}

void RunTracker::Run::take_range(std::uint64_t first_seq, std::uint64_t last_seq) {
  take(first_seq);
  for (std::uint64_t seq = first_seq; seq != last_seq;) advance_near(++seq);
}

void RunTracker::Run::note_jump(std::uint64_t seq, std::uint64_t now) {
  // The numbers within kMargin on either side may still be on their way.
  if (first == 0 || seq <= top || seq - top <= 2 * kMargin + 1) return;
  if (skipped.size() == kJumpsKept) skipped.erase(skipped.begin());
  skipped.push_back(Skip{top + kMargin + 1, seq - kMargin - 1, now + kMargin});
}

void RunTracker::Run::advance_far(std::uint64_t seq) {
  if (seen_set && seq > kWindow && seq - kWindow > floor && seq - kWindow >= first) {
    // Numbers it had above its floor fall out of the window: keep them apart.
    if (before.size() == kJumpsKept) before.erase(before.begin());
    before.push_back(Before{top, first, seen});
  }
  if (seq - top - 1 >= kWindow) {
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
  if (first == 0 || seq > top) return false;
  if (seq >= first && top - seq < kWindow) return (seen[(seq / 64) % kSeenWords] >> (seq % 64)) & 1U;
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (seq >= it->first && seq <= it->top && it->top - seq < kWindow) {
      return (it->seen[(seq / 64) % kSeenWords] >> (seq % 64)) & 1U;
    }
  }
  return false;
}

void RunTracker::Run::clear_seen() {
  if (seen.empty()) {
    seen.assign(kSeenWords, 0);
  } else if (seen_set) {
    std::fill(seen.begin(), seen.end(), 0);
  }
  seen_set = false;
}

// ---- the bound ----------------------------------------------------------------------------

void RunTracker::checkpoint() {
  // Each checkpoint keeps every run's highest number; the one kChecks - 1 checkpoints back,
  // at least kLate arrivals ago, is its floor. Arrivals counted in one go (a range of other
  // numbers) may pass several: the highest numbers from before it stand for all of them.
  const std::uint64_t passed = (arrivals_ - next_check_) / kCheckEvery + 1;
  next_check_ += passed * kCheckEvery;
  const std::uint64_t stores = std::min<std::uint64_t>(passed, kChecks);
  checks_ += passed - stores;
  for (std::uint64_t i = 0; i < stores; ++i) {
    ++checks_;
    for (Run& run : runs_) {
      if (!run.used) continue;
      run.tops[checks_ % kChecks] = run.top;
      run.bound_floor = std::max(run.bound_floor, run.tops[(checks_ + 1) % kChecks]);
      run.floor = std::max(run.floor, run.bound_floor);
      run.past_tops[checks_ % kPastChecks] = run.top;
      run.past_floor = std::max(run.past_floor, run.past_tops[(checks_ + 1) % kPastChecks]);
      std::erase_if(run.before, [&](const Run::Before& kept) { return kept.top <= run.floor; });
      std::erase_if(run.skipped, [&](const Run::Skip& skip) { return skip.to <= run.floor; });
    }
  }
  // A run other than the live one gets nothing more once the bound has passed since it
  // started (a snapshot's run the book did not turn to) or since the book left it.
  if (others_ == 0) return;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (i != live_ && runs_[i].used && arrivals_ - runs_[i].mark >= kLate) forget(i);
  }
}

bool RunTracker::others_in_order(std::uint64_t first, std::uint64_t count) {
  Run& run = runs_[live_];
  if (others_ != 0 || first <= run.top || count == 0) return false;
  const std::uint64_t last = first + std::min(count - 1, ~std::uint64_t{0} - first);
  tick(last - first + 1);
  note_loss(run.top, first);
  run.note_jump(first, arrivals_);
  run.take_range(first, last);
  last_next_ = arrivals_;
  return true;
}

// ---- runs -------------------------------------------------------------------------------

Verdict RunTracker::decide(std::uint64_t seq, Kind kind, bool stream) {
  std::array<Place, kMaxRuns> places{};
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (runs_[i].used) places[i] = runs_[i].place(seq, stream, arrivals_);
  }
  const bool snapshot = kind == Kind::Snapshot;
  std::size_t copy = kMaxRuns;
  std::size_t owner = owner_of(seq, places, snapshot, &copy);
  const Place live_place = places[live_];
  const bool live_can = live_place.fit != Fit::None;

  Verdict verdict;
  if (snapshot) {
    // One the live run would have to jump for (a restart far above, or numbers skipped or lost
    // in a burst) is its next number when no other run is kept: in sequence order the book is
    // the snapshot's either way, and the run keeps what it knows (its floor among them). With
    // other runs kept it starts a run of its own, whose next numbers none of theirs can take.
    const bool jump = others_ != 0 && owner == live_ && live_place.fit == Fit::Next && live_place.distance > kMargin;
    // (A left run gets only what was on its way: nothing above it, nor far below all it took.)
    const bool above_left = owner != kMaxRuns && owner != live_ && runs_[owner].born < runs_[live_].born &&
                            (places[owner].fit == Fit::Next || seq + kMargin < runs_[owner].lowest);
    const Run& live = runs_[live_];
    if (owner == kMaxRuns && seq < live.opened && seq > live.bound_floor && !live.had(seq) &&
        live.lowest - seq < kWindow) {
      // Below the live run only for being below the snapshot it started from:
      // an earlier snapshot of its own, later still (older than the live run's own, it
      // changes nothing there), or a restart. A run starts from it beside.
      start_from(seq, places, verdict);
      return verdict;
    }
    if (owner == kMaxRuns && live.late_past_bound(seq, stream, arrivals_, true)) {
      // Later than the bound, by stream, but not by more than kPast, at a number the live run
      // never had: still its late one until its next numbers say otherwise (a restart's next
      // numbers are ones the live run had, or below its floor). It takes it in its place
      // (older than the run's own last snapshot, it changes nothing there), and a run starts
      // from it beside.
      start_from(seq, places, verdict);
      verdict.take |= static_cast<RunSet>(1U << live_);
      runs_[live_].take(seq);
      return verdict;
    }
    if (owner == kMaxRuns || jump) {
      // The same later than the bound for a run the book left: what was on its way to it.
      for (std::size_t i = 0; i < kMaxRuns; ++i) {
        Run& left = runs_[i];
        if (i == live_ || !left.used || left.born > live.born || !left.late_past_bound(seq, stream, arrivals_, false)) continue;
        verdict.take = static_cast<RunSet>(1U << i);
        left.take(seq);
        return verdict;
      }
    }
    if (owner == kMaxRuns || jump || above_left) {
      // No run can have it (the live run had its number, or it is below the live run's
      // floor): the relay numbers from it again. So it does, or it skipped numbers, where the
      // live run would have to jump for it beside other runs, or where it is a next number of
      // a run the book left (a restart just above that run's numbers, or its last snapshot
      // still on its way); either way the book is the snapshot's, and the rows held for a new
      // run are offered to it.
      turn_to(start_from(seq, places, verdict));
      return verdict;
    }
    if (owner == live_ && live_place.fit == Fit::Late && live_place.distance >= kSupport) {
      // A late snapshot of the live run, or a restart at a number it has not had: the live
      // run takes it in its place, and a run starts from it beside.
      start_from(seq, places, verdict);
      return verdict;
    }
  }
  if (copy != kMaxRuns && jumped_over_loss(copy, seq)) {
    // A run's own numbers after a gap (a burst of lost datagrams), not copies: it takes them.
    owner = copy;
    verdict.retake = static_cast<int>(copy);
    verdict.retake_from = jump_row_.low;
    if (copy == live_) note_loss(runs_[copy].top, jump_row_.low);
    runs_[copy].note_jump(jump_row_.low, arrivals_);
    jump_row_ = JumpRow{};
  }
  if (owner == kMaxRuns) {
    // Perhaps a new run's, whose snapshot is still on its way.
    verdict.hold = true;
    verdict.foreign = true;
    if (foreign_after_ != last_next_) {
      foreign_after_ = last_next_;
      foreign_ = 0;
    }
    ++foreign_;
    waited_ = waited_ || waiting();
    return verdict;
  }

  Run& run = runs_[owner];
  const Place place = places[owner];
  const bool newer = run.born > runs_[live_].born;
  verdict.take = static_cast<RunSet>(1U << owner);
  take_too(seq, places, run.born, verdict);
  if (newer && live_place.fit == Fit::Next) {
    // The live run's next number too: the newer run may be a late snapshot of its own.
    verdict.take |= static_cast<RunSet>(1U << live_);
    if (!stream && !snapshot) note_loss(runs_[live_].top, seq);
    if (!stream) runs_[live_].note_jump(seq, arrivals_);
    runs_[live_].take(seq);
  }
  // Numbers the live run skips are the relay's skips or datagrams lost; but a stream may
  // overtake the datagrams sent before it, so a jump to an envelope on a stream says nothing
  // of the numbers below it.
  if (owner == live_ && !stream) {
    if (!snapshot) note_loss(run.top, seq);
    run.note_jump(seq, arrivals_);
  }
  run.take(seq);
  if (owner == live_) {
    // A late one of the live run may be a new run's, ahead of a snapshot just below it: a
    // row, or the number of another envelope below all the live run took at first (a restart
    // below it; one among its numbers is more likely its own late trade).
    if (!snapshot && place.fit == Fit::Late && (kind == Kind::Row || seq < run.lowest)) verdict.hold = true;
    if (place.fit == Fit::Next) {
      last_next_ = arrivals_;
      note_live_next();
    }
    return verdict;
  }
  // A late one of a run the book left, taken only because the live run would have to jump
  // for it, may be a new run's too, ahead of a snapshot just below it.
  if (!snapshot && place.fit == Fit::Late && !newer && live_place.fit == Fit::Next && live_place.distance > kMargin) {
    verdict.hold = true;
    verdict.left = true;
  }
  if (newer && !live_can) {
    // What the live run cannot have shows that the relay numbers from the newer run; a
    // snapshot of it counts double (snapshots are never copied, and the live run's own late
    // ones come between its next numbers, which start the count again).
    run.support += snapshot ? 2 : 1;
    if (run.support >= kSupport) turn_to(owner);
  } else if (place.fit == Fit::Next && (!newer || live_place.fit == Fit::Late) && ++run.streak >= kStreak) {
    // So does a stream of its next numbers that the live run has only as late ones (numbers
    // it skipped), with none of the live run's own next numbers.
    turn_to(owner);
  }
  return verdict;
}

bool RunTracker::had_just_above(std::uint64_t seq) const {
  const Run& live = runs_[live_];
  for (std::uint64_t n = seq + 1; n != 0 && n <= seq + kMargin; ++n) {
    if (live.had(n)) return true;
  }
  return false;
}

Verdict RunTracker::held(std::uint64_t seq, bool foreign, std::uint64_t after_next, std::size_t slot, bool stream,
                         bool apart) {
  Run& run = runs_[slot];
  Verdict verdict;
  if (!run.used) return verdict;
  const Place place = run.place(seq, stream, arrivals_);
  if (place.fit == Fit::None) return verdict;
  verdict.take = static_cast<RunSet>(1U << slot);
  run.take(seq);
  if (slot == live_ || run.born < runs_[live_].born) return verdict;
  // Evidence only if no run could have it when it came, and only in a row with others held
  // with no next number of the live run between them.
  if (foreign) {
    run.held_support = run.held_after == after_next ? run.held_support + 1 : 1;
    run.held_after = after_next;
    // Held since the live run's last next number: in a row with what comes next.
    if (after_next == last_next_) ++run.support;
    if (run.held_support >= kSupport || run.support >= kSupport) turn_to(slot);
  } else if (apart && place.fit == Fit::Next && after_next == last_next_ && ++run.streak >= kStreak) {
    // Late ones of the live run that run on from the new run's snapshot, apart from the rest
    // of the live run's numbers (not its own first numbers, overtaken), with none of its
    // next numbers since: a stream of the new run's next numbers.
    turn_to(slot);
  }
  return verdict;
}

bool RunTracker::copy_of_kept(std::uint64_t seq) const {
  for (const Run& run : runs_) {
    if (run.used && run.copy_of(seq)) return true;
  }
  return false;
}

bool RunTracker::joins_live(std::uint64_t from, std::uint64_t reached, std::uint64_t reached_at) {
  Run& live = runs_[live_];
  // Below the live run only for being below the snapshot it started from, and
  // the numbers run on from there to that snapshot, having come before it.
  if (from == 0 || live.opened == 0 || from >= live.opened || from <= live.bound_floor || live.had(from)) return false;
  if (reached + kSupport < live.opened || reached_at > live.opened_at + kMargin) return false;
  live.floor = std::min(live.floor, from - 1);
  live.opened = from;
  if (live.since != 0) live.since = from;
  return true;
}

bool RunTracker::jumped_over_loss(std::size_t slot, std::uint64_t seq) {
  JumpRow& row = jump_row_;
  const std::uint64_t top = runs_[slot].top;
  if (row.slot == slot && row.top == top && seq + kMargin >= row.low && seq <= row.high + kSupport) {
    row.low = std::min(row.low, seq);
    row.high = std::max(row.high, seq);
    ++row.count;
  } else {
    row = JumpRow{slot, top, seq, seq, 1};
  }
  return row.count >= kSupport;
}

std::size_t RunTracker::owner_of(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, bool snapshot,
                                 std::size_t* copy) const {
  // The nearest run takes it; on a tie the live run, then the newer. A number more than
  // kMargin above a run's highest is a jump for it (the relay skipped numbers): a run the book
  // has left takes it where it has it as a late one, or, when the live run need not jump
  // for it, only where nearer by more than kMargin.
  const std::uint64_t live_born = runs_[live_].born;
  const auto jump = [&](std::size_t i) { return places[i].fit == Fit::Next && places[i].distance > kMargin; };
  const bool live_jumps = jump(live_);
  const auto cost = [&](std::size_t i) {
    if (runs_[i].born >= live_born) return places[i].distance;
    if (live_jumps) return std::uint64_t{0};
    return places[i].distance > kMax - kMargin ? kMax : places[i].distance + kMargin;
  };
  std::size_t best = places[live_].fit != Fit::None ? live_ : kMaxRuns;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (i == live_ || places[i].fit == Fit::None) continue;
    // What was on its way when the book left a run follows closely the highest number it
    // had then.
    if (runs_[i].born < live_born && places[i].fit == Fit::Next && seq - runs_[i].left_top > kMargin) continue;
    if (best == kMaxRuns || cost(i) < cost(best) ||
        (cost(i) == cost(best) && best != live_ && runs_[i].born > runs_[best].born)) {
      best = i;
    }
  }
  if (best == kMaxRuns || snapshot || !jump(best)) return best;
  // A jump onto a number another run had, within the bound (a copy comes within it too): a
  // copy of that run's envelope.
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    if (i != best && runs_[i].used && runs_[i].copy_of(seq)) {
      if (copy != nullptr) *copy = best;
      return kMaxRuns;
    }
  }
  return best;
}

std::size_t RunTracker::start_from(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, Verdict& verdict) {
  const std::size_t slot = start_run(seq);
  verdict.started = static_cast<int>(slot);
  verdict.take = static_cast<RunSet>(1U << slot);
  // The runs before it that can have it take it too (the live one among them).
  take_too(seq, places, runs_[slot].born, verdict);
  return slot;
}

void RunTracker::take_too(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, std::uint64_t born,
                          Verdict& verdict) {
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    Run& run = runs_[i];
    if (!run.used || run.born >= born || places[i].fit != Fit::Late) continue;
    verdict.take |= static_cast<RunSet>(1U << i);
    run.take(seq);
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
    if (run.born > live_born && ++run.idle >= kMargin) forget(i);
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
    // Every slot is taken: the oldest run a snapshot started beside the live one goes (the
    // newest one is a reading of the same numbers), else the run left longest ago.
    const std::uint64_t live_born = runs_[live_].born;
    const auto before = [&](std::size_t a, std::size_t b) {
      const bool a_beside = runs_[a].born > live_born;
      const bool b_beside = runs_[b].born > live_born;
      if (a_beside != b_beside) return a_beside;
      return runs_[a].mark < runs_[b].mark || (runs_[a].mark == runs_[b].mark && runs_[a].born < runs_[b].born);
    };
    for (std::size_t i = 0; i < kMaxRuns; ++i) {
      if (i != live_ && (slot == kMaxRuns || before(i, slot))) slot = i;
    }
    forget(slot);
  }
  runs_[slot].start(seq, births_++, arrivals_);
  ++others_;
  return slot;
}

void RunTracker::forget(std::size_t slot) {
  runs_[slot].used = false;
  --others_;
}

void RunTracker::turn_to(std::size_t slot) {
  Run& from = runs_[live_];
  const Run& to = runs_[slot];
  ++changes_.count;
  if (changes_.last.size() == kChangesKept) changes_.last.erase(changes_.last.begin());
  changes_.last.push_back(Change{from.since, from.top, to.since, to.top, to.born < from.born});
  // Back to a run it had left, or to one numbered among the numbers of the run it leaves (or
  // just above them, where that run's last envelopes still land): from here on a straggler or
  // a copy of either numbering may read as the other's, which numbers alone cannot sort out.
  const std::uint64_t reach = from.top + std::min(kMargin, kMax - from.top);
  if (to.born < from.born || (to.first != 0 && to.lowest <= reach)) renumbered_ = true;
  // What the run left lost is no loss of the run followed now (started by a snapshot).
  gaps_.clear();
  unhealed_ = 0;
  from.mark = arrivals_;  // left now: its last envelopes come within the bound from here
  from.left_top = from.top;
  foreign_ = 0;
  const std::size_t left = live_;
  live_ = slot;
  for (std::size_t i = 0; i < kMaxRuns; ++i) {
    Run& run = runs_[i];
    run.support = 0;
    run.streak = 0;
    // The runs snapshots started beside the run left were readings of its numbering: moot now.
    // Runs left before it are kept for their bound.
    if (run.used && i != live_ && (i != left || run.first == 0) && run.born > runs_[left].born) forget(i);
  }
}

void RunTracker::note_loss(std::uint64_t top, std::uint64_t seq) {
  // The numbers within kMargin above the highest may be on their way still: a jump past that
  // is a burst of lost datagrams (the next numbers come within kMargin of each other).
  if (top == 0 || seq <= top || seq - top - 1 <= kMargin) return;
  if (gaps_.size() == kGapsKept) {
    // The two oldest as one: a snapshot must cover both to heal either.
    gaps_[1].from = gaps_[0].from;
    gaps_[1].count += gaps_[0].count;
    gaps_.erase(gaps_.begin());
  }
  const std::uint64_t count = seq - top - 1;
  gaps_.push_back(Gap{top + 1, seq - 1, count});
  unhealed_ = std::min(kMax - count, unhealed_) + count;
}

void RunTracker::healed_up_to(std::uint64_t seq) {
  if (gaps_.empty()) return;
  unhealed_ = 0;
  std::erase_if(gaps_, [&](Gap& gap) {
    if (gap.to <= seq) return true;
    if (gap.from <= seq) {
      // The numbers after the snapshot are still missing (a snapshot sent inside the burst).
      gap.count = std::min(gap.count, gap.to - seq);
      gap.from = seq + 1;
    }
    unhealed_ = std::min(kMax - gap.count, unhealed_) + gap.count;
    return false;
  });
}

RunTracker::Changes RunTracker::take_changes() {
  Changes out = std::move(changes_);
  changes_ = Changes{};
  return out;
}

}  // namespace depthwatch::numbering
