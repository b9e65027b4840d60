// The benchmark's frame files decode to exactly the records written down beside them:
// the decoder's fast paths (field splitting, number texts, sentinels) must not change a
// single value. Every member of every record is written out, doubles in their shortest
// round-trip form, so a value one bit off shows up.
//
// KESTROVA_TWS_WRITE_RECORDS=1 writes the record files anew from the current decoder.
#include "platform/tws/codec.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

#include <boost/pfr.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace kestrova_platform::tws {
namespace {

const std::string kFrames = KESTROVA_TWS_FRAMES;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
void render(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += fmt::format("\"{}\"", value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += fmt::format("{}", value);
  } else if constexpr (is_optional<T>::value) {
    if (value) {
      render(out, *value);
    } else {
      out += "unset";
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (const auto& item : value) {
      render(out, item);
      out += ';';
    }
    out += ']';
  } else {
    out += '{';
    boost::pfr::for_each_field(value, [&](const auto& field) {
      render(out, field);
      out += ',';
    });
    out += '}';
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One line per frame: the message kind's index in `Message`, then every member.
std::string decode_all(const std::string& stream) {
  wire::FrameBuffer buffer;
  buffer.append(stream.data(), stream.size());
  std::string out;
  std::string_view frame;
  while (buffer.next(frame) == wire::FrameBuffer::Status::Frame) {
    const auto decoded = codec::decode(kMaxServerVersion, frame);
    if (!decoded) {
      out += "error: " + decoded.error().text + "\n";
      continue;
    }
    out += fmt::format("{} unread={} ", decoded->message.index(), decoded->unread_fields);
    std::visit([&](const auto& m) { render(out, m); }, decoded->message);
    out += '\n';
  }
  return out;
}

TEST(BenchFrames, DecodeToTheRecordedRecords) {
  const bool write = std::getenv("KESTROVA_TWS_WRITE_RECORDS") != nullptr;
  for (const std::string name : {"open_orders_v176", "order_status_v176"}) {
    const auto stream = read_file(kFrames + "/" + name + ".frames");
    ASSERT_FALSE(stream.empty()) << name;
    const auto records = decode_all(stream);
    const auto path = kFrames + "/" + name + ".records";
    if (write) {
      std::ofstream(path, std::ios::binary) << records;
      continue;
    }
    const auto expected = read_file(path);
    ASSERT_FALSE(expected.empty()) << path;
    std::istringstream got_lines(records);
    std::istringstream expected_lines(expected);
    std::string got_line;
    std::string expected_line;
    int line = 0;
    while (std::getline(expected_lines, expected_line)) {
      ++line;
      ASSERT_TRUE(std::getline(got_lines, got_line)) << name << ": frame " << line << " missing";
      EXPECT_EQ(got_line, expected_line) << name << ": frame " << line;
    }
    EXPECT_FALSE(std::getline(got_lines, got_line)) << name << ": more frames than recorded";
  }
}

}  // namespace
}  // namespace kestrova_platform::tws
