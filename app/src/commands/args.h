// Reading a page command's JSON arguments by key, each as its kind. The first argument
// that cannot be read ends the command with
// "invalid args `{key}` for command `{command}`: {reason}", before its body runs. A face
// over kestrova_core::json::ObjectReader with the commands' own wording.
#pragma once

#include "core/src/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::dispatcher {

using kestrova_core::json::Json;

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
  // The raw value of an argument whose record has a reader of its own.
  std::expected<const Json*, std::string> object_or_value(const char* key) const;

  // The failure text for `key` with the reader's own `reason`.
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  // Runs `read_member` on the one object reader; a failure becomes its text.
  template <class F>
  auto read(F&& read_member) const;

  std::string_view command_;
  const Json& args_;
};

}  // namespace kestrova2::dispatcher
