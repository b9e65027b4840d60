// Which run of the relay's numbering each envelope belongs to.
//
// The relay numbers every message of a connection (book rows, trades, volume, status lines,
// limit bands, company information) one after the other, and a relay that restarts (behind a
// proxy that keeps the connection) numbers from the start again on the same connection.
// Envelopes also arrive out of order: over QUIC a snapshot on a stream can be overtaken by
// hundreds of datagrams, and the last envelopes of a run can come after the first of the next.
// So a number below the highest one so far is either a late envelope of the run, a copy, or
// one of a new run, and only later envelopes tell which.
//
// `RunTracker` reads the numbers alone (it knows nothing of prices and sizes) and is handed
// every numbered envelope the connection receives, in the order the feed processes them: the
// book's rows and snapshots, and the numbers of every other message (`other`, `others`). With
// every number seen, a run's numbers are dense (only lost datagrams and a relay that skips
// numbers leave holes), whether a run had a number is known exactly, and a gap is a real loss.
//
// The one bound everything rests on, kLate: an envelope arrives at most kLate numbered
// envelopes (copies included) after any envelope the relay sent after it. From it:
// - A late envelope of a run is numbered above the run's highest number as it stood kLate
//   arrivals ago (its floor): every number above that came within the last kLate arrivals,
//   and the run keeps which of them it had (kWindow numbers below its highest, exactly). A
//   run a snapshot started has nothing of its own below that snapshot either, and no run has
//   anything kWindow or more below the lowest number it took (what the relay sent before that
//   number came within the bound too).
// - A number more than kMargin above the live run's highest is a jump: the relay skipped
//   numbers, or the network lost a burst of datagrams. A datagram lost is gone for good, so
//   the numbers jumped over, more than kMargin from either end, never come on a datagram.
//   An envelope on a QUIC stream (a snapshot, `stream`) is sent again until it arrives, late
//   by the gap and a round trip: one numbered inside such a hole is the run's late one.
// - A copy arrives within the bound too: a number the run had, above its floor, is a copy of
//   its own or another run's, never its own late one.
// - The relay sends a new run only after the old one, so the old run's last envelopes all
//   arrive within kLate after the new run's first: a run the book has left, and a run a
//   snapshot started that the book did not turn to, are forgotten once kLate arrivals have
//   passed (checked every kCheckEvery, so within kLate + kCheckEvery).
// - Rows ahead of their snapshot (a new run's first rows, overtaking it) are held for kLate
//   arrivals and offered to the run once the snapshot has started it.
//
// The rules:
// - Whose envelope: a run can have a number above its floor that it has not had: as its next
//   (above its highest) or as a late one (below it). The run nearest to the number takes it
//   (distance above or below its highest); on a tie the run followed (the live run), then the
//   newer. A run the book has left gets only the envelopes still on their way when it was
//   left, so it must be nearer than the live run by more than kMargin: the live run's next
//   numbers land up to that far above its highest while the ones between are on their way,
//   and must not go to a left run just below them. And what was on its way follows closely
//   the highest number it had when it was left: nothing more than kMargin above that. Runs
//   older than the one that takes it take it too where it fits them as a late one: a run
//   must not lose an envelope because a newer run, perhaps only a late snapshot of its
//   own, took it. A number another run had, that the nearest run would take as a next number
//   more than kWindow above its highest, is a copy of that other run's and nobody's (the live
//   run's next numbers come within kWindow of its highest unless the relay skips numbers).
// - New runs: a snapshot no run can have (the live run had its number, or it is below the
//   live run's floor) is a restart, followed at once, but for one below the live run only
//   for being below the snapshot it started from: an earlier snapshot of its own, later
//   still, or a restart, so a run starts from it beside (and when the numbers held run on
//   from it to that snapshot, it is the live run's own); so is one the live run would have to
//   jump for (a restart far above, or numbers skipped), and one that is a next number of a
//   run the book left, or more than kMargin below all that run took (a restart next to it, or
//   its last snapshot still on its way): the same book either way. A snapshot the live run can have as a
//   late one at least kSupport below its highest is taken in its place and starts a run
//   beside: it is a late snapshot, or a restart at a number the live run has not had.
// - Turning to a newer run: after kSupport envelopes it takes that the live run cannot have
//   (a restart's numbers are the ones the live run had), with no next number of the live run
//   between them. A copy of the live run's envelope is such an envelope too, but copies come
//   one by one between the live run's next numbers, never kSupport in a row. A restart's
//   numbers follow its snapshot at once, while the old run's last envelopes still on their
//   way are few: a newer run is forgotten once the live run has taken kMargin next numbers
//   since it started (then its snapshot was a late one of the live run).
// - The book keeps the run it follows, the runs it left (for the bound), and runs snapshots
//   started beside the one it follows: turning to a run forgets those started beside the one
//   it leaves.
// - Turning to any other run: after kStreak of its own next numbers in a row with none of the
//   live run's (for a newer run, numbers the live run has only as late ones: a restart among
//   numbers the live run skipped) (a run that goes on sends a stream of them; the old run's last envelopes still
//   on their way after a restart come a few at a time between the new run's).
// - Rows no run can have are held (a new run's, ahead of its snapshot), and so are late rows
//   of the live run, and late rows of a run the book left that the live run would have to
//   jump for (a new run may start just below them); the numbers of other envelopes no run
//   can have likewise. Once a snapshot has started a run, the held ones numbered above it
//   that no run could have are offered again in the order they came, and count as its
//   evidence (kSupport of them held with no next number of the live run between them); then
//   the late ones that fall among the numbers the new run reached that way, or, with none
//   such, those that run on from the snapshot and came in line with it. Loss leaves gaps in
//   those chains: a held one that came next to the chain's last, in arrival order as in
//   number (within kMargin), goes on it across a gap of any size; the first late one after
//   the snapshot across a gap of up to kMargin whose numbers no run kept had (datagrams
//   lost right after it; numbers a run had say the late ones above them are that run's).
//
// - Loss in bursts: a jump kSupport envelopes confirm close together, whose numbers the run
//   would take but for another run having had them (read as copies), is the run's own after
//   a gap (`retake`): copies come one by one, a run's numbers in a row. A snapshot on a
//   stream later than the bound, by no more than kPast arrivals, at a number the live run
//   never had above its highest kPast arrivals ago, is still its late one (snapshots are
//   large, and a stream stalls behind them while the link is slow); a restart's next numbers
//   say otherwise soon enough.
// - A run the book cannot show: kStreak envelopes in a row that no run could have, with none
//   of the live run's next numbers between them, and no snapshot that started a run since.
//   The relay restarted and the new run's snapshot is late or lost (its stream reset or given
//   up): `waiting()`, and from then on `waited()` (below), so the book is fetched again.
//
// What the tracker cannot be sure of, it says, and the book is fetched again (a new
// connection, whose subscription brings the relay's snapshot) rather than guessed further:
// - `renumbered()`: the book turned to a run numbered among (or within kMargin above) the
//   numbers of the run it left, or back to a run it had left. Stragglers and copies of the
//   other numbering may from then on read as this one's; only a new connection leaves them
//   all behind.
// - `waited()`: `waiting()` held since the connection began: the relay restarted and the new
//   run's snapshot did not come in line with it.
// - `unhealed()`: numbers the run followed jumped over (more than kMargin in a row, by
//   datagram), that no snapshot it took since covers: lost datagrams, whose rows the book
//   never saw (or numbers the relay skipped, which numbers alone cannot tell apart).
// The first two hold until `restart()`; the last until a snapshot numbered at or above the
// numbers jumped over (`healed_up_to`).
//
// What numbers alone cannot tell (the README says what the trader sees):
// - Two runs within the bound of each other: a restart that numbers from less than kSupport
//   below the old run's highest reads as the old run going on; a late envelope or a copy of
//   the old run whose number the new run has not reached yet, or had just lost, reads as the
//   new run's.
// - A relay that sends a snapshot's number twice looks as if it had started again.
// - An envelope later than the bound may land in a run it is not of, or be dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace depthwatch::numbering {

// The live run, the run it left, and up to two runs snapshots started within the bound.
inline constexpr std::size_t kMaxRuns = 4;

// Runs by slot: bit i for the run in slot i.
using RunSet = std::uint8_t;

struct Verdict {
  RunSet take = 0;       // the runs whose books take the envelope; none: it is dropped
  bool next = false;     // only the live run takes it, as its next number (newer than anything it had)
  bool hold = false;     // an envelope the book keeps: it may be a new run's, ahead of its snapshot
  bool foreign = false;  // (with hold) no run could have it
  bool left = false;     // (with hold) a late one of a run the book left, the live run would have to jump for
  int started = -1;      // a snapshot that starts a run: that run's slot
  // The run in `retake` jumped over a gap to this envelope, after envelopes just below it
  // were held as copies: those held numbered from `retake_from` up to this one are its own.
  int retake = -1;
  std::uint64_t retake_from = 0;
};

// The book turned from one run to another.
struct Change {
  std::uint64_t from_since = 0;  // the run it left: the snapshot that started it (0: none)
  std::uint64_t from_top = 0;    // and its highest number
  std::uint64_t to_since = 0;    // the run it follows now
  std::uint64_t to_top = 0;
  bool back = false;             // to a run that started before the one it left
  friend bool operator==(const Change&, const Change&) = default;
};

class RunTracker {
 public:
  // The bound: how late an envelope can arrive, in numbered envelopes.
  static constexpr std::uint64_t kLate = 4096;
  // How often the runs' floors move up and runs past the bound are forgotten.
  static constexpr std::uint64_t kCheckEvery = kLate / 8;
  // The numbers below a run's highest whose arrival it keeps exactly: those of the last kLate
  // arrivals, with room for a quarter of them lost on the way (and for kLate lost ones more).
  static constexpr std::uint64_t kWindow = 4 * kLate;
  // Envelopes the live run cannot have that show a newer run is the relay's.
  static constexpr std::uint32_t kSupport = 4;
  // Next numbers in a row that show a run other than the live one goes on.
  static constexpr std::uint32_t kStreak = 16;
  // How far apart the network puts envelopes sent one after the other, but for the few the
  // bound is there for: the live run's next number may land that far above its highest
  // while the numbers between are still on their way.
  static constexpr std::uint64_t kMargin = 64;

  RunTracker();

  // A numbered row (seq != 0); `stream`: it came on a QUIC stream (book::DepthUpdate).
  Verdict row(std::uint64_t seq, bool stream = false) {
    Run& run = runs_[live_];
    tick(1);
    if (others_ == 0 && seq > run.top && seq - run.top <= 64 && run.first != 0) [[likely]] {
      run.advance_near(seq);
      last_next_ = arrivals_;
      return Verdict{static_cast<RunSet>(1U << live_), true};
    }
    return decide(seq, Kind::Row, stream);
  }
  // A numbered snapshot's opening marker (seq != 0); its rows go where it went.
  Verdict snapshot(std::uint64_t seq, bool stream = false) {
    tick(1);
    return decide(seq, Kind::Snapshot, stream);
  }
  // The number of an envelope without rows (a trade, volume, status …); seq != 0.
  Verdict other(std::uint64_t seq) {
    tick(1);
    return decide(seq, Kind::Other, false);
  }
  // The numbers first .. first + count - 1 of envelopes without rows, arrived in that order,
  // when they are all the live run's next ones and no other run is kept (the usual case):
  // then they are taken and the answer is true. Otherwise nothing changes and the answer is
  // false: each goes through `other` in turn.
  bool others_in_order(std::uint64_t first, std::uint64_t count);
  // The usual case of those, on the path of every message: a few next numbers of the live
  // run, close above its highest, with no other run kept. False when it is not that case
  // (nothing changes then).
  bool others_next(std::uint64_t first, std::uint64_t count) {
    Run& run = runs_[live_];
    if (others_ != 0 || run.first == 0 || first <= run.top || first - run.top > 32 || count == 0 || count > 32) {
      return false;
    }
    const std::uint64_t last = first + count - 1;
    if (last < first) return false;  // past the top of the range
    tick(count);
    run.advance_near(last);
    for (std::uint64_t seq = first; seq != last; ++seq) run.set_seen(seq);
    last_next_ = arrivals_;
    return true;
  }
  // An envelope held earlier, offered to the run a snapshot has just started (in `slot`);
  // `foreign` and `after_next` (`last_next()`) as when it was held. That run takes it if it
  // can have it, and nothing else does.
  // `apart`: it is one of late ones of the live run that run on from the snapshot, and the
  // live run had none of the kMargin numbers above them (see `had_just_above`).
  Verdict held(std::uint64_t seq, bool foreign, std::uint64_t after_next, std::size_t slot, bool stream = false,
               bool apart = false);
  // Whether the live run had any of the kMargin numbers above `seq`.
  bool had_just_above(std::uint64_t seq) const;
  // Whether a run kept had the number within the bound: an envelope of it is a copy.
  bool copy_of_kept(std::uint64_t seq) const;
  // The relay numbers a run the book cannot show: kStreak envelopes in a row that no run
  // could have (numbers the run followed had, or below everything it can still get), with
  // none of its next numbers between them, and no snapshot since that started a run. The
  // run followed has ended (a relay that restarted), and the new run's snapshot has not come
  // (it is late, or its stream was reset): the book is not known until one does.
  bool waiting() const { return foreign_after_ == last_next_ && foreign_ >= kStreak; }
  // Whether a snapshot about to come (`from`), below the snapshot the live run started from,
  // is an earlier one of the live run's own, later still: numbers run on
  // from it, without a gap of kSupport, to that snapshot (`reached`: the highest of them held,
  // which came when arrivals() read `reached_at`), and came before it. If so the live run
  // takes numbers from there on, and the snapshot is a late one of its own.
  bool joins_live(std::uint64_t from, std::uint64_t reached, std::uint64_t reached_at);
  // A snapshot without a number: a new connection, whose numbering starts afresh.
  void restart();

  // The doubts (see the header): what only a new connection's book clears, and the numbers
  // lost from the run followed that no snapshot has covered since.
  bool renumbered() const { return renumbered_; }
  bool waited() const { return waited_; }
  std::uint64_t unhealed() const { return unhealed_; }
  // The run followed took a snapshot numbered `seq`: the lost numbers up to it are covered.
  void healed_up_to(std::uint64_t seq);

  std::size_t live() const { return live_; }
  // The highest number of the run in the slot, and the lowest.
  std::uint64_t top(std::size_t slot) const { return runs_[slot].top; }
  std::uint64_t lowest(std::size_t slot) const { return runs_[slot].lowest; }
  // Numbered envelopes seen so far.
  std::uint64_t arrivals() const { return arrivals_; }
  // When the live run last took a next number (in arrivals): envelopes held with the same
  // value came with none of its next numbers between them.
  std::uint64_t last_next() const { return last_next_; }
  // The changes of run since the last call, oldest first (the last kChangesKept of them),
  // with how many there were.
  static constexpr std::size_t kChangesKept = 4;
  struct Changes {
    std::uint64_t count = 0;
    std::vector<Change> last;
  };
  Changes take_changes();

  // How many runs are kept, the live one included.
  std::size_t runs() const { return others_ + 1; }

 private:
  enum class Kind : std::uint8_t { Row, Snapshot, Other };
  enum class Fit : std::uint8_t { None, Next, Late };
  struct Place {
    Fit fit = Fit::None;
    std::uint64_t distance = 0;
  };
  static constexpr std::size_t kChecks = kLate / kCheckEvery + 1;
  // A snapshot on a stream later than the bound, but not by more than kPast arrivals, at a
  // number the live run never had, is still read as its late one, not as a restart (snapshots
  // are rare and large: a stream can stall behind them while the link is slow); a restart's
  // next numbers say otherwise soon enough.
  static constexpr std::uint64_t kPast = 4 * kLate;
  static constexpr std::size_t kPastChecks = kPast / kCheckEvery + 1;
  // Skips of numbers within the bound whose numbers stay known; a relay that skips more
  // often makes the oldest unknown (a copy of one of them then reads as a late envelope).
  static constexpr std::size_t kJumpsKept = 4;
  static constexpr std::size_t kSeenWords = kWindow / 64;

  struct Run {
    bool used = false;
    std::uint64_t since = 0;   // the snapshot that started it; 0 for the connection's first run
    std::uint64_t born = 0;    // order of starting
    std::uint64_t top = 0;     // highest number; 0: none yet
    std::uint64_t lowest = 0;  // the first number it took: its numbers began about there
    std::uint64_t floor = 0;   // no envelope of it is numbered at or below this
    std::uint64_t bound_floor = 0;  // the part of it the bound gives: its highest kLate arrivals ago
    std::uint64_t past_floor = 0;   // its highest kPast arrivals ago
    std::uint64_t mark = 0;    // arrivals when it started or was left (the bound counts from there)
    std::uint64_t left_top = 0;  // its highest number when it was last left
    std::uint64_t opened = 0;    // the snapshot that started it, its floor just below (0: none)
    std::uint64_t opened_at = 0;  // and when it came (arrivals)
    // The numbers it had, from `first` (0: none yet) to `top`, within the last kWindow: one
    // bit a number, in a ring where number n has bit n % kWindow. The bits of numbers skipped
    // as `top` rises are cleared, so every bit within the window below `top` stands for its
    // own number; numbers below `first` there were never set since the ring was last cleared.
    std::uint64_t first = 0;
    std::vector<std::uint64_t> seen;
    bool seen_set = false;
    // The rings of numbers it had before it skipped numbers (the relay may), while they may
    // still be above its floor: newest last, at most kJumpsKept.
    struct Before {
      std::uint64_t top = 0;
      std::uint64_t first = 0;
      std::vector<std::uint64_t> seen;
    };
    std::vector<Before> before;
    // Numbers it skipped (first, last), while above its floor: no late envelope of it is
    // among them, once kMargin arrivals have passed since the jump (`until`): a relay that
    // skips twice in a row sends the first jump's number just before the second, and the
    // network may swap the two. At most kJumpsKept, newest last.
    struct Skip {
      std::uint64_t from = 0;
      std::uint64_t to = 0;
      std::uint64_t until = 0;
    };
    std::vector<Skip> skipped;
    // Its highest number at the last kChecks checkpoints, a ring: the oldest is the floor.
    std::array<std::uint64_t, kChecks> tops{};
    std::array<std::uint64_t, kPastChecks> past_tops{};  // the same, further back
    std::uint32_t support = 0;  // envelopes the live run cannot have, since its last next one
    std::uint32_t streak = 0;   // its own next numbers since the live run's last next one
    std::uint32_t idle = 0;     // (newer than the live run) the live run's next numbers since it started
    // The same for envelopes held before it started: how many in a row, held after which next
    // number of the live run.
    std::uint32_t held_support = 0;
    std::uint64_t held_after = 0;

    void start(std::uint64_t seq, std::uint64_t order, std::uint64_t now);
    Place place(std::uint64_t seq, bool stream, std::uint64_t now) const;
    void take(std::uint64_t seq);
    void take_range(std::uint64_t first_seq, std::uint64_t last_seq);  // all above top
    void note_jump(std::uint64_t seq, std::uint64_t now);  // before taking a next number that skips numbers
    void advance_near(std::uint64_t seq);  // a new highest at most 64 above the last
    void advance_far(std::uint64_t seq);   // the first number, or one further above
    bool had(std::uint64_t seq) const;
    // A snapshot later than the bound, but not by more than kPast, on a stream, at a number
    // it never had, nor far below the first it took. The live run, while younger than kPast
    // arrivals (`now` less its start), knows no floor that far back: below its start, within
    // kWindow of the first number it took, may be an earlier snapshot of its own (`live`).
    bool late_past_bound(std::uint64_t seq, bool stream, std::uint64_t now, bool live) const {
      if (!stream || seq > floor || had(seq) || (seq < lowest && lowest - seq >= kWindow)) return false;
      return seq > past_floor || (live && now - opened_at < kPast && seq < opened);
    }
    // It had the number above its floor: an envelope of that number now is a copy.
    bool copy_of(std::uint64_t seq) const { return seq > floor && had(seq); }
    void set_seen(std::uint64_t seq) { seen[(seq / 64) % kSeenWords] |= std::uint64_t{1} << (seq % 64); }
    void clear_seen();
  };

  void tick(std::uint64_t count) {
    arrivals_ += count;
    if (arrivals_ >= next_check_) [[unlikely]] checkpoint();
  }
  void checkpoint();
  Verdict decide(std::uint64_t seq, Kind kind, bool stream);
  // Which run takes an envelope of these places, kMaxRuns for none.
  // `copy`: set to the run that would take it but for its number being a copy of another's.
  std::size_t owner_of(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, bool snapshot,
                       std::size_t* copy = nullptr) const;
  // A snapshot starts a run; the runs before it that can have it take it too.
  std::size_t start_from(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, Verdict& verdict);
  // The runs started before `born` that can have it as a late one take it too.
  void take_too(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, std::uint64_t born, Verdict& verdict);
  std::size_t start_run(std::uint64_t seq);
  void turn_to(std::size_t slot);
  void forget(std::size_t slot);
  void note_live_next();
  // The run followed, at its highest number `top`, takes a number `seq` above it: a jump of
  // more than kMargin leaves the numbers between lost (or skipped), until a snapshot covers them.
  void note_loss(std::uint64_t top, std::uint64_t seq);
  // Notes an envelope the run in `slot` would take over a gap but for its number being a copy;
  // true once kSupport such have come close together (see JumpRow).
  bool jumped_over_loss(std::size_t slot, std::uint64_t seq);

  std::array<Run, kMaxRuns> runs_;
  std::size_t live_ = 0;
  std::size_t others_ = 0;  // runs kept besides the live one
  std::uint64_t arrivals_ = 0;
  std::uint64_t last_next_ = 0;
  std::uint64_t next_check_ = kCheckEvery;
  std::uint64_t checks_ = 0;  // checkpoints so far
  std::uint64_t births_ = 0;
  // Envelopes no run could have since the live run's next number `foreign_after_` (its
  // last_next_ then).
  std::uint64_t foreign_ = 0;
  std::uint64_t foreign_after_ = 0;
  // Envelopes a run would take over a gap but for another run having had their numbers
  // (read as copies), close together: kSupport of them, while the run's highest is still
  // `top`, are the run's own after the gap (copies come one by one, a run's numbers in a row).
  struct JumpRow {
    std::size_t slot = kMaxRuns;
    std::uint64_t top = 0;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::uint32_t count = 0;
  };
  JumpRow jump_row_;
  Changes changes_;
  // The doubts (see the header).
  bool renumbered_ = false;
  bool waited_ = false;
  // The runs of numbers the run followed jumped over, not covered since (from, to, how many
  // lost): at most kGapsKept, the oldest merged when more come.
  struct Gap {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::uint64_t count = 0;
  };
  static constexpr std::size_t kGapsKept = 8;
  std::vector<Gap> gaps_;
  std::uint64_t unhealed_ = 0;
};

// On the path of every row: kept where the book can inline it.
inline void RunTracker::Run::advance_near(std::uint64_t seq) {
  // The numbers top + 1 .. seq, at most 64 of them, so in one word or two: those skipped
  // have not come yet (their bits stood for numbers a window below), seq has.
  const std::uint64_t from = top + 1;
  const std::uint64_t all = ~std::uint64_t{0};
  std::uint64_t& last = seen[(seq / 64) % kSeenWords];
  std::uint64_t& head = seen[(from / 64) % kSeenWords];
  const std::uint64_t up_to_seq = all >> (63 - seq % 64);  // bits 0 .. seq % 64
  const std::uint64_t from_on = all << (from % 64);         // bits from % 64 .. 63
  if (&head == &last) {
    last = (last & ~(up_to_seq & from_on)) | (std::uint64_t{1} << (seq % 64));
  } else {
    head &= ~from_on;
    last = (last & ~up_to_seq) | (std::uint64_t{1} << (seq % 64));
  }
  top = seq;
}

}  // namespace depthwatch::numbering
