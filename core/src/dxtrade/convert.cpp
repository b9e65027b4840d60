/*
 * Builds the JSON request bodies and request ids sent to the DXtrade web API, and reads its
 * replies. Bodies are assembled as json::Json trees and written by the compact writer; ids draw on
 * random version-4 UUIDs. Structured replies (suggestions, an instrument) are first checked as
 * strict JSON, then read member by member through wire::Reader. Replies used only for log lines or
 * refusal texts are parsed leniently with nlohmann::json, where malformed input simply yields no
 * members.
 */
#include "core/src/dxtrade/convert.h"

#include "core/src/dxtrade/push_messages.h"
#include "core/src/dxtrade/push_json.h"
#include "core/src/dxtrade/wire_records.h"
#include "core/src/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kestrova_core::dxtrade::convert {

namespace {

// Request bodies: objects keep their keys in byte order, as the server's own page sends them,
// and numbers are written in plain notation (0.00005, never 5e-05): the writer sorts the keys.
using Body = json::Json;

std::string write(const Body& body) { return types::compact_text(body); }

Body text_array(std::span<const std::string> symbols) {
  Body out = Body::array();
  for (const auto& s : symbols) out.push_back(s);
  return out;
}

bool uses_limit_price(std::string_view order_type) { return order_type == "LIMIT" || order_type == "STOP_LIMIT"; }
bool uses_stop_price(std::string_view order_type) {
  return order_type == "STOP_MARKET" || order_type == "STOP_LIMIT";
}

// Whole, non-zero quantities go out as integers (100, -100); the rest as floats (2.5, 0.0).
Body quantity_value(double signed_quantity) {
  // Zero and non-finite values fail this test and go out as floats; 100.0 goes out as 100, while
  // -2.5 stays -2.5.
  if (signed_quantity != 0.0 && std::isfinite(signed_quantity) && std::trunc(signed_quantity) == signed_quantity) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    // Whole values outside the int64 range saturate at its ends, so the cast below always receives
    // a value in range.
    if (signed_quantity >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (signed_quantity < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(signed_quantity);
  }
  return signed_quantity;
}

}  // namespace

Uuid random_uuid() {
  Uuid bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop continues until every byte is set; it
    // retries on EINTR and throws on any other error.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      throw std::runtime_error("no random bytes available");
    }
  }
  // With these bits forced, uuid_text shows a 4 at the start of the third group and 8, 9, a or b
  // at the start of the fourth.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[uuid[i] >> 4]);
    out.push_back(kHex[uuid[i] & 0x0F]);
  }
  return out;
}

int request_number(const Uuid& uuid) {
  // The 128-bit value modulo 9000, one byte at a time (Horner's rule keeps it exact).
  unsigned remainder = 0;
  // remainder stays below 9000, so remainder * 256 + byte is at most 2,304,255 and fits in
  // unsigned; the result is always a four-digit number from 1000 to 9999.
  for (const std::uint8_t byte : uuid) remainder = (remainder * 256u + byte) % 9000u;
  return 1000 + static_cast<int>(remainder);
}

std::string order_request_id(std::string_view tracking_id) {
  // For request number 4321 and tracking id T7 this gives "gwt-uid-4321-T7".
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), tracking_id);
}

std::string close_request_id() {
  // Two separate UUIDs are drawn: one gives the number, the other the text suffix.
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), uuid_text(random_uuid()));
}

std::optional<std::int64_t> parse_instrument_id(std::string_view text) {
  std::string_view digits = text;
  // The sign is stripped only to check that the rest is all digits; "", "+", "-", "12a" and " 12"
  // all fail.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a "-" but no "+".
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string order_body(const OrderTicket& order, std::string_view account_id, const std::optional<std::string>& route,
                       std::string_view request_id) {
  Body leg = Body::object();
  if (order.instrument_id) {
    // An instrument id that is not an integer text is left out of the leg instead of being sent.
    if (auto id = parse_instrument_id(*order.instrument_id)) leg["instrumentId"] = *id;
  }
  leg["positionEffect"] = order.position_effect ? *order.position_effect : std::string_view("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = order.symbol;

  const double magnitude = std::fabs(order.quantity);
  // The sign comes from the side alone: a ticket quantity of 5 or -5 goes out as -5 with side SELL
  // and as 5 with any other side.
  const double signed_quantity = order.side == "SELL" ? -magnitude : magnitude;

  Body body = Body::object();
  body["accountId"] = account_id;
  // additionalParameters appears only when a route is given.
  if (route) body["additionalParameters"] = Body{{"DXBRO_ROUTING", *route}};
  body["legs"] = Body::array({std::move(leg)});
  // A limit price is sent only for LIMIT and STOP_LIMIT and a stop price only for STOP_MARKET and
  // STOP_LIMIT; a price on any other order type is dropped.
  if (uses_limit_price(order.order_type) && order.price) body["limitPrice"] = *order.price;
  body["orderSide"] = order.side;
  body["orderType"] = order.order_type;
  body["quantity"] = quantity_value(signed_quantity);
  body["requestId"] = request_id;
  if (uses_stop_price(order.order_type) && order.stop_price) body["stopPrice"] = *order.stop_price;
  body["timeInForce"] = order.time_in_force;
  return write(body);
}

types::Order sent_order(const OrderTicket& order, std::string_view account_id, std::string_view request_id) {
  // Builds the local record of the order just sent from the same ticket, with the same signed
  // quantity and limit-price rule as order_body and the request id as client order id; an empty
  // account id leaves account unset.
  types::Order sent;
  if (!account_id.empty()) sent.account = std::string(account_id);
  sent.clientOrderId = std::string(request_id);
  sent.instrument = std::string(order.symbol);
  sent.side = std::string(order.side);
  sent.type = std::string(order.order_type);
  const double magnitude = std::fabs(order.quantity);
  sent.quantity = order.side == "SELL" ? -magnitude : magnitude;
  if (uses_limit_price(order.order_type) && order.price) sent.limitPrice = *order.price;
  sent.tif = std::string(order.time_in_force);
  sent.timeInForce = sent.tif;
  return sent;
}

std::string close_body(const std::optional<std::string>& account_id, std::string_view position_code,
                       std::string_view symbol, std::string_view request_id) {
  Body key = Body::object();
  // Without an account id, the position key carries only positionCode and symbol.
  if (account_id) key["accountId"] = *account_id;
  key["positionCode"] = position_code;
  key["symbol"] = symbol;
  return write(Body{{"positionKey", std::move(key)}, {"requestId", request_id}});
}

std::string instruments_body(std::span<const std::string> symbols) {
  return write(Body{{"instruments", text_array(symbols)}});
}

std::string quotes_body(std::span<const std::string> symbols) {
  // Quote subscriptions here only add symbols; symbolsToRemove is always an empty array.
  return write(Body{{"symbolsToAdd", text_array(symbols)}, {"symbolsToRemove", Body::array()}});
}

std::string depth_body(std::span<const std::string> add, std::span<const std::string> remove) {
  auto entries = [](std::span<const std::string> symbols) {
    Body out = Body::array();
    for (const auto& symbol : symbols) {
      // Each symbol yields two entries, one per model filter, so adding ["X"] sends two objects.
      out.push_back(Body{{"modelFilter", "ORDER"}, {"symbol", symbol}});
      out.push_back(Body{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", symbol}});
    }
    return out;
  };
  return write(Body{{"symbolsToAdd", entries(add)}, {"symbolsToRemove", entries(remove)}});
}

std::string timeandsale_body(std::span<const std::string> add, std::span<const std::string> remove) {
  return write(Body{{"symbolsToAdd", text_array(add)}, {"symbolsToRemove", text_array(remove)}});
}

error::Error json_read_error(std::string_view description) {
  return error::Error::IoError(fmt::format("Failed to read JSON: {}", description));
}

namespace {

// The position of each name is the member index that read_suggest switches on, so the two must be
// kept in step: 0 is id and 5 is tickSize.
constexpr std::array<std::string_view, 6> kSuggestMembers = {"id", "name", "description", "type", "exchange", "tickSize"};
constexpr std::array<std::string_view, 1> kReplyMembers = {"root"};
constexpr std::array<std::string_view, 1> kRootMembers = {"suggests"};

void read_suggest(wire::Reader& in, kestrova_core::types::SymbolSuggest& out) {
  in.record(wire::Record{"a suggestion", kSuggestMembers, 0, false}, out,
            [](wire::Reader& r, std::size_t member, kestrova_core::types::SymbolSuggest& s) {
              switch (member) {
                case 0: {
                  std::optional<json::Json> id;
                  // id is read as any JSON value and turned into text, so it reaches SymbolSuggest
                  // as a string whatever its JSON kind; when any leaves it empty, s.id is nullopt.
                  r.any(id);
                  s.id = id ? std::optional<std::string>(types::value_to_string(*id)) : std::nullopt;
                  return;
                }
                case 1: return r.text(s.symbol);
                case 2: return r.text(s.description);
                case 3: return r.text(s.instrument_type);
                case 4: return r.text(s.exchange);
                default: return r.number(s.tick_size);
              }
            });
}

// A reply is first checked as JSON (a key given twice in any object refuses it), then read
// straight from its text: both in time linear in its size, however many keys it holds.
template <class Read>
auto read_reply(std::string_view body, Read&& read) -> broker::Result<decltype(read(std::declval<wire::Reader&>()))> {
  try {
    // The first pass walks the whole text with repeated keys refused; only after it succeeds is
    // the same text read again for its values, so a reply with a duplicated key fails before any
    // member is taken.
    types::JsonCursor checked(body, types::RepeatedKeys::Refuse);
    checked.check();
    checked.finish();
    types::JsonCursor cursor(body);
    wire::Reader in(cursor);
    return read(in);
  } catch (const json::ReadError& e) {
    // Both failure kinds become the same IoError; any other exception passes to the caller.
    return std::unexpected(json_read_error(e.what()));
  } catch (const wire::Mismatch& e) {
    return std::unexpected(json_read_error(e.what()));
  }
}

}  // namespace

broker::Result<std::vector<kestrova_core::types::SymbolSuggest>> read_suggestions(std::string_view body) {
  return read_reply(body, [](wire::Reader& in) {
    std::vector<kestrova_core::types::SymbolSuggest> out;
    in.record(wire::Record{"the suggestion reply", kReplyMembers, 0, false}, out,
              [](wire::Reader& reply, std::size_t, std::vector<kestrova_core::types::SymbolSuggest>& list) {
                // A null root leaves the list empty instead of failing.
                if (reply.peek() == 'n') return reply.skip();
                reply.record(wire::Record{"root", kRootMembers, 0, false}, list,
                             [](wire::Reader& root, std::size_t, std::vector<kestrova_core::types::SymbolSuggest>& l) {
                               // suggests must be an array; anything else fails through wrong_kind
                               // with "an array" as the expected kind.
                               if (root.peek() != '[') root.wrong_kind("an array");
                               root.elements([&l](wire::Reader& item) { read_suggest(item, l.emplace_back()); });
                             });
              });
    return out;
  });
}

broker::Result<kestrova_core::types::Instrument> read_instrument(std::string_view body) {
  return read_reply(body, [](wire::Reader& in) {
    kestrova_core::types::Instrument out;
    wire::read(in, out, false);
    return out;
  });
}

namespace {

// Replies read here only choose a log line or a refusal text: they are read leniently (into
// a tree of sorted maps, so many keys cost no more than their sorting).
using Lenient = nlohmann::json;

// With exceptions turned off, malformed text gives a discarded value, which is not an object, so
// every lookup below finds nothing.
Lenient parse_lenient(std::string_view body) { return Lenient::parse(body, nullptr, false); }

const std::string* string_member(const Lenient& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  // The pointer points into the parsed tree and stays valid only while that tree lives; each
  // caller below copies or formats the text before returning.
  return found->get_ptr<const std::string*>();
}

}  // namespace

std::string precheck_line(std::string_view body) {
  const auto parsed = parse_lenient(body);
  if (parsed.is_object()) {
    const auto bp = parsed.find("resultingBP");
    // Only a numeric resultingBP selects the summary form; a missing estimatedBPEffect shows as 0,
    // and PDT is true only for a boolean true under metrics. For
    // {"resultingBP":1500,"estimatedBPEffect":-250.5} the line shows resultingBP=1500.00,
    // estimatedBPEffect=-250.5000, PDT=false.
    if (bp != parsed.end() && bp->is_number()) {
      const auto effect = parsed.find("estimatedBPEffect");
      const double estimated = effect != parsed.end() && effect->is_number() ? effect->get<double>() : 0.0;
      bool pdt = false;
      if (const auto metrics = parsed.find("metrics"); metrics != parsed.end() && metrics->is_object()) {
        const auto flag = metrics->find("potentialDayTrader");
        pdt = flag != metrics->end() && flag->is_boolean() && flag->get<bool>();
      }
      return fmt::format("[order] pre-check: resultingBP={:.2f}, estimatedBPEffect={:.4f}, PDT={}", bp->get<double>(),
                         estimated, pdt);
    }
  }
  return fmt::format("[order] pre-check response: {}", types::log_excerpt(body, 500));
}

std::string refusal_reason(std::string_view body) {
  constexpr std::size_t kMaxChars = 300;
  const auto parsed = parse_lenient(body);
  // Keys are tried in this order, and the first string holding a non-blank character wins; a
  // message of only blanks falls through to description.
  for (const char* key : {"message", "description", "errorMessage", "error"}) {
    const std::string* text = string_member(parsed, key);
    if (text != nullptr && text->find_first_not_of(" \t\r\n") != std::string::npos) {
      return types::log_excerpt(*text, kMaxChars);
    }
  }
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = body.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return "no reason given";
  // Otherwise the reason is the first non-blank line of the raw body: for "\n  <html>\r\n<body>"
  // it is "<html>"; an empty or all-blank body gives "no reason given".
  std::string_view line = body.substr(first);
  line = line.substr(0, line.find_first_of("\r\n"));
  return types::log_excerpt(line, kMaxChars);
}

std::optional<std::string> parse_sls_error(std::string_view body) {
  const auto parsed = parse_lenient(body);
  for (const char* key : {"message", "error"}) {
    const std::string* text = string_member(parsed, key);
    // Unlike refusal_reason, only emptiness is checked here, so a message of only spaces is still
    // taken.
    if (text != nullptr && !text->empty()) return fmt::format("REJECTED: {}", *text);
  }
  return std::nullopt;
}

LocateReply read_locate_reply(std::string_view body) {
  const auto parsed = parse_lenient(body);
  LocateReply out;
  // A missing or non-string status or message leaves that LocateReply field as it was
  // default-constructed.
  if (const std::string* status = string_member(parsed, "status")) out.status = *status;
  if (const std::string* message = string_member(parsed, "message")) out.message = *message;
  return out;
}

std::string page_token(std::string_view page) {
  const auto meta = page.find(R"(name="csrf")");
  if (meta == std::string_view::npos) return {};
  constexpr std::string_view kContent = R"(content=")";
  // content=" is searched from the csrf name onward, so <meta name="csrf" content="abc"> gives
  // abc; a missing marker or closing quote gives an empty string.
  const auto content = page.find(kContent, meta);
  if (content == std::string_view::npos) return {};
  const auto start = content + kContent.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

std::string login_body(std::string_view username, std::string_view password) {
  return write(Body{{"password", password}, {"username", username}});
}

std::string route_setting_message(std::string_view key, std::string_view value) {
  Body settings = Body::object();
  settings[std::string(key)] = value;
  // This is the same setting as route_setting_body, wrapped as a typed message:
  // {"body":{"settings":{key:value}},"type":"SAVE_USER_SETTINGS"}.
  return write(Body{{"body", Body{{"settings", std::move(settings)}}}, {"type", "SAVE_USER_SETTINGS"}});
}

std::string route_setting_body(std::string_view key, std::string_view value) {
  Body settings = Body::object();
  settings[std::string(key)] = value;
  return write(Body{{"settings", std::move(settings)}});
}

// For account P1002 the key is "DEFAULT_ORDER_ROUTE_P1002 STOCK", with a space before STOCK.
std::string stock_route_key(std::string_view account_id) { return fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", account_id); }

}  // namespace kestrova_core::dxtrade::convert
