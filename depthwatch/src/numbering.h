// Where each envelope of the relay's numbering goes, on one connection.
//
// The relay numbers every message of a connection one after the other: book rows and
// snapshots, and trades, volume, status lines, limit bands. Over QUIC they come out of order:
// datagrams by a few places, and a snapshot on a stream by hundreds (it is sent again until it
// arrives); datagrams may be lost, one by one or in bursts, or come twice. Over WebSocket they
// come in order and none is lost.
//
// `Numbering` reads the numbers alone (it knows nothing of prices and sizes) and places only
// what it can be sure of. Anything else is a doubt, and the way back from a doubt is the
// relay's book on a new connection (its subscription brings a snapshot), not a guess.
//
// The one bound it rests on, kLate: an envelope arrives at most kLate numbered envelopes after
// any envelope the relay sent after it. The floor is the highest number as it stood kLate
// arrivals ago. A datagram comes at most kAllow arrivals late, and most within kMark places.
//
// The rules, each envelope through them once:
// 1. The first number of a connection is taken, whatever it is.
// 2. A number above the highest is taken (the next numbers); those it jumps over are holes,
//    but over an in-order transport they are numbers the relay skipped and count as had.
// 3. A number in a hole above the floor is taken (a late one): from a stream at any distance,
//    from a datagram only above the highest datagram number as it stood kAllow arrivals ago
//    (a datagram lost is gone for good; stream data is sent again until it arrives, and may
//    be handled before datagrams that came with it).
// 4. A number had already, or one a snapshot taken covers, is a copy and is dropped; so is a
//    datagram later than rule 3 allows, its number still a hole (rule 6). Further below
//    the highest than the numbers kept (kWindow, after the relay skipped many), whether a
//    number came is not known: a row there above the newest snapshot, sent on this connection
//    and no later than rule 3 allows, is placed by its number, which a copy cannot harm.
// 5. A snapshot is taken when it is above the highest, or in a hole above the floor and above
//    the newest snapshot taken; it covers every number below it.
// 6. Over datagrams, a hole above the newest snapshot taken is lost once it is more than
//    kMark below the highest datagram number, or at or below it as it stood kAllow arrivals
//    ago, until a late one fills it or a newer snapshot covers it: every number above a
//    snapshot was sent on this connection, whatever came first.
// 7. The relay numbered again (`renumbered`): any other snapshot (at a number had, below the
//    newest snapshot taken, below the numbers kept), a number at or below the floor, kCopies
//    dropped (rule 4) with no next number between them (a network copies and delays datagrams
//    one by one), kEarlyCopies copies of datagrams that came before the connection's first
//    snapshot, above it (its new rows meet the old numbering's that overtook that snapshot),
//    or no snapshot taken within kLate arrivals of the connection's first number.
//    Nothing is taken from then on; only a new connection (`restart`) clears it.
//
// What numbers alone cannot tell (the README says what the trader sees): a restart numbered
// above the highest reads as the relay going on (its snapshot replaces the book, so only rows
// that overtook it land on the old book); a restart in a hole reads as late ones until it
// meets numbers had; a restart below a connection's snapshot that its numbers overtook shows
// that snapshot's book until kCopies of them come; a relay that skips numbers over QUIC reads
// as loss.
#pragma once

#include <array>
#include <cstdint>

namespace depthwatch::numbering {

enum class Place : std::uint8_t {
  Next,  // above everything taken so far: newer than anything the book holds
  Late,  // in a hole: place it by its number
  Copy,  // dropped
  Doubt, // dropped: the relay numbered again (or did since the connection began)
};

class Numbering {
 public:
  // The bound: how late an envelope can arrive, in numbered envelopes.
  static constexpr std::uint64_t kLate = 4096;
  // How often the floor moves up.
  static constexpr std::uint64_t kCheckEvery = kLate / 8;
  // The numbers below the highest whose arrival is kept, one bit each.
  static constexpr std::uint64_t kWindow = 4 * kLate;
  // How late a datagram can come, in arrivals: one later than that is gone.
  static constexpr std::uint64_t kAllow = 64;
  // How far behind the highest datagram number a hole is taken as lost (a late datagram still
  // fills it within kAllow): the network reorders datagrams by a few places.
  static constexpr std::uint64_t kMark = 32;
  // Numbers dropped in a row (rule 4), with no next number between them, that show the relay
  // numbering again: a network copies and delays datagrams one by one.
  static constexpr std::uint32_t kCopies = 8;
  // Copies of numbers that overtook the connection's snapshot that show the relay numbering
  // again (below them).
  static constexpr std::uint32_t kEarlyCopies = 2;

  Numbering();

  // A new connection: its numbering starts afresh.
  void restart();
  // The connection's transport delivers in order and loses nothing (WebSocket), so a number
  // it never gave was skipped by the relay. Read at the connection's first number.
  bool in_order = false;

  // A numbered row, or the number of an envelope without rows (seq != 0); `stream`: it came
  // on a QUIC stream.
  Place number(std::uint64_t seq, bool stream = false) {
    if (seq > top_ && seq - top_ <= 64 && top_ != 0 && !renumbered_) [[likely]] {
      arrive();
      advance_near(seq);
      if (!stream) dtop_ = seq;
      copies_ = 0;
      return Place::Next;
    }
    return place(seq, stream, false);
  }
  // A numbered snapshot's opening marker (seq != 0). When it is taken (Next or Late) it
  // covers every number up to it.
  Place snapshot(std::uint64_t seq, bool stream = false) { return place(seq, stream, true); }
  // The numbers first .. first + count - 1 of envelopes without rows, arrived in that order.
  void numbers(std::uint64_t first, std::uint64_t count);

  bool renumbered() const { return renumbered_; }
  // Whether a snapshot has been taken on this connection: its book is known from then on.
  bool covered() const { return covered_ != 0; }
  // Numbers lost (rule 6) that nothing filled and no newer snapshot covered. Always 0 over
  // an in-order transport, and before the connection's first snapshot.
  std::uint64_t lost() const;

  std::uint64_t top() const { return top_; }

 private:
  static constexpr std::size_t kChecks = kLate / kCheckEvery + 1;
  static constexpr std::size_t kWords = kWindow / 64;

  Place place(std::uint64_t seq, bool stream, bool snapshot);
  void take_first(std::uint64_t seq);
  void advance_near(std::uint64_t seq);  // a new highest at most 64 above the last
  void advance_far(std::uint64_t seq);   // a new highest further above
  void checkpoint();
  // One more numbered envelope: the highest datagram number as it stood is kept for kAllow
  // arrivals.
  void arrive() {
    if (++arrivals_ >= next_check_) [[unlikely]] checkpoint();
    dtops_[arrivals_ % kAllow] = dtop_;
  }
  // The highest datagram number as it stood kAllow arrivals ago.
  std::uint64_t dfloor() const { return dtops_[(arrivals_ + 1) % kAllow]; }
  // The lowest number whose arrival is kept, less one.
  std::uint64_t window_floor() const { return top_ > kWindow ? top_ - kWindow : 0; }
  bool had(std::uint64_t seq) const { return (seen_[(seq / 64) % kWords] >> (seq % 64)) & 1U; }
  void set(std::uint64_t seq) { seen_[(seq / 64) % kWords] |= std::uint64_t{1} << (seq % 64); }
  // The numbers from .. to (within the window) not had.
  std::uint64_t holes(std::uint64_t from, std::uint64_t to) const;
  // Counts the holes that passed the allowance since the last count (rule 6), or those up
  // to `line`.
  void count_lost() const;
  void count_to(std::uint64_t line) const;
  // Before the highest number moves up to `seq`: counts what would leave the window uncounted.
  void keep_window(std::uint64_t seq) const;
  // Where they are counted to: the holes more than kMark below the highest datagram number,
  // or that one passed kAllow arrivals ago.
  std::uint64_t loss_line() const {
    const std::uint64_t below = dtop_ > kMark ? dtop_ - kMark : 0;
    return below > dfloor() ? below : dfloor();
  }

  std::array<std::uint64_t, kWords> seen_{};  // number n has bit n % 64 of word (n / 64) % kWords
  std::uint64_t top_ = 0;                     // the highest number taken; 0: none yet
  std::uint64_t dtop_ = 0;                    // the highest number a datagram brought
  std::uint64_t first_ = 0;                   // the connection's first number
  std::uint64_t floor_ = 0;                   // nothing numbered at or below this is late
  std::uint64_t covered_ = 0;                 // the newest snapshot taken
  std::uint64_t early_top_ = 0;  // the highest number that came before the connection's first snapshot
  std::uint32_t early_copies_ = 0;  // copies of the numbers up to it since
  std::array<std::uint64_t, kChecks> tops_{};  // the highest at the last checkpoints, a ring
  std::array<std::uint64_t, kAllow> dtops_{};  // the highest datagram number at each of the last arrivals
  std::uint64_t checks_ = 0;
  std::uint64_t arrivals_ = 0;
  std::uint64_t next_check_ = kCheckEvery;
  std::uint32_t copies_ = 0;  // dropped since the last next number
  bool in_order_ = false;
  bool renumbered_ = false;
  // Loss (rule 6), counted when asked: the holes above `covered_` up to `counted_to_` are in
  // `lost_` (before the first snapshot, only the line moves).
  mutable std::uint64_t counted_to_ = 0;
  mutable std::uint64_t lost_ = 0;
};

// On the path of every row: kept where the book can inline it.
inline void Numbering::advance_near(std::uint64_t seq) {
  // The numbers top + 1 .. seq, at most 64 of them, so in one word or two: those skipped have
  // not come (their bits stood for numbers a window below), seq has.
  const std::uint64_t from = top_ + 1;
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t& last = seen_[(seq / 64) % kWords];
  std::uint64_t& head = seen_[(from / 64) % kWords];
  const std::uint64_t up_to_seq = all >> (63 - seq % 64);  // bits 0 .. seq % 64
  const std::uint64_t from_on = all << (from % 64);         // bits from % 64 .. 63
  // Over an in-order transport the numbers skipped never come: they count as had.
  const std::uint64_t skipped = in_order_ ? all : 0;
  if (&head == &last) {
    const std::uint64_t span = up_to_seq & from_on;
    last = (last & ~span) | (span & skipped) | (std::uint64_t{1} << (seq % 64));
  } else {
    head = (head & ~from_on) | (from_on & skipped);
    last = (last & ~up_to_seq) | (up_to_seq & skipped) | (std::uint64_t{1} << (seq % 64));
  }
  top_ = seq;
  // The window must not turn over numbers whose loss was not counted yet.
  if (top_ - counted_to_ > kWindow / 2) [[unlikely]] keep_window(top_ + kWindow / 2);
}

}  // namespace depthwatch::numbering
