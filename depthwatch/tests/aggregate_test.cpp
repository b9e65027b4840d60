// The aggregation against a plain rendering of its rules, on random books: rows in and out
// of price order, prices that share a level, equal sizes, and positions beyond the slots
// kept by position.
#include "depthwatch/src/book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace depthwatch::book {
namespace {

// Group by key in visiting order (the first row gives the price), exchanges stably by
// size (largest first), levels stably by price (not-a-number last), then the cut.
std::vector<AggregatedLevel> reference(const BookSide& rows, std::size_t max_levels, bool descending,
                                       const double* floor = nullptr) {
  std::vector<std::int64_t> order;
  std::map<std::int64_t, AggregatedLevel> groups;
  rows.for_each([&](std::int32_t, const BookLevel& row) {
    const std::int64_t key = L2Book::price_key(row.price);
    auto [it, inserted] = groups.try_emplace(key);
    if (inserted) {
      it->second.price = row.price;
      order.push_back(key);
    }
    it->second.total_size = static_cast<std::int64_t>(static_cast<std::uint64_t>(it->second.total_size) +
                                                      static_cast<std::uint64_t>(row.size));
    it->second.exchanges.emplace_back(row.exchange, row.size);
  });
  std::vector<AggregatedLevel> levels;
  for (std::int64_t key : order) {
    auto level = groups[key];
    std::stable_sort(level.exchanges.begin(), level.exchanges.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    levels.push_back(std::move(level));
  }
  // A level whose price is not a number compares with none; it goes after all others.
  std::stable_sort(levels.begin(), levels.end(), [descending](const AggregatedLevel& a, const AggregatedLevel& b) {
    if (std::isnan(a.price) || std::isnan(b.price)) return !std::isnan(a.price) && std::isnan(b.price);
    return descending ? a.price > b.price : a.price < b.price;
  });
  if (floor != nullptr) std::erase_if(levels, [floor](const AggregatedLevel& l) { return !(l.price > *floor); });
  if (levels.size() > max_levels) levels.resize(max_levels);
  return levels;
}

bool same(const std::vector<AggregatedLevel>& a, const std::vector<AggregatedLevel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool prices = a[i].price == b[i].price || (std::isnan(a[i].price) && std::isnan(b[i].price));
    if (!prices || a[i].total_size != b[i].total_size || a[i].exchanges != b[i].exchanges) return false;
  }
  return true;
}

TEST(Aggregate, MatchesTheRulesOnRandomBooks) {
  std::mt19937 rng(20261214);
  const char* venues[] = {"A", "B", "C", "D"};
  for (int round = 0; round < 400; ++round) {
    BookSide side;
    const int rows = std::uniform_int_distribution<int>(0, round % 4 == 0 ? 1500 : 60)(rng);
    const int shape = round % 5;  // 0 falling, 1 rising, 2 shuffled, 3 falling with spill, 4 NaN and ties
    for (int i = 0; i < rows; ++i) {
      std::int32_t position = i;
      if (shape == 2) position = std::uniform_int_distribution<std::int32_t>(0, 200)(rng);
      if (shape == 3 && i % 3 == 0) position = 5000 + i;
      double price = shape == 1 ? 100.0 + 0.01 * (i / 2) : 100.0 - 0.01 * (i / 2);
      if (shape == 2) price = 99.0 + 0.01 * std::uniform_int_distribution<int>(0, 40)(rng);
      if (shape == 4 && i % 7 == 0) price = std::nan("");
      if (shape == 4 && i % 5 == 0) price += 0.00003;  // same level, another price
      const std::int64_t size = std::uniform_int_distribution<std::int64_t>(-2, 4)(rng) * 100;
      side.set(position, venues[i % 4], price, size);
    }
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{10}, L2Book::kNoCut}) {
      for (bool descending : {true, false}) {
        ASSERT_TRUE(same(L2Book::aggregate(side, cut, descending), reference(side, cut, descending)))
            << "round " << round << " cut " << cut << " descending " << descending;
      }
      const double floor = 99.2;
      ASSERT_TRUE(same(L2Book::aggregate_above(side, cut, floor), reference(side, cut, false, &floor)))
          << "round " << round << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace depthwatch::book
