// The book against scripted relays that send what a busy market sends: every message
// numbered (rows, snapshots, and trades and status lines in bursts), book rows anywhere from
// 1 % to all of the numbers, restarts of the numbering (one, or two and three close together)
// anywhere from 1 to the top of the range, numbers skipped, datagrams lost, copied and late,
// late snapshots. Every family at once, 200 random scripts a family (100 for the longest).
//
// The book is checked whenever the feed has handed over everything that arrived: until the
// relay restarts, it is the first run's book in the order of its numbers at every such step;
// after a restart, from the 50th envelope of the newest run after its first snapshot on, it
// is that run's book; and at the end it is the newest run's book. A book in doubt is shown
// as no book at all, never wrong; the program answers a doubt as its depth task does, with a
// new connection (the old one's envelopes left behind, the relay's book first on the new
// one), and the sweep counts those, the doubts of a book that was right, and how long the
// ladder stayed blank.
#include "depthwatch/tests/relay_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace depthwatch::book::script {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kSettle = 50;  // the newest run's envelopes after its first snapshot
// How late an envelope can arrive, and how far apart the network puts datagrams sent one
// after the other: the numbering's bound and allowance.
constexpr std::uint64_t kBound = numbering::Numbering::kLate;
constexpr std::uint64_t kNear = numbering::Numbering::kAllow;
constexpr std::uint64_t kKept = numbering::Numbering::kWindow;
// The longest a book may wait for a connection's own snapshot with no new connection planned,
// in arrivals: the bound (counted at the numbering's checkpoints), and the new connection's
// own time.
constexpr std::size_t kNoTry = kBound + kBound / 8 + 200;

std::uint64_t between(std::mt19937_64& rng, std::uint64_t lo, std::uint64_t hi) { return lo + rng() % (hi - lo + 1); }
double real_between(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}
// lo to hi, evenly spread on a log scale.
std::uint64_t log_between(std::mt19937_64& rng, double lo, double hi) {
  return static_cast<std::uint64_t>(std::exp(real_between(rng, std::log(lo), std::log(hi))));
}

// Where a restart numbers from, against a run before it (first number, highest number).
enum class From { One, Two, Fifty, Inside, Below, Above, FarBelow, Any };

std::uint64_t restart_number(From from, std::uint64_t first, std::uint64_t top, std::mt19937_64& rng) {
  if (from == From::Any) from = static_cast<From>(rng() % 6);
  switch (from) {
    case From::One: return 1;
    case From::Two: return 2;
    case From::Fifty: return 50;
    case From::Inside: return between(rng, first, top);
    case From::Below: return top - std::min(top - 1, between(rng, 100, 500));
    case From::Above: return top + std::min(kMax - top, between(rng, 1, 50));
    case From::FarBelow: return top - std::min(top - 1, kKept + between(rng, 1, 4 * kKept));
    case From::Any: break;
  }
  return 1;
}

struct Script {
  std::vector<RunShape> runs;
  Network network;
};

// The parts a family is made of; a family draws each script from them.
struct Recipe {
  int restarts = 0;           // after the first run
  bool any_restarts = false;  // 0 to 3 instead
  From from = From::One;
  std::vector<From> froms;  // each restart's, when they differ
  bool close = false;    // each restart within 200..1000 envelopes of the one before, against the first run
  double share_min = 0.2;
  double share_max = 1.0;
  bool bursts = false;   // bursts of 20..500 other envelopes after 0.2 to 1 % of the rows
  bool jumps = false;    // numbers skipped: 10^3 to 10^12 now and then
  bool loss = false;     // 1 to 5 % of the datagrams lost, 1 % copied
  bool copies = false;   // 1 % of the datagrams copied
  int late_snapshots = 0;  // 1: one, 2: two, 3: many (20 to 3,000 places late)
  bool late_old = false;   // the old run's rows and snapshots late among the new run's
  bool quic = false;       // snapshots tens to hundreds of places late, rows by tens now and then
  bool near_top = false;   // the first run ends at or near the top of the 64-bit range
  bool long_old = false;   // the first run 20,000 to 1,000,000 envelopes long
  // The network's bursts: 0 to 1 % of the datagrams lost one by one, and now and then a
  // blackout of 10 to 2,000 in a row (the snapshots sent in it arrive after it).
  bool bursty = false;
  // A blackout at each restart: the relay restarts just before one, inside one, or just after
  // one; Dark::Any picks one of those for each restart.
  enum class Dark { None, Before, Inside, After, Any };
  Dark dark = Dark::None;
  bool lost_opening = false;  // a restart's first snapshot never arrives (the relay reset its stream); always the last one's
  bool short_old = false;     // the first run shorter than the bound (300 to 4,000 envelopes)
  double copies_min = 0.0;    // the share of datagrams copied, drawn between these
  double copies_max = 0.0;
  double far_copies = 0.0;    // the share of datagrams copied 200 to 3,000 places later
  bool dark_snapshots_lost = false;  // snapshots sent in a blackout never arrive (their streams given up)
  bool past_bound = false;    // now and then a snapshot later than the bound
  bool mixed = false;         // each of the above at random
  // The relay's book comes only with a connection's subscription, no snapshot between.
  bool greeting_only = false;
  // Each connection's greeting held back greeting_min..max places; on the first 1 to
  // late_greetings connections of a script, past the bound.
  std::uint64_t greeting_min = 0;
  std::uint64_t greeting_max = 0;
  int late_greetings = 0;
  double opening_loss = 0.0;  // the first 30 datagrams after each greeting lost at this rate
  // The relay restarts after each subscription (`restarts` times, then behaves), delay_min..max
  // envelopes after it, numbered as `from` says against its highest number.
  bool after_subscription = false;
  std::uint64_t delay_min = 0;
  std::uint64_t delay_max = 0;
  // The longest a wrong book may be shown as sure, in arrivals, whatever the class of the
  // script: a restart shows after a few of its envelopes, handed over as the feed batches them.
  std::size_t tolerance = 0;
  bool tolerance_checked = false;
};

Script make_script(Recipe recipe, std::mt19937_64& rng) {
  if (recipe.mixed) {
    recipe.any_restarts = true;
    recipe.from = From::Any;
    recipe.close = rng() % 3 == 0;
    recipe.share_min = 0.01;
    recipe.bursts = rng() % 2 == 0;
    recipe.jumps = rng() % 4 == 0;
    recipe.loss = rng() % 3 == 0;
    recipe.copies = rng() % 3 == 0;
    recipe.late_snapshots = static_cast<int>(rng() % 4);
    recipe.late_old = rng() % 3 == 0;
    recipe.quic = rng() % 3 == 0;
    recipe.near_top = rng() % 8 == 0;
    recipe.bursty = rng() % 3 == 0;
    recipe.dark = rng() % 3 == 0 ? Recipe::Dark::Any : Recipe::Dark::None;
    recipe.lost_opening = rng() % 6 == 0;
    recipe.past_bound = rng() % 8 == 0;
    recipe.far_copies = rng() % 6 == 0 ? 0.002 : 0.0;
    recipe.dark_snapshots_lost = rng() % 6 == 0;
  }
  Script script;
  const int restarts = recipe.any_restarts ? static_cast<int>(rng() % 4) : recipe.restarts;
  const auto shaped = [&](std::uint64_t first, std::uint64_t length) {
    RunShape shape;
    shape.first = first;
    shape.length = length;
    shape.share = real_between(rng, recipe.share_min, recipe.share_max);
    if (recipe.bursts) {
      shape.burst_after = real_between(rng, 0.002, 0.01);
      shape.burst_min = 20;
      shape.burst_max = 500;
    }
    if (recipe.jumps) shape.jump_chance = 1.0 / static_cast<double>(between(rng, 500, 5000));
    if (recipe.greeting_only) shape.snapshot_every_min = shape.snapshot_every_max = kMax / 2;
    return shape;
  };
  std::uint64_t first_length = recipe.long_old    ? log_between(rng, 20'000, 1'000'000)
                               : recipe.short_old ? log_between(rng, 300, 4'000)
                                                  : log_between(rng, 300, 200'000);
  std::uint64_t first_number = rng() % 2 == 0 ? 1 : between(rng, 1, 1'000'000);
  if (recipe.near_top) first_number = kMax - first_length - (rng() % 2 == 0 ? 0 : rng() % 1000);
  if (recipe.after_subscription) {
    // The first connection's greeting, and the envelopes until the restart.
    first_length = 1 + between(rng, recipe.delay_min, recipe.delay_max);
    first_number = between(rng, 1'000'000'000, 1'000'000'000'000);
  }
  script.runs.push_back(shaped(first_number, first_length));

  // Their numbers are placed once the runs before them are made (make_sent).
  for (int r = 1; r <= restarts; ++r) {
    const std::uint64_t length = recipe.after_subscription ? log_between(rng, 2'000, 30'000)
                                 : recipe.close && r < restarts ? between(rng, 200, 1000)
                                                                : log_between(rng, 300, 100'000);
    script.runs.push_back(shaped(0, length));
  }
  Network& net = script.network;
  if (recipe.loss) {
    net.loss = real_between(rng, 0.01, 0.05);
    net.duplicate_share = 0.01;
  }
  if (recipe.copies) net.duplicate_share = 0.01;
  if (recipe.copies_max > 0) net.duplicate_share = real_between(rng, recipe.copies_min, recipe.copies_max);
  if (recipe.far_copies > 0) {
    net.far_copy_share = recipe.far_copies;
    net.far_copy_min = 200;
    net.far_copy_max = 3'000;
  }
  net.dark_snapshots_lost = recipe.dark_snapshots_lost;
  if (recipe.quic) {
    net.far_snapshot_share = 0.2;
    net.far_snapshot_min = 20;
    net.far_snapshot_max = 300;
    net.far_row_share = 0.002;
    net.far_row_min = 10;
    net.far_row_max = 60;
  }
  if (recipe.late_snapshots != 0) {
    net.far_snapshot_share = recipe.late_snapshots == 1 ? 0.004 : recipe.late_snapshots == 2 ? 0.01 : 0.3;
    net.far_snapshot_min = 20;
    net.far_snapshot_max = 3000;
  }
  if (recipe.past_bound) {
    net.far_snapshot_share = 0.02;
    net.far_snapshot_min = kBound + 1;
    net.far_snapshot_max = 3 * kBound;
  }
  if (recipe.bursty) {
    net.loss = real_between(rng, 0.0, 0.01);
    net.blackout_chance = 1.0 / static_cast<double>(between(rng, 2'000, 20'000));
  }
  net.greeting_min = recipe.greeting_min;
  net.greeting_max = recipe.greeting_max;
  if (recipe.late_greetings != 0) net.late_greetings = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(recipe.late_greetings));
  if (recipe.opening_loss > 0) {
    net.opening_loss = recipe.opening_loss;
    net.opening_span = 30;
  }
  if (recipe.late_old && restarts > 0) {
    net.far_run = static_cast<int>(rng() % static_cast<std::uint64_t>(restarts));
    net.far_row_share = 0.01;
    net.far_row_min = 10;
    net.far_row_max = 2000;
    net.far_snapshot_share = 0.3;
    net.far_snapshot_min = 20;
    net.far_snapshot_max = 2000;
  }
  return script;
}

// The envelopes every run sends, in sending order; each restart numbered against a run
// before it as the recipe says.
// Each run's first and highest number.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

std::vector<Envelope> make_sent(Script& script, const Recipe& recipe, std::mt19937_64& rng, Spans& spans,
                                std::vector<std::size_t>& counts) {
  std::vector<Envelope> sent;
  for (std::size_t r = 0; r < script.runs.size(); ++r) {
    RunShape& shape = script.runs[r];
    if (r > 0) {
      const auto& [first, top] = recipe.close ? spans.front() : spans.back();
      const From from = r <= recipe.froms.size() ? recipe.froms[r - 1] : recipe.from;
      shape.first = restart_number(from, first, top, rng);
    }
    std::vector<Envelope> run = relay_run(static_cast<int>(r), shape, rng);
    spans.emplace_back(run.front().seq(), run.back().seq());
    counts.push_back(run.size());
    for (Envelope& e : run) sent.push_back(std::move(e));
  }
  return sent;
}

// Whether an envelope of a run older than the newest run begun arrived more than kLate
// envelopes after one the relay sent after it.
bool later_than_the_bound(const std::vector<Envelope>& sent, const std::vector<const Envelope*>& arrival) {
  // Counts the arrivals so far by index sent (a Fenwick tree): those sent after an envelope
  // that came before it.
  std::vector<std::uint32_t> tree(sent.size() + 1, 0);
  std::uint64_t so_far = 0;
  int newest = 0;
  for (const Envelope* e : arrival) {
    const auto index = static_cast<std::size_t>(e - sent.data());
    std::uint64_t up_to = 0;  // arrived so far, sent at or before it
    for (std::size_t i = index + 1; i != 0; i -= i & (~i + 1)) up_to += tree[i];
    if (e->run < newest && so_far - up_to > kBound) return true;
    newest = std::max(newest, e->run);
    for (std::size_t i = index + 1; i < tree.size(); i += i & (~i + 1)) ++tree[i];
    ++so_far;
  }
  return false;
}

// Where each restart meets the network's trouble: a blackout just after it, across it or just
// before it, and a first snapshot that never arrives.
void place_blackouts(const Recipe& recipe, const std::vector<std::size_t>& counts, std::mt19937_64& rng,
                     Network& net) {
  std::uint64_t start = 0;  // the restart's first envelope, by index sent
  for (std::size_t r = 1; r < counts.size(); ++r) {
    start += counts[r - 1];
    if (recipe.lost_opening && (r + 1 == counts.size() || rng() % 2 == 0)) net.never.push_back(start);
    Recipe::Dark dark = recipe.dark;
    if (dark == Recipe::Dark::None) continue;
    if (dark == Recipe::Dark::Any) dark = static_cast<Recipe::Dark>(1 + rng() % 3);
    const std::uint64_t length = log_between(rng, 10, 2'000);
    std::uint64_t first = start;
    switch (dark) {
      case Recipe::Dark::Before: first = start + between(rng, 0, 50); break;
      case Recipe::Dark::Inside: first = start - std::min(start, between(rng, 1, length - 1)); break;
      case Recipe::Dark::After: first = start - std::min(start, length + between(rng, 0, 50)); break;
      default: break;
    }
    if (net.blackouts.empty() || net.blackouts.back().first + net.blackouts.back().second <= first) {
      net.blackouts.emplace_back(first, length);
    }
  }
}

struct Outcome {
  int scripts = 0;
  int wrong_steps = 0;  // scripts with a wrong book at a step that is checked
  int wrong_final = 0;  // scripts whose final book is wrong
  // Scripts whose book was, at some checked step, the other reading of what came (what the
  // numbers cannot tell apart): an envelope of an earlier run numbered where the newest run
  // had not been yet, or had lost its own, taken for the newest run's.
  int other_reading = 0;
  // Scripts with two runs within the bound of each other, which numbers alone cannot always
  // tell apart: an earlier run's envelope came among the newest run's numbers (from its first
  // to kNear above its highest so far), a run shorter than the bound was
  // followed by one numbered over it, or a restart numbered within kMargin of what the run
  // before sent in its last kLate envelopes. Their wrong steps and books are counted apart,
  // with the longest stretch of arrivals over which such a book stayed wrong.
  int overlapping = 0;
  int overlapping_wrong = 0;
  std::size_t overlapping_stretch = 0;
  // Scripts that showed the book as waiting (a new numbering whose snapshot has not come).
  int waited = 0;
  // Of the wrong scripts counted with those within the bound of each other, those counted
  // there only for an envelope of an earlier run later than the bound.
  int beyond_wrong = 0;
  // The longest wrong stretch outside that class, in arrivals.
  std::size_t wrong_stretch = 0;
  // Resynchronisations (new connections the program asked for), in all and in one script.
  int resyncs = 0;
  int most_resyncs = 0;
  // Scripts, and steps, where the book was in doubt although it was the relay's book (all that
  // came in sequence order, no row of it lost since its snapshot).
  int false_doubt = 0;
  std::size_t false_doubt_steps = 0;
  // The longest stretch from a doubt to the relay's book shown again, in arrivals.
  std::size_t longest_doubt = 0;
  // The longest stretch a book waited for a connection's own snapshot with no new connection
  // planned (nothing asked of the program), in arrivals.
  std::size_t longest_waiting = 0;
  // Scripts where the book was shown as sure although a row of it was lost since its
  // snapshot more than the allowance below the highest number, and the longest such stretch.
  int unseen_loss = 0;
  std::size_t unseen_loss_stretch = 0;
  // The longest wrong stretch of any script, whatever its class.
  std::size_t any_wrong_stretch = 0;
  std::string first_failure;
  std::string first_final;
};

// The newest run's book under the other reading: an envelope of an earlier run is taken as
// the newest run's when its number lies among the newest run's (from its first number to
// kNear above its highest so far) and the newest run has not delivered that
// number; the newest run's own envelope of that number is then a copy.
class OtherReading {
 public:
  void take(const Envelope& e, int newest, std::uint64_t first, std::uint64_t top) {
    if (e.run == newest) {
      if (std::find(strays_.begin(), strays_.end(), e.seq()) == strays_.end()) book_.take(e);
      delivered_.push_back(e.seq());
      return;
    }
    if (e.seq() < first || e.seq() > top + kNear) return;
    overlap_ = true;
    if (std::find(delivered_.begin(), delivered_.end(), e.seq()) != delivered_.end()) return;
    strays_.push_back(e.seq());
    book_.take(e);
  }
  bool any() const { return !strays_.empty(); }
  bool overlap() const { return overlap_; }
  const Reference& book() const { return book_; }

 private:
  Reference book_;
  std::vector<std::uint64_t> strays_;
  std::vector<std::uint64_t> delivered_;
  bool overlap_ = false;
};

// The program's answer to a book in doubt, as its depth task gives it, in arrivals (a busy
// symbol brings about 200 envelopes a second): a book the relay numbered again is fetched
// again at once; lost updates no snapshot covered after kHeal arrivals, and no sooner than
// kLossSpacing after the last fetch for loss; a renumbering within kCalm of a fetched book
// being known is the relay's fault, and each such fault doubles a pause from kFirstPause to
// kLongestPause, counted from the last fetch (a book known for kCalm ends them).
// The new connection's first envelope is sent 20 to 200 envelopes after the request, and its
// subscription brings the relay's book as it stands then, as a snapshot on a stream.
constexpr std::size_t kHeal = 400;
constexpr std::size_t kLossSpacing = 2'000;
constexpr std::size_t kFirstPause = 200;
constexpr std::size_t kLongestPause = 6'000;
constexpr std::size_t kCalm = 2'000;

class Resyncs {
 public:
  // Whether to fetch the book again at `step`, given what the book says.
  bool due(std::size_t step, const BookDoubt& doubt) {
    if (!doubt.any) {
      lost_since_ = kNever;
      if (in_doubt_ || known_since_ == kNever) known_since_ = step;
      in_doubt_ = false;
      renumbered_ = false;
      if (step - known_since_ >= kCalm) faults_ = 0;
      return false;
    }
    in_doubt_ = true;
    if (doubt.resyncing) {
      renumbered_ = false;
      return false;
    }
    if (doubt.lost) {
      if (lost_since_ == kNever) lost_since_ = step;
      std::size_t at = lost_since_ + kHeal;
      if (last_loss_fetch_ != kNever) at = std::max(at, last_loss_fetch_ + kLossSpacing);
      if (faults_ != 0 && last_fetch_ != kNever) at = std::max(at, last_fetch_ + pause(faults_));
      return step >= at;
    }
    if (!renumbered_) {
      renumbered_ = true;
      fault_ = last_fetch_ != kNever &&
               (known_since_ == kNever || known_since_ < last_fetch_ || step - known_since_ < kCalm);
    }
    const unsigned faults = faults_ + (fault_ ? 1 : 0);
    return faults == 0 || last_fetch_ == kNever || step >= last_fetch_ + pause(faults);
  }
  void asked(std::size_t step, const BookDoubt& doubt) {
    if (renumbered_ && fault_) ++faults_;
    if (doubt.lost) last_loss_fetch_ = step;
    last_fetch_ = step;
    lost_since_ = kNever;
    renumbered_ = false;
    fault_ = false;
  }

 private:
  static constexpr std::size_t kNever = ~std::size_t{0};
  static std::size_t pause(unsigned faults) {
    std::size_t pause = kFirstPause;
    for (unsigned n = 1; n < faults && pause < kLongestPause; ++n) pause *= 2;
    return std::min(pause, kLongestPause);
  }
  unsigned faults_ = 0;
  bool in_doubt_ = false;
  bool renumbered_ = false;
  bool fault_ = false;
  std::size_t last_fetch_ = kNever;
  std::size_t last_loss_fetch_ = kNever;
  std::size_t lost_since_ = kNever;
  std::size_t known_since_ = kNever;
};

void run_script(const Recipe& recipe, std::mt19937_64& rng, int index, Outcome& out) {
  Script script = make_script(recipe, rng);
  Spans spans;
  std::vector<std::size_t> sent_count;
  const std::vector<Envelope> sent = make_sent(script, recipe, rng, spans, sent_count);
  const std::size_t runs = script.runs.size();
  place_blackouts(recipe, sent_count, rng, script.network);
  const Network& net = script.network;
  std::vector<const Envelope*> arrival = deliver(sent, net, rng);
  std::vector<std::size_t> run_start(runs, 0);  // by index sent
  for (std::size_t r = 1; r < runs; ++r) run_start[r] = run_start[r - 1] + sent_count[r - 1];
  std::size_t made = 0;  // new connections made so far
  // Where a connection's greeting arrives among its envelopes.
  const auto greeting_at = [&](std::vector<const Envelope*>& delivered, const Envelope* greeting) {
    std::uint64_t at = 0;
    if (static_cast<int>(made) < net.late_greetings) {
      at = between(rng, kBound + kBound / 4, 3 * kBound);
    } else if (net.greeting_max != 0) {
      at = between(rng, net.greeting_min, net.greeting_max);
    } else {
      at = between(rng, 0, net.snapshot_reach);
    }
    delivered.insert(delivered.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(delivered.size(), at)), greeting);
  };
  if (net.greeting_max != 0 || net.late_greetings != 0) {
    const auto first = std::find(arrival.begin(), arrival.end(), &sent.front());
    if (first != arrival.end()) {
      arrival.erase(first);
      greeting_at(arrival, &sent.front());
    }
  }

  // Each run's first snapshot sent (its first envelope), whether it arrives or not.
  std::vector<const Envelope*> opening(runs, nullptr);
  for (const Envelope& e : sent) {
    if (opening[static_cast<std::size_t>(e.run)] == nullptr) opening[static_cast<std::size_t>(e.run)] = &e;
  }
  L2Book book("X");
  // Every network here moves datagrams out of their order: a QUIC feed's.
  book_over_datagrams(book, true);
  Feeder feeder(book);
  std::vector<Reference> references(runs);
  std::vector<OtherReading> others(runs);
  std::vector<std::uint64_t> tops(runs, 0);      // each run's highest number so far
  int newest = 0;                                // the newest run any envelope came of
  // A run's envelopes since the first of its snapshots that arrived, that one included; and
  // all of its envelopes that arrived.
  std::vector<std::size_t> settled(runs, 0);
  std::vector<std::size_t> came(runs, 0);
  // The relay's own book of each run, up to the last envelope it sent that arrived (or that a
  // new connection's snapshot stands for).
  std::vector<Reference> truth(runs);
  std::size_t told = 0;  // envelopes sent taken into `truth`
  const auto tell_truth = [&](std::size_t up_to) {
    for (; told <= up_to && told < sent.size(); ++told) truth[static_cast<std::size_t>(sent[told].run)].take(sent[told]);
  };
  // Rows the network lost (never delivered on their connection), by run and number: a book
  // that lost one since its last snapshot is not the relay's.
  std::vector<std::vector<std::uint64_t>> lost_rows(runs);
  std::vector<std::uint64_t> snapshot_came(runs, 0);  // each run's newest snapshot that arrived
  // And those the connection under way loses (what an earlier one lost after it was left
  // behind may come on this one).
  std::vector<std::vector<std::uint64_t>> lost_here(runs);
  const auto note_lost = [&](const std::vector<const Envelope*>& delivered, std::size_t from) {
    std::vector<bool> came_here(sent.size() - std::min(from, sent.size()), false);
    for (const Envelope* e : delivered) {
      if (e >= sent.data() && e < sent.data() + sent.size()) came_here[static_cast<std::size_t>(e - sent.data()) - from] = true;
    }
    for (auto& numbers : lost_here) numbers.clear();
    std::vector<std::size_t> kept(runs);  // each run's rows lost before, in order already
    for (std::size_t r = 0; r < runs; ++r) kept[r] = lost_rows[r].size();
    for (std::size_t i = from; i < sent.size(); ++i) {
      if (!came_here[i - from] && !sent[i].other() && !sent[i].snapshot) {
        lost_rows[static_cast<std::size_t>(sent[i].run)].push_back(sent[i].seq());
        lost_here[static_cast<std::size_t>(sent[i].run)].push_back(sent[i].seq());
      }
    }
    for (std::size_t r = 0; r < runs; ++r) {
      auto& numbers = lost_rows[r];
      const auto middle = numbers.begin() + static_cast<std::ptrdiff_t>(kept[r]);
      std::sort(middle, numbers.end());
      std::inplace_merge(numbers.begin(), middle, numbers.end());
    }
    for (auto& numbers : lost_here) std::sort(numbers.begin(), numbers.end());
  };
  note_lost(arrival, 0);
  std::deque<Envelope> greetings;  // the new connections' first snapshots
  std::vector<const Envelope*> all_arrivals;  // of every connection, greetings left out
  std::vector<std::vector<const Envelope*>> connections(1);
  Resyncs answers;
  std::size_t step = 0;  // arrivals so far, over every connection
  std::size_t max_sent = 0;
  int resyncs = 0;
  bool wrong = false;
  bool other = false;
  bool waited = false;
  bool false_doubt = false;
  std::size_t false_doubt_steps = 0;
  std::size_t wrong_since = 0;  // the arrival a wrong stretch began at, + 1; 0: none under way
  std::size_t longest = 0;
  std::size_t doubt_since = 0;  // a stretch in doubt, + 1; 0: none under way
  std::size_t longest_doubt = 0;
  std::size_t waiting_since = 0;  // a stretch waiting for a connection's snapshot, + 1
  std::size_t longest_waiting = 0;
  std::size_t unseen_since = 0;  // a stretch shown as sure with a row lost, + 1
  std::size_t unseen_stretch = 0;
  std::string failure;
  const auto describe = [&](std::size_t i) {
    std::string runs_text;
    for (std::size_t r = 0; r < runs; ++r) {
      runs_text += fmt::format("{}run {} from {} ({} envelopes, share {:.2f})", r == 0 ? "" : "; ", r,
                               script.runs[r].first, script.runs[r].length, script.runs[r].share);
    }
    for (const auto& [first, length] : net.blackouts) {
      runs_text += fmt::format("; blackout of {} from envelope {} sent", length, first);
    }
    return fmt::format("script {}: after arrival {} (number {}, run {}, {} resynchronisations): {}", index, step,
                       arrival[i]->seq(), arrival[i]->run, resyncs, runs_text);
  };
  // A new connection: the old one's envelopes still on their way are left behind, the book is
  // emptied, and the relay's book as it stands comes first on the new one.
  const auto resynchronise = [&] {
    ++resyncs;
    book_resync_requested(book);
    feeder.flush();
    book.apply(DepthUpdate::snapshot_begin());
    book.apply(DepthUpdate::snapshot_end());
    const std::size_t reconnect = between(rng, 20, 200);
    step += reconnect;  // the time the new connection takes, counted as the envelopes sent meanwhile
    std::size_t start = std::min(sent.size(), max_sent + 1 + reconnect);
    if (recipe.after_subscription) {
      // The relay sends its run on until the subscription, then restarts a little after it.
      const auto next_run = static_cast<std::size_t>(sent[max_sent].run) + 1;
      if (next_run < runs) {
        start = std::max(start, run_start[next_run] - std::min<std::uint64_t>(
                                                          run_start[next_run] - 1,
                                                          between(rng, recipe.delay_min, recipe.delay_max)));
      }
    }
    ++made;
    tell_truth(start - 1);
    max_sent = start - 1;
    const Envelope& last = sent[start - 1];
    const auto run = static_cast<std::size_t>(last.run);
    greetings.push_back(snapshot_of(truth[run], last.run, last.seq()));
    std::vector<const Envelope*> next = deliver(sent, net, rng, start);
    note_lost(next, start);
    greeting_at(next, &greetings.back());
    arrival = std::move(next);
    connections.emplace_back();
    references[run] = Reference();
    others[run] = OtherReading();
    settled[run] = 0;
    came[run] = 0;
    newest = std::max(newest, last.run);
  };
  for (std::size_t i = 0; i < arrival.size(); ++i) {
    const Envelope& e = *arrival[i];
    ++step;
    feeder.arrive(e);
    const bool greeting = e.snapshot && !(&e >= sent.data() && &e < sent.data() + sent.size());
    if (!greeting) {
      all_arrivals.push_back(&e);
      connections.back().push_back(&e);
      max_sent = std::max(max_sent, static_cast<std::size_t>(&e - sent.data()));
      tell_truth(max_sent);
    }
    const auto run = static_cast<std::size_t>(e.run);
    references[run].take(e);
    if (e.snapshot) snapshot_came[run] = std::max(snapshot_came[run], e.seq());
    newest = std::max(newest, e.run);
    tops[run] = std::max(tops[run], e.seq());
    if (newest > 0) {
      const auto n = static_cast<std::size_t>(newest);
      others[n].take(e, newest, opening[n]->seq(), tops[n]);
    }
    if (settled[run] != 0 || e.snapshot) ++settled[run];
    ++came[run];
    // The feed hands the numbers gathered over when it has nothing more for now: at the end
    // of a batch of envelopes, here one arrival in eight.
    if (e.other() && rng() % 8 == 0) feeder.flush();
    if (wrong_since != 0 && book_doubt(book).any) {
      // Not shown as sure from here: a wrong stretch ends, whatever the feed holds back.
      longest = std::max(longest, step + 1 - wrong_since);
      wrong_since = 0;
    }
    if (!feeder.idle()) continue;
    const auto n = static_cast<std::size_t>(newest);
    const BookDoubt doubt = book_doubt(book);
    waited = waited || doubt.any;
    if (doubt.any) {
      if (doubt_since == 0) doubt_since = step;
      // Blank although the book was the relay's: what came in sequence order, with no row of
      // it lost since its last snapshot.
      const auto& lost = lost_rows[n];
      const bool lost_since = std::upper_bound(lost.begin(), lost.end(), snapshot_came[n]) != lost.end() &&
                              *std::upper_bound(lost.begin(), lost.end(), snapshot_came[n]) <= tops[n];
      if (!doubt.resyncing && settled[n] != 0 && !lost_since && references[n].matches(book)) {
        false_doubt = true;
        ++false_doubt_steps;
      }
    } else if (doubt_since != 0) {
      longest_doubt = std::max(longest_doubt, step - doubt_since);
      doubt_since = 0;
    }
    if (doubt.resyncing && waiting_since == 0) waiting_since = step;
    if (!doubt.resyncing && waiting_since != 0) {
      longest_waiting = std::max(longest_waiting, step - waiting_since);
      waiting_since = 0;
    }
    // Shown as sure with a row lost on this connection since the run's newest snapshot, more
    // than the allowance below the highest number that came.
    const auto& lost_of_newest = lost_here[n];
    const auto lost_above = std::upper_bound(lost_of_newest.begin(), lost_of_newest.end(), snapshot_came[n]);
    const bool unseen = !doubt.any && settled[n] != 0 && lost_above != lost_of_newest.end() &&
                        *lost_above + kNear <= tops[n];
    if (unseen && unseen_since == 0) unseen_since = step;
    if (!unseen && unseen_since != 0) {
      unseen_stretch = std::max(unseen_stretch, step - unseen_since);
      unseen_since = 0;
    }
    if constexpr (can_resync<L2Book>()) {
      if (answers.due(step, doubt)) {
        answers.asked(step, doubt);
        resynchronise();
        i = static_cast<std::size_t>(-1);  // the new connection's first arrival is next
        continue;
      }
    }
    // What is checked: until the relay restarts, the first run's book at every step; after a
    // restart, from kSettle envelopes of the newest run after its first snapshot that arrived
    // on, that run's book; and before that snapshot, from kSettle of its envelopes on, no
    // earlier run's book shown as live. A book in doubt is not shown as live.
    bool right = true;
    if (n == 0 || settled[n] >= kSettle) {
      right = doubt.any || references[n].matches(book) || (others[n].any() && others[n].book().matches(book));
      if (right && !doubt.any && !references[n].matches(book)) other = true;
    } else if (settled[n] == 0 && came[n] >= kSettle) {
      right = doubt.any || references[n].matches(book);
    } else {
      continue;
    }
    if (right) {
      if (wrong_since != 0) longest = std::max(longest, step + 1 - wrong_since);
      wrong_since = 0;
      continue;
    }
    if (wrong_since == 0) wrong_since = step + 1;
    if (!wrong) {
      wrong = true;
      failure = describe(i) + "; " + references[n].difference(book);
      // SWEEP_TRACE set: the arrivals up to the first wrong step, to see what the book was given.
      if (std::getenv("SWEEP_TRACE") != nullptr) {
        for (std::size_t k = i > 60 ? i - 60 : 0; k <= i; ++k) {
          const Envelope& t = *arrival[k];
          std::string what = t.snapshot ? "snap" : t.other() ? "other" : "row";
          if (!t.other() && !t.snapshot) what += fmt::format(" side {} pos {} op {}", t.items[0].side, t.items[0].position, t.items[0].operation);
          std::printf("  [%zu] run %d seq %llu idx %lld %s\n", k, t.run, static_cast<unsigned long long>(t.seq()),
                      static_cast<long long>(&t - sent.data()), what.c_str());
        }
      }
    }
  }
  if (wrong_since != 0) longest = std::max(longest, step + 1 - wrong_since);
  if (waiting_since != 0) longest_waiting = std::max(longest_waiting, step - waiting_since);
  if (unseen_since != 0) unseen_stretch = std::max(unseen_stretch, step + 1 - unseen_since);
  feeder.flush();
  // The relay goes on: a book still in doubt is fetched again, as often as it takes (a relay
  // that restarts after the greeting of each new connection needs several); one that only lost
  // updates on the last connection stays marked as not sure.
  if constexpr (can_resync<L2Book>()) {
    for (int again = 0; again < 16 && book_doubt(book).any && !book_doubt(book).lost; ++again) {
      ++step;
      resynchronise();
      for (const Envelope* e : arrival) {
        feeder.arrive(*e);
        references[static_cast<std::size_t>(e->run)].take(*e);
      }
      feeder.flush();
    }
  }
  if (doubt_since != 0) longest_doubt = std::max(longest_doubt, step - doubt_since);
  out.other_reading += other && !wrong ? 1 : 0;
  out.waited += waited ? 1 : 0;
  out.resyncs += resyncs;
  out.most_resyncs = std::max(out.most_resyncs, resyncs);
  out.false_doubt += false_doubt ? 1 : 0;
  out.false_doubt_steps += false_doubt_steps;
  out.longest_doubt = std::max(out.longest_doubt, longest_doubt);
  out.longest_waiting = std::max(out.longest_waiting, longest_waiting);
  out.any_wrong_stretch = std::max(out.any_wrong_stretch, longest);
  const std::size_t newest_run = static_cast<std::size_t>(newest);
  const Reference& last = references[newest_run];
  // A book that cannot be fetched again may wait for good when the last run's snapshots never
  // arrived; every other book ends as the newest run's.
  const BookDoubt at_end = book_doubt(book);
  // Updates lost on the last connection leave the book marked as not sure, the way a lossy
  // link leaves it between fetches: only a doubt that would hold for good is wrong.
  const bool wrong_final = at_end.any ? !at_end.lost && (can_resync<L2Book>() || settled[runs - 1] != 0)
                                      : !last.matches(book) && !(others[newest_run].any() &&
                                                                  others[newest_run].book().matches(book));
  // Or a run short enough to lie within the bound as a whole, followed by one numbered over
  // it; or the connection's first run that short, followed by another (every envelope of it
  // may come after the next run's first).
  bool overlap = runs > 1 && sent_count[0] < kBound;
  for (const OtherReading& reading : others) overlap |= reading.overlap();
  // Or a restart numbered within kMargin of what a run before it sent in its last kLate
  // envelopes before the restart (the run just before, or one that ended within the bound of it).
  std::vector<std::size_t> run_ends(runs, 0);  // each run's end, by index sent
  for (std::size_t r = 0; r < runs; ++r) run_ends[r] = (r == 0 ? 0 : run_ends[r - 1]) + sent_count[r];
  for (std::size_t r = 1; r < runs; ++r) {
    const auto& after = spans[r];
    for (std::size_t earlier = 0; earlier < r; ++earlier) {
      const auto& before = spans[earlier];
      overlap |= sent_count[earlier] < kBound && after.first <= before.second &&
                 before.first <= after.second;
      const std::size_t restart = run_ends[r - 1];
      const std::size_t end = run_ends[earlier];
      if (restart - end >= kBound) continue;
      const std::size_t from = restart - std::min<std::size_t>(restart, kBound);
      for (std::size_t i = std::max(from, end - sent_count[earlier]); i < end; ++i) {
        const std::uint64_t n = sent[i].seq();
        overlap |= (n > after.first ? n - after.first : after.first - n) <= kNear;
      }
    }
  }
  // Or the newest run reached numbers a run before it sent in its last kLate envelopes, that
  // run having ended within the bound of the restart: an envelope of those numbers may be a
  // copy of that run's as well as the newest run's own after a gap.
  if (runs > 1) {
    const std::size_t newest_sent = runs - 1;
    const std::size_t restart = run_ends[newest_sent - 1];
    std::vector<std::uint64_t> recent;
    for (std::size_t earlier = 0; earlier < newest_sent; ++earlier) {
      const std::size_t end = run_ends[earlier];
      if (restart - end >= kBound) continue;
      for (std::size_t i = end - std::min<std::size_t>(sent_count[earlier], kBound); i < end; ++i) {
        recent.push_back(sent[i].seq());
      }
    }
    std::sort(recent.begin(), recent.end());
    for (const Envelope* e : all_arrivals) {
      if (e->run == static_cast<int>(newest_sent) && std::binary_search(recent.begin(), recent.end(), e->seq())) {
        overlap = true;
        break;
      }
    }
  }
  // Or an envelope of a run the relay no longer sends came later than the bound (kLate
  // envelopes sent after it arrived first) on its connection: it may land in a run it is not of.
  bool beyond = false;
  for (const auto& connection : connections) beyond = beyond || later_than_the_bound(sent, connection);
  ++out.scripts;
  if (beyond && !overlap && (wrong || wrong_final)) ++out.beyond_wrong;
  overlap = overlap || beyond;
  if (overlap) {
    ++out.overlapping;
    out.overlapping_wrong += wrong || wrong_final ? 1 : 0;
    out.overlapping_stretch = std::max(out.overlapping_stretch, longest);
    // SWEEP_TRACE set: what went wrong in these scripts too.
    if (std::getenv("SWEEP_TRACE") != nullptr && wrong) std::printf("within the bound: %s (wrong for %zu arrivals)\n", failure.c_str(), longest);
    return;
  }
  out.unseen_loss += unseen_stretch != 0 ? 1 : 0;
  out.unseen_loss_stretch = std::max(out.unseen_loss_stretch, unseen_stretch);
  out.wrong_steps += wrong ? 1 : 0;
  out.wrong_stretch = std::max(out.wrong_stretch, wrong ? longest : 0);
  if (wrong && out.first_failure.empty()) out.first_failure = failure + fmt::format(" (wrong for {} arrivals)", longest);
  if (wrong_final) {
    ++out.wrong_final;
    if (out.first_final.empty()) {
      out.first_final = fmt::format("script {}: at the end ({} resynchronisations){}; ", index, resyncs,
                                    at_end.any ? ", still in doubt" : "") +
                        last.difference(book);
    }
  }
}

struct Family {
  const char* name;
  Recipe recipe;
  int scripts = 200;
};
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class RunsSweep : public ::testing::TestWithParam<Family> {};

TEST_P(RunsSweep, TheBookIsTheRunTheRelayIsSending) {
  const Family& family = GetParam();
  Outcome out;
  for (int script = 0; script < family.scripts; ++script) {
    // Each script from a seed of its own: the same scripts whatever the book did with the
    // ones before (a new connection draws the network's dice again).
    std::mt19937_64 rng(std::hash<std::string>{}(family.name) ^ (20261217 + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(script)));
    run_script(family.recipe, rng, script, out);
  }
  std::printf("%s: %d of %d scripts with a wrong checked step (for at most %zu arrivals), %d with a wrong final "
              "book; %d read otherwise at some step; %d in doubt at some step, %d (%zu steps) although the book was "
              "the relay's; %d resynchronisations (at most %d in a script), at most %zu arrivals from a doubt to the "
              "book shown; %d with runs within the bound of each other, %d of them wrong (%d for an envelope later "
              "than the bound), for at most %zu arrivals; %d shown as sure with a row lost (for at most %zu arrivals); "
              "at most %zu arrivals waiting for a connection's book with no new one planned\n",
              family.name, out.wrong_steps, out.scripts, out.wrong_stretch, out.wrong_final, out.other_reading,
              out.waited, out.false_doubt, out.false_doubt_steps, out.resyncs, out.most_resyncs, out.longest_doubt,
              out.overlapping, out.overlapping_wrong, out.beyond_wrong, out.overlapping_stretch, out.unseen_loss,
              out.unseen_loss_stretch, out.longest_waiting);
  EXPECT_EQ(out.wrong_final, 0) << out.first_final;
  EXPECT_EQ(out.wrong_steps, 0) << out.first_failure;
  EXPECT_EQ(out.unseen_loss, 0) << "a row lost, the book shown as sure for " << out.unseen_loss_stretch << " arrivals";
  // Every doubt has a next step: a connection's book not come within the bound is fetched again.
  EXPECT_LE(out.longest_waiting, kNoTry);
  if (family.recipe.tolerance_checked) {
    EXPECT_LE(out.any_wrong_stretch, family.recipe.tolerance) << "a wrong book shown as sure that long";
  }
}

Recipe one_run() { return Recipe{}; }
Recipe restart(From from) {
  Recipe r;
  r.restarts = 1;
  r.from = from;
  return r;
}
Recipe with(Recipe r, const std::function<void(Recipe&)>& change) {
  change(r);
  return r;
}
// The relay restarts 4 times, each `delay_min..max` envelopes after a subscription, its
// book only with a subscription, whose greeting the new run's first envelopes overtake.
Recipe after_each_subscription(From from, std::uint64_t delay_min, std::uint64_t delay_max) {
  Recipe r;
  r.restarts = 4;
  r.from = from;
  r.after_subscription = true;
  r.delay_min = delay_min;
  r.delay_max = delay_max;
  r.greeting_only = true;
  r.greeting_min = 5;
  r.greeting_max = 300;
  r.bursts = true;
  r.tolerance = 2 * numbering::Numbering::kCopies;
  r.tolerance_checked = true;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Book, RunsSweep,
    ::testing::Values(
        // One run.
        Family{"BurstsAndSparseRows", with(one_run(), [](Recipe& r) { r.bursts = true; r.share_min = 0.01; })},
        Family{"SkippedNumbers", with(one_run(), [](Recipe& r) { r.jumps = true; r.bursts = true; })},
        Family{"LostAndCopiedDatagrams", with(one_run(), [](Recipe& r) { r.loss = true; r.quic = true; })},
        Family{"OneLateSnapshot", with(one_run(), [](Recipe& r) { r.late_snapshots = 1; })},
        Family{"TwoLateSnapshots", with(one_run(), [](Recipe& r) { r.late_snapshots = 2; })},
        Family{"ManyLateSnapshots", with(one_run(), [](Recipe& r) { r.late_snapshots = 3; r.bursts = true; })},
        Family{"NearTheTopOfTheRange", with(one_run(), [](Recipe& r) { r.near_top = true; r.quic = true; })},
        // One restart.
        Family{"RestartAt1AfterALongRunWithBursts",
               with(restart(From::One), [](Recipe& r) { r.long_old = true; r.bursts = true; r.share_min = 0.7; r.share_max = 0.7; }), 100},
        Family{"RestartAt50AfterALongRunWithBursts",
               with(restart(From::Fifty), [](Recipe& r) { r.long_old = true; r.bursts = true; r.share_min = 0.7; r.share_max = 0.7; }), 100},
        Family{"RestartAt2SparseRows", with(restart(From::Two), [](Recipe& r) { r.share_min = 0.01; r.share_max = 0.05; r.bursts = true; })},
        Family{"RestartInsideTheOldRun", with(restart(From::Inside), [](Recipe& r) { r.bursts = true; r.share_min = 0.01; })},
        Family{"RestartAFewHundredBelowTheTop", with(restart(From::Below), [](Recipe& r) { r.bursts = true; r.share_min = 0.01; })},
        Family{"RestartJustAboveTheTop", with(restart(From::Above), [](Recipe& r) { r.bursts = true; })},
        Family{"RestartWithLateOldEnvelopes", with(restart(From::Any), [](Recipe& r) { r.late_old = true; r.bursts = true; })},
        Family{"RestartWithLossAndCopies", with(restart(From::Any), [](Recipe& r) { r.loss = true; r.quic = true; })},
        Family{"RestartWithSkippedNumbers", with(restart(From::Any), [](Recipe& r) { r.jumps = true; })},
        Family{"RestartNearTheTopOfTheRange", with(restart(From::Any), [](Recipe& r) { r.near_top = true; })},
        // Two and three restarts close together.
        Family{"TwoRestartsAt1ThenBelowTheFirstTop",
               with(restart(From::One), [](Recipe& r) { r.restarts = 2; r.close = true; r.froms = {From::One, From::Below}; r.bursts = true; })},
        Family{"ThreeRestartsCloseTogether",
               with(restart(From::Any), [](Recipe& r) { r.restarts = 3; r.close = true; r.bursts = true; r.share_min = 0.05; })},
        Family{"RestartsOneByOne", with(restart(From::Any), [](Recipe& r) { r.any_restarts = true; r.bursts = true; })},
        // The network's bursts of loss.
        Family{"BurstyLoss", with(one_run(), [](Recipe& r) { r.bursty = true; r.quic = true; r.bursts = true; })},
        Family{"BurstyLossAndSkippedNumbers", with(one_run(), [](Recipe& r) { r.bursty = true; r.jumps = true; })},
        Family{"SnapshotsLaterThanTheBound", with(one_run(), [](Recipe& r) { r.past_bound = true; r.bursts = true; r.share_min = 0.05; })},
        Family{"RestartJustBeforeABlackout", with(restart(From::Any), [](Recipe& r) { r.dark = Recipe::Dark::Before; r.bursty = true; r.bursts = true; })},
        Family{"RestartInsideABlackout", with(restart(From::Any), [](Recipe& r) { r.dark = Recipe::Dark::Inside; r.bursty = true; r.bursts = true; })},
        Family{"RestartJustAfterABlackout", with(restart(From::Any), [](Recipe& r) { r.dark = Recipe::Dark::After; r.bursty = true; r.bursts = true; })},
        Family{"RestartWhoseSnapshotNeverComes", with(restart(From::Any), [](Recipe& r) { r.lost_opening = true; r.bursts = true; r.quic = true; })},
        Family{"RestartsAmongBlackoutsAndLostSnapshots",
               with(restart(From::Any), [](Recipe& r) { r.any_restarts = true; r.dark = Recipe::Dark::Any; r.lost_opening = true; r.bursty = true; r.past_bound = true; })},
        Family{"TwoRestartsCloseTogetherInBlackouts",
               with(restart(From::Any), [](Recipe& r) { r.restarts = 2; r.close = true; r.dark = Recipe::Dark::Any; r.bursty = true; r.bursts = true; })},
        // Copies as a real network makes them, far stragglers of an old run, snapshots given up.
        Family{"SomeCopies", with(one_run(), [](Recipe& r) { r.copies_min = r.copies_max = 0.005; r.bursts = true; })},
        Family{"ManyCopies", with(one_run(), [](Recipe& r) { r.copies_min = 0.05; r.copies_max = 0.2; r.bursts = true; })},
        Family{"RestartWithSomeCopies", with(restart(From::Any), [](Recipe& r) { r.copies_min = r.copies_max = 0.005; r.bursts = true; })},
        Family{"RestartWithManyCopies", with(restart(From::Any), [](Recipe& r) { r.copies_min = 0.05; r.copies_max = 0.2; r.bursts = true; })},
        Family{"FarCopiesThenARestartAt1",
               with(restart(From::One), [](Recipe& r) { r.far_copies = 0.002; r.copies_min = r.copies_max = 0.005; r.share_min = 0.7; })},
        Family{"OldSnapshotsInHolesOfTheNewRun",
               with(restart(From::Any), [](Recipe& r) { r.late_old = true; r.jumps = true; r.dark = Recipe::Dark::After; r.bursty = true; })},
        Family{"ShortRunThenARestartWhoseSnapshotNeverComes",
               with(restart(From::Any), [](Recipe& r) { r.short_old = true; r.lost_opening = true; r.bursts = true; })},
        Family{"SnapshotStreamsGivenUpInBlackouts",
               with(one_run(), [](Recipe& r) { r.bursty = true; r.dark_snapshots_lost = true; r.bursts = true; })},
        Family{"RestartAmongBlackoutsWithSnapshotsGivenUp",
               with(restart(From::Any), [](Recipe& r) { r.dark = Recipe::Dark::Any; r.bursty = true; r.dark_snapshots_lost = true; })},
        // Everything at once.
        Family{"EverythingAtOnce", with(one_run(), [](Recipe& r) { r.mixed = true; })},
        // The relay's book only with a subscription, its greeting overtaken by datagrams: rows
        // lost just after it; the greeting later than the bound on a connection or three, then
        // within it; the relay restarting right after each subscription (far below, just below
        // and above the greeting), or half a second after it, the greeting still on its way.
        Family{"LossJustAfterTheGreeting",
               with(one_run(), [](Recipe& r) { r.greeting_only = true; r.greeting_min = 2; r.greeting_max = 40; r.opening_loss = 0.03; r.bursts = true; }), 100},
        Family{"GreetingLaterThanTheBound",
               with(one_run(), [](Recipe& r) { r.greeting_only = true; r.late_greetings = 3; r.greeting_max = 3 * kBound / 4; r.long_old = true; }), 60},
        Family{"RestartFarBelowRightAfterEachSubscription", after_each_subscription(From::FarBelow, 0, 20), 60},
        Family{"RestartJustBelowRightAfterEachSubscription", after_each_subscription(From::Below, 0, 20), 60},
        Family{"RestartAboveRightAfterEachSubscription", after_each_subscription(From::Above, 0, 20), 60},
        Family{"RestartHalfASecondAfterEachSubscription", with(after_each_subscription(From::Below, 100, 1'000), [](Recipe& r) {
                 r.greeting_max = 2'000;
               }), 60}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace depthwatch::book::script
