// Builds MessagePack bytes for the tests with msgpuck's own encoders, so the reader under
// test is checked against an encoder it does not share.
#pragma once

#include <msgpuck.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace depthwatch::test {

class Pack {
 public:
  Pack& map(std::uint32_t n) { return put(mp_sizeof_map(n), [&](char* p) { return mp_encode_map(p, n); }); }
  Pack& array(std::uint32_t n) { return put(mp_sizeof_array(n), [&](char* p) { return mp_encode_array(p, n); }); }
  Pack& str(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    return put(mp_sizeof_str(n), [&](char* p) { return mp_encode_str(p, s.data(), n); });
  }
  Pack& bin(std::string_view s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    return put(mp_sizeof_bin(n), [&](char* p) { return mp_encode_bin(p, s.data(), n); });
  }
  Pack& uint(std::uint64_t v) { return put(mp_sizeof_uint(v), [&](char* p) { return mp_encode_uint(p, v); }); }
  // Negative values only (msgpuck's rule); see int8 for the signed family with v >= 0.
  Pack& neg(std::int64_t v) { return put(mp_sizeof_int(v), [&](char* p) { return mp_encode_int(p, v); }); }
  Pack& integer(std::int64_t v) { return v < 0 ? neg(v) : uint(static_cast<std::uint64_t>(v)); }
  // A value in the signed int8 format (0xd0), as some encoders write small positives.
  Pack& int8(std::int8_t v) {
    bytes_ += '\xd0';
    bytes_ += static_cast<char>(v);
    return *this;
  }
  Pack& dbl(double v) { return put(mp_sizeof_double(v), [&](char* p) { return mp_encode_double(p, v); }); }
  Pack& flt(float v) { return put(mp_sizeof_float(v), [&](char* p) { return mp_encode_float(p, v); }); }
  Pack& nil() { return put(mp_sizeof_nil(), [&](char* p) { return mp_encode_nil(p); }); }
  Pack& boolean(bool v) { return put(mp_sizeof_bool(v), [&](char* p) { return mp_encode_bool(p, v); }); }
  Pack& raw(std::string_view b) {
    bytes_ += b;
    return *this;
  }
  // A key and a text value.
  Pack& kv(std::string_view k, std::string_view v) { return str(k).str(v); }

  const std::string& bytes() const { return bytes_; }
  operator std::string_view() const { return bytes_; }

 private:
  template <class Encode>
  Pack& put(std::uint32_t size, Encode encode) {
    const std::size_t at = bytes_.size();
    bytes_.resize(at + size);
    encode(bytes_.data() + at);
    return *this;
  }

  std::string bytes_;
};

}  // namespace depthwatch::test
