/*
 * Tests ObjectReader, which reads typed fields out of a JSON object and turns every failed read
 * into a message naming the record and key. The failure helper runs a read inside read_or_error
 * and returns the error text, so each test compares exact wording. One shared record, kRecord,
 * holds one value of each kind: a string, a null, small and large integers, a negative, an
 * unsigned 64-bit maximum, a float, a boolean, a mixed list and a map. The first two tests check
 * the default wording, and the third passes a Wording whose callbacks build every message.
 */
#include "core/src/json.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace {

namespace json = kestrova_core::json;
using json::Json;
using json::ObjectReader;

// The inner lambda returns 0 so the wrapped read has a success value; a read that should fail but
// succeeds yields "no failure", which makes the comparison fail visibly.
template <class F>
std::string failure(F&& read) {
  auto result = json::read_or_error([&] {
    read();
    return 0;
  });
  return result ? std::string("no failure") : result.error();
}

// "big" is above the 32-bit signed maximum of 2147483647 but fits 64 bits; "huge" is 2^64 − 1,
// which fits only an unsigned 64-bit integer.
const Json kRecord = Json::parse(R"({"s": "x", "n": null, "i": 7, "big": 3000000000, "neg": -1,
                                     "huge": 18446744073709551615, "f": 1.5, "b": true,
                                     "list": ["a", 1], "map": {"k": "v"}})");

TEST(ObjectReader, MissingNullAndDefaultsByWayOfReading) {
  const ObjectReader r(kRecord, "Rec");
  // Optional: missing and null are both absent.
  EXPECT_EQ(r.optional<std::string>("missing"), std::nullopt);
  // text reads an optional string, so a null value gives nullopt just as a missing key does.
  EXPECT_EQ(r.text("n"), std::nullopt);
  EXPECT_EQ(r.text("s"), "x");
  // Required: missing fails, null is the wrong kind.
  EXPECT_EQ(r.required<std::int64_t>("i"), 7);
  EXPECT_EQ(failure([&] { r.required<std::string>("missing"); }), "missing field `missing` of Rec");
  EXPECT_EQ(failure([&] { r.required<std::string>("n"); }),
            "invalid value for `n` of Rec: expected a string, found null");
  // With a default: taken only when missing.
  EXPECT_EQ(r.value_or<std::string>("missing", "d"), "d");
  // The type comes from the default; "b" holds true, so the false default is not used.
  EXPECT_TRUE(r.value_or("b", false));
  // A present null is not missing, so the default is skipped and the read fails; a double default
  // makes the expected kind "a number".
  EXPECT_EQ(failure([&] { r.value_or("n", 2.0); }), "invalid value for `n` of Rec: expected a number, found null");
}

TEST(ObjectReader, KindsAndRangesInTheRecordWording) {
  const ObjectReader r(kRecord, "Rec");
  EXPECT_EQ(r.required<double>("i"), 7.0);  // an integer is a number
  EXPECT_EQ(r.required<std::uint64_t>("huge"), 18446744073709551615ull);
  // A range failure appends "(out of range)" to the expected kind while "found" still names the
  // JSON kind; the list reader reports the kind of the first bad element, here the integer 1.
  const std::pair<std::string, std::string> cases[] = {
      {failure([&] { r.int32("big"); }),
       "invalid value for `big` of Rec: expected a 32-bit signed integer (out of range), found integer"},
      {failure([&] { r.int64("huge"); }),
       "invalid value for `huge` of Rec: expected a 64-bit signed integer (out of range), found integer"},
      {failure([&] { r.int64("f"); }),
       "invalid value for `f` of Rec: expected a 64-bit signed integer, found floating point number"},
      {failure([&] { r.flag("s"); }), "invalid value for `s` of Rec: expected a boolean, found string"},
      {failure([&] { r.text_list("list"); }),
       "invalid value for `list` of Rec: expected an array of strings, found integer"},
      {failure([&] { r.text_map("s"); }), "invalid value for `s` of Rec: expected a map of strings, found string"},
      {failure([] { ObjectReader(Json::array(), "Rec"); }), "invalid type: array, expected an object for Rec"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ObjectReader, ReadersWordTheirOwnFailures) {
  // kTypeKindNames supplies names such as f64, u64, i32 and "a sequence"; bad_value gets a problem
  // text and the expected name after the kind check has passed.
  const json::Wording wording{
      .kinds = json::kTypeKindNames,
      .not_object = [](std::string_view record, const Json& found) {
        return fmt::format("{} is {}", record, json::kind_name(found));
      },
      .missing = [](std::string_view record, std::string_view key) {
        return fmt::format("{}.{} missing", record, key);
      },
      .wrong_kind = [](std::string_view record, std::string_view key, std::string_view expected, const Json& found) {
        return fmt::format("{}.{}: {} not {}", record, key, json::kind_name(found), expected);
      },
      .bad_value = [](std::string_view record, std::string_view key, std::string_view problem,
                      std::string_view expected, const Json&) {
        return fmt::format("{}.{}: {}, {}", record, key, problem, expected);
      },
  };
  const ObjectReader r(kRecord, "cmd", wording);
  EXPECT_EQ(failure([&] { r.required<bool>("gone"); }), "cmd.gone missing");
  EXPECT_EQ(failure([&] { r.required<double>("s"); }), "cmd.s: string not f64");
  // −1 is an integer, so the kind check passes and the sign check fails with "negative integer".
  EXPECT_EQ(failure([&] { r.required<std::uint64_t>("neg"); }), "cmd.neg: negative integer, u64");
  EXPECT_EQ(failure([&] { r.required<std::int32_t>("big"); }), "cmd.big: integer out of range, i32");
  // The list and its elements are named apart.
  EXPECT_EQ(failure([&] { r.required<std::vector<std::string>>("s"); }), "cmd.s: string not a sequence");
  // The element check reports the element's kind and the element name "a string".
  EXPECT_EQ(failure([&] { r.required<std::vector<std::string>>("list"); }), "cmd.list: integer not a string");
  EXPECT_EQ(failure([&] { ObjectReader(Json(1), "cmd", wording); }), "cmd is integer");
}

}  // namespace
