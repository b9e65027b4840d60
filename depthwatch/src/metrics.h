// Rolling statistics over the successive published pictures of the depth book: bid/ask
// size ratio ("pressure") with its z-score, imbalance summed over the last 5, 20 and 100
// pictures, and up/down ticks of the reference price over its last 20 moves.
#pragma once

#include "core/src/json.h"
#include "depthwatch/src/book.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace depthwatch::metrics {

using kestrova_core::json::Json;

// First-in-first-out list with a room fixed at creation; it never reallocates.
template <typename T>
class RingWindow {
 public:
  explicit RingWindow(std::size_t room) : buf_(room == 0 ? 1 : room) {}

  std::size_t size() const { return size_; }
  std::size_t room() const { return buf_.size(); }
  bool full() const { return size_ == buf_.size(); }
  bool empty() const { return size_ == 0; }

  // Precondition: not full.
  void push_back(T value) {
    buf_[(head_ + size_) % buf_.size()] = value;
    ++size_;
  }
  // Precondition: not empty.
  T pop_front() {
    T value = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --size_;
    return value;
  }
  // i = 0 is the oldest entry.
  const T& operator[](std::size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  void clear() {
    head_ = 0;
    size_ = 0;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size_; ++i) f((*this)[i]);
  }

 private:
  std::vector<T> buf_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// One rolling-window step: appends the value and adds it to the running sum; when the
// window then holds more than `limit` values, the oldest leaves and is subtracted. The sum
// is only ever adjusted, never recomputed. A window never holds more than its room: a
// `limit` at or above the room acts as room − 1.
void push_window(RingWindow<double>& window, double& sum, std::size_t limit, double value);

struct MetricsSnapshot {
  double pressure = 1.0;                // bid size / ask size of this picture
  std::optional<double> pressure_z;     // absent until 5 pressures are known
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

// Appends the snapshot's members to a depth-update object, in payload order:
// "pressure", "pressure_z" (null when absent), "cum100", "cum20", "cum5", "upticks",
// "downticks". Non-finite numbers are written as null.
void append_json(Json& object, const MetricsSnapshot& snapshot);

class MetricsTracker {
 public:
  static constexpr std::size_t kPressureLimit = 20;
  static constexpr std::size_t kTickLimit = 20;
  static constexpr std::size_t kZMinSamples = 5;
  static constexpr double kTickEpsilon = 0.00001;

  MetricsTracker();

  // Back to the state of a new tracker, without giving up the windows' storage.
  void reset();

  // Consumes one published picture. `tick_price` is the reference (best bid) price, absent
  // when there is none.
  MetricsSnapshot update(const std::vector<book::AggregatedLevel>& bids,
                         const std::vector<book::AggregatedLevel>& asks,
                         std::optional<double> tick_price);

  // Read access for inspection.
  std::optional<double> last_tick_price() const { return last_tick_price_; }
  const RingWindow<double>& pressure_history() const { return pressure_history_; }
  const RingWindow<double>& window5() const { return window5_; }
  const RingWindow<double>& window20() const { return window20_; }
  const RingWindow<double>& window100() const { return window100_; }
  const RingWindow<std::int8_t>& tick_history() const { return tick_history_; }
  double sum5() const { return sum5_; }
  double sum20() const { return sum20_; }
  double sum100() const { return sum100_; }

 private:
  std::optional<double> last_tick_price_;
  // Room is one more than each limit: a value goes in before the oldest leaves.
  RingWindow<double> pressure_history_{kPressureLimit + 1};
  RingWindow<double> window5_{5 + 1};
  RingWindow<double> window20_{20 + 1};
  RingWindow<double> window100_{100 + 1};
  RingWindow<std::int8_t> tick_history_{kTickLimit + 1};
  double sum5_ = 0.0;
  double sum20_ = 0.0;
  double sum100_ = 0.0;
};

}  // namespace depthwatch::metrics
