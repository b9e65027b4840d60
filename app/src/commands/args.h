// Reading a page command's JSON arguments by key, each as its kind, into the command's
// argument struct. The first argument that cannot be read ends the command with
// "invalid args `{key}` for command `{command}`: {reason}", before its body runs. A face
// over kestrova_core::json::ObjectReader with the commands' own wording.
//
// A struct lists its keys in the order they are checked:
//
//   struct CancelOrderArgs {
//     std::string order_chain_id;
//     ArgsRead read(const CommandArgs& a) { return a.read(arg("orderChainId", order_chain_id)); }
//   };
#pragma once

#include "core/src/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova2::dispatcher {

using kestrova_core::json::Json;

// The outcome of reading a command's arguments: nothing, or the command's error text.
using ArgsRead = std::expected<void, std::string>;

// One argument: its key and the field it fills. The field's type chooses the reading:
// text, f64, optional f64 (absent and null are both none), i64, u64, boolean, list of texts.
template <class T>
struct Arg {
  const char* key;
  T& into;
};
template <class T>
Arg<T> arg(const char* key, T& into) {
  return {key, into};
}

// An argument that is a record with a reader of its own: `parse(value)` answers the record
// or an error (a text, or an error with a `message`) that becomes the reason.
template <class T, class Parse>
struct RecordArg {
  const char* key;
  T& into;
  Parse parse;
};
template <class T, class Parse>
RecordArg<T, Parse> record_arg(const char* key, T& into, Parse parse) {
  return {key, into, std::move(parse)};
}

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::expected<std::string, std::string> text(const char* key) const;
  std::expected<double, std::string> number(const char* key) const;
  std::expected<std::optional<double>, std::string> optional_number(const char* key) const;
  std::expected<std::int64_t, std::string> int64(const char* key) const;
  std::expected<std::uint64_t, std::string> uint64(const char* key) const;
  std::expected<bool, std::string> flag(const char* key) const;
  std::expected<std::vector<std::string>, std::string> text_list(const char* key) const;

  // The failure text for `key` with the reader's own `reason`.
  std::string invalid(std::string_view key, std::string_view reason) const;

  // Reads each argument into its field in the order given; the first failure ends the
  // reading and is its answer.
  template <class... A>
  ArgsRead read(A... args) const {
    ArgsRead result;
    (void)((result = read_one(args)) && ...);
    return result;
  }

 private:
  ArgsRead read_one(Arg<std::string> a) const { return fill(a.into, text(a.key)); }
  ArgsRead read_one(Arg<double> a) const { return fill(a.into, number(a.key)); }
  ArgsRead read_one(Arg<std::optional<double>> a) const { return fill(a.into, optional_number(a.key)); }
  ArgsRead read_one(Arg<std::int64_t> a) const { return fill(a.into, int64(a.key)); }
  ArgsRead read_one(Arg<std::uint64_t> a) const { return fill(a.into, uint64(a.key)); }
  ArgsRead read_one(Arg<bool> a) const { return fill(a.into, flag(a.key)); }
  ArgsRead read_one(Arg<std::vector<std::string>> a) const { return fill(a.into, text_list(a.key)); }
  template <class T, class Parse>
  ArgsRead read_one(RecordArg<T, Parse> a) const {
    auto present = required(a.key);
    if (!present) return std::unexpected(std::move(present.error()));
    auto parsed = a.parse(**present);
    if (!parsed) return std::unexpected(invalid(a.key, reason_of(parsed.error())));
    a.into = std::move(*parsed);
    return {};
  }

  template <class T>
  static ArgsRead fill(T& into, std::expected<T, std::string> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    into = std::move(*read);
    return {};
  }
  static std::string_view reason_of(const std::string& reason) { return reason; }
  template <class E>
  static std::string_view reason_of(const E& error) {
    return error.message;
  }

  // The raw value of an argument whose record has a reader of its own.
  std::expected<const Json*, std::string> required(const char* key) const;
  // Runs `read_member` on the one object reader; a failure becomes its text.
  template <class F>
  auto with_reader(F&& read_member) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace kestrova2::dispatcher
