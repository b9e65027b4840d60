// A relay that starts its numbering again, with every order in which the old run's last
// three envelopes (rows or trades) and the new run's first three (its snapshot and two rows)
// can arrive: 720 orders for each old run and restart number. Whatever the order, the book is
// in doubt by the new run's 50th envelope (never the old book shown as sure), and the new
// connection asked for then brings the new run's book.
#include "depthwatch/tests/relay_script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <vector>

namespace depthwatch::book::script {
namespace {

struct OrdersCase {
  const char* name;
  RunShape old_run;
  std::uint64_t restart_at;
};
void PrintTo(const OrdersCase& c, std::ostream* os) { *os << c.name; }

class RestartOrders : public ::testing::TestWithParam<OrdersCase> {};

TEST_P(RestartOrders, EveryOrderEndsInADoubtThenTheNewRunsBook) {
  const OrdersCase& c = GetParam();
  std::mt19937_64 rng(7);
  const std::vector<Envelope> old_run = relay_run(0, c.old_run, rng);
  RunShape new_shape;
  new_shape.first = c.restart_at;
  new_shape.length = 201;
  const std::vector<Envelope> all_new = relay_run(1, new_shape, rng);
  // Its first three envelopes, then the next 50.
  ASSERT_GE(all_new.size(), 53u);
  ASSERT_TRUE(all_new[0].snapshot);
  ASSERT_FALSE(all_new[1].snapshot);
  ASSERT_FALSE(all_new[2].snapshot);
  ASSERT_GE(old_run.size(), 4u);

  std::vector<const Envelope*> jumbled;
  for (std::size_t i = old_run.size() - 3; i < old_run.size(); ++i) jumbled.push_back(&old_run[i]);
  for (std::size_t i = 0; i < 3; ++i) jumbled.push_back(&all_new[i]);

  Reference expected;
  for (std::size_t i = 0; i < 53; ++i) expected.take(all_new[i]);

  std::array<std::size_t, 6> order{};
  std::iota(order.begin(), order.end(), 0);
  int orders = 0;
  std::vector<std::string> wrong;
  do {
    ++orders;
    L2Book book("X");
    book.numbered = true;
    book.datagrams = true;
    for (std::size_t i = 0; i + 3 < old_run.size(); ++i) feed(book, old_run[i]);
    for (const std::size_t k : order) feed(book, *jumbled[k]);
    for (std::size_t i = 3; i < 53; ++i) feed(book, all_new[i]);
    const bool doubted = book.doubt() == L2Book::Doubt::Renumbered;
    book.resync_requested();
    book.apply(DepthUpdate::snapshot_begin());
    book.apply(DepthUpdate::snapshot_end());
    feed(book, snapshot_of(expected, 1, all_new[52].seq() + 1));
    if (!doubted || !expected.matches(book) || book.doubt() != L2Book::Doubt::None) {
      std::string text;
      for (const std::size_t k : order) text += fmt::format("{}{} ", jumbled[k]->run == 0 ? "old " : "new ", jumbled[k]->seq());
      wrong.push_back(text);
    }
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 720);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of 720 orders end in no doubt or in another book than the new run's, e.g. "
                             << (wrong.empty() ? "" : wrong.front());
}

RunShape every_number(std::uint64_t first, std::uint64_t last) {
  RunShape shape;
  shape.first = first;
  shape.length = last - first + 1;
  return shape;
}
// Half the numbers are the relay's trades.
RunShape among_trades(std::uint64_t first, std::uint64_t last) {
  RunShape shape = every_number(first, last);
  shape.share = 0.5;
  return shape;
}

INSTANTIATE_TEST_SUITE_P(
    Book, RestartOrders,
    ::testing::Values(OrdersCase{"From1To1100RestartAt1", every_number(1, 1100), 1},
                      OrdersCase{"From1To1100RestartAt50", every_number(1, 1100), 50},
                      OrdersCase{"From1To1100RestartAt600", every_number(1, 1100), 600},
                      OrdersCase{"From1000To3000AmongTradesRestartAt1", among_trades(1000, 3000), 1},
                      OrdersCase{"From1000To3000AmongTradesRestartAt50", among_trades(1000, 3000), 50},
                      OrdersCase{"From1000To3000AmongTradesRestartAt2000", among_trades(1000, 3000), 2000}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace depthwatch::book::script
