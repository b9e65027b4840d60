// Helpers shared by the runtime tests.
#pragma once

#include "platform/runtime/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kestrova_platform::runtime::testing {

inline RuntimeOptions test_options(std::size_t workers = 4) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.max_blocking_threads = 8;
  options.thread_name = "rt-test";
  options.shutdown_timeout = std::chrono::milliseconds(2000);
  return options;
}

// Spins (yielding) until `condition()` holds; false after `limit`. For conditions that
// another thread makes true, never as a delay.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Occupies a task's executor so completions queue up behind it in a known order; lets a
// test stage the races that the awaitable operators can otherwise hit only by chance.
class ExecutorBlocker {
 public:
  explicit ExecutorBlocker(const boost::asio::any_io_executor& executor) {
    auto release = release_.get_future().share();
    boost::asio::post(executor, [this, release] {
      entered_.set_value();
      release.wait();
    });
    entered_.get_future().wait();
  }
  ExecutorBlocker(const ExecutorBlocker&) = delete;
  ExecutorBlocker& operator=(const ExecutorBlocker&) = delete;
  ~ExecutorBlocker() { release(); }

  void release() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace kestrova_platform::runtime::testing
