#include "depthwatch/src/relay/envelope.h"
#include "depthwatch/tests/msgpack_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace depthwatch::l2_types {
namespace {

using test::Pack;

// Head of an envelope map of `entries` entries: seq and type first.
Pack head(std::uint32_t entries, std::uint64_t seq, std::string_view type) {
  Pack p;
  p.map(entries).str("seq").uint(seq).kv("type", type);
  return p;
}

template <class M>
const M& message_of(const L2Envelope& envelope) {
  return std::get<M>(envelope.message.kind);
}

L2Envelope decoded(std::string_view bytes) {
  auto result = decode_envelope(bytes);
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? *result : L2Envelope{};
}

// ---- every kind -------------------------------------------------------------------------

TEST(Envelope, TradeWithoutExchange) {
  // seven entries: seq 7, type trade, symbol, time, price, size
  auto p = head(6, 7, "trade");
  p.kv("symbol", "AAPL").kv("time", "09:30:01.123").str("price").dbl(190.25).str("size").uint(100);
  const auto env = decoded(p);
  EXPECT_EQ(env.seq, 7u);
  EXPECT_EQ(message_of<TradeMessage>(env), (TradeMessage{"AAPL", "09:30:01.123", 190.25, 100, ""}));
}

TEST(Envelope, DepthWithAndWithoutExchange) {
  auto with = head(9, 1, "depth");
  with.kv("symbol", "AAPL").str("position").uint(4).str("operation").uint(1).kv("side", "bid");
  with.str("price").dbl(10.5).str("size").neg(-3).kv("exchange", "ARCA");
  EXPECT_EQ(message_of<DepthMessage>(decoded(with)), (DepthMessage{"AAPL", 4, 1, "bid", 10.5, -3, "ARCA"}));

  // Fields in any order, "type" last; an integer price is converted.
  Pack without;
  without.map(8).kv("symbol", "MSFT").str("side").str("ask").str("price").uint(190).str("size").uint(5);
  without.str("operation").neg(-1).str("position").neg(-2147483647 - 1).str("seq").uint(2).kv("type", "depth");
  EXPECT_EQ(message_of<DepthMessage>(decoded(without)),
            (DepthMessage{"MSFT", -2147483647 - 1, -1, "ask", 190.0, 5, ""}));
}

TEST(Envelope, VolumeInfoStatusAndBands) {
  auto volume = head(5, 3, "rt_volume");
  volume.kv("symbol", "A").str("total_volume").uint(1500000).str("vwap").flt(10.5f);
  EXPECT_EQ(message_of<RtVolumeMessage>(decoded(volume)), (RtVolumeMessage{"A", 1500000.0, 10.5}));

  auto info = head(6, 4, "contract_info");
  info.kv("symbol", "A").kv("long_name", "APPLE INC").kv("industry", "Technology").kv("category", "Computers");
  EXPECT_EQ(message_of<ContractInfoMessage>(decoded(info)),
            (ContractInfoMessage{"A", "APPLE INC", "Technology", "Computers"}));

  auto status = head(4, 5, "depth_status");
  status.kv("symbol", "A").kv("message", "depth unavailable");
  EXPECT_EQ(message_of<DepthStatusMessage>(decoded(status)), (DepthStatusMessage{"A", "depth unavailable"}));

  // The indicator is optional: text, nil or absent.
  for (int form = 0; form < 3; ++form) {
    auto band = head(form == 2 ? 5 : 6, 6, "luld");
    band.kv("symbol", "A").str("limit_up").dbl(200.0).str("limit_down").uint(180);
    if (form == 0) band.kv("indicator", "C");
    if (form == 1) band.str("indicator").nil();
    const auto env = decoded(band);
    const auto& m = message_of<LuldMessage>(env);
    EXPECT_EQ(m.limit_up, 200.0);
    EXPECT_EQ(m.limit_down, 180.0);
    EXPECT_EQ(m.indicator, form == 0 ? std::optional<std::string>("C") : std::nullopt) << form;
  }
}

TEST(Envelope, SnapshotEntriesAsMapsAndArrays) {
  Pack q = head(5, 10, "snapshot");
  q.kv("symbol", "A").str("bids").array(2);
  q.map(6).str("position").uint(0).kv("side", "bid").str("price").dbl(10.0).str("size").uint(100);
  q.kv("exchange", "X").str("extra").array(2).uint(1).nil();  // undeclared key: ignored
  q.array(5).uint(1).str("bid").dbl(9.99).uint(50).str("Y");
  q.str("asks").array(1).array(4).uint(3).str("ask").dbl(10.5).uint(200);
  const auto env = decoded(q);
  const auto& m = message_of<SnapshotMessage>(env);
  EXPECT_EQ(m.symbol, "A");
  EXPECT_EQ(m.bids, (std::vector<SnapshotEntry>{{0, "bid", 10.0, 100, "X"}, {1, "bid", 9.99, 50, "Y"}}));
  EXPECT_EQ(m.asks, (std::vector<SnapshotEntry>{{3, "ask", 10.5, 200, ""}}));
}

TEST(Envelope, LenientForms) {
  // "type" by number; binary keys and binary text; a positive value in the signed format;
  // undeclared entries of any shape (also non-text keys); bytes after the map.
  Pack p;
  p.map(7).bin("seq").int8(9).bin("type").uint(5).str("symbol").bin("AAPL").str("message").str("m");
  p.str("extra").map(1).str("k").array(3).boolean(true).flt(1.0f).bin(std::string("\xff\x00", 2));
  p.uint(42).str("not a field");
  p.raw("\xd4\x01\x02");  // a key given as an extension value
  p.str("ext-value");
  p.raw("\xff\xff\x00garbage");
  // 7 entries declared, 6 complete key/value pairs written above plus the ext key's value.
  const auto env = decoded(p);
  EXPECT_EQ(env.seq, 9u);
  EXPECT_EQ(message_of<DepthStatusMessage>(env), (DepthStatusMessage{"AAPL", "m"}));
}

TEST(Envelope, NestingUpToTheLimitIsRead) {
  const auto nested = [](int containers) {
    auto p = head(5, 1, "depth_status");
    p.kv("symbol", "A").kv("message", "m").str("deep");
    // The envelope map is the first container; the value adds containers - 1 arrays.
    for (int i = 1; i < containers; ++i) p.array(1);
    p.nil();
    return p;
  };
  EXPECT_TRUE(decode_envelope(nested(kMaxEnvelopeNesting)).has_value());
  auto too_deep = decode_envelope(nested(kMaxEnvelopeNesting + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().find("nested"), std::string::npos) << too_deep.error();
}

// ---- refusals ---------------------------------------------------------------------------

struct Refusal {
  const char* name;
  std::function<Pack()> bytes;
  const char* says;  // part of the error description
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

Pack trade_with(const std::function<void(Pack&)>& last, int extra_entries = 0) {
  auto p = head(static_cast<std::uint32_t>(6 + extra_entries), 1, "trade");
  p.kv("symbol", "A").kv("time", "t").str("price").dbl(1.0);
  last(p);
  return p;
}

Pack depth_with_position(const std::function<void(Pack&)>& position) {
  auto p = head(8, 1, "depth");
  p.kv("symbol", "A").str("position");
  position(p);
  p.str("operation").uint(0).kv("side", "bid").str("price").dbl(1.0).str("size").uint(1);
  return p;
}

Pack snapshot_with_ask(const std::function<void(Pack&)>& entry) {
  auto p = head(5, 1, "snapshot");
  p.kv("symbol", "A").str("bids").array(0).str("asks").array(1);
  entry(p);
  return p;
}

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithADescription) {
  const Refusal& r = GetParam();
  const Pack bytes = r.bytes();
  auto result = decode_envelope(bytes);
  ASSERT_FALSE(result.has_value()) << r.name;
  EXPECT_NE(result.error().find(r.says), std::string::npos) << r.name << ": " << result.error();
  EXPECT_EQ(result.error().find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, Refused,
    ::testing::Values(
        Refusal{"Empty", [] { return Pack(); }, "empty"},
        Refusal{"NotAMap", [] { return Pack().array(2).uint(1).str("depth"); }, "not a map"},
        Refusal{"Truncated",
                [] {
                  auto p = head(4, 1, "depth_status");
                  p.kv("symbol", "A").str("message");
                  p.raw("\xa5mm");  // a 5-byte string cut after 2
                  return p;
                },
                "ends"},
        Refusal{"HugeCount", [] { return Pack().raw("\xdf\x7f\xff\xff\xff").str("seq").uint(1); }, "ends"},
        Refusal{"MissingSeq", [] { return Pack().map(3).kv("type", "depth_status").kv("symbol", "A").kv("message", "m"); },
                "missing field `seq`"},
        Refusal{"RepeatedSeq",
                [] {
                  auto p = head(5, 1, "depth_status");
                  p.str("seq").uint(2).kv("symbol", "A").kv("message", "m");
                  return p;
                },
                "duplicate field `seq`"},
        Refusal{"MissingType", [] { return Pack().map(3).str("seq").uint(1).kv("symbol", "A").kv("message", "m"); },
                "missing field `type`"},
        Refusal{"RepeatedType",
                [] {
                  auto p = head(5, 1, "depth_status");
                  p.kv("type", "depth_status").kv("symbol", "A").kv("message", "m");
                  return p;
                },
                "duplicate field `type`"},
        Refusal{"TypeIsCaseSensitive", [] { return head(2, 1, "Depth"); }, "unknown message type `Depth`"},
        Refusal{"TypeNumberSeven", [] { return Pack().map(2).str("seq").uint(1).str("type").uint(7); },
                "unknown message type"},
        Refusal{"TypeIsFloat", [] { return Pack().map(2).str("seq").uint(1).str("type").dbl(1.0); },
                "invalid type for `type`"},
        Refusal{"SeqNegative", [] { return Pack().map(2).str("seq").neg(-1).kv("type", "trade"); }, "`seq` out of range"},
        Refusal{"SeqFloat", [] { return Pack().map(2).str("seq").dbl(1.0).kv("type", "trade"); },
                "invalid type for `seq`"},
        Refusal{"MissingRequiredField", [] { return trade_with([](Pack&) {}, -1); }, "missing field `size`"},
        Refusal{"RepeatedField",
                [] { return trade_with([](Pack& p) { p.str("size").uint(1).str("price").dbl(2.0); }, 1); },
                "duplicate field `price`"},
        Refusal{"SizeAsFloat", [] { return trade_with([](Pack& p) { p.str("size").dbl(100.0); }); },
                "invalid type for `size`"},
        Refusal{"SizeAbove63Bits", [] { return trade_with([](Pack& p) { p.str("size").uint(1ull << 63); }); },
                "`size` out of range"},
        Refusal{"PriceAsText",
                [] {
                  auto p = head(6, 1, "trade");
                  p.kv("symbol", "A").kv("time", "t").kv("price", "190.25").str("size").uint(1);
                  return p;
                },
                "invalid type for `price`"},
        Refusal{"PositionAbove32Bits",
                [] { return depth_with_position([](Pack& p) { p.uint(2147483648u); }); }, "`position` out of range"},
        Refusal{"PositionBelow32Bits",
                [] { return depth_with_position([](Pack& p) { p.neg(-2147483649LL); }); }, "`position` out of range"},
        Refusal{"PositionAsFloat", [] { return depth_with_position([](Pack& p) { p.dbl(1.0); }); },
                "invalid type for `position`"},
        Refusal{"TextNotUtf8",
                [] {
                  auto p = head(4, 1, "depth_status");
                  p.str("symbol").str("\xc3\x28").kv("message", "m");
                  return p;
                },
                "not valid UTF-8"},
        Refusal{"BinaryNotUtf8",
                [] {
                  auto p = head(4, 1, "depth_status");
                  p.kv("symbol", "A").str("message").bin("\xff");
                  return p;
                },
                "not valid UTF-8"},
        Refusal{"ExchangeNil",
                [] { return trade_with([](Pack& p) { p.str("size").uint(1).str("exchange").nil(); }, 1); },
                "invalid type for `exchange`"},
        Refusal{"EntryOfThree", [] { return snapshot_with_ask([](Pack& p) { p.array(3).uint(0).str("ask").dbl(1.0); }); },
                "at least 4"},
        Refusal{"EntryOfSix",
                [] {
                  return snapshot_with_ask(
                      [](Pack& p) { p.array(6).uint(0).str("ask").dbl(1.0).uint(1).str("X").uint(9); });
                },
                "at most 5"},
        Refusal{"EntryMapWithoutPrice",
                [] { return snapshot_with_ask([](Pack& p) { p.map(3).str("position").uint(0).kv("side", "ask").str("size").uint(1); }); },
                "missing field `price`"},
        Refusal{"EntryRepeatsAField",
                [] {
                  return snapshot_with_ask([](Pack& p) {
                    p.map(5).str("position").uint(0).kv("side", "ask").str("price").dbl(1.0).str("size").uint(1);
                    p.str("size").uint(2);
                  });
                },
                "duplicate field `size`"},
        Refusal{"EntryNotAContainer", [] { return snapshot_with_ask([](Pack& p) { p.uint(1); }); }, "snapshot entry"},
        Refusal{"ReservedByte",
                [] {
                  auto p = head(5, 1, "depth_status");
                  p.kv("symbol", "A").kv("message", "m").str("x").raw("\xc1");
                  return p;
                },
                "0xc1"}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace depthwatch::l2_types
