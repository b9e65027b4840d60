// The push channel's JSON reader and writer.
#include "core/src/dxtrade/push_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

using kestrova_core::dxtrade::types::compact_text;
using kestrova_core::dxtrade::types::Json;
using kestrova_core::dxtrade::types::log_excerpt;
using kestrova_core::dxtrade::types::number_text;
using kestrova_core::dxtrade::types::parse_json;

Json read(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().message);
  return value.value_or(Json());
}

std::string refusal(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_FALSE(value.has_value()) << text;
  return value ? std::string() : value.error().message;
}

TEST(PushJson, ReadsTheSameTreesAsTheGeneralReader) {
  for (const char* text : {
           R"({"a":1,"b":[true,false,null],"c":{"d":"e\u00e9\"\\\/\b\f\n\r\t"},"f":-2.5e-3,"g":""})",
           R"([[],{},[{}],"\ud83d\ude00",0,-0,1E2,123456789012345678901234567890])",
           "  {\"x\" :\t[ 1 , 2 ]\r\n}  ",
       }) {
    EXPECT_EQ(read(text), Json::parse(text)) << text;
  }
}

TEST(PushJson, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
  const Json v = read(R"({"a":1,"b":2,"a":{"x":[1]},"c":3,"b":null})");
  EXPECT_EQ(v.dump(), R"({"a":{"x":[1]},"b":null,"c":3})");
  // Many members, so the larger table is used.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k7":"last"})";
  const Json many = read(text);
  EXPECT_EQ(many.size(), 100u);
  EXPECT_EQ(many.at("k7"), "last");
  EXPECT_EQ(many.begin().key(), "k0");
}

TEST(PushJson, IntegersKeepTheirWidthAndLargerNumbersAreFloats) {
  EXPECT_TRUE(read("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(read("18446744073709551615").get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(read("-9223372036854775808").is_number_integer());
  EXPECT_TRUE(read("-9223372036854775809").is_number_float());
  EXPECT_TRUE(read("18446744073709551616").is_number_float());
  EXPECT_TRUE(read("100.0").is_number_float());
  EXPECT_TRUE(read("1e2").is_number_float());
  EXPECT_EQ(read("1e-400").get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(read("-1e-400").get<double>()));
  EXPECT_EQ(read("1.7976931348623157e308").get<double>(), std::numeric_limits<double>::max());
}

TEST(PushJson, RefusesWhatIsNotStrictJson) {
  struct Case {
    const char* text;
    const char* problem;
  };
  for (const Case& c : {
           Case{"1e400", "number out of range"},
           Case{"-1e309", "number out of range"},
           Case{"0.0001e400", "number out of range"},
           Case{"[1,]", "expected value"},
           Case{"{\"a\":1,}", "key must be a string"},
           Case{"{\"a\" 1}", "expected `:`"},
           Case{"[1 2]", "expected `,` or `]`"},
           Case{"{\"a\":1 \"b\":2}", "expected `,` or `}`"},
           Case{"01", "trailing characters"},
           Case{"1.", "invalid number"},
           Case{"-", "EOF while parsing a value"},
           Case{".5", "expected value"},
           Case{"+1", "expected value"},
           Case{"NaN", "expected value"},
           Case{"tru", "EOF while parsing a value"},
           Case{"nul!", "expected value"},
           Case{"\"abc", "EOF while parsing a string"},
           Case{"\"a\tb\"", "control character"},
           Case{"\"\\x\"", "invalid escape"},
           Case{"\"\\u12zz\"", "invalid escape"},
           Case{"\"\\u12\"", "EOF while parsing a string"},
           Case{"\"\\ud800\"", "lone leading surrogate"},
           Case{"\"\\ud800\\u0041\"", "lone leading surrogate"},
           Case{"\"\\udc00\"", "lone trailing surrogate"},
           Case{"\"\xff\"", "invalid UTF-8"},
           Case{"\"\xc0\xaf\"", "invalid UTF-8"},
           Case{"\"\xed\xa0\x80\"", "invalid UTF-8"},
           Case{"\"\xe2\x82\"", "invalid UTF-8"},
           Case{"", "EOF while parsing a value"},
           Case{"{} {}", "trailing characters"},
           Case{"{\"a\":[}", "expected value"},
       }) {
    EXPECT_NE(refusal(c.text).find(c.problem), std::string::npos) << c.text << " -> " << refusal(c.text);
  }
}

TEST(PushJson, NestingIsLimitedAndTheErrorSaysWhere) {
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_NE(refusal(std::string(129, '[') + std::string(129, ']')).find("recursion limit exceeded"),
            std::string::npos);
  EXPECT_NE(refusal(std::string(100000, '[')).find("recursion limit exceeded"), std::string::npos);
  EXPECT_NE(refusal(std::string(100000, '{')).find("key must be a string"), std::string::npos);
  EXPECT_EQ(refusal("{\n  \"a\": tru\n}"), "expected value at line 2 column 8");
}

TEST(PushJson, CompactTextSortsMembersAndWritesPlainNumbers) {
  EXPECT_EQ(compact_text(read(R"({"b":1,"a":{"d":[1.5,10.0,-0.0],"c":"x\u0001\"y"},"B":null})")),
            R"({"B":null,"a":{"c":"x\u0001\"y","d":[1.5,10.0,-0.0]},"b":1})");
  EXPECT_EQ(compact_text(read("[1e20,1e-7,123456789012345678901234567890,18446744073709551615,-5]")),
            "[100000000000000000000.0,0.0000001,123456789012345680000000000000.0,18446744073709551615,-5]");
  EXPECT_EQ(compact_text(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(PushJson, NumberTextIsShortestRoundTripWithoutExponent) {
  EXPECT_EQ(number_text(1.5), "1.5");
  EXPECT_EQ(number_text(10.0), "10.0");
  EXPECT_EQ(number_text(0.1 + 0.2), "0.30000000000000004");
  EXPECT_EQ(number_text(1e16), "10000000000000000.0");
  EXPECT_EQ(number_text(-2.5e-5), "-0.000025");
  EXPECT_EQ(number_text(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "null");
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 150.25}) {
    EXPECT_EQ(std::strtod(number_text(v).c_str(), nullptr), v);
  }
}

TEST(PushJson, LogExcerptCountsCharactersAndReplacesBadBytes) {
  EXPECT_EQ(log_excerpt("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(log_excerpt("\xffZ", 5), "\xEF\xBF\xBDZ");
  EXPECT_EQ(log_excerpt("abc", 0), "");
}

}  // namespace
