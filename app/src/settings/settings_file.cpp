#include "app/src/settings/settings_file.h"

#include "core/src/files.h"

#include "core/src/console.h"
#include "core/src/error.h"
#include "core/src/secret_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef KESTROVA2_RELAY_HOST
#define KESTROVA2_RELAY_HOST "relay.brisklane.net"
#endif

namespace kestrova2::config {

namespace fs = std::filesystem;
namespace core = kestrova_core::config;
namespace tw = kestrova_core::toml_writer;
using core::TomlReadError;
using core::TomlTable;

// ---------------------------------------------------------------------------------------
// Configuration folder

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

// Home folder of the real user from the user database; none when the lookup fails or
// records no folder.
std::optional<std::string> user_db_home() {
  const long reported = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported > 0 ? static_cast<std::size_t>(reported) : 512);
  struct passwd record {};
  struct passwd* found = nullptr;
  int rc = 0;
  // Some records (long GECOS fields) do not fit the reported size.
  while ((rc = ::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found || !record.pw_dir || record.pw_dir[0] == '\0') return std::nullopt;
  return std::string(record.pw_dir);
}

}  // namespace

namespace detail {

std::optional<fs::path> config_dir_from(std::optional<std::string_view> home_env,
                                        std::optional<std::string_view> xdg_config_home,
                                        std::optional<std::string_view> user_db_home) {
  std::optional<std::string_view> home;
  if (home_env && !home_env->empty()) {
    home = home_env;
  } else if (user_db_home && !user_db_home->empty()) {
    home = user_db_home;
  }
  // Without a home folder there is no configuration folder, whatever XDG_CONFIG_HOME says.
  if (!home) return std::nullopt;
  fs::path base;
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    base = fs::path(*xdg_config_home);
  } else {
    base = fs::path(*home) / ".config";
  }
  return base / "kestrova2";
}

}  // namespace detail

std::optional<fs::path> config_dir() {
  const auto home = env("HOME");
  std::optional<std::string> from_db;
  if (!home || home->empty()) from_db = user_db_home();
  return detail::config_dir_from(home, env("XDG_CONFIG_HOME"),
                                 from_db ? std::optional<std::string_view>(*from_db) : std::nullopt);
}

std::optional<fs::path> config_path() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "config.toml";
}

// ---------------------------------------------------------------------------------------
// Depth API key

std::optional<std::string> l2_keyring_get() {
  namespace ss = kestrova_core::secret_store;
  if (auto key = ss::get_password(L2_KEYRING_SERVICE, L2_KEYRING_USER)) return std::move(*key);
  if (auto key = ss::get_password(L2_KEYRING_FALLBACK_SERVICE, L2_KEYRING_USER)) return std::move(*key);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Defaults

std::string default_relay_host() { return KESTROVA2_RELAY_HOST; }
std::string default_protocol() { return "quic"; }
std::string default_remote() { return fmt::format("wss://{}/api/ws/l2", default_relay_host()); }
std::string default_quic_url() { return fmt::format("quic://{}:4433", default_relay_host()); }
std::string default_market_data_source() { return "ibkr"; }
std::string default_order_type() { return "limit"; }
std::string default_tif() { return "DAY"; }
std::string default_debug_log_file() { return "./kestrova2-debug.log"; }

// ---------------------------------------------------------------------------------------
// Reading a settings document

namespace {

std::size_t read_size(const TomlTable& t, std::string_view key, std::size_t fallback) {
  auto v = t.unsigned64(key);
  if (!v) return fallback;
  if (*v > std::numeric_limits<std::size_t>::max()) {
    throw TomlReadError(fmt::format("invalid value: integer out of range for key `{}.{}`", t.path(), key));
  }
  return static_cast<std::size_t>(*v);
}

L2Config read_l2(const toml::node& node) {
  TomlTable t(node, "l2");
  L2Config d;
  L2Config c;
  c.depth = read_size(t, "depth", d.depth);
  c.protocol = t.text("protocol").value_or(d.protocol);
  c.remote = t.text("remote").value_or(d.remote);
  c.quic_url = t.text("quic_url").value_or(d.quic_url);
  c.luld_enabled = t.flag("luld_enabled").value_or(d.luld_enabled);
  c.tunnel_quic_url = t.text("tunnel_quic_url").value_or(d.tunnel_quic_url);
  c.tunnel_ibkr_host = t.text("tunnel_ibkr_host").value_or(d.tunnel_ibkr_host);
  c.broker_tunnel = t.flag("broker_tunnel").value_or(d.broker_tunnel);
  c.market_data_source = t.text("market_data_source").value_or(d.market_data_source);
  return c;
}

UiConfig read_ui(const toml::node& node) {
  TomlTable t(node, "ui");
  UiConfig d;
  UiConfig c;
  c.theme = t.text("theme");
  c.splash_timeout_secs = t.unsigned64("splash_timeout_secs").value_or(d.splash_timeout_secs);
  c.auto_connect_broker = t.flag("auto_connect_broker").value_or(d.auto_connect_broker);
  return c;
}

OrderConfig read_orders(const toml::node& node) {
  TomlTable t(node, "orders");
  OrderConfig d;
  OrderConfig c;
  c.default_order_type = t.text("default_order_type").value_or(d.default_order_type);
  c.default_quantity = t.float64("default_quantity").value_or(d.default_quantity);
  c.default_tif = t.text("default_tif").value_or(d.default_tif);
  c.default_price_offset = t.float64("default_price_offset").value_or(d.default_price_offset);
  c.close_order_type = t.text("close_order_type").value_or(d.close_order_type);
  c.close_price_offset = t.float64("close_price_offset").value_or(d.close_price_offset);
  return c;
}

DebugConfig read_debug(const toml::node& node) {
  TomlTable t(node, "debug");
  DebugConfig c;
  if (auto v = t.text("log_file")) c.log_file = std::move(*v);
  return c;
}

Kestrova2Config read_settings(const toml::node& root) {
  TomlTable t(root, "");
  Kestrova2Config c;
  const toml::node* broker = t.get("broker");
  if (!broker) TomlTable::missing("broker");
  c.broker = core::read_broker_config(*broker, "broker");
  if (const auto* n = t.get("account")) c.account = core::read_account_config(*n, "account");
  if (const auto* n = t.get("hotkeys")) c.hotkeys = core::read_hotkeys(*n, "hotkeys");
  c.theme = t.text("theme");
  if (const auto* n = t.get("l2")) c.l2 = read_l2(*n);
  if (const auto* n = t.get("ui")) c.ui = read_ui(*n);
  if (const auto* n = t.get("orders")) c.orders = read_orders(*n);
  if (const auto* n = t.get("debug")) c.debug = read_debug(*n);
  return c;
}

}  // namespace

std::expected<Kestrova2Config, std::string> settings_from_toml(const toml::node& root) {
  try {
    return read_settings(root);
  } catch (const TomlReadError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<Kestrova2Config, std::string> settings_from_toml_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                                       e.source().begin.column));
  }
  return settings_from_toml(root);
}

// ---------------------------------------------------------------------------------------
// Writing a settings document

tw::Table Kestrova2Config::to_toml() const {
  tw::Table root;
  root.emplace_back("broker", tw::Value(core::to_toml(broker)));
  root.emplace_back("account", tw::Value(core::to_toml(account)));
  root.emplace_back("hotkeys", tw::Value(core::to_toml(hotkeys)));
  tw::put_optional(root, "theme", theme);

  tw::Table l2_table;
  l2_table.emplace_back("depth", tw::Value(static_cast<std::uint64_t>(l2.depth)));
  l2_table.emplace_back("protocol", tw::Value(l2.protocol));
  l2_table.emplace_back("remote", tw::Value(l2.remote));
  l2_table.emplace_back("quic_url", tw::Value(l2.quic_url));
  l2_table.emplace_back("luld_enabled", tw::Value(l2.luld_enabled));
  l2_table.emplace_back("tunnel_quic_url", tw::Value(l2.tunnel_quic_url));
  l2_table.emplace_back("tunnel_ibkr_host", tw::Value(l2.tunnel_ibkr_host));
  l2_table.emplace_back("broker_tunnel", tw::Value(l2.broker_tunnel));
  l2_table.emplace_back("market_data_source", tw::Value(l2.market_data_source));
  root.emplace_back("l2", tw::Value(std::move(l2_table)));

  tw::Table ui_table;
  tw::put_optional(ui_table, "theme", ui.theme);
  ui_table.emplace_back("splash_timeout_secs", tw::Value(ui.splash_timeout_secs));
  ui_table.emplace_back("auto_connect_broker", tw::Value(ui.auto_connect_broker));
  root.emplace_back("ui", tw::Value(std::move(ui_table)));

  tw::Table orders_table;
  orders_table.emplace_back("default_order_type", tw::Value(orders.default_order_type));
  orders_table.emplace_back("default_quantity", tw::Value(orders.default_quantity));
  orders_table.emplace_back("default_tif", tw::Value(orders.default_tif));
  orders_table.emplace_back("default_price_offset", tw::Value(orders.default_price_offset));
  orders_table.emplace_back("close_order_type", tw::Value(orders.close_order_type));
  orders_table.emplace_back("close_price_offset", tw::Value(orders.close_price_offset));
  root.emplace_back("orders", tw::Value(std::move(orders_table)));

  tw::Table debug_table;
  debug_table.emplace_back("log_file", tw::Value(debug.log_file));
  root.emplace_back("debug", tw::Value(std::move(debug_table)));
  return root;
}

std::expected<std::string, std::string> Kestrova2Config::to_toml_text() const { return tw::serialize(to_toml()); }

// ---------------------------------------------------------------------------------------
// Files

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

struct ReadFailure {
  int err;  // ENOENT when there is no file; EFBIG when it is larger than a settings file can be
};

// The whole file, refusing anything but a regular file (a FIFO would block the read) and
// anything larger than a settings file: parsing 100 MB takes a minute and half a gigabyte.
std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(ReadFailure{errno});
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ReadFailure{err});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadFailure{S_ISDIR(st.st_mode) ? EISDIR : EINVAL});
  }
  if (st.st_size > static_cast<off_t>(MAX_SETTINGS_FILE_BYTES)) {
    ::close(fd);
    return std::unexpected(ReadFailure{EFBIG});
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{err});
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > MAX_SETTINGS_FILE_BYTES) {  // also a file that grows while it is read
      ::close(fd);
      return std::unexpected(ReadFailure{EFBIG});
    }
  }
  ::close(fd);
  return text;
}

// Why a settings file that is there was not used, and whether the next save can keep a copy
// of it before it writes the settings in use over it.
struct NotUsed {
  std::string why;
  bool copied_at_save = true;
};

// The text read from a settings file accepted as a settings document; else why not (nothing
// when there is no file).
std::expected<Kestrova2Config, std::optional<NotUsed>> settings_in(const std::expected<std::string, ReadFailure>& text) {
  if (!text) {
    const int err = text.error().err;
    if (err == ENOENT) return std::unexpected(std::nullopt);
    if (err == EFBIG) return std::unexpected(NotUsed{fmt::format("it is larger than {} bytes", MAX_SETTINGS_FILE_BYTES)});
    return std::unexpected(NotUsed{fmt::format("it cannot be read ({})", errno_text(err)), false});
  }
  if (!kestrova_core::error::is_valid_utf8(*text)) return std::unexpected(NotUsed{"it is not UTF-8 text"});
  auto settings = settings_from_toml_text(*text);
  if (!settings) return std::unexpected(NotUsed{settings.error()});
  return std::move(*settings);
}

std::expected<Kestrova2Config, std::optional<NotUsed>> load_settings_file(const fs::path& path) {
  return settings_in(read_regular_file(path));
}

// A file too large to hold in memory, copied chunk by chunk to `copy` (mode 0600 from the
// start) through a new temporary file renamed into place.
std::expected<void, std::string> copy_large_file(const fs::path& source, const fs::path& copy) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in < 0) return std::unexpected(errno_text(errno));
  const std::string temp = copy.string() + fmt::format(".tmp.{}", ::getpid());
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(errno_text(err));
  }
  int err = 0;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && err == 0;) {
      const ssize_t w = ::write(out, chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err != 0) break;
  }
  ::close(in);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), copy.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

// A settings file that load would reject is what the user last wrote by hand: before it is
// replaced, keep it beside the original as "<name>.bad" (said in the answer). Fails when the
// file cannot even be read, so that nothing is overwritten unseen.
std::expected<std::optional<KeptSettingsFile>, std::string> keep_unloadable_copy(const fs::path& target) {
  auto text = read_regular_file(target);
  auto settings = settings_in(text);
  if (settings || !settings.error()) return std::nullopt;  // used, or not there
  const fs::path copy = fs::path(target.string() + ".bad");
  std::expected<void, std::string> kept;
  if (!text && text.error().err == EFBIG) {
    kept = copy_large_file(target, copy);
  } else if (!text) {
    return std::unexpected(fmt::format("the settings file {} cannot be read ({}) and is kept in place",
                                       target.string(), errno_text(text.error().err)));
  } else {
    // 0600: a hand-written file may hold a user name or password.
    kept = kestrova_core::files::replace_file(copy, *text, 0600);
  }
  if (!kept) {
    return std::unexpected(fmt::format("could not keep a copy of the unreadable settings file {} as {}: {}",
                                       target.string(), copy.string(), kept.error()));
  }
  kestrova_core::console::log().warn(
      "The settings file {} could not be loaded; kept it as {} before writing the current settings", target.string(),
      copy.string());
  return KeptSettingsFile{target, copy, std::move(settings.error()->why)};
}

// Where the settings are written: the file a symbolic link at `path` points to, so that a
// linked settings file stays linked.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
  fs::path resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// The legacy file read into a settings record; its user name and password move to the
// credential store first, and only then is the legacy file rewritten without them.
std::optional<Kestrova2Config> migrate_legacy() {
  auto legacy = core::Config::load();
  if (!legacy) return std::nullopt;
  std::optional<std::string> username = std::exchange(legacy->broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(legacy->broker.password, std::nullopt);
  if (username && password && !username->empty() && !password->empty()) {
    if (core::save_credentials(*username, *password)) {
      std::optional<std::string> legacy_path;
      if (auto p = core::default_config_path()) {
        std::string text = p->string();
        if (kestrova_core::error::is_valid_utf8(text)) legacy_path = std::move(text);
      }
      (void)legacy->save(legacy_path);
    }
  }
  Kestrova2Config result;
  result.broker = std::move(legacy->broker);
  result.account = std::move(legacy->account);
  result.hotkeys = std::move(legacy->hotkeys);
  result.theme = std::move(legacy->theme);
  return result;
}

}  // namespace

Kestrova2Config Kestrova2Config::load() { return load_at_start().settings; }

LoadedSettings Kestrova2Config::load_at_start() {
  std::optional<fs::path> path = config_path();
  std::optional<NotUsed> not_used;
  if (path) {
    auto settings = load_settings_file(*path);
    if (settings) return LoadedSettings{std::move(*settings), std::nullopt};
    not_used = std::move(settings.error());
  }
  LoadedSettings out;
  std::string in_use = "Default settings are in use";
  if (auto migrated = migrate_legacy()) {
    out.settings = std::move(*migrated);
    if (auto legacy = core::default_config_path()) in_use = fmt::format("The settings of {} are in use", legacy->string());
  }
  if (not_used) {
    // The save keeps an unloadable file as "<name>.bad" before it writes (keep_unloadable_copy),
    // or refuses to write while the file cannot be read at all.
    const std::string at_save =
        not_used->copied_at_save
            ? fmt::format("the next save of the settings keeps that file as {}.bad and writes the settings in use "
                          "in its place",
                          write_target(*path).string())
            : std::string("the settings cannot be saved while that file cannot be read (it is never overwritten "
                          "unseen)");
    out.notice =
        fmt::format("Settings file {} not used: {}. {}; {}.", path->string(), not_used->why, in_use, at_save);
  }
  return out;
}

std::expected<Saved, std::string> Kestrova2Config::save() const {
  const auto path = config_path();
  if (!path) return std::unexpected(std::string("Could not determine config directory"));
  if (auto made = kestrova_core::files::create_private_folders(path->parent_path()); !made) {
    return std::unexpected(fmt::format("Failed to create config dir: {}", made.error().message()));
  }
  auto text = to_toml_text();
  if (!text) return std::unexpected(fmt::format("Failed to serialize config: {}", text.error()));
  const fs::path target = write_target(*path);
  auto kept = keep_unloadable_copy(target);
  if (!kept) return std::unexpected(fmt::format("Failed to write config: {}", kept.error()));
  if (auto written = kestrova_core::files::replace_file(target, *text, 0600); !written) {
    return std::unexpected(fmt::format("Failed to write config: {}", written.error()));
  }
  return Saved{std::move(*kept)};
}

namespace {

std::string kept_file_notice(const KeptSettingsFile& kept) {
  return fmt::format("Settings file {} not used: {}. It is kept as {}; the settings in use are saved in its place.",
                     kept.file.string(), kept.why, kept.copy.string());
}

}  // namespace

SettingsNotice::SettingsNotice(std::optional<std::string> at_start) : text_(std::move(at_start)) {}

std::optional<std::string> SettingsNotice::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

void SettingsNotice::saved(const Saved& outcome) {
  std::lock_guard lock(mutex_);
  if (outcome.kept) {
    text_ = kept_file_notice(*outcome.kept);
  } else {
    // The save found no file that load rejects (an earlier save wrote it, or it was mended or
    // removed by hand) and wrote the settings in use: no word of a file not used is true now.
    text_.reset();
  }
}

}  // namespace kestrova2::config
