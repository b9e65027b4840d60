// Two pieces of work timed side by side in one run: rounds alternate between them so that
// both see the same machine (load, frequency, caches), and each one's figure is the median
// of its rounds. Used by the benchmarks that report a ratio against a peer or a bound.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace kestrova_bench {

struct SideBySide {
  double first_seconds = 0;   // median time of one round of the first
  double second_seconds = 0;  // median time of one round of the second
};

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `rounds` rounds of each, alternating (first, second, first, ...); one round runs the work
// `reps` times.
inline SideBySide side_by_side(int rounds, int reps, const std::function<void()>& first,
                               const std::function<void()>& second) {
  using Clock = std::chrono::steady_clock;
  const auto time = [reps](const std::function<void()>& work) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) work();
    return std::chrono::duration<double>(Clock::now() - start).count() / reps;
  };
  first();  // warm both up
  second();
  std::vector<double> a;
  std::vector<double> b;
  for (int r = 0; r < rounds; ++r) {
    a.push_back(time(first));
    b.push_back(time(second));
  }
  return {median(std::move(a)), median(std::move(b))};
}

}  // namespace kestrova_bench
