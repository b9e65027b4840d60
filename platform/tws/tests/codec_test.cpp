/*
 * Tests the TWS codec: decoding gateway frames into typed messages at a given server version,
 * reading the server hello, and encoding client requests. `payload` builds NUL-terminated field
 * frames and `split` turns encoded requests back into fields through `wire::FieldReader`, so each
 * test compares plain string lists. `decode_as` decodes, records a failure on an error or on the
 * wrong message kind, and requires every field to be consumed. Most cases feed the same message at
 * versions on either side of a gate and check which fields appear.
 */
#include "platform/tws/codec.h"

#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova_platform::tws::codec {
namespace {

// Every field, the last one included, is followed by a NUL terminator, so {"3", "12"} becomes the
// 5 bytes "3\0" "12\0" and an empty list becomes an empty string.
std::string payload(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out.push_back('\0');
  }
  return out;
}

// Reads fields until `next()` returns nothing, undoing the framing that `payload` applies, so
// encoder output can be checked field by field.
std::vector<std::string> split(const std::string& p) {
  std::vector<std::string> out;
  wire::FieldReader reader(p);
  while (auto f = reader.next()) out.emplace_back(*f);
  return out;
}

template <class T>
T decode_as(int version, const std::string& p) {
  auto decoded = decode(version, p);
  if (!decoded) {
    ADD_FAILURE() << decoded.error().text;
    return T{};
  }
  // Leftover fields mean the decoder stopped early, for example by skipping a version-gated field,
  // even if the fields it did read look right.
  EXPECT_EQ(decoded->unread_fields, 0u);
  if (!std::holds_alternative<T>(decoded->message)) {
    ADD_FAILURE() << "decoded into another message kind";
    return T{};
  }
  return std::get<T>(decoded->message);
}

// Both frames have twelve fields: at 130 the "6" after the message id is still read as a message
// version, and at 131 it is gone and a trailing "9.75" fills `mkt_cap_price`.
TEST(Decode, OrderStatusDropsItsVersionAndGainsMarketCapPriceAt131) {
  const auto before = decode_as<OrderStatus>(
      130, payload({"3", "6", "12", "Filled", "100", "0", "10.5", "77", "0", "10.5", "3", ""}));
  EXPECT_EQ(before.order_id, 12);
  EXPECT_EQ(before.status, "Filled");
  EXPECT_EQ(before.avg_fill_price, 10.5);
  EXPECT_FALSE(before.mkt_cap_price.has_value());

  const auto after = decode_as<OrderStatus>(
      131, payload({"3", "12", "Filled", "100", "0", "10.5", "77", "0", "10.5", "3", "", "9.75"}));
  EXPECT_EQ(after.order_id, 12);
  EXPECT_EQ(after.client_id, 3);
  EXPECT_EQ(after.mkt_cap_price, 9.75);
}

TEST(Decode, PnlFieldsFollowTheirVersionGates) {
  struct Case {
    int version;
    std::vector<std::string> fields;
    bool unrealized;
    bool realized;
  };
  // Each version enables one more optional field: 128 reads only the daily value, 129 adds
  // unrealized, and 135 adds realized, each as one extra trailing field.
  const std::vector<Case> cases{
      {128, {"94", "1000000001", "12.5"}, false, false},
      {129, {"94", "1000000001", "12.5", "3.5"}, true, false},
      {135, {"94", "1000000001", "12.5", "3.5", "9"}, true, true},
  };
  for (const auto& c : cases) {
    const auto p = decode_as<Pnl>(c.version, payload(c.fields));
    EXPECT_EQ(p.daily_pnl, 12.5) << c.version;
    EXPECT_EQ(p.unrealized_pnl.has_value(), c.unrealized) << c.version;
    EXPECT_EQ(p.realized_pnl.has_value(), c.realized) << c.version;
  }
}

TEST(Decode, ErrorMessageCarriesAdvancedRejectFrom166AndUnescapesFrom153) {
  const auto old = decode_as<ErrorNotice>(152, payload({"4", "2", "-1", "2104", "caf\\u00e9"}));
  EXPECT_EQ(old.message, "caf\\u00e9");
  EXPECT_TRUE(old.is_notice());

  // At 165 the same escape becomes the UTF-8 bytes C3 A9, and id 7 with code 201 is not a notice.
  const auto escaped = decode_as<ErrorNotice>(165, payload({"4", "2", "7", "201", "caf\\u00e9"}));
  EXPECT_EQ(escaped.message, "caf\xC3\xA9");
  EXPECT_FALSE(escaped.is_notice());

  // From 166 a sixth field carries the advanced-reject JSON, passed through unchanged.
  const auto json = decode_as<ErrorNotice>(166, payload({"4", "2", "7", "201", "rejected", "{\"rejectReason\":\"x\"}"}));
  EXPECT_EQ(json.id, 7);
  EXPECT_EQ(json.advanced_order_reject_json, "{\"rejectReason\":\"x\"}");
}

TEST(Decode, SymbolSamplesGainDescriptionAndIssuerAt176) {
  // At 175 each entry ends with a count of derivative security types followed by that many names,
  // here 2: OPT and WAR.
  const auto old = decode_as<SymbolSamples>(
      175, payload({"79", "1000000002", "1", "265598", "AAPL", "STK", "NASDAQ", "USD", "2", "OPT", "WAR"}));
  ASSERT_EQ(old.descriptions.size(), 1u);
  EXPECT_EQ(old.descriptions[0].derivative_sec_types, (std::vector<std::string>{"OPT", "WAR"}));
  EXPECT_EQ(old.descriptions[0].contract.description, "");

  // At 176 there are two entries, each with a derivative count of "0" and then a description and
  // an issuer id after the list.
  const auto now = decode_as<SymbolSamples>(176, payload({"79", "1000000002", "2", "265598", "AAPL", "STK", "NASDAQ",
                                                          "USD", "0", "APPLE INC", "", "9", "X", "BOND", "", "USD",
                                                          "0", "Bond", "e123"}));
  ASSERT_EQ(now.descriptions.size(), 2u);
  EXPECT_EQ(now.descriptions[0].contract.description, "APPLE INC");
  EXPECT_EQ(now.descriptions[1].contract.issuer_id, "e123");
}

TEST(Decode, ContractDataSizeRulesReplaceTheVersionFieldAt164) {
  // 163: message version first, md size multiplier, then one size min tick at the end.
  const auto v163 = decode_as<ContractData>(
      163, payload({"10", "8", "1000000003", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS",
                    "265598", "0.01", "1", "", "LMT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "", "Tech", "Computers",
                    "Hardware", "US/Eastern", "0930-1600;0930-1600", "", "", "", "0", "1", "", "", "26", "", "COMMON",
                    "0.0001"}));
  EXPECT_EQ(v163.req_id, 1000000003);
  EXPECT_EQ(v163.details.long_name, "APPLE INC");
  EXPECT_EQ(v163.details.min_tick, 0.01);
  EXPECT_EQ(v163.details.trading_hours, "0930-1600;0930-1600");
  EXPECT_EQ(v163.details.stock_type, "COMMON");

  // At 164 the message-version "8" and the size multiplier are gone, and the single trailing value
  // becomes three; the last, "100", is read as `suggested_size_increment`.
  const auto v164 = decode_as<ContractData>(
      164, payload({"10", "1000000003", "AAPL", "STK", "", "0", "", "SMART", "USD", "AAPL", "NMS", "NMS", "265598",
                    "0.01", "", "LMT", "SMART", "1", "0", "APPLE INC", "NASDAQ", "", "Tech", "Computers", "Hardware",
                    "US/Eastern", "", "", "", "", "0", "1", "", "", "26", "", "COMMON", "0.0001", "0.0001", "100"}));
  EXPECT_EQ(v164.details.contract.con_id, 265598);
  EXPECT_EQ(v164.details.suggested_size_increment, 100.0);
}

// A COMPLETED_ORDER as the gateway writes it at `version`: no version field, no order id,
// every message-version gate passed. `dn`, `algo` and `conditions` add the optional groups.
std::vector<std::string> completed_order(int version, bool dn, bool algo, bool conditions) {
  std::vector<std::string> f{"101", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL", "NMS",
                             "SELL", "10", "LMT", "150.25", "", "DAY", "", "DU111", "", "0", "ref-1",
                             "1887766", "0", "0", "0", "",
                             "", "", "", ""};  // FA group, method, percentage, profile
  // Only servers at 103 or above write this field, so older versions yield a frame one field
  // shorter.
  if (version >= 103) f.push_back("");       // model code
  for (const char* x : {"", "", "", "", "0", "", "-1", "", "", "", "", "", "", "0", "0", "", "0", "0"}) f.push_back(x);
  f.insert(f.end(), {"", "", dn ? "LMT" : "", ""});  // volatility, type, delta-neutral type, aux price
  // The delta-neutral contract fields follow only when the delta-neutral order type above is
  // non-empty.
  if (dn) f.insert(f.end(), {"12345", "0", "0", ""});  // con id; short sale, slot, location
  f.insert(f.end(), {"0", "", "", ""});                // continuous update, reference price type, trail x2
  f.insert(f.end(), {"", "1", "1", "1", "BUY", "SMART", "0", "0", "", "-1", "1", "", "0"});  // one leg each
  f.insert(f.end(), {"", "", "0.05", "", "", "", "0", "", "", "0"});  // scale with an increment
  f.insert(f.end(), {"D", "beta=1", "", "", "0", "1", "9", "0.5", "10"});  // hedge, clearing, not held, dn contract
  // With an algo, the strategy name is followed by a parameter count of 1 and one key/value pair;
  // without one, only the empty name is written.
  if (algo) {
    f.insert(f.end(), {"Adaptive", "1", "adaptivePriority", "Normal"});
  } else {
    f.push_back("");
  }
  f.insert(f.end(), {"0", "Filled", "0", "0"});  // solicited, status, randomize x2
  // A condition count of 2 followed by the two conditions' fields, or a bare count of "0".
  if (conditions) {
    f.insert(f.end(), {"2", "1", "a", "1", "100.5", "8314", "SMART", "0", "3", "o", "0", "20240101 10:00:00", "0", "1"});
  } else {
    f.push_back("0");
  }
  f.insert(f.end(), {"1.7976931348623157E308", "1.7976931348623157E308"});  // trail stop price, price offset
  f.push_back("2500");  // cash quantity (111)
  // Each of these two fields exists only from its server version, 141 and 145.
  if (version >= 141) f.push_back("0");
  if (version >= 145) f.push_back("0");
  f.insert(f.end(), {"", "10", "2147483647", "0", "", "0", "0", "1887700", "20240102 10:00:05 America/New_York",
                     "Filled Size: 10"});
  // From 170 five more fields follow; the last, "0.02", is expected in `mid_offset_at_half`.
  if (version >= 170) f.insert(f.end(), {"2147483647", "2147483647", "1.7976931348623157E308", "", "0.02"});
  return f;
}

TEST(Decode, CompletedOrdersFollowTheirGatesAndCarryThePermanentId) {
  struct Case {
    int version;
    bool dn, algo, conditions;
  };
  // The five cases cross the 103, 141, 145 and 170 gates and switch the optional groups on and
  // off, and every one must decode with the same core values.
  for (const auto& k : {Case{150, false, false, false}, Case{150, true, true, true}, Case{163, true, false, true},
                        Case{169, false, true, false}, Case{176, true, true, true}}) {
    const auto o = decode_as<CompletedOrder>(k.version, payload(completed_order(k.version, k.dn, k.algo, k.conditions)));
    EXPECT_EQ(o.contract.symbol, "AAPL") << k.version;
    EXPECT_EQ(o.contract.trading_class, "NMS");
    EXPECT_EQ(o.action, "SELL");
    EXPECT_EQ(o.total_quantity, 10.0);
    EXPECT_EQ(o.lmt_price, 150.25);
    EXPECT_FALSE(o.aux_price.has_value());
    EXPECT_EQ(o.account, "DU111");
    EXPECT_EQ(o.order_ref, "ref-1");
    EXPECT_EQ(o.perm_id, 1887766);
    EXPECT_EQ(o.order_state_status, "Filled") << k.version;
    EXPECT_EQ(o.cash_qty, 2500.0) << k.version;
    EXPECT_EQ(o.filled_quantity, 10.0) << k.version;
    EXPECT_EQ(o.parent_perm_id, 1887700);
    EXPECT_EQ(o.completed_time, "20240102 10:00:05 America/New_York");
    EXPECT_EQ(o.completed_status, "Filled Size: 10") << k.version;
    EXPECT_FALSE(o.min_trade_qty.has_value());
    EXPECT_EQ(o.mid_offset_at_half, k.version >= 170 ? std::optional<double>(0.02) : std::nullopt) << k.version;
  }
  // The end marker carries nothing after its id.
  EXPECT_TRUE(std::holds_alternative<CompletedOrdersEnd>(decode(176, payload({"102"}))->message));
  // Cut short: a broken message, not a wrong order.
  auto cut = completed_order(176, false, false, false);
  // Dropping the last three fields must give a Protocol error instead of an order with missing
  // values.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(decode(176, payload(cut)).error().kind, TwsErrorKind::Protocol);
}

TEST(Decode, BrokenMessagesAreProtocolErrorsAndUnknownIdsAreKept) {
  // An order status frame with only three fields is too short to decode.
  const auto short_msg = decode(176, payload({"3", "12", "Filled"}));
  ASSERT_FALSE(short_msg.has_value());
  EXPECT_EQ(short_msg.error().kind, TwsErrorKind::Protocol);

  // The error text quotes the token that failed to parse, so the bad value can be seen in logs.
  const auto bad_number = decode(176, payload({"9", "1", "twelve"}));
  ASSERT_FALSE(bad_number.has_value());
  EXPECT_NE(bad_number.error().text.find("twelve"), std::string::npos);

  // An unrecognised message id, 107 here, decodes as `Unhandled` instead of failing, so unknown
  // traffic does not count as a broken message.
  const auto unknown = decode(176, payload({"107", "1", "x"}));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(std::get<Unhandled>(unknown->message).msg_id, 107);

  // A message id that is not a number cannot be decoded at all.
  EXPECT_FALSE(decode(176, payload({"x"})).has_value());
}

TEST(Decode, IdsBeyondThe32BitRangeAreBrokenMessagesNotOtherIds) {
  // 4294967396 would wrap to order 100.
  const auto wrapped = decode(176, payload({"3", "4294967396", "Filled", "100", "0", "10.5", "77", "0", "10.5", "3", "",
                                            ""}));
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().kind, TwsErrorKind::Protocol);
  EXPECT_NE(wrapped.error().text.find("4294967396 is outside the 32-bit range"), std::string::npos);
  // Both sides of the lower bound: -2147483649 is one below the 32-bit minimum and is refused,
  // while -2147483648 decodes exactly.
  EXPECT_FALSE(decode(176, payload({"9", "1", "-2147483649"})).has_value());
  EXPECT_EQ(decode_as<NextValidId>(176, payload({"9", "1", "-2147483648"})).order_id, -2147483648);
}

TEST(Decode, ServerHelloVersionIsRangeCheckedBeforeItIsNarrowed) {
  // A two-field hello whose version lies inside the [100, 176] window is accepted, and both ends
  // of the window are tested.
  const auto hello = decode_server_hello(payload({"176", "20240102 09:30:00 EST"}), 100, 176);
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  EXPECT_EQ((*hello)->version, 176);
  EXPECT_EQ((*hello)->connection_time, "20240102 09:30:00 EST");
  EXPECT_EQ((**decode_server_hello(payload({"100", "t"}), 100, 176)).version, 100);

  // "4294967472" is 2^32 + 176, so narrowing it first would pass as 176; it and the other values
  // outside v100..v176 must fail, and the error text repeats the raw string.
  for (const std::string version : {"4294967472", "99999999999999999999999", "-1", "99", "177", "0"}) {
    const auto refused = decode_server_hello(payload({version, "t"}), 100, 176);
    ASSERT_FALSE(refused.has_value()) << version;
    EXPECT_EQ(refused.error().kind, TwsErrorKind::Handshake);
    EXPECT_EQ(refused.error().text,
              "TWS/Gateway chose server version " + version + ", outside the range v100..v176 this client speaks");
  }
  // Frames that are not the answer are skipped.
  for (const auto& other : {payload({"abc", "t"}), payload({"", "t"}), payload({"176"}), payload({"176", "t", "x"}),
                            std::string()}) {
    // A frame that does not look like the hello gives success with an empty optional, not an
    // error, so the caller can wait for the next frame.
    const auto skipped = decode_server_hello(other, 100, 176);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(skipped->has_value());
  }
}

TEST(Decode, ManagedAccountsSkipEmptyEntries) {
  // The trailing comma creates an empty entry, which is dropped.
  const auto m = decode_as<ManagedAccounts>(176, payload({"15", "1", "DU1,DU2,"}));
  EXPECT_EQ(m.accounts, (std::vector<std::string>{"DU1", "DU2"}));
}

TEST(Encode, StartApiAndCancelOrderFollowTheirGates) {
  // At 176 `start_api` writes id 71, version 2, the client id and an optional-capabilities field,
  // empty here.
  EXPECT_EQ(split(*start_api(176, 2001, "")), (std::vector<std::string>{"71", "2", "2001", ""}));
  // `cancel_order` gains a manual cancel time field at 169; at 168 a non-empty time is refused as
  // Unsupported instead of being dropped.
  EXPECT_EQ(split(*cancel_order(168, 5, "")), (std::vector<std::string>{"4", "1", "5"}));
  EXPECT_EQ(split(*cancel_order(169, -5, "")), (std::vector<std::string>{"4", "1", "-5", ""}));
  EXPECT_EQ(cancel_order(168, 5, "20240101 10:00:00").error().kind, TwsErrorKind::Unsupported);
}

TEST(Encode, CompletedOrdersFromServerVersion150AndTheCurrentTime) {
  // Completed orders need server version 150, and the boolean is written as "0" or "1"; the
  // current-time request has no version gate.
  EXPECT_EQ(req_completed_orders(149, false).error().kind, TwsErrorKind::Unsupported);
  EXPECT_EQ(split(*req_completed_orders(150, false)), (std::vector<std::string>{"99", "0"}));
  EXPECT_EQ(split(*req_completed_orders(176, true)), (std::vector<std::string>{"99", "1"}));
  EXPECT_EQ(split(*req_current_time()), (std::vector<std::string>{"49", "1"}));
}

TEST(Encode, RequestsTheServerVersionLacksAreRefused) {
  // Each request checks its server version before encoding: PnL needs 127, while tick-by-tick at
  // 136 and matching symbols at 107 are refused.
  EXPECT_EQ(req_pnl(126, 1, "DU1", "").error().kind, TwsErrorKind::Unsupported);
  EXPECT_EQ(split(*req_pnl(127, 1, "DU1", "")), (std::vector<std::string>{"92", "1", "DU1", ""}));
  EXPECT_EQ(req_tick_by_tick(136, 1, Contract::stock("X"), "AllLast", 0, false).error().kind,
            TwsErrorKind::Unsupported);
  EXPECT_EQ(req_matching_symbols(107, 1, "AA").error().kind, TwsErrorKind::Unsupported);
}

TEST(Encode, PlaceOrderQuantityAndVersionFieldDependOnTheServer) {
  Order order;
  order.action = "BUY";
  order.total_quantity = 100;
  order.order_type = "MKT";
  const auto at100 = split(*place_order(100, 7, Contract::stock("AAPL"), order));
  // At 100 field 1 is the message version "45", so the order id is field 2 and the action is field
  // 17.
  EXPECT_EQ(at100[1], "45");  // message version before server version 145
  EXPECT_EQ(at100[2], "7");
  EXPECT_EQ(at100[17], "BUY");
  order.total_quantity = 0.5;
  const auto at176 = split(*place_order(176, 7, Contract::stock("AAPL"), order));
  // At 176 the message version is gone and every later field moves left by one: order id at 1,
  // action at 16, and a fractional quantity written as "0.5".
  EXPECT_EQ(at176[1], "7");
  EXPECT_EQ(at176[16], "BUY");
  EXPECT_EQ(at176[17], "0.5");
  EXPECT_EQ(at176[19], "");  // no limit price: unset
}

TEST(Encode, TextWithNulNeverReachesTheWire) {
  Order order;
  order.action = "BUY";
  order.order_type = "MKT";
  // NUL ends each field on the wire, so a symbol holding one would split the frame; the encoder
  // must refuse it with InvalidRequest.
  const auto encoded = place_order(176, 1, Contract::stock(std::string("AA\0PL", 5)), order);
  ASSERT_FALSE(encoded.has_value());
  EXPECT_EQ(encoded.error().kind, TwsErrorKind::InvalidRequest);
}

}  // namespace
}  // namespace kestrova_platform::tws::codec
