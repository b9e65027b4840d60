// The pending answer of a page call: exactly one outcome, from any thread.
#include "platform/webview/reply.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using kestrova_platform::webview::CallOutcome;
using kestrova_platform::webview::Reply;

namespace {

// The mutex lets the sink be called from the racing threads in
// RacingThreadsDeliverExactlyOneOutcome.
struct Delivered {
  std::mutex mutex;
  std::vector<CallOutcome> outcomes;
  auto sink() {
    return [this](CallOutcome o) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(o));
    };
  }
};

TEST(Reply, FirstCompletionWinsAcrossCopies) {
  Delivered d;
  {
    Reply reply = Reply::make("get_version", d.sink());
    Reply copy = reply;
    EXPECT_FALSE(reply.completed());
    copy.resolve("0.1");
    // The copy completed first, so this rejection is ignored, and completed reads true through
    // either copy.
    reply.reject("too late");
    EXPECT_TRUE(reply.completed());
  }
  ASSERT_EQ(d.outcomes.size(), 1u);
  ASSERT_TRUE(d.outcomes[0].has_value());
  EXPECT_EQ(*d.outcomes[0], "0.1");
}

TEST(Reply, DroppedWithoutAnswerRejectsOnce) {
  Delivered d;
  { Reply reply = Reply::make("connect_broker", d.sink()); }
  ASSERT_EQ(d.outcomes.size(), 1u);
  ASSERT_FALSE(d.outcomes[0].has_value());
  EXPECT_EQ(d.outcomes[0].error(), "Command connect_broker ended without a reply");
}

TEST(Reply, RacingThreadsDeliverExactlyOneOutcome) {
  for (int round = 0; round < 50; ++round) {
    Delivered d;
    {
      Reply reply = Reply::make("race", d.sink());
      // go keeps the started threads spinning until all four exist, so their completions overlap.
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < 4; ++i) {
        // Even-numbered threads resolve and odd ones reject, each through its own copy; whichever
        // reaches finish first wins, and the sink sees one outcome.
        threads.emplace_back([reply, i, &go] {
          while (!go.load()) {
          }
          if (i % 2 == 0) {
            reply.resolve(i);
          } else {
            reply.reject("no");
          }
        });
      }
      go = true;
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(d.outcomes.size(), 1u);
  }
}

}  // namespace
