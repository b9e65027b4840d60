// Fuzz entry point for the depth book under whatever numbering a relay sends: the bytes are
// read as a stream of depth items (rows, snapshot markers and the numbers of envelopes
// without rows) with their sequence numbers, near the last one, small, near the top of the
// range or anywhere, and applied in turn.
#include "depthwatch/src/book.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace {

constexpr std::size_t kItem = 12;

std::uint64_t number_from(const std::uint8_t* p, std::uint64_t last) {
  switch (p[0] % 4) {
    case 0: return last + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(p[1])));
    case 1: return p[1];
    case 2: return std::numeric_limits<std::uint64_t>::max() - p[1];
    default: {
      std::uint64_t n = 0;
      for (int i = 8; i >= 1; --i) n = (n << 8) | p[i];
      return n;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  depthwatch::book::L2Book book("X");
  // Either transport, and a relay feed's doubts with it.
  book.numbered = size % 2 == 0;
  book.datagrams = size % 3 != 0;
  std::uint64_t last = 0;
  for (std::size_t at = 0; at + kItem <= size; at += kItem) {
    const std::uint8_t* p = data + at;
    depthwatch::book::DepthUpdate item;
    item.seq = number_from(p + 3, last);
    switch (p[0] % 4) {
      case 0: item.kind = depthwatch::book::DepthUpdate::Kind::Row; break;
      case 1: item.kind = depthwatch::book::DepthUpdate::Kind::SnapshotBegin; break;
      case 2: item.kind = depthwatch::book::DepthUpdate::Kind::SnapshotEnd; break;
      default: item = depthwatch::book::DepthUpdate::numbers(item.seq, std::uint64_t{p[2]} + 1); break;
    }
    if (item.kind != depthwatch::book::DepthUpdate::Kind::Numbers) {
      item.side = (p[0] >> 2) & 1;
      item.operation = (p[0] >> 3) % 3;
      item.position = static_cast<std::int8_t>(p[1]);
      item.size = p[2];
      item.price = 100.0 + p[2];
    }
    last = item.seq + (item.kind == depthwatch::book::DepthUpdate::Kind::Numbers ? item.count() - 1 : 0);
    book.apply(item);
    // What a picture reads must stay whole.
    if (book.bids.size() > depthwatch::book::BookSide::kMaxRows) std::abort();
  }
  (void)depthwatch::book::L2Book::aggregate(book.bids, 10, true);
  (void)book.best_ask();
  (void)book.doubt();
  (void)book.lost();
  return 0;
}
