#include "core/src/types.h"

#include "core/src/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using namespace kestrova_core::types;
using kestrova_core::json::parse_strict;

namespace {

Json parse(const std::string& text) {
  auto v = parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

std::string keys_of(const Json& object) {
  std::string out;
  for (const auto& [k, v] : object.items()) out += k + ",";
  return out;
}

}  // namespace

TEST(OrderJson, EmptyOrderHasExactly25NullKeysAndRoundTrips) {
  Order empty;
  const std::string text = to_json_text(empty);
  EXPECT_EQ(text,
            R"({"account":null,"orderId":null,"orderCode":null,"version":null,"clientOrderId":null,)"
            R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,"finalStatus":null,)"
            R"("side":null,"tif":null,"legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
            R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,"remainingQuantity":null,)"
            R"("rejectReason":null,"timeInForce":null,"clientId":null})");
  auto back = order_from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, empty);
}

TEST(OrderJson, ReadOnlyMembersAreKeptButNeverWritten) {
  auto order = order_from_json_text(
      R"({"orderId":"1","createdTime":1,"modifiedTime":2,"lastFillTime":3,"instruments":[{"a":1}],"brandNew":{"x":[1]}})");
  ASSERT_TRUE(order.has_value()) << order.error().message;
  EXPECT_EQ(order->createdTime, 1);
  EXPECT_EQ(order->modifiedTime, 2);
  EXPECT_EQ(order->lastFillTime, 3);
  EXPECT_EQ(order->instruments, parse(R"([{"a":1}])"));
  Json written = to_json(*order);
  EXPECT_EQ(written.size(), 25u);
  for (const char* key : {"createdTime", "modifiedTime", "lastFillTime", "instruments", "brandNew"}) {
    EXPECT_FALSE(written.contains(key)) << key;
  }
}

TEST(OrderJson, FullOrderWritesMembersInDeclarationOrder) {
  Order o;
  o.account = "A";
  o.orderId = "12345";
  o.version = 3;
  o.legCount = 1;
  o.finalStatus = true;
  o.legs = std::vector<OrderLeg>{OrderLeg{.instrument = "AAPL", .positionEffect = "OPENING", .price = 150.25,
                                          .legRatio = 1.0, .quantity = std::nan(""), .filledQuantity = 0.0,
                                          .remainingQuantity = std::nullopt, .averagePrice = 1e-7}};
  o.quantity = 10.0;
  o.limitPrice = 10.049999999999999;
  o.averagePrice = std::numeric_limits<double>::infinity();
  EXPECT_EQ(keys_of(to_json(o)),
            "account,orderId,orderCode,version,clientOrderId,actionCode,legCount,type,instrument,status,"
            "finalStatus,side,tif,legs,issueTime,transactionTime,orderChainId,quantity,limitPrice,averagePrice,"
            "filledQuantity,remainingQuantity,rejectReason,timeInForce,clientId,");
  const std::string text = to_json_text(o);
  EXPECT_NE(text.find(R"("orderId":"12345")"), std::string::npos);
  EXPECT_NE(text.find(R"("legs":[{"instrument":"AAPL","positionEffect":"OPENING","price":150.25,"legRatio":1.0,)"
                      R"("quantity":null,"filledQuantity":0.0,"remainingQuantity":null,"averagePrice":1e-07}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("quantity":10.0,"limitPrice":10.049999999999999,"averagePrice":null)"), std::string::npos)
      << text;
}

TEST(StringOrNumber, ReadsAnyValueAndWritesAString) {
  struct Case {
    const char* json;  // value of "orderId"; nullptr: key missing
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"12345", "12345"},
      {"-7", "-7"},
      {"2.5", "2.5"},
      {"2.0", "2.0"},
      {"18446744073709551615", "18446744073709551615"},
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {R"({"a": 1, "b": [1, 2]})", R"({"a":1,"b":[1,2]})"},
      {"[ ]", "[]"},
      {"null", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = c.json ? std::string(R"({"orderId":)") + c.json + "}" : "{}";
    SCOPED_TRACE(text);
    auto order = order_from_json_text(text);
    ASSERT_TRUE(order.has_value()) << order.error().message;
    EXPECT_EQ(order->orderId, c.expected);
    const Json written = to_json(*order)["orderId"];
    EXPECT_TRUE(c.expected ? written.is_string() : written.is_null());
  }
}

TEST(NanAsNone, LenientFloatsNeverFail) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"5", 5.0},           {"-2.25", -2.25},   {R"("5")", std::nullopt}, {R"("NaN")", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"[1]", std::nullopt}, {R"({"v":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto order = order_from_json_text(std::string(R"({"quantity":)") + c.json + "}");
    ASSERT_TRUE(order.has_value()) << order.error().message;
    EXPECT_EQ(order->quantity, c.expected);
    const Json legs_json = parse(std::string(R"([{"legRatio":)") + c.json + "}]");
    auto legs = order_legs_from_json(&legs_json);
    ASSERT_TRUE(legs.has_value());
    EXPECT_EQ((**legs)[0].legRatio, c.expected);
  }
  EXPECT_EQ(write_nan_as_none(std::nan("")), Json(nullptr));
  EXPECT_EQ(write_nan_as_none(-std::numeric_limits<double>::infinity()), Json(nullptr));
  EXPECT_EQ(write_nan_as_none(std::nullopt), Json(nullptr));
  EXPECT_EQ(write_nan_as_none(1.5).dump(), "1.5");
}

// Strict members: a value of the wrong kind fails the whole record.
TEST(RecordReaders, StrictMembersFailTheRecord) {
  struct Case {
    const char* record;
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"position", R"({"quantity":"5"})", false},
      {"position", R"({"quantity":5})", true},
      {"position", R"({"quantity":null,"cost":1e300})", true},
      {"position", R"({"time":1.5})", false},
      {"position", R"({"time":9223372036854775807})", true},
      {"position", R"({"time":9223372036854775808})", false},
      {"position", R"({"time":"1"})", false},
      {"position", R"({"symbol":5})", false},
      {"position", R"({"positionKey":{"instrumentId":265598,"positionCode":"P"}})", true},
      {"position", R"({"positionKey":{"positionCode":7}})", false},
      {"position", R"({"positionKey":"x"})", false},
      {"position", R"({"takeProfit":{"anything":[1,"x",null]},"stopLoss":3})", true},
      {"position", R"([1])", false},
      {"instrument", R"({"precision":2})", true},
      {"instrument", R"({"precision":2.5})", false},
      {"instrument", R"({"precision":3000000000})", false},
      {"instrument", R"({"precision":2147483647,"quantityPrecision":-2147483648})", true},
      {"instrument", R"({"currencyPrecision":-2147483649})", false},
      {"instrument", R"({"open":"true"})", false},
      {"instrument", R"({"open":1})", false},
      {"instrument", R"({"additionalFields":{"a":"b"}})", true},
      {"instrument", R"({"additionalFields":{"a":1}})", false},
      {"instrument", R"({"additionalFields":[]})", false},
      {"instrument", R"({"id":12.0,"lotSize":100})", true},
      {"order", R"({"version":1.0})", false},
      {"order", R"({"legCount":"2"})", false},
      {"order", R"({"finalStatus":0})", false},
      {"order", R"({"legs":[{"instrument":1}]})", false},
      {"order", R"({"legs":{}})", false},
      {"order", R"({"status":["REJECTED"]})", false},
      {"order", R"({"createdTime":-1})", true},
      {"order", R"("order")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.json);
    const std::string record = c.record;
    bool ok = false;
    std::string message;
    if (record == "order") {
      auto r = order_from_json_text(c.json);
      ok = r.has_value();
      if (!ok) message = r.error().message;
    } else {
      Json v = parse(c.json);
      if (record == "position") {
        auto r = position_from_json(v);
        ok = r.has_value();
        if (!ok) message = r.error().message;
      } else {
        auto r = instrument_from_json(v);
        ok = r.has_value();
        if (!ok) message = r.error().message;
      }
    }
    EXPECT_EQ(ok, c.ok) << message;
    if (!ok) {
      EXPECT_FALSE(message.empty());
    }
  }
}

// The reading error names the first bad member in the record's order (not the object's),
// with the record that holds it.
TEST(RecordReaders, ErrorNamesTheFirstBadMemberAndItsRecord) {
  struct Case {
    const char* record;
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"order", R"({"lastFillTime":"x","tif":1,"version":"2"})",
       "invalid value for `version` of Order: expected a 64-bit signed integer, found string"},
      {"order", R"({"legs":[{"averagePrice":"x"},{"positionEffect":2,"instrument":3}]})",
       "invalid value for `instrument` of OrderLeg: expected a string, found integer"},
      {"order", R"({"legs":{}})", "invalid type: object, expected a list of OrderLeg"},
      {"order", R"({"legs":[7]})", "invalid type: integer, expected an object for OrderLeg"},
      {"order", R"({"instruments":{},"createdTime":1.5})",
       "invalid value for `createdTime` of Order: expected a 64-bit signed integer, found floating point number"},
      {"order", R"([])", "invalid type: array, expected an object for Order"},
      {"orders", R"({})", "invalid type: object, expected a list of Order"},
      {"orders", R"([{},{"finalStatus":"yes"}])",
       "invalid value for `finalStatus` of Order: expected a boolean, found string"},
      {"position", R"({"symbol":1,"positionKey":{"positionCode":false}})",
       "invalid value for `positionCode` of PositionKey: expected a string, found boolean"},
      {"position", R"({"positionKey":3})", "invalid type: integer, expected an object for PositionKey"},
      {"position", R"({"modifiedTime":18446744073709551615,"cost":"1"})",
       "invalid value for `cost` of Position: expected a number, found string"},
      {"instrument", R"({"additionalFields":{"a":1},"precision":2.5})",
       "invalid value for `precision` of Instrument: expected a 32-bit signed integer, found floating point number"},
      {"instrument", R"({"quantityPrecision":3000000000})",
       "invalid value for `quantityPrecision` of Instrument: expected a 32-bit signed integer (out of range), "
       "found integer"},
      {"instrument", R"({"additionalFields":{"a":"b","c":[]}})",
       "invalid value for `additionalFields` of Instrument: expected a map of strings, found array"},
      {"metrics", R"({"dayOpenPl":"1","equity":true})",
       "invalid value for `equity` of AccountMetrics: expected a number, found boolean"},
      {"metrics", R"("x")", "invalid type: string, expected an object for AccountMetrics"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.json);
    const std::string record = c.record;
    const Json v = parse(c.json);
    std::string message;
    if (record == "order") {
      message = order_from_json(v).error().message;
    } else if (record == "orders") {
      message = orders_from_json(v).error().message;
    } else if (record == "position") {
      message = position_from_json(v).error().message;
    } else if (record == "instrument") {
      message = instrument_from_json(v).error().message;
    } else {
      message = account_metrics_from_json(&v).error().message;
    }
    EXPECT_EQ(message, c.error);
  }
}

TEST(RecordReaders, UnknownKeysIgnoredDuplicateKeysRefused) {
  EXPECT_TRUE(order_from_json_text(R"({"newBrokerField":{"deep":[1,2]},"orderId":"1"})").has_value());
  auto dup = order_from_json_text(R"({"orderId":"1","orderId":"2"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().message.find("duplicate"), std::string::npos) << dup.error().message;
  EXPECT_FALSE(order_from_json_text(R"({"legs":[{"price":1,"price":2}]})").has_value());
  EXPECT_FALSE(order_from_json_text(R"({"orderId":)").has_value()) << "malformed text";
}

TEST(RecordReaders, LegsAbsentNullOrEmpty) {
  auto missing = order_from_json_text("{}");
  auto null = order_from_json_text(R"({"legs":null})");
  auto empty = order_from_json_text(R"({"legs":[]})");
  ASSERT_TRUE(missing && null && empty);
  EXPECT_FALSE(missing->legs);
  EXPECT_FALSE(null->legs);
  ASSERT_TRUE(empty->legs);
  EXPECT_TRUE(empty->legs->empty());
  EXPECT_EQ(to_json(*null)["legs"].dump(), "null");
  EXPECT_EQ(to_json(*empty)["legs"].dump(), "[]");
}

TEST(RecordReaders, OptionalRecordsAndLists) {
  Json null_value = nullptr;
  const Json* const absents[] = {nullptr, &null_value};
  for (const Json* absent : absents) {
    EXPECT_EQ(position_key_from_json(absent).value(), std::nullopt);
    EXPECT_EQ(account_metrics_from_json(absent).value(), std::nullopt);
    EXPECT_EQ(order_legs_from_json(absent).value(), std::nullopt);
  }
  Json metrics = parse(R"({"equity":100,"openPl":-1.5,"unknown":"x"})");
  auto m = account_metrics_from_json(&metrics);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->equity, 100.0);
  EXPECT_EQ((*m)->openPl, -1.5);
  Json bad_metrics = parse(R"({"equity":"100"})");
  EXPECT_FALSE(account_metrics_from_json(&bad_metrics).has_value());
  Json not_object = parse("[]");
  EXPECT_FALSE(position_key_from_json(&not_object).has_value());

  auto list = orders_from_json(parse(R"([{"orderId":1},{"orderId":"2"}])"));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_FALSE(orders_from_json(parse(R"([{"orderId":1},{"version":"x"}])")).has_value())
      << "one failing element fails the list";
  EXPECT_FALSE(orders_from_json(parse(R"({"orderId":1})")).has_value());
}

TEST(RecordWriters, InstrumentMapsAndPositions) {
  auto instrument = instrument_from_json(parse(R"({"id":265598,"symbol":"AAPL","additionalFields":{}})"));
  ASSERT_TRUE(instrument.has_value());
  EXPECT_EQ(instrument->id, "265598");
  ASSERT_TRUE(instrument->additionalFields);
  EXPECT_TRUE(instrument->additionalFields->empty());
  const Json written = to_json(*instrument);
  EXPECT_EQ(written.size(), 17u);
  EXPECT_EQ(written["id"].dump(), R"("265598")");
  EXPECT_EQ(written["additionalFields"].dump(), "{}");

  Position p;
  p.quantity = std::nan("");  // plain float, still written as null
  p.takeProfit = parse(R"({"price":1.5})");
  const Json pos = to_json(p);
  EXPECT_EQ(pos.size(), 14u);
  EXPECT_TRUE(pos["quantity"].is_null());
  EXPECT_EQ(pos["takeProfit"].dump(), R"({"price":1.5})");
  EXPECT_TRUE(pos["positionKey"].is_null());
}

TEST(RecordWriters, AccountsAndShortLocates) {
  Account a{.id = "DU1", .accountCode = std::nullopt, .paperMoney = true, .cashType = std::nullopt,
            .tradeAssetTypes = std::vector<std::string>{}, .currency = "USD"};
  EXPECT_EQ(to_json_text(a),
            R"({"id":"DU1","accountCode":null,"paperMoney":true,"cashType":null,"tradeAssetTypes":[],"currency":"USD"})");

  ShortLocateRequest r{.id = "L1", .symbol = "GME", .requestedQuantity = 100, .destination = "D",
                       .status = ShortLocateStatus::Expired, .quote = std::nullopt, .createdAt = "t"};
  EXPECT_EQ(to_json_text(r),
            R"({"id":"L1","symbol":"GME","requestedQuantity":100,"destination":"D","status":"EXPIRED","quote":null,"createdAt":"t"})");
  r.quote = ShortLocateQuote{.availableQuantity = 100, .ratePerShare = 0.015, .totalCost = 1.5, .expiresAt = "x"};
  EXPECT_NE(to_json_text(r).find(
                R"("quote":{"availableQuantity":100,"ratePerShare":0.015,"totalCost":1.5,"expiresAt":"x"})"),
            std::string::npos);

  const std::pair<ShortLocateStatus, const char*> words[] = {
      {ShortLocateStatus::Pending, "PENDING"},   {ShortLocateStatus::Quoted, "QUOTED"},
      {ShortLocateStatus::Accepted, "ACCEPTED"}, {ShortLocateStatus::Declined, "DECLINED"},
      {ShortLocateStatus::Expired, "EXPIRED"},   {ShortLocateStatus::Failed, "FAILED"},
  };
  for (const auto& [status, word] : words) EXPECT_EQ(to_json_word(status), word);
}

TEST(EpochMsToIso, WholeRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1999, "1970-01-01T00:00:01Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1, ""},
      {-1500, ""},
      {1765722600123, "2025-12-14T14:30:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "+10000-01-01T00:00:00Z"},
      {-62167219200000, "0000-01-01T00:00:00Z"},
      {-62167219201000, "-0001-12-31T23:59:59Z"},
      {8210298412799000, "+262143-12-31T23:59:59Z"},
      {8210298412799999, "+262143-12-31T23:59:59Z"},
      {8210298412800000, ""},
      {-8334632851200000, "-262144-01-01T00:00:00Z"},
      {-8334632851201000, ""},
      {kMax, ""},
      {kMin, ""},
  };
  for (const auto& [ms, expected] : cases) EXPECT_EQ(epoch_ms_to_iso(ms), expected) << ms;
}

// The direct text writer is the fast path for large payloads; it lays out numbers and
// escapes texts as the value tree's writer does. Its digits are the true shortest
// round-trip ones, which the tree's writer misses for a few rare doubles.
TEST(TextWriter, MatchesTheTreeWriterForNumbersAndTexts) {
  const std::vector<double> everyday = {0.0,    -0.0,    1.0,     -1.0,   150.25,   150.0,   1e15,   1e16,    123456789012345.0,
                                 1e-4,   1e-5,    0.1,     10.049999999999999, 2.5e-300, 1.7976931348623157e308,
                                 5e-324, 0.30000000000000004, 99999999999999.9, 1e21, 123e-7};
  for (double d : everyday) {
    kestrova_core::json::TextWriter w;
    w.number(d);
    EXPECT_EQ(w.take(), Json(d).dump()) << d;
  }
  std::vector<double> numbers;
  std::uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {  // a spread of bit patterns, every magnitude
    bits ^= bits << 13;
    bits ^= bits >> 7;
    bits ^= bits << 17;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (std::isfinite(d)) numbers.push_back(d);
    numbers.push_back(static_cast<double>(static_cast<std::int64_t>(bits >> 20)) / 100.0);
  }
  for (double d : numbers) {
    kestrova_core::json::TextWriter w;
    w.number(d);
    const std::string ours = w.take();
    const std::string tree = Json(d).dump();
    ASSERT_EQ(std::strtod(ours.c_str(), nullptr), d) << ours;
    ASSERT_LE(ours.size(), tree.size()) << ours << " vs " << tree;
    ASSERT_EQ(ours.find('e') == std::string::npos, tree.find('e') == std::string::npos) << ours << " vs " << tree;
  }
  for (std::string text : {std::string("plain"), std::string("quote\" back\\slash"), std::string("\n\t\r\b\f"),
                           std::string("\x01\x1f\x7f"), std::string("\xc3\xa4\xe2\x82\xac"), std::string("bad\xff")}) {
    kestrova_core::json::TextWriter w;
    w.string(text);
    EXPECT_EQ(w.take(), kestrova_core::json::dump_compact(Json(text)));
  }
}
