#include "core/src/config.h"

#include "core/src/files.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

namespace kestrova_core::config {

namespace fs = std::filesystem;
using toml_writer::Value;

std::string_view broker_type_text(BrokerType type) {
  return type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

std::optional<BrokerType> parse_broker_type(std::string_view text) {
  if (text == "dxtrade") return BrokerType::Dxtrade;
  if (text == "ibkr") return BrokerType::Ibkr;
  return std::nullopt;
}

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

// ---------------------------------------------------------------------------------------
// TOML reading

namespace {

// The kind of a TOML value, never the value itself: a mistyped password must not end up
// in a failure report.
std::string_view toml_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
  }
}

std::string join_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

}  // namespace

TomlTable::TomlTable(const toml::node& node, std::string path) : table_(node.as_table()), path_(std::move(path)) {
  if (!table_) {
    throw TomlReadError(fmt::format("invalid type: {}, expected a table{}", toml_kind(node),
                                    path_.empty() ? std::string() : fmt::format(" for key `{}`", path_)));
  }
}

const toml::node* TomlTable::get(std::string_view key) const { return table_->get(key); }

void TomlTable::missing(std::string_view key) { throw TomlReadError(fmt::format("missing field `{}`", key)); }

void TomlTable::wrong_kind(std::string_view key, const toml::node& found, std::string_view expected) const {
  throw TomlReadError(
      fmt::format("invalid type: {}, expected {} for key `{}`", toml_kind(found), expected, join_path(path_, key)));
}

std::optional<std::string> TomlTable::text(std::string_view key) const {
  const toml::node* n = get(key);
  if (!n) return std::nullopt;
  const auto* s = n->as_string();
  if (!s) wrong_kind(key, *n, "a string");
  return s->get();
}

std::optional<bool> TomlTable::flag(std::string_view key) const {
  const toml::node* n = get(key);
  if (!n) return std::nullopt;
  const auto* b = n->as_boolean();
  if (!b) wrong_kind(key, *n, "a boolean");
  return b->get();
}

std::optional<std::uint64_t> TomlTable::unsigned64(std::string_view key) const {
  const toml::node* n = get(key);
  if (!n) return std::nullopt;
  const auto* i = n->as_integer();
  if (!i) wrong_kind(key, *n, "an unsigned integer");
  if (i->get() < 0) {
    throw TomlReadError(fmt::format("invalid value: integer below 0, expected an unsigned integer for key `{}`",
                                    join_path(path_, key)));
  }
  return static_cast<std::uint64_t>(i->get());
}

std::optional<std::int32_t> TomlTable::int32(std::string_view key) const {
  const toml::node* n = get(key);
  if (!n) return std::nullopt;
  const auto* i = n->as_integer();
  if (!i) wrong_kind(key, *n, "a 32-bit integer");
  const std::int64_t v = i->get();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw TomlReadError(fmt::format("invalid value: integer out of range, expected a 32-bit integer for key `{}`",
                                    join_path(path_, key)));
  }
  return static_cast<std::int32_t>(v);
}

std::optional<double> TomlTable::float64(std::string_view key) const {
  const toml::node* n = get(key);
  if (!n) return std::nullopt;
  if (const auto* f = n->as_floating_point()) return f->get();
  if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
  wrong_kind(key, *n, "a float");
}

std::optional<BrokerType> TomlTable::broker_type(std::string_view key) const {
  auto t = text(key);
  if (!t) return std::nullopt;
  auto type = parse_broker_type(*t);
  if (!type) throw TomlReadError(fmt::format("unknown variant `{}`, expected `dxtrade` or `ibkr`", *t));
  return type;
}

BrokerConfig read_broker_config(const toml::node& node, std::string path) {
  TomlTable t(node, std::move(path));
  BrokerConfig b;
  b.broker_type = t.broker_type("broker_type").value_or(BrokerType::Dxtrade);
  auto base_url = t.text("base_url");
  b.gateway_address = t.text("gateway_address");
  b.client_id = t.int32("client_id");
  b.username = t.text("username");
  b.password = t.text("password");
  if (!base_url) TomlTable::missing("base_url");
  b.base_url = std::move(*base_url);
  return b;
}

AccountConfig read_account_config(const toml::node& node, std::string path) {
  TomlTable t(node, std::move(path));
  AccountConfig a;
  a.id = t.text("id");
  a.allow_live = t.flag("allow_live").value_or(false);
  return a;
}

TuiConfig read_tui_config(const toml::node& node, std::string path) {
  TomlTable t(node, std::move(path));
  TuiConfig tui;
  tui.refresh_ms = t.unsigned64("refresh_ms").value_or(100);
  tui.debug_log = t.text("debug_log");
  return tui;
}

HotkeyBinding read_hotkey_binding(const toml::node& node, std::string path) {
  TomlTable t(node, std::move(path));
  HotkeyBinding h;
  auto key = t.text("key");
  auto action = t.text("action");
  h.quantity = t.float64("quantity");
  h.price_offset = t.float64("price_offset");
  if (!key) TomlTable::missing("key");
  if (!action) TomlTable::missing("action");
  h.key = std::move(*key);
  h.action = std::move(*action);
  return h;
}

std::vector<HotkeyBinding> read_hotkeys(const toml::node& node, std::string path) {
  const auto* array = node.as_array();
  if (!array) {
    throw TomlReadError(fmt::format("invalid type: {}, expected an array of tables for key `{}`", toml_kind(node), path));
  }
  std::vector<HotkeyBinding> out;
  out.reserve(array->size());
  for (std::size_t i = 0; i < array->size(); ++i) {
    out.push_back(read_hotkey_binding(*array->get(i), fmt::format("{}[{}]", path, i)));
  }
  return out;
}

namespace {

Config read_config(const toml::node& node) {
  TomlTable t(node, "");
  Config c;
  const toml::node* broker = t.get("broker");
  if (!broker) TomlTable::missing("broker");
  c.broker = read_broker_config(*broker, "broker");
  if (const auto* n = t.get("account")) c.account = read_account_config(*n, "account");
  if (const auto* n = t.get("tui")) c.tui = read_tui_config(*n, "tui");
  if (const auto* n = t.get("hotkeys")) c.hotkeys = read_hotkeys(*n, "hotkeys");
  c.theme = t.text("theme");
  return c;
}

std::string parse_error_text(const toml::parse_error& e) {
  const auto& where = e.source().begin;
  return fmt::format("{} at line {}, column {}", e.description(), where.line, where.column);
}

}  // namespace

std::expected<BrokerConfig, std::string> broker_config_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_broker_config(node, "broker"); });
}
std::expected<AccountConfig, std::string> account_config_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_account_config(node, "account"); });
}
std::expected<TuiConfig, std::string> tui_config_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_tui_config(node, "tui"); });
}
std::expected<HotkeyBinding, std::string> hotkey_binding_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_hotkey_binding(node, "hotkeys"); });
}
std::expected<std::vector<HotkeyBinding>, std::string> hotkeys_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_hotkeys(node, "hotkeys"); });
}
std::expected<Config, std::string> config_from_toml(const toml::node& node) {
  return json::read_or_error<TomlReadError>([&] { return read_config(node); });
}

std::expected<Config, std::string> config_from_toml_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(parse_error_text(e));
  }
  return config_from_toml(root);
}

// ---------------------------------------------------------------------------------------
// TOML writing

toml_writer::Table to_toml(const BrokerConfig& broker) {
  toml_writer::Table t;
  t.emplace_back("broker_type", Value(broker_type_text(broker.broker_type)));
  t.emplace_back("base_url", Value(broker.base_url));
  toml_writer::put_optional(t, "gateway_address", broker.gateway_address);
  toml_writer::put_optional(t, "client_id", broker.client_id);
  // username and password live in the credential store, never in a file.
  return t;
}

toml_writer::Table to_toml(const AccountConfig& account) {
  toml_writer::Table t;
  toml_writer::put_optional(t, "id", account.id);
  t.emplace_back("allow_live", Value(account.allow_live));
  return t;
}

toml_writer::Table to_toml(const TuiConfig& tui) {
  toml_writer::Table t;
  t.emplace_back("refresh_ms", Value(tui.refresh_ms));
  toml_writer::put_optional(t, "debug_log", tui.debug_log);
  return t;
}

toml_writer::Table to_toml(const HotkeyBinding& binding) {
  toml_writer::Table t;
  t.emplace_back("key", Value(binding.key));
  t.emplace_back("action", Value(binding.action));
  toml_writer::put_optional(t, "quantity", binding.quantity);
  toml_writer::put_optional(t, "price_offset", binding.price_offset);
  return t;
}

toml_writer::Array to_toml(const std::vector<HotkeyBinding>& hotkeys) {
  toml_writer::Array a;
  a.reserve(hotkeys.size());
  for (const auto& h : hotkeys) a.emplace_back(to_toml(h));
  return a;
}

toml_writer::Table to_toml(const Config& config) {
  toml_writer::Table t;
  t.emplace_back("broker", Value(to_toml(config.broker)));
  t.emplace_back("account", Value(to_toml(config.account)));
  t.emplace_back("tui", Value(to_toml(config.tui)));
  t.emplace_back("hotkeys", Value(to_toml(config.hotkeys)));
  toml_writer::put_optional(t, "theme", config.theme);
  return t;
}

std::expected<std::string, std::string> to_toml_text(const Config& config) {
  return toml_writer::serialize(to_toml(config));
}

// ---------------------------------------------------------------------------------------
// JSON form of HotkeyBinding

json::Json to_json(const HotkeyBinding& binding) {
  auto number = [](const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json::Json(*v) : json::Json(nullptr);
  };
  json::Json out = json::Json::object();
  out["key"] = binding.key;
  out["action"] = binding.action;
  out["quantity"] = number(binding.quantity);
  out["price_offset"] = number(binding.price_offset);
  return out;
}

json::Json to_json(const std::vector<HotkeyBinding>& hotkeys) {
  json::Json out = json::Json::array();
  for (const auto& h : hotkeys) out.push_back(to_json(h));
  return out;
}

namespace {
HotkeyBinding read_hotkey_json(const json::Json& value) {
  json::ObjectReader r(value, "HotkeyBinding");
  HotkeyBinding h;
  auto key = r.text("key");
  auto action = r.text("action");
  h.quantity = r.number("quantity");
  h.price_offset = r.number("price_offset");
  if (!key) throw json::ReadError("missing field `key`");
  if (!action) throw json::ReadError("missing field `action`");
  h.key = std::move(*key);
  h.action = std::move(*action);
  return h;
}
}  // namespace

std::expected<HotkeyBinding, json::JsonError> hotkey_binding_from_json(const json::Json& value) {
  try {
    return read_hotkey_json(value);
  } catch (const json::ReadError& e) {
    return std::unexpected(json::JsonError{e.what()});
  }
}

std::expected<std::vector<HotkeyBinding>, json::JsonError> hotkeys_from_json(const json::Json& value) {
  if (!value.is_array()) {
    return std::unexpected(json::JsonError{fmt::format("invalid type: {}, expected a sequence", json::kind_name(value))});
  }
  std::vector<HotkeyBinding> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto h = hotkey_binding_from_json(item);
    if (!h) return std::unexpected(h.error());
    out.push_back(std::move(*h));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The legacy file

std::expected<fs::path, Error> default_config_path() {
  const char* home = std::getenv("HOME");
  if (!home || !error::is_valid_utf8(home)) return std::unexpected(Error::ConfigError("Cannot determine home directory"));
  return fs::path(home) / ".config" / "kestrova" / "config.toml";
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!error::is_valid_utf8(out)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

}  // namespace

std::expected<Config, Error> Config::load() {
  auto path = default_config_path();
  if (!path) return std::unexpected(path.error());
  const std::string shown = path->string();
  std::error_code ec;
  if (!fs::exists(*path, ec) || ec) {
    return std::unexpected(
        Error::ConfigError(fmt::format("Config file not found: {}. Copy config.example.toml to {}", shown, shown)));
  }
  auto text = read_file(*path);
  if (!text) return std::unexpected(Error::ConfigError(fmt::format("Failed to read {}: {}", shown, text.error())));
  auto config = config_from_toml_text(*text);
  if (!config) return std::unexpected(Error::ConfigError(fmt::format("Failed to parse {}: {}", shown, config.error())));
  return std::move(*config);
}

std::expected<void, Error> Config::save(const std::optional<std::string>& path) const {
  fs::path target;
  if (path && !path->empty()) {
    target = *path;
  } else {
    auto p = default_config_path();
    if (!p) return std::unexpected(p.error());
    target = std::move(*p);
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return std::unexpected(Error::ConfigError(
          fmt::format("Failed to create config directory {}: {}", target.parent_path().string(), ec.message())));
    }
  }
  auto text = to_toml_text(*this);
  if (!text) return std::unexpected(Error::ConfigError(fmt::format("Failed to serialize config: {}", text.error())));
  auto written = files::replace_file(target, *text);
  if (!written) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to write {}: {}", target.string(), written.error())));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Credentials

std::expected<secret_store::Entry, secret_store::SecretError> get_entry(std::string_view name) {
  return secret_store::Entry::create(CREDENTIAL_SERVICE, name);
}

namespace {

std::string load_hint(secret_store::SecretErrorKind kind) {
  using K = secret_store::SecretErrorKind;
  switch (kind) {
    case K::NoEntry:
      return "No credentials saved. Open Settings and enter your broker username/password.";
    case K::NoStorageAccess:
      return fmt::format(
          "No keyring backend available. Ensure gnome-keyring-daemon is running and the `{}` feature is enabled.",
          secret_store::SECRET_SERVICE_FEATURE);
    default:
      return "Check that your OS keyring service is running.";
  }
}

std::expected<std::string, secret_store::SecretError> read_entry(std::string_view name) {
  auto entry = get_entry(name);
  if (!entry) return std::unexpected(entry.error());
  return entry->get_password();
}

std::expected<void, secret_store::SecretError> write_entry(std::string_view name, std::string_view secret) {
  auto entry = get_entry(name);
  if (!entry) return std::unexpected(entry.error());
  return entry->set_password(secret);
}

Error password_load_error(const secret_store::SecretError& error) {
  return Error::ConfigError(fmt::format("Failed to load password from keyring: {}", error.text));
}

}  // namespace

std::expected<std::pair<std::string, std::string>, Error> load_credentials() {
  auto username = read_entry("username");
  if (!username) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to load credentials: {} \u2014 {}",
                                                          username.error().text, load_hint(username.error().kind))));
  }
  auto password = read_entry("password");
  if (!password) return std::unexpected(password_load_error(password.error()));
  return std::pair{std::move(*username), std::move(*password)};
}

std::expected<std::optional<std::string>, Error> load_stored_password() {
  auto password = read_entry("password");
  if (password) return std::optional<std::string>(std::move(*password));
  if (password.error().kind == secret_store::SecretErrorKind::NoEntry) return std::optional<std::string>{};
  return std::unexpected(password_load_error(password.error()));
}

std::expected<void, Error> save_credentials(std::string_view username, std::string_view password) {
  if (auto r = write_entry("username", username); !r) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to save username to keyring: {}", r.error().text)));
  }
  if (auto r = write_entry("password", password); !r) {
    return std::unexpected(Error::ConfigError(fmt::format("Failed to save password to keyring: {}", r.error().text)));
  }
  return {};
}

}  // namespace kestrova_core::config
