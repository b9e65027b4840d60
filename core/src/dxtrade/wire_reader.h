// Wire records read straight from their JSON text: each member's value is checked for its
// kind and stored where it belongs, without a value tree built first. The text was checked
// as JSON before (JsonCursor::check: syntax, numbers in range, nesting, and repeated keys
// where they are refused), so what can still fail here is a value of the wrong kind or a
// required member that is missing; either fails the record, and with it the body or reply
// being read, never the text around it.
//
// The reading rules: a record is read from an object by member name (other members are
// ignored) or, where its table allows, from an array of its members in table order;
// optional members take null as absent; a member that repeats a key counts with its last
// value, so a repeat that reads makes up for an earlier one of the wrong kind.
#pragma once

#include "core/src/dxtrade/push_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_core::dxtrade::wire {

using types::Json;
using types::JsonCursor;

// A value that does not fit where it is read: fails the record, not the text.
struct Mismatch : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One record's members in the order of its table, which is also the order of its array form.
struct Record {
  std::string_view name;  // for failure texts: "QuoteWire"
  std::span<const std::string_view> members;
  std::uint64_t required = 0;  // bit i: member i must be there
  bool array_form = true;      // may come as an array of its members
};

class Reader {
 public:
  explicit Reader(JsonCursor& in) : in_(in) {}

  JsonCursor& cursor() { return in_; }
  // The next value's first character ('{', '[', '"', 'n' ...), '\0' at the end.
  char peek() { return in_.peek(); }

  // Member values: the reader is at the value and takes it. Optional members: null is
  // absent. A missing member is the caller's (it is never read).
  void text(std::optional<std::string>& out);
  void number(std::optional<double>& out);
  void integer(std::optional<std::int64_t>& out);
  void int32(std::optional<std::int32_t>& out);
  void flag(std::optional<bool>& out);
  void text_list(std::optional<std::vector<std::string>>& out);
  void text_map(std::optional<std::map<std::string, std::string>>& out);
  // Any value, kept as a tree.
  void any(std::optional<Json>& out);
  // A string as it is, any other value as its compact JSON text.
  void string_or_number(std::optional<std::string>& out);
  // A number; any other value is absent.
  void lenient_number(std::optional<double>& out);
  // Members that must be there, or take a default when missing: null is a wrong kind.
  void text(std::string& out);
  void number(double& out);
  void integer(std::int64_t& out);
  // Any value, read and dropped.
  void skip() { in_.skip(); }

  // A record in object or array form: `fill(reader, index, out)` reads the member of that
  // index in the record's table.
  template <class T, class Fill>
  void record(const Record& record, T& out, Fill&& fill);

  // An object's members in text order: `member(reader, key)` reads (or skips) each value.
  template <class Member>
  void members(Member&& member);

  // An array's elements (the reader must be at one): `item(reader)` reads each.
  template <class Item>
  void elements(Item&& item);

  // The failures, worded as the record readers word them, naming the record and member
  // being read and the kind of value found.
  [[noreturn]] void wrong_kind(std::string_view expected);   // at the value
  [[noreturn]] void wrong_type(std::string_view expected);   // at the value: "invalid type: ..."
  [[noreturn]] void out_of_range(std::string_view expected);  // an integer that does not fit
  [[noreturn]] void missing(std::string_view record, std::string_view key);

 private:
  // What is being read, for the failure texts.
  struct Place {
    std::string_view record;
    std::string_view key;
  };
  // The first failure of a key since its last value that read (a later value of the same
  // key may still read), and its place among the failures, to report the earliest one.
  struct Failed {
    std::size_t order = 0;
    std::string text;
  };

  [[noreturn]] void fail_found(std::string_view expected, std::string_view found);
  JsonCursor::Number number_value(std::string_view expected);
  static int find(const Record& record, std::string_view key, std::size_t& hint);

  JsonCursor& in_;
  Place place_;
};

// ---- templates ----------------------------------------------------------------------

template <class Member>
void Reader::members(Member&& member) {
  in_.expect('{', "`{`");
  const Place outer = place_;
  // Keyed by member name, so that an object of many keys that fail costs no more than its size.
  std::unordered_map<std::string, Failed, types::KeyHash> failed;
  std::size_t failures = 0;
  std::string scratch;
  if (!in_.take('}')) {
    do {
      const std::string_view key = in_.key(scratch);
      const JsonCursor::Mark value = in_.mark();
      try {
        member(*this, key);
        if (!failed.empty()) {
          if (const auto it = failed.find(std::string(key)); it != failed.end()) failed.erase(it);
        }
      } catch (const Mismatch& e) {
        // Read again as bare JSON, so the object can be read on to its end.
        in_.rewind(value);
        in_.skip();
        failed.try_emplace(std::string(key), Failed{failures++, e.what()});
      }
      place_ = outer;
    } while (in_.take(','));
    in_.expect('}', "`,` or `}`");
  }
  if (!failed.empty()) {
    const auto first = std::ranges::min_element(failed, {}, [](const auto& entry) { return entry.second.order; });
    throw Mismatch(first->second.text);
  }
}

template <class Item>
void Reader::elements(Item&& item) {
  in_.expect('[', "`[`");
  if (in_.take(']')) return;
  const Place outer = place_;
  do {
    item(*this);
    place_ = outer;
  } while (in_.take(','));
  in_.expect(']', "`,` or `]`");
}

template <class T, class Fill>
void Reader::record(const Record& record, T& out, Fill&& fill) {
  const char next = in_.peek();
  std::uint64_t seen = 0;
  if (next == '{') {
    std::size_t hint = 0;
    members([&](Reader& in, std::string_view key) {
      const int index = find(record, key, hint);
      if (index < 0) {
        in.skip();
        return;
      }
      seen |= std::uint64_t{1} << index;
      in.place_ = Place{record.name, record.members[static_cast<std::size_t>(index)]};
      fill(in, static_cast<std::size_t>(index), out);
    });
  } else if (next == '[' && record.array_form) {
    in_.expect('[', "`[`");
    std::size_t count = 0;
    if (!in_.take(']')) {
      do {
        if (count == record.members.size()) {
          // Surplus elements: counted for the failure text.
          do {
            in_.skip();
            ++count;
          } while (in_.take(','));
          throw Mismatch(fmt::format("invalid length {}, expected at most {} elements for {}", count,
                                     record.members.size(), record.name));
        }
        place_ = Place{record.name, record.members[count]};
        fill(*this, count, out);
        seen |= std::uint64_t{1} << count;
        ++count;
      } while (in_.take(','));
      in_.expect(']', "`,` or `]`");
    }
  } else {
    throw Mismatch(fmt::format("invalid type: {}, expected an object for {}", in_.next_kind(), record.name));
  }
  const std::uint64_t absent = record.required & ~seen;
  for (std::size_t i = 0; i < record.members.size(); ++i) {
    if (absent & (std::uint64_t{1} << i)) missing(record.name, record.members[i]);
  }
}

}  // namespace kestrova_core::dxtrade::wire
