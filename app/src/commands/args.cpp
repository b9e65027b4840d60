/*
 * Reads a page command's JSON arguments and turns any failed read into "invalid args `{key}` for
 * command `{command}`: {reason}". Each typed getter runs one ObjectReader, built with the
 * commands' own wording, through with_reader, and read_or_error turns a failed read into that
 * text. When the arguments are not an object they are read as an empty object, so every required
 * key is reported as missing. `required` hands back the raw member for record arguments whose
 * parser runs in the header.
 */
#include "app/src/commands/args.h"

#include <fmt/format.h>

namespace kestrova2::dispatcher {

namespace {

namespace json = kestrova_core::json;

// "invalid args `{key}` for command `{command}`: {reason}"; the offending value is never
// echoed: arguments may carry secrets.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Each message names only the kind of value found, never the value itself. For example, a missing
// orderChainId for cancel_order reads "invalid args `orderChainId` for command `cancel_order`:
// command cancel_order missing required key orderChainId".
const json::Wording kArgsWording{
    .kinds = json::kTypeKindNames,
    .not_object = json::kRecordWording.not_object,  // never used: see members_of
    .missing = [](std::string_view command, std::string_view key) {
      return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
    },
    .wrong_kind = [](std::string_view command, std::string_view key, std::string_view expected, const Json& found) {
      return invalid_args(command, key, fmt::format("invalid type: {}, expected {}", json::kind_name(found), expected));
    },
    .bad_value = [](std::string_view command, std::string_view key, std::string_view problem,
                    std::string_view expected, const Json&) {
      return invalid_args(command, key, fmt::format("invalid value: {}, expected {}", problem, expected));
    },
};

// Arguments that are not an object have no members: every required one is missing.
const Json& members_of(const Json& args) {
  // The empty object is static so that the reference returned here outlives the call, since the
  // reader keeps referring to it.
  static const Json kNone = Json::object();
  return args.is_object() ? args : kNone;
}

}  // namespace

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return invalid_args(command_, key, reason);
}

template <class F>
auto CommandArgs::with_reader(F&& read_member) const {
  // A fresh reader is built for each read, and the lambda runs inside read_or_error, so a failure
  // comes back as the error text rather than escaping.
  return json::read_or_error(
      [&] { return read_member(json::ObjectReader(members_of(args_), command_, kArgsWording)); });
}

std::expected<std::string, std::string> CommandArgs::text(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<std::string>(key); });
}

std::expected<double, std::string> CommandArgs::number(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<double>(key); });
}

std::expected<std::optional<double>, std::string> CommandArgs::optional_number(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.optional<double>(key); });
}

std::expected<std::int64_t, std::string> CommandArgs::int64(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<std::int64_t>(key); });
}

std::expected<std::uint64_t, std::string> CommandArgs::uint64(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<std::uint64_t>(key); });
}

std::expected<bool, std::string> CommandArgs::flag(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<bool>(key); });
}

std::expected<std::vector<std::string>, std::string> CommandArgs::text_list(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) { return r.required<std::vector<std::string>>(key); });
}

std::expected<const Json*, std::string> CommandArgs::required(const char* key) const {
  return with_reader([&](const json::ObjectReader& r) {
    const Json* v = r.find(key);
    // An absent key is reported through the wording's `missing` text, just as a required typed
    // read would report it.
    if (!v) r.missing(key);
    return v;
  });
}

}  // namespace kestrova2::dispatcher
