// The instrument and market-data messages' bodies: INSTRUMENTS, QUOTE, TRADE, SUMMARY,
// LADDER and TIME_AND_SALE.
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/wire_records.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace kestrova_core::dxtrade::types::bodies {

namespace {

using wire::Record;

// A body that must be an array of one record.
template <class T, class Read>
std::vector<T> list_of(Reader& in, std::string_view record, Read&& read) {
  if (in.peek() != '[') in.wrong_type(fmt::format("a sequence of {}", record));
  std::vector<T> out;
  in.elements([&](Reader& r) { read(r, out.emplace_back()); });
  return out;
}

// A record's list member with a default: empty when missing, but null is no list.
template <class T, class Read>
void list_member(Reader& in, std::vector<T>& out, Read&& read) {
  if (in.peek() != '[') in.wrong_kind("a sequence");
  out.clear();
  in.elements([&](Reader& r) { read(r, out.emplace_back()); });
}

// Entries without a symbol carry no quote: they are read (a wrong kind still fails the
// body) and dropped.
std::vector<PriceQuote> with_symbols(std::vector<std::optional<PriceQuote>> entries) {
  std::vector<PriceQuote> quotes;
  quotes.reserve(entries.size());
  for (auto& entry : entries) {
    if (entry) quotes.push_back(std::move(*entry));
  }
  return quotes;
}

constexpr std::array<std::string_view, 5> kQuoteMembers = {"symbol", "bid", "ask", "markPrice", "date"};

void read_quote(Reader& in, std::optional<PriceQuote>& out) {
  std::optional<std::string> symbol;
  PriceQuote quote;
  in.record(Record{"QuoteWire", kQuoteMembers}, quote, [&symbol](Reader& r, std::size_t member, PriceQuote& q) {
    switch (member) {
      case 0: return r.text(symbol);
      case 1: return r.number(q.bid);
      case 2: return r.number(q.ask);
      case 3: return r.number(q.last);
      default: return r.integer(q.timestamp);
    }
  });
  if (!symbol) return;
  quote.symbol = std::move(*symbol);
  out = std::move(quote);
}

constexpr std::array<std::string_view, 6> kTradeMembers = {"symbol", "last", "volume", "quantity", "time",
                                                           "lastDirection"};

void read_trade(Reader& in, std::optional<PriceQuote>& out) {
  std::optional<std::string> symbol;
  std::optional<std::int64_t> unused;  // quantity and lastDirection: read, not kept
  PriceQuote quote;
  in.record(Record{"TradeWire", kTradeMembers}, quote, [&](Reader& r, std::size_t member, PriceQuote& q) {
    switch (member) {
      case 0: return r.text(symbol);
      case 1: return r.number(q.last);
      case 2: return r.integer(q.volume);
      case 4: return r.integer(q.timestamp);
      default: return r.integer(unused);
    }
  });
  if (!symbol) return;
  quote.symbol = std::move(*symbol);
  out = std::move(quote);
}

constexpr std::array<std::string_view, 8> kSummaryMembers = {"symbol", "dayHigh",      "dayLow",       "dayOpen",
                                                             "dayClosePrice", "prevDayClose", "openInterest", "quantity"};

// A day figure: null, "NaN" and "nan" are absent; a number is itself; another text is read
// as a float literal.
void read_day_figure(Reader& in, std::string_view key) {
  const char next = in.peek();
  if (next == 'n' || next == '-' || (next >= '0' && next <= '9')) {
    in.skip();
    return;
  }
  if (next != '"') {
    in.wrong_kind(R"(a float or the string "NaN")");
  }
  const std::string text = in.cursor().string();
  if (text == "NaN" || text == "nan") return;
  if (auto parsed = parse_float_text(text); !parsed) {
    throw wire::Mismatch(fmt::format("invalid value for `{}` of SummaryWire: {}", key, parsed.error()));
  }
}

void read_summary(Reader& in) {
  std::optional<std::string> symbol;
  std::optional<std::int64_t> count;
  in.record(Record{"SummaryWire", kSummaryMembers}, symbol, [&count](Reader& r, std::size_t member, auto& s) {
    if (member == 0) return r.text(s);
    if (member >= 6) return r.integer(count);
    read_day_figure(r, kSummaryMembers[member]);
  });
}

constexpr std::array<std::string_view, 2> kVenueMembers = {"exchangeCode", "size"};
constexpr std::array<std::string_view, 3> kLevelMembers = {"price", "size", "marketMakerTOs"};
constexpr std::array<std::string_view, 2> kSymbolMembers = {"symbol", "modelFilter"};
constexpr std::array<std::string_view, 3> kBookMembers = {"orderBookSymbol", "bids", "asks"};

void read_venue(Reader& in, LadderExchangeWire& out) {
  in.record(Record{"LadderExchangeWire", kVenueMembers, 0b01}, out, [](Reader& r, std::size_t member, auto& v) {
    if (member == 0) return r.text(v.exchangeCode);
    r.integer(v.size);
  });
}

void read_level(Reader& in, LadderLevelWire& out) {
  in.record(Record{"LadderLevelWire", kLevelMembers, 0b011}, out, [](Reader& r, std::size_t member, auto& l) {
    if (member == 0) return r.number(l.price);
    if (member == 1) return r.integer(l.size);
    list_member(r, l.marketMakerTOs, read_venue);
  });
}

void read_book(Reader& in, LadderBookWire& out) {
  in.record(Record{"LadderBookWire", kBookMembers, 0b001}, out, [](Reader& r, std::size_t member, auto& b) {
    if (member == 0) {
      return r.record(Record{"LadderSymbolWire", kSymbolMembers, 0b11}, b.orderBookSymbol,
                      [](Reader& s, std::size_t which, LadderSymbolWire& symbol) {
                        s.text(which == 0 ? symbol.symbol : symbol.modelFilter);
                      });
    }
    list_member(r, member == 1 ? b.bids : b.asks, read_level);
  });
}

constexpr std::array<std::string_view, 5> kPrintMembers = {"time", "exchangeCode", "price", "size", "type"};
constexpr std::array<std::string_view, 2> kPrintsMembers = {"symbol", "list"};

void read_print(Reader& in, TimeAndSaleEntryWire& out) {
  in.record(Record{"TimeAndSaleEntryWire", kPrintMembers, 0b01101}, out, [](Reader& r, std::size_t member, auto& p) {
    switch (member) {
      case 0: return r.integer(p.time);
      case 1: return r.text(p.exchangeCode);
      case 2: return r.number(p.price);
      case 3: return r.number(p.size);
      default: return r.text(p.type);
    }
  });
}

void read_prints(Reader& in, TimeAndSaleSymbolWire& out) {
  in.record(Record{"TimeAndSaleSymbolWire", kPrintsMembers, 0b01}, out, [](Reader& r, std::size_t member, auto& s) {
    if (member == 0) return r.text(s.symbol);
    list_member(r, s.list, read_print);
  });
}

}  // namespace

std::vector<Instrument> instruments(Reader& in) {
  return list_of<Instrument>(in, "Instrument", [](Reader& r, Instrument& i) { wire::read(r, i, true); });
}

std::vector<PriceQuote> quotes(Reader& in) {
  return with_symbols(list_of<std::optional<PriceQuote>>(in, "QuoteWire", read_quote));
}

std::vector<PriceQuote> trades(Reader& in) {
  return with_symbols(list_of<std::optional<PriceQuote>>(in, "TradeWire", read_trade));
}

void summaries(Reader& in) {
  (void)list_of<std::monostate>(in, "SummaryWire", [](Reader& r, std::monostate&) { read_summary(r); });
}

std::vector<LadderBookWire> ladder(Reader& in) { return list_of<LadderBookWire>(in, "LadderBookWire", read_book); }

std::vector<TimeAndSaleSymbolWire> time_and_sale(Reader& in) {
  return list_of<TimeAndSaleSymbolWire>(in, "TimeAndSaleSymbolWire", read_prints);
}

// The float grammar of day figures given as text: an optional sign, then digits with an
// optional point and at least one digit beside it, then an optional exponent; or an
// optional sign and inf, infinity or nan in any letter case.
std::expected<double, std::string> parse_float_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  std::string_view rest = text;
  bool negative = false;
  if (rest.front() == '+' || rest.front() == '-') {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const auto lower_equals = [&](std::string_view word) {
    return rest.size() == word.size() && std::equal(rest.begin(), rest.end(), word.begin(), [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
  };
  if (lower_equals("inf") || lower_equals("infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower_equals("nan")) return std::numeric_limits<double>::quiet_NaN();
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < rest.size() && digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && digit(rest[i])) ++i, ++digits;
  }
  bool valid = digits > 0;
  if (valid && i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < rest.size() && digit(rest[i])) ++i;
    valid = i > exponent_start;
  }
  if (!valid || i != rest.size()) return std::unexpected(std::string("invalid float literal"));
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range reads as infinity or zero, as a float literal does.
    value = decimal_overflows(rest) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != rest.data() + rest.size()) {
    return std::unexpected(std::string("invalid float literal"));
  }
  return negative ? -value : value;
}

}  // namespace kestrova_core::dxtrade::types::bodies
