#include "depthwatch/src/book.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace depthwatch::book {

Json to_json(const AggregatedLevel& level) {
  Json out = Json::object();
  out["price"] = std::isfinite(level.price) ? Json(level.price) : Json(nullptr);
  out["total_size"] = level.total_size;
  Json exchanges = Json::array();
  for (const auto& [exchange, size] : level.exchanges) {
    exchanges.push_back(Json::array({exchange, size}));
  }
  out["exchanges"] = std::move(exchanges);
  return out;
}

Json to_json(const std::vector<AggregatedLevel>& levels) {
  Json out = Json::array();
  for (const auto& level : levels) out.push_back(to_json(level));
  return out;
}

// ---- BookSide --------------------------------------------------------------------------

std::size_t BookSide::set(std::int32_t position, std::string_view exchange, double price,
                          std::int64_t size, std::uint64_t seq) {
  if (is_direct(position)) {
    const auto index = static_cast<std::size_t>(position);
    if (index >= direct_.size()) {
      // Grow geometrically but never past the direct range.
      std::size_t grown = std::max<std::size_t>({index + 1, direct_.size() * 2, 64});
      direct_.resize(std::min<std::size_t>(grown, kDirectPositions));
    }
    Slot& slot = direct_[index];
    std::size_t dropped = 0;
    if (!slot.used) {
      // Full: the farthest row goes. It is a spilled one (kMaxRows exceeds the direct
      // range), and every direct position is nearer than any spilled one.
      if (count_ >= kMaxRows) {
        spill_.erase(std::prev(spill_.end()));
        --count_;
        dropped = 1;
      }
      slot.used = true;
      ++count_;
    }
    slot.level.exchange.assign(exchange);
    slot.level.price = price;
    slot.level.size = size;
    slot.seq = seq;
    return dropped;
  }
  const std::uint32_t key = rank(position);
  note_spilled_change(key, seq);
  auto it = spill_.find(key);
  std::size_t dropped = 0;
  if (it == spill_.end()) {
    if (count_ >= kMaxRows) {
      auto farthest = std::prev(spill_.end());
      if (key > farthest->first) return 1;  // the new row is the farthest itself
      spill_.erase(farthest);
      --count_;
      dropped = 1;
    }
    it = spill_.try_emplace(key).first;
    ++count_;
  }
  it->second.exchange.assign(exchange);
  it->second.price = price;
  it->second.size = size;
  return dropped;
}

bool BookSide::erase(std::int32_t position, std::uint64_t seq) {
  if (is_direct(position)) {
    const auto index = static_cast<std::size_t>(position);
    if (index >= direct_.size()) {
      if (seq == 0) return false;
      direct_.resize(std::min<std::size_t>(std::max<std::size_t>({index + 1, direct_.size() * 2, 64}),
                                           kDirectPositions));
    }
    Slot& slot = direct_[index];
    slot.seq = seq;
    if (!slot.used) return false;
    slot.used = false;
    --count_;
    return true;
  }
  const std::uint32_t key = rank(position);
  note_spilled_change(key, seq);
  if (spill_.erase(key) == 0) return false;
  --count_;
  return true;
}

// Far positions are rare (feeds number their rows from 0): their sequence numbers sit in a
// map, bounded so that a feed removing ever new positions cannot grow it without end.
void BookSide::note_spilled_change(std::uint32_t key, std::uint64_t seq) {
  if (seq == 0) {
    spill_seq_.erase(key);
    return;
  }
  spill_seq_[key] = seq;
  if (spill_seq_.size() <= spill_.size() + kMaxRows) return;
  // Too many removed far rows remembered: forget them, so every far position without a
  // row of its own counts as changed at the newest of them (an old row there is ignored).
  for (auto it = spill_seq_.begin(); it != spill_seq_.end();) {
    if (spill_.contains(it->first)) {
      ++it;
    } else {
      spill_floor_ = std::max(spill_floor_, it->second);
      it = spill_seq_.erase(it);
    }
  }
}

void BookSide::clear() {
  for (Slot& slot : direct_) {
    slot.used = false;
    slot.seq = 0;
  }
  spill_.clear();
  spill_seq_.clear();
  spill_floor_ = 0;
  count_ = 0;
}

std::uint64_t BookSide::changed_at(std::int32_t position) const {
  if (is_direct(position)) {
    const auto index = static_cast<std::size_t>(position);
    return index < direct_.size() ? direct_[index].seq : 0;
  }
  auto it = spill_seq_.find(rank(position));
  return it == spill_seq_.end() ? spill_floor_ : it->second;
}

std::size_t BookSide::forget_up_to(std::uint64_t seq) {
  std::size_t removed = 0;
  for (Slot& slot : direct_) {
    if (slot.seq > seq) continue;
    if (slot.used) {
      slot.used = false;
      --count_;
      ++removed;
    }
    slot.seq = 0;
  }
  if (spill_floor_ <= seq) spill_floor_ = 0;
  for (auto it = spill_.begin(); it != spill_.end();) {
    if (changed_at(static_cast<std::int32_t>(it->first)) > seq) {
      ++it;
    } else {
      it = spill_.erase(it);
      --count_;
      ++removed;
    }
  }
  std::erase_if(spill_seq_, [seq](const auto& entry) { return entry.second <= seq; });
  return removed;
}

const BookLevel* BookSide::find(std::int32_t position) const {
  if (is_direct(position)) {
    const auto index = static_cast<std::size_t>(position);
    if (index < direct_.size() && direct_[index].used) return &direct_[index].level;
    return nullptr;
  }
  auto it = spill_.find(rank(position));
  return it == spill_.end() ? nullptr : &it->second;
}

// ---- L2Book ----------------------------------------------------------------------------

L2Book::L2Book(std::string symbol_text)
    : symbol(std::move(symbol_text)), last_update(std::chrono::steady_clock::now()) {}

namespace {

// A row change under the usual rule: insert or update with a size sets the row, anything
// else removes it. Returns the rows dropped to stay within the side's bound.
std::size_t change_row(BookSide& side, const DepthUpdate& update) {
  if (update.operation <= 1 && update.size != 0) {
    return side.set(update.position, update.exchange, update.price, update.size, update.seq);
  }
  side.erase(update.position, update.seq);
  return 0;
}

// A numbered row under the order rule: older than the snapshot or than its position's last
// change, it changes nothing. Returns whether it applied, and adds the rows dropped.
bool change_in_order(BookSide& side, std::uint64_t snapshot_seq, const DepthUpdate& update, std::uint64_t& dropped) {
  if (update.seq < snapshot_seq || update.seq < side.changed_at(update.position)) return false;
  dropped += change_row(side, update);
  return true;
}

}  // namespace

void L2Book::apply(const DepthUpdate& update) {
  const std::uint64_t seq = update.seq;
  if (update.kind != DepthUpdate::Kind::Row) [[unlikely]] {
    if (update.kind == DepthUpdate::Kind::SnapshotEnd) {
      end_snapshot();
    } else if (update.kind == DepthUpdate::Kind::SnapshotBegin) {
      begin_snapshot(seq, update.stream);
    } else if (!runs_.others_next(seq, update.count())) [[unlikely]] {
      apply_numbers(seq, update.count());
    }
    return;
  }
  if (seq == 0) {
    // Unnumbered: every run takes it as it comes.
    rows_dropped += change_row(update.side == 0 ? bids : asks, update);
    ++update_count;
    if (runs_.runs() > 1) [[unlikely]] {
      for (std::size_t slot = 0; slot < aside_.size(); ++slot) {
        if (slot != shown_) change_row(update.side == 0 ? aside_[slot].bids : aside_[slot].asks, update);
      }
    }
    return;
  }
  if (seq == in_snapshot_) [[unlikely]] {
    // A snapshot's rows go where the snapshot went.
    for (numbering::RunSet runs = snapshot_runs_; runs != 0; runs &= static_cast<numbering::RunSet>(runs - 1)) {
      const auto slot = static_cast<std::size_t>(std::countr_zero(runs));
      if (slot == shown_) {
        BookSide& side = update.side == 0 ? bids : asks;
        if (seq < side.changed_at(update.position)) continue;
        rows_dropped += change_row(side, update);
        ++update_count;
      } else {
        BookSide& side = update.side == 0 ? aside_[slot].bids : aside_[slot].asks;
        if (seq >= side.changed_at(update.position)) change_row(side, update);
      }
    }
    return;
  }
  const numbering::Verdict verdict = runs_.row(seq, update.stream);
  if (verdict.next) [[likely]] {
    // Above every number the followed run had: nothing of it is newer.
    rows_dropped += change_row(update.side == 0 ? bids : asks, update);
    ++update_count;
    return;
  }
  follow_live();
  if (verdict.hold) hold(update, verdict.foreign, verdict.left);
  take(verdict.take, update);
  if (verdict.retake >= 0) [[unlikely]] retake(verdict, seq);
}

void L2Book::retake(const numbering::Verdict& verdict, std::uint64_t seq) {
  const auto slot = static_cast<std::size_t>(verdict.retake);
  std::vector<HeldRow> own;
  std::erase_if(held_, [&](HeldRow& held) {
    if (!held.foreign || held.row.seq < verdict.retake_from || held.row.seq >= seq) return false;
    own.push_back(std::move(held));
    return true;
  });
  for (const HeldRow& held : own) {
    const numbering::Verdict taken = runs_.held(held.row.seq, held.foreign, held.after_next, slot, held.row.stream);
    follow_live();
    if (held.row.kind == DepthUpdate::Kind::Row) take(taken.take, held.row);
  }
}

void L2Book::take_shown(const DepthUpdate& update) {
  if (change_in_order(update.side == 0 ? bids : asks, snapshot_seq, update, rows_dropped)) ++update_count;
}

void L2Book::take(numbering::RunSet runs, const DepthUpdate& update) {
  for (; runs != 0; runs &= static_cast<numbering::RunSet>(runs - 1)) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(runs));
    if (slot == shown_) {
      take_shown(update);
    } else {
      RunRows& aside = aside_[slot];
      std::uint64_t dropped = 0;
      change_in_order(update.side == 0 ? aside.bids : aside.asks, aside.snapshot_seq, update, dropped);
    }
  }
}

void L2Book::apply_numbers(std::uint64_t first, std::uint64_t count) {
  if (first == 0 || count == 0) return;
  if (runs_.others_in_order(first, count)) [[likely]] return;
  const std::uint64_t last = first + std::min(count - 1, ~std::uint64_t{0} - first);
  for (std::uint64_t seq = first;; ++seq) {
    const numbering::Verdict verdict = runs_.other(seq);
    follow_live();
    // Those no run could have, and late ones of the run followed, are kept: they may be a
    // new run's, ahead of its snapshot.
    if (verdict.hold) hold(DepthUpdate::numbers(seq, 1), verdict.foreign, verdict.left);
    if (verdict.retake >= 0) [[unlikely]] retake(verdict, seq);
    if (seq == last) break;
  }
}

void L2Book::hold(const DepthUpdate& update, bool foreign, bool left) {
  const std::uint64_t now = runs_.arrivals();
  while (!held_.empty() && (held_.size() >= kHeldRows || now - held_.front().at > kHoldFor)) held_.pop_front();
  held_.push_back(HeldRow{now, runs_.last_next(), update, foreign, left});
}

void L2Book::show(std::size_t slot) {
  // The rows shown go aside as that run's, and the followed run's come in their place.
  update_count += bids.size() + asks.size();  // the rows removed, then those brought
  RunRows& left = aside_[shown_];
  std::swap(bids, left.bids);
  std::swap(asks, left.asks);
  std::swap(snapshot_seq, left.snapshot_seq);
  RunRows& brought = aside_[slot];
  std::swap(bids, brought.bids);
  std::swap(asks, brought.asks);
  std::swap(snapshot_seq, brought.snapshot_seq);
  update_count += bids.size() + asks.size();
  shown_ = slot;
  snapshot_open = in_snapshot_ != 0 && (snapshot_runs_ & (1U << slot)) != 0;
}

void L2Book::begin_snapshot(std::uint64_t seq, bool stream) {
  in_snapshot_ = seq;
  snapshot_runs_ = 0;
  snapshot_started_ = -1;
  snapshot_open = false;
  if (seq == 0) {
    // A new book from scratch: its order starts afresh, and so does its numbering.
    update_count += bids.size() + asks.size();  // the rows removed; an empty book changes nothing
    bids.clear();
    asks.clear();
    snapshot_seq = 0;
    for (RunRows& run : aside_) {
      run.bids.clear();
      run.asks.clear();
      run.snapshot_seq = 0;
    }
    runs_.restart();
    shown_ = runs_.live();
    held_.clear();
    snapshot_open = true;
    // The old connection's book is gone; the new one's comes with its first snapshot.
    if (resync_ == Resync::AwaitReset) resync_ = Resync::AwaitSnapshot;
    return;
  }
  join_live(seq);
  const numbering::Verdict verdict = runs_.snapshot(seq, stream);
  if (verdict.started >= 0) {
    RunRows& fresh = aside_[static_cast<std::size_t>(verdict.started)];
    fresh.bids.clear();
    fresh.asks.clear();
    fresh.snapshot_seq = 0;
    snapshot_started_ = verdict.started;
  }
  follow_live();
  for (numbering::RunSet runs = verdict.take; runs != 0; runs &= static_cast<numbering::RunSet>(runs - 1)) {
    const auto slot = static_cast<std::size_t>(std::countr_zero(runs));
    const bool shown = slot == shown_;
    std::uint64_t& run_snapshot = shown ? snapshot_seq : aside_[slot].snapshot_seq;
    if (seq < run_snapshot) continue;  // older than the run's own snapshot: its rows are ignored
    BookSide& run_bids = shown ? bids : aside_[slot].bids;
    BookSide& run_asks = shown ? asks : aside_[slot].asks;
    const std::size_t removed = run_bids.forget_up_to(seq) + run_asks.forget_up_to(seq);
    run_snapshot = seq;
    snapshot_runs_ |= static_cast<numbering::RunSet>(1U << slot);
    if (shown) {
      update_count += removed;
      snapshot_open = true;
    }
    // What the run followed lost up to here, the snapshot replaces.
    if (slot == runs_.live()) runs_.healed_up_to(seq);
  }
}

void L2Book::join_live(std::uint64_t seq) {
  // The numbers held from the snapshot on, each within kSupport of the one before: when they
  // run on to the snapshot the run followed started from, this one is an earlier one of its
  // own. What they hold is older than that snapshot.
  std::uint64_t reached = seq;
  std::uint64_t reached_at = 0;
  for (bool grew = true; grew;) {
    grew = false;
    for (const HeldRow& held : held_) {
      if (held.foreign && held.row.seq > reached && held.row.seq - reached <= numbering::RunTracker::kSupport) {
        reached = held.row.seq;
        reached_at = std::max(reached_at, held.at);
        grew = true;
      }
    }
  }
  if (reached == seq || !runs_.joins_live(seq, reached, reached_at)) return;
  std::erase_if(held_, [&](const HeldRow& held) { return held.foreign && held.row.seq > seq && held.row.seq <= reached; });
}

void L2Book::end_snapshot() {
  const std::uint64_t seq = in_snapshot_;
  const int started = snapshot_started_;
  // A new connection's first numbered snapshot, taken by the run shown: its book is known.
  if (resync_ == Resync::AwaitSnapshot && seq != 0 && ((snapshot_runs_ >> shown_) & 1U) != 0) resync_ = Resync::None;
  in_snapshot_ = 0;
  snapshot_runs_ = 0;
  snapshot_started_ = -1;
  snapshot_open = false;
  if (started < 0 || held_.empty()) return;
  // A run has started: the envelopes held that are numbered after its snapshot may be its
  // own that overtook it. Those are dense: the new run's numbers from its snapshot on, each
  // within kSupport of the one before (copies of the run followed are scattered among its
  // numbers). First those no run could have (the run followed had their numbers too), in the
  // order of their numbers while they follow on so; then those the run followed took as late
  // ones (it had lost their numbers) where they fall among the numbers so reached and came in
  // line with them: a run's envelopes come in the order of their numbers but for kMargin
  // places (a late one of the run followed came earlier). Each is offered once.
  const std::uint64_t now = runs_.arrivals();
  std::erase_if(held_, [&](const HeldRow& held) { return now - held.at > kHoldFor; });  // the snapshot cannot be that late
  std::sort(held_.begin(), held_.end(), [](const HeldRow& a, const HeldRow& b) { return a.row.seq < b.row.seq; });
  const auto slot = static_cast<std::size_t>(started);
  constexpr auto kMargin = static_cast<std::int64_t>(numbering::RunTracker::kMargin);
  // The chain from the snapshot on: held entries no run could have, each within kSupport of
  // the one before.
  struct Chain {
    std::uint64_t reached = 0;  // its highest number (the late ones below it)
    std::uint64_t last_at = 0;  // when that one came
    bool any = false;
    std::uint64_t below = ~std::uint64_t{0};  // offered: up to reached, and only below this
  };
  // A wider gap is one the network's loss left (a burst of lost datagrams) when what follows
  // it is no copy of a number a run had, and came in line with what came before it: nothing
  // arrives while datagrams are lost, so the run's envelopes on either side of the gap come
  // close together. The first after the snapshot has nothing before it to be in line with.
  const auto across_loss = [&](const HeldRow& held, const Chain& chain) {
    if (runs_.copy_of_kept(held.row.seq)) return false;
    if (!chain.any) return true;
    constexpr std::uint64_t kNear = numbering::RunTracker::kMargin;
    return held.at + kNear >= chain.last_at && held.at <= chain.last_at + kNear;
  };
  const auto chain_of = [&] {
    Chain chain{seq, 0, false};
    for (const HeldRow& held : held_) {
      if (!held.foreign || held.row.seq <= seq) continue;
      if (held.row.seq - chain.reached > numbering::RunTracker::kSupport && !across_loss(held, chain)) break;
      chain.reached = held.row.seq;
      chain.last_at = held.at;
      chain.any = true;
    }
    return chain;
  };
  // Those of the chain, in the order of their numbers; late ones of the run followed only
  // where they came in line with the chain's last.
  const auto offer = [&](const Chain& chain, bool foreign, bool apart = false) {
    std::vector<HeldRow> offered;
    std::erase_if(held_, [&](HeldRow& held) {
      if (held.foreign != foreign || held.row.seq <= seq || held.row.seq > chain.reached ||
          held.row.seq >= chain.below) {
        return false;
      }
      if (!foreign) {
        const auto by_number = -static_cast<std::int64_t>(chain.reached - held.row.seq);
        const auto by_arrival = static_cast<std::int64_t>(held.at) - static_cast<std::int64_t>(chain.last_at);
        if (by_arrival - by_number > kMargin || by_number - by_arrival > kMargin) return false;
      }
      offered.push_back(std::move(held));
      return true;
    });
    for (const HeldRow& held : offered) {
      const numbering::Verdict verdict =
          runs_.held(held.row.seq, held.foreign, held.after_next, slot, held.row.stream, apart);
      follow_live();
      if (held.row.kind == DepthUpdate::Kind::Row) take(verdict.take, held.row);
    }
  };
  const Chain foreign = chain_of();
  if (foreign.any) {
    offer(foreign, true);
    offer(Chain{foreign.reached, foreign.last_at, true, foreign.reached}, false);
  } else {
    // None that no run could have: a snapshot below everything the run followed took (a
    // restart below where the connection began, or an earlier snapshot of its own), or a
    // restart whose first envelopes a run the book left took as late ones of its own. Those
    // the runs took as late ones run on from it too: below all the numbers of the run
    // followed when the snapshot's run is beside it; in line with the snapshot's arrival
    // when the book turned to it.
    const bool turned = runs_.live() == slot;
    const std::uint64_t below = turned ? ~std::uint64_t{0} : runs_.lowest(runs_.live());
    Chain late{seq, 0, false, below};
    for (const HeldRow& held : held_) {
      if (held.foreign || held.row.seq <= seq || held.row.seq >= below) continue;
      // Datagrams lost right after the snapshot leave a gap before the first of them, bridged
      // as a run takes its next numbers: up to kMargin without a jump, and only where no run
      // kept had a number of the gap (then those above it are more likely that run's own).
      const std::uint64_t gap = held.row.seq - late.reached;
      if (gap > (late.any ? numbering::RunTracker::kSupport : numbering::RunTracker::kMargin)) break;
      if (gap > numbering::RunTracker::kSupport) {
        bool had = false;
        for (std::uint64_t n = late.reached + 1; n < held.row.seq && !had; ++n) had = runs_.copy_of_kept(n);
        if (had) break;
      }
      if (turned) {
        const auto by_number = static_cast<std::int64_t>(std::min<std::uint64_t>(held.row.seq - seq, kHoldFor));
        const auto by_arrival = static_cast<std::int64_t>(held.at) - static_cast<std::int64_t>(now);
        if (by_number - by_arrival > 2 * kMargin) break;
      }
      late.reached = held.row.seq;
      late.last_at = held.at;
      late.any = true;
    }
    if (late.any) offer(late, false, !runs_.had_just_above(late.reached));
  }
  std::sort(held_.begin(), held_.end(), [](const HeldRow& a, const HeldRow& b) { return a.at < b.at; });
}

// Both folds follow the visiting order exactly, comparisons included, so a row whose
// price is not a number behaves the same way wherever it is met.
std::optional<double> L2Book::best_bid() const {
  std::optional<double> best;
  bids.for_each([&](std::int32_t, const BookLevel& row) {
    if (!best || !(*best > row.price)) best = row.price;
  });
  return best;
}

std::optional<double> L2Book::best_ask() const {
  std::optional<double> best;
  asks.for_each([&](std::int32_t, const BookLevel& row) {
    if (!best || row.price < *best) best = row.price;
  });
  return best;
}

std::int64_t L2Book::price_key(double price) {
  const double scaled = std::round(price * 10000.0);  // halves away from zero
  if (std::isnan(scaled)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (scaled >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

namespace {

struct Entry {
  std::int64_t key;
  std::int64_t size;
  std::uint32_t seq;  // visiting order
  const BookLevel* row;
};

}  // namespace

namespace {

// Levels of one side, sorted; when `floor` is given only those priced above it.
std::vector<AggregatedLevel> build_levels(const BookSide& rows, std::size_t max_levels, bool descending,
                                          const double* floor) {
  std::vector<AggregatedLevel> levels;
  if (rows.empty() || max_levels == 0) return levels;

  std::vector<Entry> entries;
  entries.reserve(rows.size());
  std::size_t direct = 0;  // rows kept by position come first in the visiting order
  rows.for_each([&](std::int32_t position, const BookLevel& row) {
    if (position >= 0 && position < BookSide::kDirectPositions) ++direct;
    entries.push_back(
        Entry{L2Book::price_key(row.price), row.size, static_cast<std::uint32_t>(entries.size()), &row});
  });

  // One order gives the groups (equal keys adjacent), the exchanges of each group largest
  // size first, and equal sizes in visiting order, which is what a stable size sort of
  // the rows in visiting order would give. It is a total order (seq is unique), so any
  // way of reaching it gives the same result.
  const auto before = [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.size != b.size) return a.size > b.size;
    return a.seq < b.seq;
  };
  // Feeds number their rows from the best price outwards, so the rows kept by position
  // (visited first, by position) usually come by price already, one way or the other:
  // then only rows sharing a price need ordering. The other rows (visited by position, which
  // says little about their prices) are sorted on their own and merged in.
  const auto direct_end = entries.begin() + static_cast<std::ptrdiff_t>(direct);
  const auto falls = [](const Entry& a, const Entry& b) { return a.key > b.key; };
  const auto rises = [](const Entry& a, const Entry& b) { return a.key < b.key; };
  const bool up = std::adjacent_find(entries.begin(), direct_end, falls) == direct_end;
  const bool down = !up && std::adjacent_find(entries.begin(), direct_end, rises) == direct_end;
  if (up || down) {
    if (down) std::reverse(entries.begin(), direct_end);
    for (auto run = entries.begin(); run != direct_end;) {
      const auto key = run->key;
      const auto run_end = std::find_if(run, direct_end, [key](const Entry& e) { return e.key != key; });
      if (run_end - run > 1) std::sort(run, run_end, before);
      run = run_end;
    }
  } else {
    std::sort(entries.begin(), direct_end, before);
  }
  if (direct_end != entries.end()) {
    std::sort(direct_end, entries.end(), before);
    std::inplace_merge(entries.begin(), direct_end, entries.end(), before);
  }

  struct Group {
    std::size_t begin;
    std::size_t end;
    const BookLevel* first;  // earliest visited row: gives the level's price
  };
  std::vector<Group> groups;
  groups.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    const Entry* first = &entries[i];
    while (j < entries.size() && entries[j].key == entries[i].key) {
      if (entries[j].seq < first->seq) first = &entries[j];
      ++j;
    }
    groups.push_back(Group{i, j, first->row});
    i = j;
  }

  // The key is a non-decreasing function of the price and distinct groups have distinct
  // keys, so key order is price order for every level with a real price. Only the key-0
  // group can carry a not-a-number price; it is moved behind all others so that it never
  // splits the ordered levels.
  if (descending) std::reverse(groups.begin(), groups.end());
  std::stable_partition(groups.begin(), groups.end(),
                        [](const Group& g) { return !std::isnan(g.first->price); });

  if (floor != nullptr) {
    std::erase_if(groups, [floor](const Group& g) { return !(g.first->price > *floor); });
  }

  const std::size_t keep = std::min(max_levels, groups.size());
  levels.reserve(keep);
  for (std::size_t g = 0; g < keep; ++g) {
    const Group& group = groups[g];
    AggregatedLevel level;
    level.price = group.first->price;
    level.exchanges.reserve(group.end - group.begin);
    std::uint64_t total = 0;  // two's-complement wrap, never undefined overflow
    for (std::size_t k = group.begin; k < group.end; ++k) {
      total += static_cast<std::uint64_t>(entries[k].size);
      level.exchanges.emplace_back(entries[k].row->exchange, entries[k].size);
    }
    level.total_size = static_cast<std::int64_t>(total);
    levels.push_back(std::move(level));
  }
  return levels;
}

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& rows, std::size_t max_levels,
                                               bool descending) {
  return build_levels(rows, max_levels, descending, nullptr);
}

std::vector<AggregatedLevel> L2Book::aggregate_above(const BookSide& rows, std::size_t max_levels,
                                                     double floor) {
  return build_levels(rows, max_levels, false, &floor);
}

}  // namespace depthwatch::book
