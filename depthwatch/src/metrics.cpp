#include "depthwatch/src/metrics.h"

#include <algorithm>
#include <cmath>

namespace depthwatch::metrics {

void push_window(RingWindow<double>& window, double& sum, std::size_t limit, double value) {
  limit = std::min(limit, window.room() - 1);
  window.push_back(value);
  sum += value;
  if (window.size() > limit) sum -= window.pop_front();
}

namespace {

Json number_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Sum of the levels' sizes with two's-complement wrap instead of undefined overflow.
std::int64_t total_size(const std::vector<book::AggregatedLevel>& levels) {
  std::uint64_t total = 0;
  for (const auto& level : levels) total += static_cast<std::uint64_t>(level.total_size);
  return static_cast<std::int64_t>(total);
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

void append_json(Json& object, const MetricsSnapshot& snapshot) {
  object["pressure"] = number_or_null(snapshot.pressure);
  object["pressure_z"] = snapshot.pressure_z ? number_or_null(*snapshot.pressure_z) : Json(nullptr);
  object["cum100"] = number_or_null(snapshot.cum100);
  object["cum20"] = number_or_null(snapshot.cum20);
  object["cum5"] = number_or_null(snapshot.cum5);
  object["upticks"] = snapshot.upticks;
  object["downticks"] = snapshot.downticks;
}

MetricsTracker::MetricsTracker() = default;

void MetricsTracker::reset() {
  last_tick_price_.reset();
  pressure_history_.clear();
  window5_.clear();
  window20_.clear();
  window100_.clear();
  tick_history_.clear();
  sum5_ = 0.0;
  sum20_ = 0.0;
  sum100_ = 0.0;
}

MetricsSnapshot MetricsTracker::update(const std::vector<book::AggregatedLevel>& bids,
                                       const std::vector<book::AggregatedLevel>& asks,
                                       std::optional<double> tick_price) {
  MetricsSnapshot snap;
  const std::int64_t b = total_size(bids);
  const std::int64_t a = total_size(asks);

  snap.pressure = a > 0 ? static_cast<double>(b) / static_cast<double>(a) : 1.0;

  pressure_history_.push_back(snap.pressure);
  if (pressure_history_.size() > kPressureLimit) pressure_history_.pop_front();

  const std::size_t n = pressure_history_.size();
  if (n >= kZMinSamples) {
    double sum = 0.0;
    pressure_history_.for_each([&](double v) { sum += v; });
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    pressure_history_.for_each([&](double v) { squares += (v - mean) * (v - mean); });
    const double sd = std::sqrt(squares / static_cast<double>(n));
    // A deviation that is not a number fails the comparison and gives 0 as well.
    snap.pressure_z = sd > 1e-9 ? (snap.pressure - mean) / sd : 0.0;
  }

  const std::int64_t both = wrapping_add(b, a);
  if (both > 0) {
    const double imbalance =
        static_cast<double>(wrapping_sub(b, a)) / static_cast<double>(both);
    push_window(window5_, sum5_, 5, imbalance);
    push_window(window20_, sum20_, 20, imbalance);
    push_window(window100_, sum100_, 100, imbalance);
  }

  if (tick_price) {
    if (last_tick_price_) {
      std::int8_t tick = 0;
      if (*tick_price > *last_tick_price_ + kTickEpsilon) {
        tick = 1;
      } else if (*tick_price < *last_tick_price_ - kTickEpsilon) {
        tick = -1;
      }
      if (tick != 0) {
        tick_history_.push_back(tick);
        if (tick_history_.size() > kTickLimit) tick_history_.pop_front();
      }
    }
    last_tick_price_ = tick_price;
  }

  tick_history_.for_each([&](std::int8_t t) {
    if (t > 0) ++snap.upticks;
    if (t < 0) ++snap.downticks;
  });

  snap.cum100 = sum100_;
  snap.cum20 = sum20_;
  snap.cum5 = sum5_;
  return snap;
}

}  // namespace depthwatch::metrics
