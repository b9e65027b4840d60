#include "app/src/commands/args.h"

#include <fmt/format.h>

#include <limits>

namespace kestrova2::dispatcher {

namespace {
using kestrova_core::json::kind_name;
}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string CommandArgs::wrong_kind(const char* key, const Json& value, std::string_view expected) const {
  // The offending value is never echoed: arguments may carry secrets.
  return invalid(key, fmt::format("invalid type: {}, expected {}", kind_name(value), expected));
}

std::expected<const Json*, std::string> CommandArgs::required(const char* key) const {
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
}

std::expected<std::string, std::string> CommandArgs::text(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong_kind(key, **v, "a string"));
  return (*v)->get<std::string>();
}

std::expected<double, std::string> CommandArgs::number(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_number()) return std::unexpected(wrong_kind(key, **v, "f64"));
  return (*v)->get<double>();
}

std::expected<std::optional<double>, std::string> CommandArgs::optional_number(const char* key) const {
  if (!args_.is_object()) return std::optional<double>{};
  auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return std::unexpected(wrong_kind(key, *it, "f64"));
  return std::optional<double>(it->get<double>());
}

std::expected<std::int64_t, std::string> CommandArgs::int64(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  if (j.is_number_unsigned()) {
    if (j.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(invalid(key, "invalid value: integer out of range, expected i64"));
    }
    return static_cast<std::int64_t>(j.get<std::uint64_t>());
  }
  if (!j.is_number_integer()) return std::unexpected(wrong_kind(key, j, "i64"));
  return j.get<std::int64_t>();
}

std::expected<std::uint64_t, std::string> CommandArgs::uint64(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) return std::unexpected(invalid(key, "invalid value: negative integer, expected u64"));
  return std::unexpected(wrong_kind(key, j, "u64"));
}

std::expected<bool, std::string> CommandArgs::flag(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_kind(key, **v, "a boolean"));
  return (*v)->get<bool>();
}

std::expected<std::vector<std::string>, std::string> CommandArgs::text_list(const char* key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(wrong_kind(key, **v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    if (!item.is_string()) return std::unexpected(wrong_kind(key, item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace kestrova2::dispatcher
