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
    } else {
      note_transport();
      numbering_.numbers(seq, update.count());
    }
    return;
  }
  BookSide& side = update.side == 0 ? bids : asks;
  if (seq == 0) {
    // Unnumbered (a feed without numbers): it applies as it comes.
    rows_dropped += change_row(side, update);
    ++update_count;
    return;
  }
  if (seq == in_snapshot_) [[unlikely]] {
    // A snapshot's rows go where the snapshot went, behind the rows changed after it.
    if (snapshot_taken_ && seq >= side.changed_at(update.position)) {
      rows_dropped += change_row(side, update);
      ++update_count;
    }
    return;
  }
  note_transport();
  switch (numbering_.number(seq, update.stream)) {
    case numbering::Place::Next:
      // Above every number taken: nothing in the book is newer.
      rows_dropped += change_row(side, update);
      ++update_count;
      return;
    case numbering::Place::Late:
      if (change_in_order(side, snapshot_seq, update, rows_dropped)) ++update_count;
      return;
    case numbering::Place::Copy:
    case numbering::Place::Doubt:
      return;
  }
}

void L2Book::begin_snapshot(std::uint64_t seq, bool stream) {
  in_snapshot_ = seq;
  snapshot_taken_ = false;
  snapshot_open = false;
  if (seq == 0) {
    // A new book from scratch (a new connection): its numbering starts afresh.
    update_count += bids.size() + asks.size();  // the rows removed; an empty book changes nothing
    bids.clear();
    asks.clear();
    snapshot_seq = 0;
    numbering_.restart();
    snapshot_taken_ = true;
    snapshot_open = true;
    // The old connection's book is gone; the new one's comes with its first snapshot.
    if (resync_ == Resync::AwaitReset) resync_ = Resync::AwaitSnapshot;
    return;
  }
  note_transport();
  const numbering::Place place = numbering_.snapshot(seq, stream);
  if (place != numbering::Place::Next && place != numbering::Place::Late) return;
  update_count += bids.forget_up_to(seq) + asks.forget_up_to(seq);
  snapshot_seq = seq;
  snapshot_taken_ = true;
  snapshot_open = true;
}

void L2Book::end_snapshot() {
  // A new connection's first numbered snapshot: its book is known.
  if (resync_ == Resync::AwaitSnapshot && in_snapshot_ != 0 && snapshot_taken_) resync_ = Resync::None;
  in_snapshot_ = 0;
  snapshot_taken_ = false;
  snapshot_open = false;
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
