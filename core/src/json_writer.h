// Two writers with one interface, so every record's member list is written once and can
// become either a JSON value tree or compact JSON text directly. The text writer is the
// fast path for large payloads (the trading state is sent whole on every change); its
// output is the same text the tree gives with dump_compact.
#pragma once

#include "core/src/json.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_core::json {

// The text writer's values written into a buffer the caller has sized, for writers that
// lay out a large payload in one pass. Each returns the end of what it wrote; the text is
// the same the TextWriter gives for the value.
inline constexpr std::size_t kMaxNumberText = 32;   // room write_number needs
inline constexpr std::size_t kMaxIntegerText = 24;  // room write_integer and write_unsigned need
// Room write_string needs for a text of `bytes` bytes (every byte may become "\u00XX").
constexpr std::size_t string_text_bound(std::size_t bytes) { return 6 * bytes + 2; }

char* write_number(char* out, double value);  // finite values only
inline char* write_integer(char* out, std::int64_t value) {
  return std::to_chars(out, out + kMaxIntegerText, value).ptr;
}
inline char* write_unsigned(char* out, std::uint64_t value) {
  return std::to_chars(out, out + kMaxIntegerText, value).ptr;
}
char* write_string(char* out, std::string_view text);  // quoted and escaped

class TextWriter {
 public:
  TextWriter() = default;
  // Continues writing at the end of `prefix` (its content is kept as it is).
  explicit TextWriter(std::string prefix) : out_(std::move(prefix)) {}

  void begin_object() {
    separate();
    out_ += '{';
    first_ = true;
  }
  void end_object() {
    out_ += '}';
    first_ = false;
  }
  void begin_array() {
    separate();
    out_ += '[';
    first_ = true;
  }
  void end_array() {
    out_ += ']';
    first_ = false;
  }
  void key(std::string_view name) {
    separate();
    append_string(name);
    out_ += ':';
    after_key_ = true;
  }
  void string(std::string_view text) {
    separate();
    append_string(text);
  }
  void number(double value);  // finite values only; callers write null otherwise
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
  }
  void null() {
    separate();
    out_ += "null";
  }
  void raw(const Json& value) {
    separate();
    out_ += dump_compact(value);
  }

  std::string take() { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::size_t size() const { return out_.size(); }

 private:
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_ += ',';
    first_ = false;
  }
  void append_string(std::string_view text);

  std::string out_;
  bool first_ = true;
  bool after_key_ = false;
};

class TreeWriter {
 public:
  void begin_object() { stack_.push_back(&place(Json::object())); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { stack_.push_back(&place(Json::array())); }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view name) { key_.assign(name); }
  void string(std::string_view text) { place(Json(std::string(text))); }
  void number(double value) { place(Json(value)); }
  void integer(std::int64_t value) { place(Json(value)); }
  void unsigned_integer(std::uint64_t value) { place(Json(value)); }
  void boolean(bool value) { place(Json(value)); }
  void null() { place(Json(nullptr)); }
  void raw(const Json& value) { place(value); }

  Json take() { return std::move(root_); }

 private:
  // Containers still open are never appended to by their children's siblings, so the
  // pointers on the stack stay valid.
  Json& place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    Json& top = *stack_.back();
    if (top.is_object()) {
      auto& members = top.get_ref<Json::object_t&>();
      members.emplace_back(std::move(key_), std::move(value));
      key_.clear();
      return members.back().second;
    }
    top.push_back(std::move(value));
    return top.back();
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// ---- values, for either writer ----

template <class W>
void write_value(W& w, const std::string& v) {
  w.string(v);
}
template <class W>
void write_value(W& w, double v) {
  if (v == v && v - v == 0.0) {  // finite: NaN and infinities are written as null
    w.number(v);
  } else {
    w.null();
  }
}
template <class W>
void write_value(W& w, std::int64_t v) {
  w.integer(v);
}
template <class W>
void write_value(W& w, std::int32_t v) {
  w.integer(v);
}
template <class W>
void write_value(W& w, std::uint64_t v) {
  w.unsigned_integer(v);
}
template <class W>
void write_value(W& w, bool v) {
  w.boolean(v);
}
template <class W>
void write_value(W& w, const Json& v) {
  w.raw(v);
}
template <class W, class T>
void write_value(W& w, const std::optional<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.null();
  }
}
template <class W, class T>
void write_value(W& w, const std::vector<T>& items) {
  w.begin_array();
  for (const auto& item : items) write_value(w, item);
  w.end_array();
}
template <class W, class V, class C>
void write_value(W& w, const std::map<std::string, V, C>& items) {
  w.begin_object();
  for (const auto& [k, v] : items) {
    w.key(k);
    write_value(w, v);
  }
  w.end_object();
}

template <class W, class T>
void write_field(W& w, const char* name, const T& value) {
  w.key(name);
  write_value(w, value);
}

}  // namespace kestrova_core::json
