// Which run of the relay's numbering each envelope belongs to.
//
// The relay numbers every message it sends, and a relay that restarts (behind a proxy that
// keeps the connection) numbers from the start again on the same connection. Envelopes also
// arrive out of order: over QUIC a snapshot on a stream can be overtaken by hundreds of rows
// sent as datagrams, and the last envelopes of a run can come after the first of the next.
// So a number far below the highest one so far is either a late envelope of the run or one
// of a new run, and only later envelopes tell which.
//
// `RunTracker` reads the numbers alone (it knows nothing of prices and sizes) and keeps up to
// kMaxRuns runs: the one the book follows (the live run), runs a snapshot may have started
// (newer ones), and runs the book has left (older ones). For each envelope it says which runs'
// books take it; the book keeps one set of rows per run and shows the live run's. Every run
// keeps its own numbers and rows whatever the live run, so a decision between two runs can be
// revisited in either direction without losing anything.
//
// The rules:
// - Whose envelope: each run has a highest number; an envelope fits a run as its next (above
//   it) or as a late one (below it: a number the run has not had, less than kSeenWindow
//   below it, and, once the run has a snapshot, not kCandidateGap or more below every number
//   it took). Each number is sent once in a run, so a number the run had is another run's.
//   The live run takes what fits it, unless another run fits nearer by more than kMargin
//   (distances above or below the runs' highest numbers). A run the book has left sends only
//   a few late envelopes, so its distance below its highest counts twice; it takes its next
//   numbers only for kProbation of the live run's after it was left (long enough to show that
//   it goes on, should it), and later only those the live run would have to jump for. A jump
//   of the live run (a step up far beyond its recent ones) goes to a run it left that can
//   have it, and is nobody's when it falls among numbers such a run had. Runs older than the
//   one that takes an envelope take it too where it fits them as a late one: a run must not
//   lose an envelope because a newer run, perhaps only a late snapshot of its own, took it.
// - New runs: a snapshot the live run cannot have starts a run; if its number was had, or is
//   out of reach, the relay numbers from it again and the book turns to it at once. So does,
//   beside, a snapshot kCandidateGap or more below the live run's highest, which the live run
//   also takes in its place (it may be a late one).
// - Turning to a newer run: once it has taken kSupport envelopes that the live run cannot
//   have (with no next number of the live run between them), or kStreak of its own next
//   numbers in a row with none of the live run's. A late snapshot's own late rows look like
//   the second; there are far fewer of them than kStreak.
// - Turning back to an older run: once it has taken kBack of its own next numbers in a row,
//   soon after it was left, with none of the live run's. A run the relay has left may still
//   send a few of its last envelopes after the new run's first ones (as many as the network
//   reorders), so a stray one or three never bring it back; a run that goes on sends a
//   stream of them.
// - Forgetting: a run other than the live one is forgotten once the live run has gone on for
//   kNewerIdle (newer runs) or kOlderIdle (older runs) of its next numbers without it taking
//   an envelope, or when its slot is needed.
// - Rows that fit no run, and rows of the live run kHoldGap or more below its highest, may be
//   the first of a new run that overtook its snapshot: the book holds them for a while and
//   offers them again (`held`) once a snapshot numbered just below them has started a run.
//
// Limits: two runs whose numbers are close (a restart a few numbers below the highest) look
// alike until one of them goes on; a late envelope of a left run numbered among the live
// run's newest numbers reads as the live run's; a relay that sends a snapshot's number twice
// looks as if it had started again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace depthwatch::numbering {

inline constexpr std::size_t kMaxRuns = 4;

// Runs by slot: bit i for the run in slot i.
using RunSet = std::uint8_t;

struct Verdict {
  RunSet take = 0;       // the runs whose books take the envelope; none: it is dropped
  bool next = false;     // only the live run takes it, as its next number (newer than anything it had)
  bool hold = false;     // a row the book keeps: it may be a new run's, ahead of its snapshot
  bool foreign = false;  // (with hold) no run could have it
  int started = -1;      // a snapshot that starts a run: that run's slot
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
  static constexpr std::uint64_t kSeenWindow = std::uint64_t{1} << 16;
  // How far above a new run's snapshot the rows held for it may be numbered (those the live
  // run could have: kHoldGap).
  static constexpr std::uint64_t kRestartGap = 256;
  static constexpr std::uint64_t kCandidateGap = 32;
  static constexpr std::uint64_t kMargin = 16;
  static constexpr std::uint32_t kSupport = 2;
  static constexpr std::uint32_t kStreak = 16;
  static constexpr std::uint32_t kBack = 4;
  static constexpr std::uint32_t kNewerIdle = 64;
  static constexpr std::uint32_t kOlderIdle = 1024;
  static constexpr std::uint32_t kProbation = 16;
  // A step up of the live run more than kJumpSteps times its recent average, and at least
  // kMinJump, is a jump; kJump and more always is.
  static constexpr std::uint64_t kJump = 64;
  static constexpr std::uint64_t kMinJump = 16;
  static constexpr std::uint64_t kJumpSteps = 16;
  // A new run has made no steps yet: until it has, a jump is a step of more than kJump.
  static constexpr std::uint64_t kFirstSteps = kJump * 16 / kJumpSteps;
  static constexpr std::uint64_t kHoldGap = 32;

  RunTracker();

  // A numbered row (seq != 0).
  Verdict row(std::uint64_t seq) {
    Run& run = runs_[live_];
    ++arrivals_;
    if (others_ == 0 && seq > run.top && seq - run.top <= 64 && run.first != 0) [[likely]] {
      run.advance_near(seq);
      return Verdict{static_cast<RunSet>(1U << live_), true};
    }
    return decide(seq, false, false, false);
  }
  // A numbered snapshot's opening marker (seq != 0); its rows go where it went.
  Verdict snapshot(std::uint64_t seq) {
    ++arrivals_;
    return decide(seq, true, false, false);
  }
  // A row held earlier, offered again once a snapshot has started a run; `foreign` as when
  // it was held. It is never held again.
  Verdict held(std::uint64_t seq, bool foreign) { return decide(seq, false, true, foreign); }
  // A snapshot without a number: a new connection, whose numbering starts afresh.
  void restart();

  std::size_t live() const { return live_; }
  // Numbered envelopes seen so far.
  std::uint64_t arrivals() const { return arrivals_; }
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
  enum class Fit : std::uint8_t { None, Next, Late };
  struct Place {
    Fit fit = Fit::None;
    std::uint64_t distance = 0;
  };

  struct Run {
    bool used = false;
    bool has_snapshot = false;
    std::uint64_t since = 0;   // the snapshot that started it; 0 for the connection's first run
    std::uint64_t born = 0;    // order of starting
    std::uint64_t top = 0;     // highest number; 0: none yet
    std::uint64_t lowest = 0;  // lowest number taken
    // The numbers it had, from `first` (0: none yet) to `top`, within the last kSeenWindow:
    // one bit a number, in a ring where number n has bit n % kSeenWindow. The bits of numbers
    // skipped as `top` rises are cleared, so every bit within the window below `top` stands
    // for its own number; numbers below `first` there were never set since the ring was last
    // cleared.
    std::uint64_t first = 0;
    std::vector<std::uint64_t> seen;
    bool seen_set = false;
    std::uint32_t support = 0;  // envelopes the live run cannot have, since its last next one
    std::uint32_t streak = 0;   // its own next numbers since the live run's last next one
    std::uint32_t idle = 0;     // the live run's next numbers since it last took an envelope
    std::uint32_t open = 0;     // (a run left) the live run's next numbers it may still go on for
    // Its recent steps up, averaged, times 16 (kept only while other runs are about: alone,
    // a run has nobody to tell its jumps from).
    std::uint64_t steps = 0;

    void start(std::uint64_t seq, bool snapshot, std::uint64_t order);
    Place place(std::uint64_t seq) const;
    void take(std::uint64_t seq);
    void advance_near(std::uint64_t seq);  // a new highest at most 64 above the last
    void advance_far(std::uint64_t seq);   // the first number, or one further above
    bool had(std::uint64_t seq) const;
    void set_seen(std::uint64_t seq) { seen[(seq / 64) % kSeenWords] |= std::uint64_t{1} << (seq % 64); }
    void clear_seen();
  };
  static constexpr std::size_t kSeenWords = kSeenWindow / 64;

  Verdict decide(std::uint64_t seq, bool snapshot, bool offered_again, bool foreign);
  // Which run takes an envelope of these places, kMaxRuns for none.
  std::size_t owner_of(std::uint64_t seq, const std::array<Place, kMaxRuns>& places) const;
  // A snapshot starts a run; the runs before it that can have it take it too.
  std::size_t start_from(std::uint64_t seq, const std::array<Place, kMaxRuns>& places, Verdict& verdict);
  // The runs started before `born` that can have it as a late one take it too.
  void take_too(std::uint64_t seq, bool snapshot, const std::array<Place, kMaxRuns>& places, std::uint64_t born,
                Verdict& verdict);
  std::size_t start_run(std::uint64_t seq);
  void turn_to(std::size_t slot);
  void forget(std::size_t slot);
  void note_live_next();

  std::array<Run, kMaxRuns> runs_;
  std::size_t live_ = 0;
  std::size_t others_ = 0;  // runs kept besides the live one
  std::uint64_t arrivals_ = 0;
  std::uint64_t births_ = 0;
  Changes changes_;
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
