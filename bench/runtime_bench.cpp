// Throughput of the runtime's bounded queue between tasks (the depth feed's path from the
// relay client to the depth task) and the cost of an uncontended AsyncMutex lock.
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/time.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace rt = kestrova_platform::runtime;

namespace {

rt::Runtime& bench_runtime() {
  static rt::Runtime runtime([] {
    rt::RuntimeOptions options;
    options.worker_threads = 4;
    options.thread_name = "bench";
    return options;
  }());
  return runtime;
}

// Items per iteration: range(0) producers each send range(1) items into a queue of
// capacity range(2); one task receives them all.
void BM_QueueTaskToTask(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int per_producer = static_cast<int>(state.range(1));
  const auto capacity = static_cast<std::size_t>(state.range(2));
  auto& runtime = bench_runtime();
  for (auto _ : state) {
    auto [tx, rx] = rt::make_queue<long>(capacity);
    auto consumer = runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<long> {
      long sum = 0;
      for (;;) {
        auto item = co_await rx.recv();
        if (!item) break;
        sum += *item;
      }
      co_return sum;
    });
    std::vector<rt::JoinHandle<void>> senders;
    for (int p = 0; p < producers; ++p) {
      senders.push_back(runtime.spawn([sender = tx, per_producer]() mutable -> rt::Task<void> {
        for (long i = 0; i < per_producer; ++i) (void)co_await sender.send(i);
      }));
    }
    { auto drop = std::move(tx); }
    for (auto& s : senders) (void)s.blocking_join();
    benchmark::DoNotOptimize(consumer.blocking_join());
  }
  state.SetItemsProcessed(state.iterations() * producers * per_producer);
}
BENCHMARK(BM_QueueTaskToTask)
    ->Args({1, 20000, 16})
    ->Args({1, 20000, 1000})
    ->Args({4, 5000, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same hand-off between two tasks of one executor (spawned from one task, as a
// connection's reader and its consumer are): no thread is woken. The executor also serves
// a timer, as a connection's does (its poll for I/O then takes turns with the tasks).
void BM_QueueTaskToTaskOneExecutor(benchmark::State& state) {
  const long items = state.range(0);
  const auto capacity = static_cast<std::size_t>(state.range(1));
  auto& runtime = bench_runtime();
  for (auto _ : state) {
    auto sum = runtime.block_on([&runtime, items, capacity]() -> rt::Task<long> {
      co_await rt::sleep_for(std::chrono::microseconds(1));
      auto [tx, rx] = rt::make_queue<long>(capacity);
      auto consumer = runtime.spawn([rx = std::move(rx)]() mutable -> rt::Task<long> {
        long total = 0;
        for (;;) {
          auto item = co_await rx.recv();
          if (!item) break;
          total += *item;
        }
        co_return total;
      });
      for (long i = 0; i < items; ++i) (void)co_await tx.send(i);
      { auto drop = std::move(tx); }
      auto total = co_await consumer.join();
      co_return total.value_or(-1);
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
}
BENCHMARK(BM_QueueTaskToTaskOneExecutor)->Args({20000, 16})->Args({20000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AsyncMutexUncontended(benchmark::State& state) {
  auto& runtime = bench_runtime();
  rt::AsyncMutex<long> mutex(0);
  const int rounds = 10000;
  for (auto _ : state) {
    auto done = runtime.block_on([&mutex]() -> rt::Task<void> {
      for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        ++*guard;
      }
    });
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_AsyncMutexUncontended)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
