// Decoding one envelope into one push message: the envelope's own rules, the reading rules
// of the wire records, and every message type's body.
#include "core/tests/dxtrade/support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrova_test::dxtrade {
namespace {

using Message = dx::DxTradeMessage;
using kestrova_core::types::ShortLocateStatus;

// Builds the envelope text by plain concatenation, so `body` and `account` must already be JSON
// texts: the default "null" gives a null accountId, and a text account is passed with its quotes,
// as "\"ENV\"".
Message decode_body(const std::string& type, const std::string& body, const std::string& account = "null") {
  return decode(R"({"type":")" + type + R"(","accountId":)" + account + R"(,"body":)" + body + "}");
}

// The message decoded from `body` must be Unknown with the type and body as received, after
// a debug line holding `line` (nothing logged when `line` is empty).
void expect_unknown(const std::string& type, const std::string& body, const std::string& line) {
  // The capture is opened before the decode, so take() returns the lines the decode logged; taking
  // them before any assertion keeps assertion output out of `lines`.
  CapturedLog log;
  const Message m = decode_body(type, body);
  const std::string lines = log.take();
  // get_if gives null when the variant holds any other alternative, so a decode into a known
  // message fails the ASSERT and ends the helper before the dereferences below.
  const auto* unknown = std::get_if<Message::Unknown>(&m.value);
  ASSERT_NE(unknown, nullptr) << type << " " << body;
  EXPECT_EQ(unknown->type, type);
  // The body is compared as parsed values, not as text.
  EXPECT_EQ(unknown->body, Json::parse(body));
  if (line.empty()) {
    // With no expected line, only the absence of "Failed" is checked; other debug lines may still
    // appear.
    EXPECT_EQ(lines.find("Failed"), std::string::npos) << lines;
  } else {
    EXPECT_NE(lines.find(line), std::string::npos) << type << " " << body << "\n" << lines;
  }
}

// Returns the alternative T, or a default T after a non-fatal failure that names the index
// actually held. A wrong decode then fails the test without a null dereference, and the later
// checks run on empty values.
template <class T>
T as(const Message& m) {
  const auto* v = std::get_if<T>(&m.value);
  EXPECT_NE(v, nullptr) << "decoded as variant " << m.value.index();
  return v ? *v : T{};
}

// ---- envelope -------------------------------------------------------------------------

TEST(PushEnvelope, ObjectAndArrayForms) {
  // The body stays text (its records are read from it), checked as JSON.
  auto object = dx::parse_envelope(R"({"type":"T","extra":{"x":[1,{"y":2}]},"accountId":12345,"body": [1] })");
  // The body member comes back as compact text (" [1] " reads as "[1]"), and members the envelope
  // does not know are skipped however deeply they nest.
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->type, "T");
  EXPECT_EQ(object->accountId, 12345);
  EXPECT_EQ(object->body, "[1]");
  // An object with only a type gives a null account and the body text "null".
  auto bare = dx::parse_envelope(R"({"type":"T"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->accountId.is_null());
  EXPECT_EQ(bare->body, "null");
  // The array form is read by position: type, then account, then body.
  auto array = dx::parse_envelope(R"(["T","A1",{"k":1}])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->accountId, "A1");
  EXPECT_EQ(array->body, R"({"k":1})");
  // A one-element array still reads, its body falling back to "null"; a four-element array is
  // refused, as RefusedEnvelopes shows.
  auto short_array = dx::parse_envelope(R"(["T"])");
  ASSERT_TRUE(short_array.has_value());
  EXPECT_EQ(short_array->body, "null");
  // Repeated keys inside the body keep their last value; extra members may repeat.
  auto repeated = dx::parse_envelope(R"({"x":1,"x":2,"type":"T","body":{"a":1,"a":2}})");
  // Repeated keys inside the body survive in its text and the last one wins when it is parsed;
  // repeats of the envelope's own members are refused instead.
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(dx::parse_json(repeated->body), Json::parse(R"({"a":2})"));
  // A body is checked as strictly as it is read: a number out of range refuses the
  // envelope, as it does in the body but not in a member the envelope ignores.
  EXPECT_FALSE(dx::parse_envelope(R"({"type":"T","body":[{"x":1e400}]})").has_value());
  // 1e400 overflows a double. Inside the body it refuses the envelope, as the line above shows,
  // but inside a skipped member like "extra" the envelope is still accepted.
  EXPECT_TRUE(dx::parse_envelope(R"({"type":"T","extra":1e400,"body":[]})").has_value());
}

TEST(PushEnvelope, RefusedEnvelopes) {
  // Each text breaks one rule: type, body or accountId repeated (even with equal values), type
  // missing, null or not a string, an empty array or one whose first element is not a string, more
  // than three elements, a bare string, text after the value, a trailing comma, or an unclosed
  // object.
  for (const char* text : {
           R"({"type":"A","type":"B"})",
           R"({"type":"A","body":1,"body":2})",
           R"({"type":"A","accountId":1,"accountId":1})",
           R"({"body":{}})",
           R"({"type":null})",
           R"({"type":5})",
           R"([])",
           R"([5])",
           R"(["T",null,null,null])",
           R"("T")",
           R"({"type":"T"} x)",
           R"({"type":"T",})",
           R"({"type":"T")",
       }) {
    EXPECT_FALSE(dx::parse_envelope(text).has_value()) << text;
  }
  // The error text names the repeated key and gives a line and column position.
  EXPECT_EQ(dx::parse_envelope(R"({"type":"A","type":"B"})").error().message,
            "duplicate field `type` at line 1 column 20");
}

// Type matching is exact and case-sensitive, so "accounts" is not ACCOUNTS. Unknown types, and a
// MESSAGE whose body is an object, become Unknown without any "Failed" line.
TEST(PushEnvelope, TypesAreComparedExactlyAndUnknownTypesLogNothingHere) {
  expect_unknown("accounts", R"({"availableAccounts":[]})", "");
  expect_unknown("NO_SUCH_TYPE", R"({"a":1})", "");
  expect_unknown("MESSAGE", R"({"messageCategory":"TRADE_LOG"})", "");
}

TEST(PushEnvelope, ValueToString) {
  EXPECT_EQ(dx::value_to_string(Json()), "");
  EXPECT_EQ(dx::value_to_string(Json("x y")), "x y");
  EXPECT_EQ(dx::value_to_string(Json::parse("12345")), "12345");
  EXPECT_EQ(dx::value_to_string(Json::parse("-7")), "-7");
  EXPECT_EQ(dx::value_to_string(Json::parse("1.5")), "1.5");
  EXPECT_EQ(dx::value_to_string(Json::parse("10.0")), "10.0");
  EXPECT_EQ(dx::value_to_string(Json::parse("1e21")), "1000000000000000000000.0");
  EXPECT_EQ(dx::value_to_string(Json::parse("true")), "true");
  EXPECT_EQ(dx::value_to_string(Json::parse(R"({"b":[1, 2.50],"a":null})")), R"({"a":null,"b":[1,2.5]})");
}

// ---- accounts -------------------------------------------------------------------------

TEST(PushAccounts, AccountsAndTheirNormalisedIds) {
  // Accounts may be objects or positional arrays; an unknown member such as "extra" is ignored,
  // and a null id still yields an account, so three accounts come from the three elements.
  const auto m = as<Message::Accounts>(decode_body(
      "ACCOUNTS", R"({"currentAccount":null,"availableAccounts":[{"id":1042,"accountCode":"C","paperMoney":true,)"
                  R"("extra":[1]},{"id":null},["A2","C2",false,"CASH",["STOCK"],"USD"]]})"));
  EXPECT_FALSE(m.current.has_value());
  ASSERT_EQ(m.accounts.size(), 3u);
  // into_normalized takes the account as an rvalue, so each check moves from a copy rather than
  // from `m`. The numeric id 1042 becomes the text "1042".
  auto first = Message::Accounts(m).accounts[0];
  const auto normalised = std::move(first).into_normalized();
  EXPECT_EQ(normalised.id, "1042");
  EXPECT_EQ(normalised.accountCode, "C");
  EXPECT_EQ(normalised.paperMoney, true);
  auto second = m.accounts[1];
  // A null id normalises to an empty text.
  EXPECT_EQ(std::move(second).into_normalized().id, "");
  auto third = m.accounts[2];
  // The array is read by position: the id first, the cash type fourth, the asset types fifth.
  const auto array_form = std::move(third).into_normalized();
  EXPECT_EQ(array_form.id, "A2");
  EXPECT_EQ(array_form.cashType, "CASH");
  EXPECT_EQ(array_form.tradeAssetTypes, std::vector<std::string>{"STOCK"});
  // An empty object means no accounts, not a failure.
  EXPECT_TRUE(as<Message::Accounts>(decode_body("ACCOUNTS", "{}")).accounts.empty());
}

TEST(PushAccounts, UnreadableAccountBodies) {
  // Each body fails differently: a null list, a body that is not an object, an account without an
  // id, an accountCode that is a number, paperMoney as text, or an array account with a seventh
  // element.
  for (const char* body : {R"({"availableAccounts":null})", "null", "5", R"("text")",
                           R"({"availableAccounts":[{"accountCode":"C"}]})",
                           R"({"availableAccounts":[{"id":"A","accountCode":7}]})",
                           R"({"currentAccount":{"id":"A","paperMoney":"yes"}})",
                           R"({"availableAccounts":[["A","C",true,"M",[],"USD","surplus"]]})"}) {
    expect_unknown("ACCOUNTS", body, "[ws] Failed to parse ACCOUNTS body: ");
  }
}

// Only a text accountId inside the body counts; the envelope's "X" is ignored. A numeric id or an
// array body still decodes, with an empty id, rather than becoming Unknown.
TEST(PushAccounts, SwitchedTakesTheBodysTextIdOnly) {
  CapturedLog log;
  EXPECT_EQ(as<Message::AccountSwitched>(decode_body("ACCOUNT_SWITCHED", R"({"accountId":"A1"})", "\"X\"")).account_id,
            "A1");
  EXPECT_EQ(as<Message::AccountSwitched>(decode_body("ACCOUNT_SWITCHED", R"({"accountId":42})")).account_id, "");
  EXPECT_EQ(as<Message::AccountSwitched>(decode_body("ACCOUNT_SWITCHED", "[1]")).account_id, "");
  EXPECT_NE(log.take().find("[ws] ACCOUNT_SWITCHED to A1"), std::string::npos);
}

// The account id comes from the envelope (12345 becomes "12345"), and metric members the record
// does not know are ignored.
TEST(PushAccounts, MetricsCarryTheEnvelopesAccount) {
  const auto m = as<Message::AccountMetrics>(
      decode_body("ACCOUNT_METRICS", R"({"allMetrics":{"equity":100,"openPl":-1.5,"unknown":"x"}})", "12345"));
  EXPECT_EQ(m.account_id, "12345");
  EXPECT_EQ(m.metrics.equity, 100.0);
  EXPECT_EQ(m.metrics.openPl, -1.5);
  // The array body is read by position with allMetrics first; with the default null envelope
  // account, account_id is empty.
  EXPECT_EQ(as<Message::AccountMetrics>(decode_body("ACCOUNT_METRICS", R"([{"equity":1}])")).account_id, "");
  // A missing or null allMetrics gives Unknown silently, while a mistyped metric or a body that is
  // not an object logs a failure.
  expect_unknown("ACCOUNT_METRICS", "{}", "");
  expect_unknown("ACCOUNT_METRICS", R"({"allMetrics":null})", "");
  expect_unknown("ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})", "[ws] Failed to parse ACCOUNT_METRICS body: ");
  expect_unknown("ACCOUNT_METRICS", "7", "[ws] Failed to parse ACCOUNT_METRICS body: ");
}

// ---- orders and positions ---------------------------------------------------------------

TEST(PushOrders, AbsentMembersAreCompletedAndSentOnesKept) {
  // One order as sent and the members its completed JSON form must contain.
  struct Case {
    const char* order;
    const char* expected;  // members of the completed order
  };
  // Cases cover several rules. An absent side comes from the quantity's sign (negative is SELL,
  // zero or positive BUY), while a sent side is kept whatever the sign. All quantities become
  // absolute. instruments {MSFT, AAPL} gives AAPL, and an empty map or an array gives none. tif
  // and timeInForce, issueTime and createdTime, transactionTime and lastFillTime or modifiedTime:
  // each sent own member wins over its source. Millisecond times drop their sub-second part (…999
  // equals …000), and -1 gives an empty text.
  for (const Case& c : {
           // The side says the direction; the quantities are sizes.
           Case{R"({"quantity":-100})", R"({"side":"SELL","quantity":100.0,"account":"ENV"})"},
           Case{R"({"quantity":25})", R"({"side":"BUY","quantity":25.0})"},
           Case{R"({"quantity":0})", R"({"side":"BUY","quantity":0.0})"},
           Case{R"({})", R"({"side":null,"instrument":null,"tif":null,"issueTime":null,"transactionTime":null})"},
           Case{R"({"side":"BUY","quantity":-5})", R"({"side":"BUY","quantity":5.0})"},
           Case{R"({"side":"SELL","quantity":-100,"filledQuantity":-40,"remainingQuantity":-60,"averagePrice":10.5,)"
                R"("legs":[{"quantity":-100,"filledQuantity":-40,"remainingQuantity":-60,"legRatio":1}]})",
                R"({"side":"SELL","quantity":100.0,"filledQuantity":40.0,"remainingQuantity":60.0,"averagePrice":10.5,)"
                R"("legs":[{"quantity":100.0,"filledQuantity":40.0,"remainingQuantity":60.0,"legRatio":1.0}]})"},
           Case{R"({"account":"OWN"})", R"({"account":"OWN"})"},
           Case{R"({"instruments":{"MSFT":1,"AAPL":2}})", R"({"instrument":"AAPL"})"},
           Case{R"({"instruments":{}})", R"({"instrument":null})"},
           Case{R"({"instruments":["AAPL"]})", R"({"instrument":null})"},
           Case{R"({"instrument":"X","instruments":{"A":1}})", R"({"instrument":"X"})"},
           Case{R"({"timeInForce":"DAY"})", R"({"tif":"DAY"})"},
           Case{R"({"tif":"GTC","timeInForce":"DAY"})", R"({"tif":"GTC"})"},
           Case{R"({"createdTime":1700000000000})", R"({"issueTime":"2023-11-14T22:13:20Z"})"},
           Case{R"({"createdTime":1700000000999})", R"({"issueTime":"2023-11-14T22:13:20Z"})"},
           Case{R"({"createdTime":-1})", R"({"issueTime":""})"},
           Case{R"({"issueTime":"own","createdTime":1})", R"({"issueTime":"own"})"},
           Case{R"({"lastFillTime":1700000000000,"modifiedTime":1})", R"({"transactionTime":"2023-11-14T22:13:20Z"})"},
           Case{R"({"modifiedTime":1700000000000})", R"({"transactionTime":"2023-11-14T22:13:20Z"})"},
           Case{R"({"transactionTime":"own","lastFillTime":1})", R"({"transactionTime":"own"})"},
       }) {
    // Each order is wrapped in a one-element array and sent with envelope account "ENV", which
    // fills an absent account.
    const auto m = as<Message::Orders>(decode_body("ORDERS", std::string("[") + c.order + "]", "\"ENV\""));
    ASSERT_EQ(m.orders.size(), 1u) << c.order;
    EXPECT_EQ(m.account_id, "ENV");
    // The completed order's JSON form is checked only for the listed members; the others are not
    // looked at.
    EXPECT_TRUE(holds(Json::parse(c.expected), kestrova_core::types::to_json(m.orders[0]))) << c.order;
  }
}

// `clientId` is what the program keeps of an Interactive Brokers order. A server's member of
// that name, whatever its kind, is not read: it neither fails the message nor becomes the
// order's client id.
TEST(PushOrders, TheServersClientIdIsNeverTheOrdersOwn) {
  // The member is tried as a string, a number, an object and null; none may fail the order or fill
  // clientId.
  for (const char* value : {R"("web-7")", "7", R"({"id":7})", "null"}) {
    const std::string order = std::string(R"({"orderId":700001,"status":"WORKING","clientId":)") + value + "}";
    const auto m = as<Message::Orders>(decode_body("ORDERS", "[" + order + "]", "\"ENV\""));
    ASSERT_EQ(m.orders.size(), 1u) << order;
    EXPECT_FALSE(m.orders[0].clientId.has_value()) << order;
    EXPECT_EQ(m.orders[0].status, "WORKING") << order;
    // clientId stays null in the JSON form as well as in the record.
    EXPECT_TRUE(kestrova_core::types::to_json(m.orders[0])["clientId"].is_null()) << order;
  }
}

TEST(PushOrders, WithoutAnEnvelopeAccountTheAccountStaysAbsent) {
  // With no accountId in the envelope, account_id is empty and the order gets no account.
  const auto m = as<Message::Orders>(decode(R"({"type":"ORDERS","body":[{"orderId":1}]})"));
  EXPECT_EQ(m.account_id, "");
  EXPECT_FALSE(m.orders[0].account.has_value());
  // An empty list decodes to no orders rather than failing.
  EXPECT_TRUE(as<Message::Orders>(decode_body("ORDERS", "[]")).orders.empty());
}

TEST(PushOrders, UnreadableOrderBodiesAndTheRawLineFirst) {
  // These fail: an object instead of a list, a version given as text, a non-object element beside
  // a good one, a createdTime of 2^64-1, and an order sent as an array.
  for (const char* body : {R"({"orderId":1})", R"([{"version":"2"}])", R"([{"orderId":1},5])",
                           R"([{"createdTime":18446744073709551615}])", R"([["order","as","array"]])"}) {
    CapturedLog log;
    (void)decode_body("ORDERS", body);
    const std::string lines = log.take();
    // Both lines are looked up by position so EXPECT_LT can check that the raw body is logged
    // before the failure.
    const auto raw = lines.find("[ws] ORDERS raw body: ");
    const auto failed = lines.find("[ws] Failed to parse ORDERS body: ");
    EXPECT_NE(raw, std::string::npos) << body;
    EXPECT_NE(failed, std::string::npos) << body;
    EXPECT_LT(raw, failed);
    // The body is decoded again under a fresh capture to check the Unknown result itself.
    expect_unknown("ORDERS", body, "[ws] Failed to parse ORDERS body: ");
  }
}

TEST(PushPositions, ReadAsTheyAreAndArrayForm) {
  // The object's own accountId "OWN" is kept over the envelope's, and takeProfit is kept as raw
  // JSON. The array form is read by position: uid first, quantity fourth, time ninth.
  const auto m = as<Message::Positions>(decode_body(
      "POSITIONS",
      R"([{"uid":"u1","positionKey":{"instrumentId":77,"positionCode":"pc"},"quantity":5,"takeProfit":{"p":1},)"
      R"("stopLoss":null,"accountId":"OWN"},["u2",null,null,-3,1.5,null,null,null,1700000000000]])",
      "\"ENV\""));
  EXPECT_EQ(m.account_id, "ENV");
  ASSERT_EQ(m.positions.size(), 2u);
  EXPECT_EQ(m.positions[0].accountId, "OWN");
  // The numeric instrumentId 77 becomes the text "77".
  EXPECT_EQ(m.positions[0].positionKey->instrumentId, "77");
  EXPECT_EQ(m.positions[0].takeProfit, Json::parse(R"({"p":1})"));
  EXPECT_FALSE(m.positions[0].stopLoss.has_value());
  EXPECT_FALSE(m.positions[0].symbol.has_value());
  EXPECT_EQ(m.positions[1].uid, "u2");
  EXPECT_FALSE(m.positions[1].accountId.has_value());
  EXPECT_EQ(m.positions[1].quantity, -3.0);
  EXPECT_EQ(m.positions[1].time, 1700000000000);
  // These fail: a numeric uid, quantity as text, an object body, positionKey as text, a fractional
  // time, and a fifteen-element array.
  for (const char* body : {R"([{"uid":7}])", R"([{"quantity":"5"}])", R"({"uid":"u"})",
                           R"([{"positionKey":"k"}])", R"([{"time":1.5}])", R"([[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]])"}) {
    expect_unknown("POSITIONS", body, "[ws] Failed to parse POSITIONS body: ");
  }
}

// ---- instruments ------------------------------------------------------------------------

TEST(PushInstruments, MembersReadStrictly) {
  // Ids are read from numbers or texts, unknown members like "more" are ignored, and an empty
  // record reads with every member absent. The precisions sit at the two ends of the 32-bit signed
  // range.
  const auto m = as<Message::Instruments>(decode_body(
      "INSTRUMENTS", R"([{"id":1234,"symbol":"A","precision":2,"lotSize":100,"open":true,)"
                     R"("additionalFields":{"k":"v"},"more":"ignored"},{"id":"x"},{},{"additionalFields":null,)"
                     R"("currencyPrecision":-2147483648,"quantityPrecision":2147483647}])"));
  ASSERT_EQ(m.instruments.size(), 4u);
  EXPECT_EQ(m.instruments[0].id, "1234");
  EXPECT_EQ(m.instruments[0].lotSize, 100.0);
  EXPECT_EQ(m.instruments[0].additionalFields, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(m.instruments[1].id, "x");
  EXPECT_FALSE(m.instruments[2].id.has_value());
  EXPECT_FALSE(m.instruments[3].additionalFields.has_value());
  EXPECT_EQ(m.instruments[3].currencyPrecision, -2147483648);
  EXPECT_TRUE(as<Message::Instruments>(decode_body("INSTRUMENTS", "[]")).instruments.empty());
  // These fail: a fractional precision, a precision just outside the 32-bit range on either side,
  // lotSize as text, a non-text map value, open as a number, an object body, and symbol as an
  // array.
  for (const char* body : {R"([{"precision":2.5}])", R"([{"precision":3000000000}])", R"([{"precision":-2147483649}])",
                           R"([{"lotSize":"100"}])", R"([{"additionalFields":{"k":1}}])", R"([{"open":1}])",
                           R"({"symbol":"A"})", R"([{"symbol":["A"]}])"}) {
    expect_unknown("INSTRUMENTS", body, "[ws] Failed to parse INSTRUMENTS body: ");
  }
}

TEST(PushInstruments, RepeatedMembersCountWithTheirLastValue) {
  // A later value of a key makes up for an earlier one that does not read, in a record and
  // in a map of texts, however many keys failed before it.
  std::string fields = R"({"a":1,"a":"x")";
  // Each of the 2000 keys is given a number first, which a map of texts cannot take, then a text
  // later in a second pass.
  for (int k = 0; k < 2000; ++k) fields += ",\"k" + std::to_string(k) + "\":1";
  for (int k = 0; k < 2000; ++k) fields += ",\"k" + std::to_string(k) + "\":\"v\"";
  const auto m = as<Message::Instruments>(
      decode_body("INSTRUMENTS", R"([{"precision":2.5,"precision":2,"additionalFields":)" + fields + "}}]"));
  ASSERT_EQ(m.instruments.size(), 1u);
  // 2.5 fails but the later 2 replaces it.
  EXPECT_EQ(m.instruments[0].precision, 2);
  ASSERT_TRUE(m.instruments[0].additionalFields.has_value());
  // 2001 is "a" plus the keys k0 to k1999.
  EXPECT_EQ(m.instruments[0].additionalFields->size(), 2001u);
  EXPECT_EQ(m.instruments[0].additionalFields->at("a"), "x");
  // The failure named is that of the earliest key whose last value does not read.
  for (const char* body : {R"([{"lotSize":"1","precision":2.5,"lotSize":1}])",
                           R"([{"precision":2.5,"lotSize":"1","precision":"2"}])"}) {
    // In the first body only precision's last value fails. In the second, precision and lotSize
    // both fail, and precision comes first. Either way, only `precision` is named.
    CapturedLog log;
    (void)decode_body("INSTRUMENTS", body);
    const std::string lines = log.take();
    EXPECT_NE(lines.find("`precision`"), std::string::npos) << body << "\n" << lines;
    EXPECT_EQ(lines.find("`lotSize`"), std::string::npos) << body << "\n" << lines;
  }
}

// ---- market data ------------------------------------------------------------------------

TEST(PushMarketData, QuotesAndTradesCarryOnlyTheirFigures) {
  // A record without a symbol is dropped ({"bid":1}), so three records give two quotes; markPrice
  // fills last and date fills timestamp.
  const auto quotes = as<Message::Quotes>(decode_body(
      "QUOTE", R"([{"symbol":"A","bid":10.5,"ask":10.6},{"bid":1},{"symbol":"C","markPrice":10.55,"date":7}])"));
  ASSERT_EQ(quotes.quotes.size(), 2u);
  // The designated initialisers leave every other figure at its default, so only these figures may
  // be set.
  EXPECT_EQ(quotes.quotes[0], (kestrova_core::types::PriceQuote{.symbol = "A", .bid = 10.5, .ask = 10.6}));
  EXPECT_EQ(quotes.quotes[1], (kestrova_core::types::PriceQuote{.symbol = "C", .last = 10.55, .timestamp = 7}));
  // For a trade, last, time and volume carry over, while quantity and lastDirection are not kept.
  const auto trades = as<Message::Trades>(decode_body(
      "TRADE", R"([{"symbol":"A","last":10.55,"volume":1200,"time":1700000000000,"quantity":5,"lastDirection":-1}])"));
  ASSERT_EQ(trades.quotes.size(), 1u);
  EXPECT_EQ(trades.quotes[0], (kestrova_core::types::PriceQuote{
                                  .symbol = "A", .last = 10.55, .timestamp = 1700000000000, .volume = 1200}));
  EXPECT_TRUE(as<Message::Quotes>(decode_body("QUOTE", "[]")).quotes.empty());
  // A quote fails on bid as text, an object body, or a fractional date.
  for (const char* body : {R"([{"symbol":"A","bid":"10.5"}])", R"({"symbol":"A"})", R"([{"date":1.0}])"}) {
    expect_unknown("QUOTE", body, "[ws] Failed to parse QUOTE body: ");
  }
  // A trade fails on a fractional volume, lastDirection as text, or an object body.
  for (const char* body : {R"([{"symbol":"A","volume":1200.0}])", R"([{"lastDirection":"up"}])", R"({})"}) {
    expect_unknown("TRADE", body, "[ws] Failed to parse TRADE body: ");
  }
}

TEST(PushMarketData, SummariesAreReadButGiveNoQuote) {
  // Day figures take null, "NaN", numeric text and numbers, and the records decode, yet a summary
  // yields no quote.
  EXPECT_TRUE(as<Message::Summaries>(decode_body(
                  "SUMMARY", R"([{"symbol":"A","dayHigh":"NaN","dayLow":"nan","dayOpen":null,"dayClosePrice":"12.5",)"
                             R"("prevDayClose":12,"openInterest":3},{"dayHigh":"-inf"}])"))
                  .quotes.empty());
  // These fail: "N/A", a boolean, text with a leading space, a fractional openInterest, and an
  // object body.
  for (const char* body : {R"([{"dayHigh":"N/A"}])", R"([{"dayHigh":true}])", R"([{"dayLow":" 1"}])",
                           R"([{"openInterest":1.5}])", R"({"symbol":"A"})"}) {
    expect_unknown("SUMMARY", body, "[ws] Failed to parse SUMMARY body: ");
  }
}

TEST(PushMarketData, DayFigureReader) {
  // The outer optional tells whether the value read, the inner one whether it holds a figure.
  struct Case {
    const char* json;
    std::optional<double> value;
  };
  // null, "NaN" and "nan" give no figure. Numbers and numeric texts read with a sign, a leading or
  // trailing dot, or an exponent, and "-INF" and "Infinity" give infinities. Out-of-range text
  // overflows to infinity or underflows to zero instead of failing.
  for (const Case& c : {Case{"null", std::nullopt}, Case{R"("NaN")", std::nullopt}, Case{R"("nan")", std::nullopt},
                        Case{"12", 12.0}, Case{"12.25", 12.25}, Case{R"("12.5")", 12.5}, Case{R"("+1e3")", 1000.0},
                        Case{R"(".5")", 0.5}, Case{R"("5.")", 5.0}, Case{R"("-INF")", -INFINITY},
                        Case{R"("Infinity")", INFINITY}, Case{R"("1e400")", INFINITY}, Case{R"("1e-400")", 0.0}}) {
    auto read = dx::deserialize_nan_as_none(Json::parse(c.json));
    ASSERT_TRUE(read.has_value()) << c.json;
    EXPECT_EQ(*read, c.value) << c.json;
  }
  // The all-capital spelling is not among those turned into no figure, so it reads as a real NaN.
  auto nan = dx::deserialize_nan_as_none(Json("NAN"));
  ASSERT_TRUE(nan.has_value() && nan->has_value());
  EXPECT_TRUE(std::isnan(**nan));
  // These fail: empty text, "N/A", a thousands comma, a leading space, a bare exponent, a lone
  // dot, a boolean, an array and an object.
  for (const char* bad : {R"("")", R"("N/A")", R"("1,000")", R"(" 1")", R"("1e")", R"(".")", "true", "[]", "{}"}) {
    EXPECT_FALSE(dx::deserialize_nan_as_none(Json::parse(bad)).has_value()) << bad;
  }
}

// ---- short locates ----------------------------------------------------------------------

TEST(PushShortLocates, Destinations) {
  // An empty object gives no destinations, and duplicates and empty codes are kept in their order.
  EXPECT_TRUE(as<Message::ShortLocateDestinations>(decode_body("SHORT_LOCATE_DESTINATIONS", "{}")).destinations.empty());
  EXPECT_EQ(as<Message::ShortLocateDestinations>(
                decode_body("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["A","A",""]})"))
                .destinations,
            (std::vector<std::string>{"A", "A", ""}));
  // These fail: a null list, a non-text code, a null body, and an array body.
  for (const char* body : {R"({"destinationCodes":null})", R"({"destinationCodes":["A",1]})", "null", "[[1]]"}) {
    expect_unknown("SHORT_LOCATE_DESTINATIONS", body, "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ");
  }
}

TEST(PushShortLocates, LocateOrders) {
  // Each state maps to a status; the test expects CANCELLED to read as Pending. A zero
  // offerQuantity gives no quote even with a price, while 100 with no price gives a quote with
  // rate and cost at zero. The negative id -42 becomes "-42".
  const auto m = as<Message::ShortLocateOrders>(decode_body(
      "SHORT_LOCATE_ORDER",
      R"([{"orderId":7,"state":"CANCELLED","offerQuantity":0,"offerPrice":0.5,"createdTime":1700000000000},)"
      R"({"orderId":-42,"state":"REJECTED","offerQuantity":100,"createdTime":1700000000000},)"
      R"({"orderId":8,"state":"EXPIRED","createdTime":1700000000000},)"
      R"({"orderId":9,"state":"LOCATE_OFFER_ACCEPTED","createdTime":1700000000000}])"));
  ASSERT_EQ(m.requests.size(), 4u);
  EXPECT_EQ(m.requests[0].id, "7");
  EXPECT_EQ(m.requests[0].status, ShortLocateStatus::Pending);
  EXPECT_FALSE(m.requests[0].quote.has_value());
  EXPECT_EQ(m.requests[1].id, "-42");
  EXPECT_EQ(m.requests[1].status, ShortLocateStatus::Failed);
  EXPECT_EQ(m.requests[1].quote,
            (kestrova_core::types::ShortLocateQuote{.availableQuantity = 100, .ratePerShare = 0.0, .totalCost = 0.0}));
  EXPECT_EQ(m.requests[2].status, ShortLocateStatus::Expired);
  EXPECT_EQ(m.requests[3].status, ShortLocateStatus::Accepted);
  EXPECT_TRUE(as<Message::ShortLocateOrders>(decode_body("SHORT_LOCATE_ORDER", "[]")).requests.empty());
  // These fail: no orderId, an object body, a null symbol, a fractional requestedQuantity, and a
  // fractional orderId.
  for (const char* body : {R"([{"state":"EXPIRED"}])", R"({"orderId":1})", R"([{"orderId":1,"symbol":null}])",
                           R"([{"orderId":1,"requestedQuantity":10.0}])", R"([{"orderId":1.0}])"}) {
    expect_unknown("SHORT_LOCATE_ORDER", body, "[ws] Failed to parse SHORT_LOCATE_ORDER body: ");
  }
  // The failure line names the missing member.
  CapturedLog log;
  (void)decode_body("SHORT_LOCATE_ORDER", R"([{"state":"EXPIRED"}])");
  EXPECT_NE(log.take().find("missing field `orderId`"), std::string::npos);
}

TEST(PushShortLocates, MissingCreationTimeIsNow) {
  // The clock is read before and after the decodes. ISO texts of one form compare in time order as
  // strings, so a createdAt filled from the clock must fall between them.
  const auto before = kestrova_core::types::epoch_ms_to_iso(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto order = as<Message::ShortLocateOrders>(decode_body("SHORT_LOCATE_ORDER", R"([{"orderId":1}])"));
  const auto update = as<Message::ShortLocateUpdate>(decode_body("SHORT_LOCATE_UPDATE", R"({"id":"u"})"));
  const auto after = kestrova_core::types::epoch_ms_to_iso(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Both the order record and the looser update fill an absent creation time this way.
  for (const auto& text : {order.requests.at(0).createdAt, update.request.createdAt}) {
    EXPECT_GE(text, before);
    EXPECT_LE(text, after);
  }
  // A createdTime of 0 is read as a real time, not as absent; only its length is compared here,
  // and LooserUpdates checks the text.
  EXPECT_EQ(as<Message::ShortLocateOrders>(decode_body("SHORT_LOCATE_ORDER", R"([{"orderId":1,"createdTime":0}])"))
                .requests.at(0)
                .createdAt.size(),
            before.size());
}

TEST(PushShortLocates, LooserUpdates) {
  struct Case {
    const char* body;
    const char* expected;  // the request's JSON form, in part
  };
  // All four types are read the same way into one ShortLocateUpdate.
  const char* types[] = {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS", "SHORT_LOCATE_REQUEST"};
  // Later cases: a sent id wins over requestId and requestedQuantity over quantity, and FILLED
  // maps to ACCEPTED; with neither a rate nor an availableQuantity there is no quote. Here 3 × 2 =
  // 6.0 is the total cost, ratePerShare wins over rate, and expiresAt over expirationTime; without
  // a rate, both rate and cost are zero. A lowercase "quoted" is not matched and stays PENDING.
  // The array form puts the id first and the symbol third.
  for (const Case& c : {
           // requestId stands in for the id, and quantity fills both the requested and the
           // available quantity. totalCost is 500 × 0.02 = 10.0, the status falls back to PENDING,
           // and createdTime 0 gives the epoch.
           Case{R"({"requestId":"r1","rate":0.02,"quantity":500,"createdTime":0})",
                R"({"id":"r1","requestedQuantity":500,"status":"PENDING","createdAt":"1970-01-01T00:00:00Z",)"
                R"("quote":{"availableQuantity":500,"ratePerShare":0.02,"totalCost":10.0,"expiresAt":""}})"},
           Case{R"({"id":"i","requestId":"r","symbol":"S","destination":"D","requestedQuantity":5,"quantity":9,)"
                R"("status":"FILLED","totalCost":1.0,"expiresAt":"soon"})",
                R"({"id":"i","symbol":"S","destination":"D","requestedQuantity":5,"status":"ACCEPTED","quote":null})"},
           Case{R"({"id":"i","availableQuantity":3,"ratePerShare":2,"rate":9,"expiresAt":"x","expirationTime":1})",
                R"({"quote":{"availableQuantity":3,"ratePerShare":2.0,"totalCost":6.0,"expiresAt":"x"}})"},
           Case{R"({"id":"i","availableQuantity":3,"expirationTime":1700000000000})",
                R"({"quote":{"ratePerShare":0.0,"totalCost":0.0,"expiresAt":"2023-11-14T22:13:20Z"}})"},
           Case{R"({"id":"i","status":"quoted"})", R"({"status":"PENDING","symbol":"","requestedQuantity":0})"},
           Case{R"({"id":"i","status":"REJECTED_BY_USER"})", R"({"status":"DECLINED"})"},
           Case{R"({"id":"i","status":"TIMEOUT"})", R"({"status":"EXPIRED"})"},
           Case{R"({"id":"i","status":"ERROR"})", R"({"status":"FAILED"})"},
           Case{R"({"id":"i","status":"AVAILABLE"})", R"({"status":"QUOTED"})"},
           Case{R"(["i",null,"S"])", R"({"id":"i","symbol":"S"})"},
       }) {
    // Every case is decoded under each of the four types.
    for (const char* type : types) {
      const auto m = as<Message::ShortLocateUpdate>(decode_body(type, c.body));
      EXPECT_TRUE(holds(Json::parse(c.expected), kestrova_core::types::to_json(m.request))) << type << c.body;
    }
  }
  // With neither id nor requestId the body parses but cannot become a request, which logs a
  // conversion failure distinct from the parse failures below.
  for (const char* type : types) {
    expect_unknown(type, R"({"symbol":"S","quantity":5})", std::string("[ws] Failed to convert ") + type +
                                                               " body to ShortLocateRequest");
    expect_unknown(type, R"({"id":"i","requestedQuantity":10.0})", std::string("[ws] Failed to parse ") + type + " body: ");
    expect_unknown(type, R"({"id":7})", std::string("[ws] Failed to parse ") + type + " body: ");
    expect_unknown(type, "5", std::string("[ws] Failed to parse ") + type + " body: ");
  }
}

// ---- routes, settings, rejections ---------------------------------------------------------

TEST(PushRoutesAndSettings, Maps) {
  // The routes map each account to a map from asset type to route, and an account may have an
  // empty map.
  CapturedLog log;
  EXPECT_EQ(as<Message::DefaultRoutes>(
                decode_body("ZAVI_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"R1"},"A2":{}}})"))
                .routes,
            (dx::RouteMap{{"A1", {{"STOCK", "R1"}}}, {"A2", {}}}));
  EXPECT_TRUE(
      as<Message::DefaultRoutes>(decode_body("ZAVI_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})")).routes.empty());
  EXPECT_TRUE(as<Message::UserSettings>(decode_body("USER_SETTINGS", R"({"settings":{}})")).settings.empty());
  EXPECT_EQ(as<Message::UserSettings>(decode_body("USER_SETTINGS", R"({"settings":{"k":"v"},"other":1})")).settings,
            (std::map<std::string, std::string>{{"k", "v"}}));
  const std::string lines = log.take();
  // These are the lines the empty routes map and the empty settings give: the routes tag is
  // DEFAULT_ROUTES, not the wire type, and settings are logged as a key count.
  EXPECT_NE(lines.find("[ws] DEFAULT_ROUTES: {}"), std::string::npos);
  EXPECT_NE(lines.find("[ws] USER_SETTINGS: 0 keys"), std::string::npos);
  // These fail: a missing member, a numeric route, a null account map, and a null or array map;
  // these failure lines have no "body" word.
  for (const char* body : {"{}", R"({"defaultRoutes":{"A1":{"STOCK":5}}})", R"({"defaultRoutes":{"A1":null}})",
                           R"({"defaultRoutes":null})", R"({"defaultRoutes":[]})"}) {
    expect_unknown("ZAVI_DEFAULT_BROKERAGE_ROUTING", body, "[ws] Failed to parse ZAVI_DEFAULT_BROKERAGE_ROUTING: ");
  }
  // Settings fail when missing, null, or holding a boolean or null value.
  for (const char* body : {"{}", R"({"settings":{"k":true}})", R"({"settings":{"k":null}})", R"({"settings":null})"}) {
    expect_unknown("USER_SETTINGS", body, "[ws] Failed to parse USER_SETTINGS: ");
  }
}

TEST(PushRejections, TradeLogRejectionsOnly) {
  // A rejection counts only with category TRADE_LOG, orderStatus exactly "REJECTED" and a text
  // rejectReason. The elements in `skipped` each break one of these, or are not objects, and are
  // passed over without failing the message.
  const std::string element_a =
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","orderKey":"K","orderCode":"C",)"
      R"("symbol":"S","rejectReason":"R1"}})";
  const std::string element_b =
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","orderKey":null,"orderCode":"C2",)"
      R"("rejectReason":"R2"}})";
  const std::string skipped[] = {
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"rejected","rejectReason":"x"}})",
      R"({"messageCategory":"OTHER","parametersTO":{"orderStatus":"REJECTED","rejectReason":"x"}})",
      R"({"messageCategory":"TRADE_LOG"})",
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED"}})",
      R"({"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":7}})",
      R"("TRADE_LOG")",
  };
  // The body holds element_a, the six skipped elements, element_b, and a last rejection whose
  // orderKey is a number.
  std::string body = "[" + element_a;
  for (const auto& s : skipped) body += "," + s;
  body += "," + element_b + R"(,{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
                            R"("rejectReason":"R3","orderKey":5}}])";
  CapturedLog log;
  const auto m = as<Message::OrderRejections>(decode_body("MESSAGE", body));
  ASSERT_EQ(m.rejections.size(), 3u);
  // The key comes from orderKey, falling back to orderCode when orderKey is null; a numeric
  // orderKey gives an empty key, and an absent symbol an empty symbol.
  EXPECT_EQ(m.rejections[0], (dx::OrderRejection{"K", "S", "R1"}));
  EXPECT_EQ(m.rejections[1], (dx::OrderRejection{"C2", "", "R2"}));
  EXPECT_EQ(m.rejections[2], (dx::OrderRejection{"", "", "R3"}));
  const std::string lines = log.take();
  // Each rejection logs one line, and the trailing "\n" requires it to end right after the reason.
  EXPECT_NE(lines.find("[ws] ORDER REJECTED: symbol=S reason=R1\n"), std::string::npos);
  EXPECT_NE(lines.find("[ws] ORDER REJECTED: symbol= reason=R2\n"), std::string::npos);
  // An object body, or a list with no rejection in it, gives Unknown silently, not an empty
  // OrderRejections.
  expect_unknown("MESSAGE", element_a, "");
  expect_unknown("MESSAGE", "[" + skipped[3] + "]", "");
}

// ---- ladder and time and sales ------------------------------------------------------------

TEST(PushLadder, BooksAsRead) {
  // orderBookSymbol may be an object or a two-element array; missing bids or asks read as empty,
  // and a market maker without a size gets 0.
  const auto m = as<Message::Ladder>(decode_body(
      "LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":101,"size":5,)"
                R"("marketMakerTOs":[{"exchangeCode":"X"},{"exchangeCode":"Y","size":3}]}]},)"
                R"({"orderBookSymbol":["B","COMPOSITE_REGIONAL"]}])"));
  ASSERT_EQ(m.books.size(), 2u);
  EXPECT_EQ(m.books[0].bids.at(0).price, 101.0);
  EXPECT_EQ(m.books[0].bids.at(0).marketMakerTOs,
            (std::vector<dx::LadderExchangeWire>{{"X", 0}, {"Y", 3}}));
  EXPECT_TRUE(m.books[1].bids.empty() && m.books[1].asks.empty());
  EXPECT_EQ(m.books[1].orderBookSymbol.modelFilter, "COMPOSITE_REGIONAL");
  EXPECT_TRUE(as<Message::Ladder>(decode_body("LADDER", "[]")).books.empty());
  // These fail: no orderBookSymbol, no modelFilter, a fractional size, a size in exponent form
  // (1e2, though integral), no price, a market maker with no exchangeCode or a null size, null
  // bids, and an object body.
  for (const char* body : {
           R"([{}])",
           R"([{"orderBookSymbol":{"symbol":"A"}}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":100.5}]}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":[{"price":1,"size":1e2}]}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"size":1}]}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":1,"size":1,)"
           R"("marketMakerTOs":[{"size":1}]}]}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"asks":[{"price":1,"size":1,)"
           R"("marketMakerTOs":[{"exchangeCode":"X","size":null}]}]}])",
           R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},"bids":null}])",
           R"({"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}})",
       }) {
    expect_unknown("LADDER", body, "[ws] Failed to parse LADDER body: ");
  }
}

TEST(PushTimeAndSale, PrintsAsRead) {
  // A null exchangeCode or type is accepted and a symbol without a list reads with an empty one;
  // the designated initialiser leaves the other figures at their defaults.
  const auto m = as<Message::TimeAndSale>(decode_body(
      "TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":5,"exchangeCode":null,"price":1,"size":300,"type":null}]},)"
                       R"({"symbol":"B"}])"));
  ASSERT_EQ(m.symbols.size(), 2u);
  EXPECT_EQ(m.symbols[0].list.at(0), (dx::TimeAndSaleEntryWire{.time = 5, .price = 1.0, .size = 300.0}));
  EXPECT_TRUE(m.symbols[1].list.empty());
  // These fail: an object body, no symbol, an entry without a time, a numeric type, and a
  // fractional time.
  for (const char* body : {R"({"symbol":"A"})", R"([{"list":[]}])", R"([{"symbol":"A","list":[{"price":1,"size":1}]}])",
                           R"([{"symbol":"A","list":[{"time":1,"price":1,"size":1,"type":5}]}])",
                           R"([{"symbol":"A","list":[{"time":1.5,"price":1,"size":1}]}])"}) {
    expect_unknown("TIME_AND_SALE", body, "[ws] Failed to parse TIME_AND_SALE body: ");
  }
}

}  // namespace
}  // namespace kestrova_test::dxtrade
