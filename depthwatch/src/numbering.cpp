#include "depthwatch/src/numbering.h"

#include <algorithm>
#include <bit>

namespace depthwatch::numbering {

namespace {
constexpr std::uint64_t kAll = ~std::uint64_t{0};
}  // namespace

Numbering::Numbering() { restart(); }

void Numbering::restart() {
  seen_.fill(0);
  top_ = 0;
  dtop_ = 0;
  first_ = 0;
  floor_ = 0;
  covered_ = 0;
  early_top_ = 0;
  early_copies_ = 0;
  tops_.fill(0);
  dtops_.fill(0);
  checks_ = 0;
  arrivals_ = 0;
  next_check_ = kCheckEvery;
  copies_ = 0;
  in_order_ = false;
  renumbered_ = false;
  counted_to_ = 0;
  lost_ = 0;
}

void Numbering::take_first(std::uint64_t seq) {
  top_ = seq;
  first_ = seq;
  in_order_ = in_order;
  set(seq);
  // In order, nothing numbered below the first number comes on this connection; otherwise
  // the subscription's snapshot, overtaken on its stream, may.
  floor_ = in_order_ ? seq - 1 : 0;
}

Place Numbering::place(std::uint64_t seq, bool stream, bool snapshot) {
  arrive();
  if (renumbered_) return Place::Doubt;
  const auto copy = [this] {
    if (++copies_ < kCopies) return Place::Copy;
    renumbered_ = true;
    return Place::Doubt;
  };
  const auto cover = [&] {
    if (!snapshot || seq <= covered_) return;
    // The connection's book came after numbers above it: those came before it.
    if (covered_ == 0 && seq < top_) early_top_ = top_;
    covered_ = seq;
    // Loss counts from it on: what passed the allowance above it (it is within the window,
    // rule 7) is lost, whatever came first on the connection.
    lost_ = counted_to_ > covered_ ? holes(covered_ + 1, counted_to_) : 0;
  };
  if (top_ == 0) {
    take_first(seq);
    if (!stream) dtop_ = seq;
    cover();
    return Place::Next;
  }
  if (seq > top_) {
    if (seq - top_ <= 64) {
      advance_near(seq);
    } else {
      advance_far(seq);
    }
    if (!stream) dtop_ = seq;
    copies_ = 0;
    cover();
    return Place::Next;
  }
  if (seq <= floor_) {
    renumbered_ = true;  // later than the bound: not this numbering's
    return Place::Doubt;
  }
  if (seq <= window_floor()) {
    // Whether it came is no longer kept (the relay skipped many numbers since it was sent on
    // this connection): a row placed by its number is right even if it is a copy, a snapshot
    // there is not.
    if (snapshot) {
      renumbered_ = true;
      return Place::Doubt;
    }
    if (seq <= covered_ || seq < first_ || (!stream && seq <= dfloor())) return copy();
    return Place::Late;
  }
  if (had(seq)) {
    if (!snapshot) {
      // Numbers that came before the connection's book, above it, coming again: the relay
      // started again below them, and its new rows meet the numbers that overtook its book.
      // The network copies one now and then; two are the relay's.
      if (!stream && seq > covered_ && seq <= early_top_ && ++early_copies_ >= kEarlyCopies) {
        renumbered_ = true;
        return Place::Doubt;
      }
      return copy();
    }
    renumbered_ = true;  // the relay sends a snapshot's number once
    return Place::Doubt;
  }
  if (seq <= covered_) {
    if (snapshot) {
      renumbered_ = true;  // the relay sends its snapshots in order: an older one is a new numbering's
      return Place::Doubt;
    }
    return copy();  // what it covers came, or is older than it
  }
  if (!stream) {
    if (seq <= dfloor()) return copy();  // no datagram is that late: dropped, it stays lost
    dtop_ = std::max(dtop_, seq);
  }
  set(seq);
  if (covered_ != 0 && seq <= counted_to_) --lost_;  // it was counted lost
  cover();
  return Place::Late;
}

void Numbering::numbers(std::uint64_t first, std::uint64_t count) {
  if (first == 0 || count == 0) return;
  const std::uint64_t last = first + count - 1;
  if (!renumbered_ && top_ != 0 && first > top_ && first - top_ <= 32 && count <= 32 && last >= first) [[likely]] {
    for (std::uint64_t n = 0; n < count; ++n) arrive();
    advance_near(last);
    dtop_ = last;
    for (std::uint64_t seq = first; seq != last; ++seq) set(seq);
    copies_ = 0;
    return;
  }
  for (std::uint64_t seq = first;; ++seq) {
    (void)place(seq, false, false);
    if (seq == last || seq == kAll) break;
  }
}

void Numbering::advance_far(std::uint64_t seq) {
  keep_window(seq);
  const std::uint64_t skipped = in_order_ ? kAll : 0;
  if (seq - top_ - 1 >= kWindow) {
    seen_.fill(skipped);  // every number the ring stands for now lies in the jump
  } else {
    for (std::uint64_t n = top_ + 1; n < seq;) {
      std::uint64_t& word = seen_[(n / 64) % kWords];
      const std::uint64_t up_to = seq - n >= 64 - n % 64 ? 63 : (seq - 1) % 64;  // last bit of the jump in this word
      const std::uint64_t span = (kAll >> (63 - up_to)) & (kAll << (n % 64));
      word = (word & ~span) | (span & skipped);
      n += up_to - n % 64 + 1;
    }
  }
  top_ = seq;
  set(seq);
  count_lost();  // numbers that left the window unseen are lost
}

void Numbering::checkpoint() {
  next_check_ = arrivals_ + kCheckEvery;
  tops_[checks_ % kChecks] = top_;
  ++checks_;
  if (checks_ >= kChecks) floor_ = std::max(floor_, tops_[checks_ % kChecks]);
  if (covered_ == 0 && arrivals_ > kLate) renumbered_ = true;  // no snapshot within the bound
}

std::uint64_t Numbering::holes(std::uint64_t from, std::uint64_t to) const {
  std::uint64_t count = 0;
  for (std::uint64_t n = from; n <= to;) {
    const std::uint64_t word = seen_[(n / 64) % kWords];
    const std::uint64_t up_to = to - n >= 63 - n % 64 ? 63 : to % 64;
    const std::uint64_t span = (kAll >> (63 - up_to)) & (kAll << (n % 64));
    count += static_cast<std::uint64_t>(std::popcount(~word & span));
    const std::uint64_t next = n + (up_to - n % 64) + 1;
    if (next <= n) break;  // the top of the range
    n = next;
  }
  return count;
}

void Numbering::count_to(std::uint64_t line) const {
  if (top_ == 0 || line <= counted_to_) return;
  if (covered_ != 0 && !in_order_) {
    std::uint64_t from = std::max(counted_to_, covered_) + 1;
    // Numbers that left the window before they were counted never came (the window is
    // counted before it turns over, but a jump takes whole windows with it).
    const std::uint64_t window_low = top_ >= kWindow ? top_ - kWindow + 1 : 1;
    if (from < window_low) {
      lost_ += std::min(window_low, line + 1) - from;
      from = window_low;
    }
    if (from <= line) lost_ += holes(from, line);
  }
  counted_to_ = line;
}

void Numbering::count_lost() const { count_to(std::min(top_, loss_line())); }

void Numbering::keep_window(std::uint64_t seq) const {
  // What the window is about to lose is counted now: no datagram can bring it any more.
  const std::uint64_t leaving = seq > kWindow ? seq - kWindow : 0;
  count_to(std::min(top_, std::max(loss_line(), leaving)));
}

std::uint64_t Numbering::lost() const {
  if (covered_ == 0 || in_order_) return 0;
  count_lost();
  return lost_;
}

}  // namespace depthwatch::numbering
