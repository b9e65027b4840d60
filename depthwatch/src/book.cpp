#include "depthwatch/src/book.h"

#include <algorithm>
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

}  // namespace

void L2Book::apply(const DepthUpdate& update) {
  const std::uint64_t seq = update.seq;
  if (update.kind != DepthUpdate::Kind::Row) [[unlikely]] {
    if (update.kind == DepthUpdate::Kind::SnapshotEnd) {
      end_snapshot();
    } else {
      begin_snapshot(seq);
    }
    return;
  }
  BookSide& side = update.side == 0 ? bids : asks;
  if (seq != 0) {
    // A snapshot's rows go where the snapshot went.
    if (seq == in_snapshot_) [[unlikely]] {
      snapshot_row(update);
      return;
    }
    // Earlier runs about (a run kept aside among them): whose row is it?
    if (!earlier_tops_.empty()) [[unlikely]] {
      const Owner owner = owner_of(seq);
      if (owner == Owner::Nobody) return;
      if (owner == Owner::Replaced) {
        apply_aside(*replaced_, update);
        return;
      }
      if (replaced_) apply_aside(*replaced_, update);
    }
    if (candidate_) [[unlikely]] follow_candidate(update);
    if (seq > top_) {
      raise_top(seq);  // (a row above every number so far is never older than anything)
    } else {
      if (top_ - seq >= kRestartGap) [[unlikely]] keep_early(update);
      mark(seq);
      if (seq < snapshot_seq || seq < side.changed_at(update.position)) return;
      if (seq < lowest_) lowest_ = seq;
    }
  } else if (candidate_) [[unlikely]] {
    apply_aside(*candidate_, update);
  }
  rows_dropped += change_row(side, update);
  ++update_count;
}

void L2Book::snapshot_row(const DepthUpdate& update) {
  if (snapshot_open) {
    BookSide& side = update.side == 0 ? bids : asks;
    if (update.seq >= side.changed_at(update.position)) {
      rows_dropped += change_row(side, update);
      ++update_count;
    }
  }
  if (candidate_ && candidate_->in_snapshot) apply_aside(*candidate_, update);
  if (replaced_ && replaced_->in_snapshot) apply_aside(*replaced_, update);
}

void L2Book::begin_snapshot(std::uint64_t seq) {
  in_snapshot_ = seq;
  snapshot_open = false;
  if (candidate_) candidate_->in_snapshot = false;
  if (replaced_) replaced_->in_snapshot = false;
  if (seq == 0) {
    // A new book from scratch: its order starts afresh, and so does its numbering.
    update_count += bids.size() + asks.size();  // the rows removed; an empty book changes nothing
    bids.clear();
    asks.clear();
    snapshot_seq = 0;
    snapshot_open = true;
    top_ = 0;
    start_numbers(0);
    earlier_tops_.clear();
    replaced_.reset();
    candidate_.reset();
    early_rows_.clear();
    restart_open_ = false;
    return;
  }
  if (!earlier_tops_.empty()) {
    const Owner owner = owner_of(seq);
    if (owner == Owner::Nobody) return;
    if (owner == Owner::Replaced) {
      apply_aside(*replaced_, DepthUpdate::snapshot_begin(seq));
      return;
    }
  }
  if (top_ >= kRestartGap && seq <= top_ - kRestartGap) [[unlikely]] {
    if (shows_new_start(seq)) {
      restart_numbering(seq);
      return;
    }
    // Likely a late one: it takes its place in sequence order below, while the run it would
    // start is built aside.
    set_candidate(seq);
  }
  if (replaced_) apply_aside(*replaced_, DepthUpdate::snapshot_begin(seq));
  if (seq > top_) {
    raise_top(seq);
  } else {
    mark(seq);
  }
  if (seq < snapshot_seq) return;  // an older snapshot than the book's: its rows are ignored
  update_count += bids.forget_up_to(seq) + asks.forget_up_to(seq);
  snapshot_seq = seq;
  snapshot_open = true;
  if (seq < lowest_) lowest_ = seq;
}

void L2Book::end_snapshot() {
  in_snapshot_ = 0;
  snapshot_open = false;
  if (replaced_) replaced_->in_snapshot = false;
  if (candidate_ && candidate_->in_snapshot) {
    // Rows that overtook the snapshot are the run's too, were it a new one.
    candidate_->in_snapshot = false;
    for (const EarlyRow& kept : early_rows_) {
      if (kept.row.seq > candidate_->snapshot_seq) {
        apply_aside(*candidate_, kept.row);
        candidate_->top = std::max(candidate_->top, kept.row.seq);
      }
    }
  }
  if (!restart_open_) return;
  restart_open_ = false;
  // The new run's rows that came before its snapshot.
  auto early = std::move(early_rows_);
  early_rows_.clear();
  for (const EarlyRow& kept : early) {
    if (kept.row.seq > snapshot_seq) apply(kept.row);
  }
}

bool L2Book::from_another_run(std::uint64_t seq) const {
  // A late envelope of this run is a number it has not had, not so far below its highest
  // that no path could have held it back that long, and, once the run has a snapshot, not
  // below every number it applied. (Before its first snapshot a connection's first
  // envelopes may come in any order.)
  return top_ - seq >= kSeenWindow || (snapshot_seq != 0 && seq < lowest_) || had(seq);
}

bool L2Book::shows_new_start(std::uint64_t seq) const {
  if (had(seq)) return true;
  for (const EarlyRow& kept : early_rows_) {
    const std::uint64_t n = kept.row.seq;
    if (kept.foreign && n > seq && n - seq < top_ - n) return true;
  }
  return false;
}

bool L2Book::nearer_candidate(std::uint64_t seq) const {
  return seq <= candidate_->top || seq - candidate_->top <= top_ - seq;
}

void L2Book::set_candidate(std::uint64_t seq) {
  if (candidate_ && seq > candidate_->since && nearer_candidate(seq)) {
    // A newer snapshot of the run built aside, were it the relay's.
    apply_aside(*candidate_, DepthUpdate::snapshot_begin(seq));
    candidate_->top = std::max(candidate_->top, seq);
    return;
  }
  candidate_.emplace();
  candidate_->snapshot_seq = seq;
  candidate_->top = seq;
  candidate_->since = seq;
  candidate_->in_snapshot = true;
}

void L2Book::follow_candidate(const DepthUpdate& update) {
  const std::uint64_t seq = update.seq;
  // Above the run's highest: the run goes on (raise_top gives the run aside up).
  if (seq > top_ || seq <= candidate_->since || !nearer_candidate(seq)) return;
  if (from_another_run(seq)) {
    turn_to_candidate();
    return;
  }
  apply_aside(*candidate_, update);
  candidate_->top = std::max(candidate_->top, seq);
}

void L2Book::put_run_aside(std::uint64_t since) {
  ++numbering.restarts;
  numbering.restarted_at = since;
  numbering.had_reached = top_;
  AsideRun old;
  std::swap(old.bids, bids);
  std::swap(old.asks, asks);
  old.snapshot_seq = snapshot_seq;
  old.top = top_;
  old.lowest = lowest_;
  old.since = since;
  update_count += old.bids.size() + old.asks.size();  // the rows removed
  if (earlier_tops_.size() >= kEarlierRuns) earlier_tops_.erase(earlier_tops_.begin());
  earlier_tops_.push_back(top_);
  // A run kept aside already was never sure; the one it replaced is given up.
  replaced_ = std::move(old);
  candidate_.reset();
}

void L2Book::restart_numbering(std::uint64_t seq) {
  put_run_aside(seq);
  // Should the snapshot be a late one after all, the old run has it under the usual rule.
  apply_aside(*replaced_, DepthUpdate::snapshot_begin(seq));
  snapshot_seq = seq;
  snapshot_open = true;
  top_ = seq;
  start_numbers(seq);
  restart_open_ = true;
  for (auto& kept : early_rows_) kept.kept_at = seq;  // they wait for this snapshot's end
}

void L2Book::turn_to_candidate() {
  AsideRun run = std::move(*candidate_);
  put_run_aside(run.since);
  std::swap(bids, run.bids);
  std::swap(asks, run.asks);
  update_count += bids.size() + asks.size();  // the rows it brings
  snapshot_seq = run.snapshot_seq;
  top_ = run.top;
  start_numbers(run.since);
  mark(run.since);
  early_rows_.clear();  // the run aside has had them
  restart_open_ = false;
}

void L2Book::roll_back(std::uint64_t seq) {
  AsideRun& old = *replaced_;
  ++numbering.late_snapshots;
  numbering.late_at = old.since;
  numbering.goes_on_at = seq;
  update_count += bids.size() + asks.size();  // the rows removed, then those back
  std::swap(bids, old.bids);
  std::swap(asks, old.asks);
  update_count += bids.size() + asks.size();
  snapshot_seq = old.snapshot_seq;
  top_ = old.top;
  start_numbers(old.lowest);
  if (auto it = std::find(earlier_tops_.begin(), earlier_tops_.end(), old.top); it != earlier_tops_.end()) {
    earlier_tops_.erase(it);
  }
  std::erase_if(earlier_tops_, [this](std::uint64_t top) { return top <= top_; });
  replaced_.reset();
  candidate_.reset();
  early_rows_.clear();
  snapshot_open = false;
  restart_open_ = false;
}

L2Book::Owner L2Book::owner_of(std::uint64_t seq) {
  if (seq <= top_) return Owner::Book;
  // The nearest of: the current run's next numbers; a late envelope of an earlier run, a
  // little below where that run had reached; the kept run going on past its highest.
  std::uint64_t nearest = seq - top_;
  Owner owner = Owner::Book;
  bool goes_on = false;
  for (const std::uint64_t top : earlier_tops_) {
    const bool kept = replaced_ && top == replaced_->top;
    if (top > seq && top - seq < nearest) {
      nearest = top - seq;
      owner = kept ? Owner::Replaced : Owner::Nobody;
      goes_on = false;
    } else if (kept && top < seq && seq - top < nearest) {
      nearest = seq - top;
      owner = Owner::Book;
      goes_on = true;
    }
  }
  // The restart was a late snapshot: the book goes back to the run it had replaced.
  if (goes_on) roll_back(seq);
  return owner;
}

void L2Book::raise_top(std::uint64_t seq) {
  if (seq - top_ <= 64 && lowest_ != 0) [[likely]] {
    advance_seen(seq);
  } else {
    note_jump(seq);
  }
  top_ = seq;
  if (!early_rows_.empty() || !earlier_tops_.empty() || candidate_) [[unlikely]] settle_top(seq);
}

void L2Book::advance_seen(std::uint64_t seq) {
  // The numbers top_ + 1 .. seq, at most 64 of them, so in one word or two: those skipped
  // have not come yet (their bits stood for numbers a window below), seq has.
  const std::uint64_t from = top_ + 1;
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t& last = seen_[(seq / 64) % kSeenWords];
  std::uint64_t& first = seen_[(from / 64) % kSeenWords];
  const std::uint64_t up_to_seq = all >> (63 - seq % 64);  // bits 0 .. seq % 64
  const std::uint64_t from_on = all << (from % 64);         // bits from % 64 .. 63
  if (&first == &last) {
    last = (last & ~(up_to_seq & from_on)) | (std::uint64_t{1} << (seq % 64));
  } else {
    first &= ~from_on;
    last = (last & ~up_to_seq) | (std::uint64_t{1} << (seq % 64));
  }
}

void L2Book::note_jump(std::uint64_t seq) {
  if (lowest_ == 0) {
    // The run's first number.
    lowest_ = seq;
    first_ = seq;
    clear_seen();
  } else if (seq - top_ - 1 >= kSeenWindow) {
    clear_seen();  // every number the ring held is out of the window now
  } else {
    // The numbers between have not come yet: their bits stood for numbers a window below.
    for (std::uint64_t n = top_ + 1; n < seq; ++n) {
      if (n % 64 == 0 && seq - n >= 64) {
        seen_[(n / 64) % kSeenWords] = 0;
        n += 63;
      } else {
        seen_[(n / 64) % kSeenWords] &= ~(std::uint64_t{1} << (n % 64));
      }
    }
  }
  set_seen(seq);
  seen_set_ = true;
}

void L2Book::clear_seen() {
  if (seen_.empty()) {
    seen_.assign(kSeenWords, 0);
  } else if (seen_set_) {
    std::fill(seen_.begin(), seen_.end(), 0);
  }
  seen_set_ = false;
}

void L2Book::settle_top(std::uint64_t seq) {
  // The run goes on: a snapshot far below was a late one after all.
  if (candidate_) {
    ++numbering.late_far;
    numbering.late_far_at = candidate_->since;
    numbering.late_far_top = seq;
    candidate_.reset();
  }
  // Rows kept long enough ago were the run's own late ones.
  while (!early_rows_.empty() && seq - early_rows_.front().kept_at >= kRestartGap) early_rows_.pop_front();
  if (!earlier_tops_.empty()) {
    std::erase_if(earlier_tops_, [seq](std::uint64_t top) { return top <= seq; });
  }
  // Far enough past its snapshot: the new run is sure.
  if (replaced_ && seq - replaced_->since >= kRestartGap) replaced_.reset();
}

void L2Book::keep_early(const DepthUpdate& update) {
  if (early_rows_.size() < kEarlyRows) early_rows_.push_back(EarlyRow{top_, update, from_another_run(update.seq)});
}

void L2Book::start_numbers(std::uint64_t lowest) {
  lowest_ = lowest;
  first_ = top_;  // which numbers below the highest came is not known
  clear_seen();
  if (top_ != 0) {
    set_seen(top_);
    seen_set_ = true;
  }
}

void L2Book::mark(std::uint64_t seq) {
  if (first_ == 0 || top_ - seq >= kSeenWindow) return;
  if (seq < first_) first_ = seq;  // the bits between are clear: those numbers never came
  set_seen(seq);
}

bool L2Book::had(std::uint64_t seq) const {
  if (first_ == 0 || seq < first_ || seq > top_ || top_ - seq >= kSeenWindow) return false;
  return (seen_[(seq / 64) % kSeenWords] >> (seq % 64)) & 1U;
}

void L2Book::apply_aside(AsideRun& run, const DepthUpdate& update) {
  if (update.kind == DepthUpdate::Kind::SnapshotBegin) {
    run.in_snapshot = update.seq >= run.snapshot_seq;
    if (!run.in_snapshot) return;
    run.bids.forget_up_to(update.seq);
    run.asks.forget_up_to(update.seq);
    run.snapshot_seq = update.seq;
    return;
  }
  BookSide& side = update.side == 0 ? run.bids : run.asks;
  if (update.seq != 0 && (update.seq < run.snapshot_seq || update.seq < side.changed_at(update.position))) return;
  change_row(side, update);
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
