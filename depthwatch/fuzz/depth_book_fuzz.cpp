// Fuzz entry point for the depth book under whatever numbering a relay sends: the bytes are
// read as a stream of depth items (rows and snapshot markers) with their sequence numbers,
// near the last one, small, near the top of the range or anywhere, and applied in turn.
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
  std::uint64_t last = 0;
  for (std::size_t at = 0; at + kItem <= size; at += kItem) {
    const std::uint8_t* p = data + at;
    depthwatch::book::DepthUpdate item;
    const auto kind = p[0] % 3;
    item.kind = kind == 0 ? depthwatch::book::DepthUpdate::Kind::Row
                : kind == 1 ? depthwatch::book::DepthUpdate::Kind::SnapshotBegin
                            : depthwatch::book::DepthUpdate::Kind::SnapshotEnd;
    item.side = (p[0] >> 2) & 1;
    item.operation = (p[0] >> 3) % 3;
    item.position = static_cast<std::int8_t>(p[1]);
    item.size = p[2];
    item.price = 100.0 + p[2];
    item.seq = number_from(p + 3, last);
    last = item.seq;
    book.apply(item);
    // What a picture reads must stay whole.
    if (book.bids.size() > depthwatch::book::BookSide::kMaxRows) std::abort();
  }
  (void)depthwatch::book::L2Book::aggregate(book.bids, 10, true);
  (void)book.best_ask();
  (void)book.take_numbering_changes();
  return 0;
}
