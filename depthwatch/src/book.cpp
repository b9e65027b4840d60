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
    // Earlier runs about (a run kept aside among them): whose row is it?
    if (!earlier_tops_.empty()) [[unlikely]] {
      // An open snapshot's rows are its own: they go where it went.
      if (!snapshot_open) {
        const Owner owner = owner_of(seq);
        if (owner == Owner::Nobody) return;
        if (owner == Owner::Replaced) {
          apply_to_replaced(update);
          return;
        }
      }
      if (replaced_) apply_to_replaced(update);
    }
    if (seq > top_) {
      raise_top(seq);  // (a row above every number so far is never older than anything)
    } else {
      if (top_ - seq >= kRestartGap && !snapshot_open) [[unlikely]] keep_early(update);
      if (seq < snapshot_seq || seq < side.changed_at(update.position)) return;
    }
  }
  rows_dropped += change_row(side, update);
  ++update_count;
}

void L2Book::begin_snapshot(std::uint64_t seq) {
  if (seq == 0) {
    // A new book from scratch: its order starts afresh, and so does its numbering.
    update_count += bids.size() + asks.size();  // the rows removed; an empty book changes nothing
    bids.clear();
    asks.clear();
    snapshot_seq = 0;
    snapshot_open = true;
    top_ = 0;
    earlier_tops_.clear();
    replaced_.reset();
    early_rows_.clear();
    restart_open_ = false;
    return;
  }
  if (!earlier_tops_.empty()) {
    const Owner owner = owner_of(seq);
    if (owner == Owner::Nobody) return;
    if (owner == Owner::Replaced) {
      apply_to_replaced(DepthUpdate::snapshot_begin(seq));
      return;
    }
  }
  if (top_ >= kRestartGap && seq <= top_ - kRestartGap) {
    restart_numbering(seq);
    return;
  }
  if (replaced_) apply_to_replaced(DepthUpdate::snapshot_begin(seq));
  if (seq < snapshot_seq) return;  // an older snapshot than the book's: its rows are ignored one by one
  update_count += bids.forget_up_to(seq) + asks.forget_up_to(seq);
  snapshot_seq = seq;
  snapshot_open = true;
  if (seq > top_) raise_top(seq);
}

void L2Book::end_snapshot() {
  snapshot_open = false;
  if (!restart_open_) return;
  restart_open_ = false;
  // The new run's rows that came before its snapshot.
  auto early = std::move(early_rows_);
  early_rows_.clear();
  for (const auto& [kept_at, row] : early) {
    if (row.seq > snapshot_seq) apply(row);
  }
}

void L2Book::restart_numbering(std::uint64_t seq) {
  ++numbering.restarts;
  numbering.restarted_at = seq;
  numbering.had_reached = top_;
  ReplacedRun old;
  std::swap(old.bids, bids);
  std::swap(old.asks, asks);
  old.snapshot_seq = snapshot_seq;
  old.top = top_;
  old.restart_seq = seq;
  update_count += old.bids.size() + old.asks.size();  // the rows removed
  if (earlier_tops_.size() >= kEarlierRuns) earlier_tops_.erase(earlier_tops_.begin());
  earlier_tops_.push_back(top_);
  // A run kept aside already was never sure; the one it replaced is given up.
  replaced_ = std::move(old);
  // Should the snapshot be a late one after all, the old run has it under the usual rule.
  apply_to_replaced(DepthUpdate::snapshot_begin(seq));
  snapshot_seq = seq;
  snapshot_open = true;
  top_ = seq;
  restart_open_ = true;
  for (auto& kept : early_rows_) kept.first = seq;  // they wait for this snapshot's end
}

void L2Book::roll_back(std::uint64_t seq) {
  ReplacedRun& old = *replaced_;
  ++numbering.late_snapshots;
  numbering.late_at = old.restart_seq;
  numbering.goes_on_at = seq;
  update_count += bids.size() + asks.size();  // the rows removed, then those back
  std::swap(bids, old.bids);
  std::swap(asks, old.asks);
  update_count += bids.size() + asks.size();
  snapshot_seq = old.snapshot_seq;
  top_ = old.top;
  if (auto it = std::find(earlier_tops_.begin(), earlier_tops_.end(), old.top); it != earlier_tops_.end()) {
    earlier_tops_.erase(it);
  }
  std::erase_if(earlier_tops_, [this](std::uint64_t top) { return top <= top_; });
  replaced_.reset();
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
  top_ = seq;
  if (!early_rows_.empty() || !earlier_tops_.empty()) [[unlikely]] settle_top(seq);
}

void L2Book::settle_top(std::uint64_t seq) {
  // The run goes on: rows kept long enough ago were its own late ones.
  while (!early_rows_.empty() && seq - early_rows_.front().first >= kRestartGap) early_rows_.pop_front();
  if (!earlier_tops_.empty()) {
    std::erase_if(earlier_tops_, [seq](std::uint64_t top) { return top <= seq; });
  }
  // Far enough past its snapshot: the new run is sure.
  if (replaced_ && seq - replaced_->restart_seq >= kRestartGap) replaced_.reset();
}

void L2Book::keep_early(const DepthUpdate& update) {
  if (early_rows_.size() < kEarlyRows) early_rows_.emplace_back(top_, update);
}

void L2Book::apply_to_replaced(const DepthUpdate& update) {
  ReplacedRun& run = *replaced_;
  if (update.kind == DepthUpdate::Kind::SnapshotBegin) {
    if (update.seq < run.snapshot_seq) return;
    run.bids.forget_up_to(update.seq);
    run.asks.forget_up_to(update.seq);
    run.snapshot_seq = update.seq;
    return;
  }
  BookSide& side = update.side == 0 ? run.bids : run.asks;
  if (update.seq < run.snapshot_seq || update.seq < side.changed_at(update.position)) return;
  rows_dropped += change_row(side, update);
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
