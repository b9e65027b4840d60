// Core configuration: the records a broker connect takes, their TOML and JSON forms, the
// default hotkeys, the legacy configuration file, and the broker credentials kept in the
// desktop credential store.
#pragma once

#include "core/src/error.h"
#include "core/src/json.h"
#include "core/src/secret_store.h"
#include "core/src/toml_writer.h"

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova_core::config {

using error::Error;

enum class BrokerType { Dxtrade, Ibkr };

// "dxtrade" / "ibkr".
std::string_view broker_type_text(BrokerType type);
// Exactly "dxtrade" or "ibkr", lower case; anything else is none.
std::optional<BrokerType> parse_broker_type(std::string_view text);

struct BrokerConfig {
  BrokerType broker_type = BrokerType::Dxtrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // Read from a file when present there, never written to one.
  std::optional<std::string> username;
  std::optional<std::string> password;

  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;

  bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;

  bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;

  bool operator==(const HotkeyBinding&) const = default;
};

// The six shortcuts a fresh install starts with.
std::vector<HotkeyBinding> default_hotkeys();

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  bool operator==(const Config&) const = default;

  // Reads the legacy file at default_config_path(). Failures are ConfigError with
  // "Config file not found: {}. Copy config.example.toml to {}", "Failed to read {}: {}",
  // "Failed to parse {}: {}" or "Cannot determine home directory".
  static std::expected<Config, Error> load();

  // Writes the legacy document (never with user name or password) to `path`, or to
  // default_config_path() when `path` is absent or empty. The file is replaced through a
  // temporary file in the same folder; an existing file keeps its permission bits.
  // Failures: "Failed to create config directory {}: {}", "Failed to serialize config: {}",
  // "Failed to write {}: {}", or the failure of default_config_path().
  std::expected<void, Error> save(const std::optional<std::string>& path) const;
};

// $HOME/.config/kestrova/config.toml; ConfigError "Cannot determine home directory" when
// HOME is unset or not valid UTF-8. An empty HOME gives a relative path.
std::expected<std::filesystem::path, Error> default_config_path();

// ---------------------------------------------------------------------------------------
// TOML reading. Every reader takes a TOML value and answers the record or a failure report:
// "missing field `{}`", "unknown variant `{}`, expected `dxtrade` or `ibkr`", or a text on
// a value of the wrong kind / out of range. Keys that are not members are skipped; a failure
// anywhere fails the whole read.

// Thrown by TomlTable's accessors; every public reader turns it into its failure report.
struct TomlReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Typed access to the members of one TOML table, by the rules every settings record shares:
// absent key → none, wrong kind or out of range → TomlReadError, an integer accepted where a
// float is asked for. `path` names the table in messages ("broker", "hotkeys[2]").
class TomlTable {
 public:
  // Throws unless `node` is a table (standard, inline, or an element of an array of tables).
  TomlTable(const toml::node& node, std::string path);

  const toml::table& table() const { return *table_; }
  const std::string& path() const { return path_; }
  const toml::node* get(std::string_view key) const;  // nullptr when absent

  std::optional<std::string> text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  std::optional<std::uint64_t> unsigned64(std::string_view key) const;
  std::optional<std::int32_t> int32(std::string_view key) const;
  std::optional<double> float64(std::string_view key) const;
  std::optional<BrokerType> broker_type(std::string_view key) const;

  // Throws "missing field `key`".
  [[noreturn]] static void missing(std::string_view key);
  // Throws "invalid type: {found}, expected {expected} for key `{path.key}`".
  [[noreturn]] void wrong_kind(std::string_view key, const toml::node& found, std::string_view expected) const;

 private:
  const toml::table* table_;
  std::string path_;
};

std::expected<BrokerConfig, std::string> broker_config_from_toml(const toml::node& node);
std::expected<AccountConfig, std::string> account_config_from_toml(const toml::node& node);
std::expected<TuiConfig, std::string> tui_config_from_toml(const toml::node& node);
std::expected<HotkeyBinding, std::string> hotkey_binding_from_toml(const toml::node& node);
// An array whose elements are tables (array of tables or inline array of inline tables).
std::expected<std::vector<HotkeyBinding>, std::string> hotkeys_from_toml(const toml::node& node);
// A whole legacy document's root table.
std::expected<Config, std::string> config_from_toml(const toml::node& node);
// Parses TOML text and reads it as a Config; a syntax error gives toml++'s report.
std::expected<Config, std::string> config_from_toml_text(std::string_view text);

// Throwing forms of the readers above, for record readers built on TomlTable.
BrokerConfig read_broker_config(const toml::node& node, std::string path);
AccountConfig read_account_config(const toml::node& node, std::string path);
TuiConfig read_tui_config(const toml::node& node, std::string path);
HotkeyBinding read_hotkey_binding(const toml::node& node, std::string path);
std::vector<HotkeyBinding> read_hotkeys(const toml::node& node, std::string path);

// ---------------------------------------------------------------------------------------
// TOML writing: each record as a table of the emitter, members in declaration order,
// absent optional values left out. The broker table never carries user name or password.

toml_writer::Table to_toml(const BrokerConfig& broker);
toml_writer::Table to_toml(const AccountConfig& account);
toml_writer::Table to_toml(const TuiConfig& tui);
toml_writer::Table to_toml(const HotkeyBinding& binding);
// An empty list is an empty array; a non-empty one is written as an array of tables.
toml_writer::Array to_toml(const std::vector<HotkeyBinding>& hotkeys);
toml_writer::Table to_toml(const Config& config);
// The legacy document text; fails with the emitter's text (refresh_ms >= 2^63).
std::expected<std::string, std::string> to_toml_text(const Config& config);

// ---------------------------------------------------------------------------------------
// JSON form of HotkeyBinding: {"key", "action", "quantity", "price_offset"}, numbers or null.

json::Json to_json(const HotkeyBinding& binding);
json::Json to_json(const std::vector<HotkeyBinding>& hotkeys);
std::expected<HotkeyBinding, json::JsonError> hotkey_binding_from_json(const json::Json& value);
// One failing element fails the whole list.
std::expected<std::vector<HotkeyBinding>, json::JsonError> hotkeys_from_json(const json::Json& value);

// ---------------------------------------------------------------------------------------
// Broker credentials in the desktop credential store: service "kestrova", entries
// "username" and "password". Both calls block on D-Bus: never call them on the GTK thread.

inline constexpr std::string_view CREDENTIAL_SERVICE = "kestrova";

// A handle on the entry `name` of service "kestrova"; building it touches nothing stored.
std::expected<secret_store::Entry, secret_store::SecretError> get_entry(std::string_view name);

// (user name, password), or ConfigError "Failed to load credentials: {} — {}" (store failure
// text, hint) or "Failed to load password from keyring: {}".
std::expected<std::pair<std::string, std::string>, Error> load_credentials();

// The stored password alone: none when no password entry exists, ConfigError "Failed to
// load password from keyring: {}" when one may exist but cannot be read.
std::expected<std::optional<std::string>, Error> load_stored_password();

// ConfigError "Failed to save username to keyring: {}" or "Failed to save password to
// keyring: {}". Empty texts are stored as they are.
std::expected<void, Error> save_credentials(std::string_view username, std::string_view password);

}  // namespace kestrova_core::config
