// The application's settings record and its file, the per-user configuration folder and
// the depth API key in the desktop credential store.
#pragma once

#include "core/src/config.h"
#include "core/src/toml_writer.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::config {

using kestrova_core::config::AccountConfig;
using kestrova_core::config::BrokerConfig;
using kestrova_core::config::HotkeyBinding;

// ---------------------------------------------------------------------------------------
// Configuration folder and depth API key

// The per-user configuration folder ("kestrova2" under an absolute XDG_CONFIG_HOME, else
// under the home folder's ".config"); none when no home folder is known, even with an
// absolute XDG_CONFIG_HOME. Computed afresh from the environment at every call.
std::optional<std::filesystem::path> config_dir();

// config_dir() joined with "config.toml".
std::optional<std::filesystem::path> config_path();

inline constexpr std::string_view L2_KEYRING_SERVICE = "kestrova2-l2";
inline constexpr std::string_view L2_KEYRING_FALLBACK_SERVICE = "brisklane-depthwatch-gui";
inline constexpr std::string_view L2_KEYRING_USER = "api-key";

// The depth API key (service "kestrova2-l2", user "api-key"; an empty secret counts),
// else the read-only entry of service "brisklane-depthwatch-gui"; none when neither can be
// read. Reports nothing. Blocks on D-Bus: never call it on the GTK main thread.
std::optional<std::string> l2_keyring_get();

namespace detail {
// config_dir() from given inputs: HOME's value (none when unset), XDG_CONFIG_HOME's value
// (none when unset) and the user database's home folder (none when the lookup failed).
std::optional<std::filesystem::path> config_dir_from(std::optional<std::string_view> home_env,
                                                     std::optional<std::string_view> xdg_config_home,
                                                     std::optional<std::string_view> user_db_home);
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Defaults

// Host of the relay server in the default depth addresses (a build setting).
std::string default_relay_host();
std::string default_protocol();            // "quic"
std::string default_remote();              // "wss://<relay host>/api/ws/l2"
std::string default_quic_url();            // "quic://<relay host>:4433"
std::string default_market_data_source();  // "ibkr"
std::string default_order_type();          // "limit"
std::string default_tif();                 // "DAY"
std::string default_debug_log_file();      // "./kestrova2-debug.log"

// ---------------------------------------------------------------------------------------
// Settings record. A default-constructed section holds its defaults.

// Market-depth settings (table `l2`).
struct L2Config {
  std::size_t depth = 10;
  std::string protocol = default_protocol();
  std::string remote = default_remote();
  std::string quic_url = default_quic_url();
  bool luld_enabled = false;
  std::string tunnel_quic_url = default_quic_url();
  std::string tunnel_ibkr_host;
  bool broker_tunnel = false;
  std::string market_data_source = default_market_data_source();

  static L2Config defaults() { return {}; }
  bool operator==(const L2Config&) const = default;
};

// Interface settings carried to and from the page (table `ui`).
struct UiConfig {
  std::optional<std::string> theme;
  std::uint64_t splash_timeout_secs = 60;
  bool auto_connect_broker = false;

  static UiConfig defaults() { return {}; }
  bool operator==(const UiConfig&) const = default;
};

// Order bar presets (table `orders`).
struct OrderConfig {
  std::string default_order_type = config::default_order_type();
  double default_quantity = 1.0;
  std::string default_tif = config::default_tif();
  double default_price_offset = 0.0;
  std::string close_order_type = config::default_order_type();
  double close_price_offset = 0.0;

  static OrderConfig defaults() { return {}; }
  bool operator==(const OrderConfig&) const = default;
};

// Table `debug`.
struct DebugConfig {
  std::string log_file = default_debug_log_file();

  static DebugConfig defaults() { return {}; }
  bool operator==(const DebugConfig&) const = default;
};

// A settings file larger than this is not parsed: it is treated as unreadable (the
// defaults or the legacy file serve, and the next save keeps it as "config.toml.bad").
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// What start-up loads: the settings, and, when a settings file is there but was not used,
// a notice for the log and the page that names the file, why it was not used (the reader's
// report names the key), which settings are in use instead and what the next save does to
// that file.
struct LoadedSettings;

// A settings file that could not be loaded, kept beside it by the save that replaced it.
struct KeptSettingsFile {
  std::filesystem::path file;  // the settings file replaced
  std::filesystem::path copy;  // where it is kept ("<name>.bad")
  std::string why;             // why it could not be loaded (the reader's report)
};

// What a save did besides writing the settings.
struct Saved {
  std::optional<KeptSettingsFile> kept;
};

// The application settings, stored as "config.toml" in config_dir(). A default-constructed
// record is the all-defaults record (DXtrade, empty base_url, the six default hotkeys).
// Secrets never go into the file: the broker table is written without user name and
// password.
struct Kestrova2Config {
  BrokerConfig broker;
  AccountConfig account;
  std::vector<HotkeyBinding> hotkeys = kestrova_core::config::default_hotkeys();
  std::optional<std::string> theme;
  L2Config l2;
  UiConfig ui;
  OrderConfig orders;
  DebugConfig debug;

  bool operator==(const Kestrova2Config&) const = default;

  // The settings file; when it is missing or cannot be read, the legacy file (whose user
  // name and password move to the credential store, after which it is rewritten without
  // them); else all defaults. Never fails, reports nothing, never writes the settings file.
  // The result never holds a user name or password taken from the legacy file. May block
  // on D-Bus during the migration.
  static Kestrova2Config load();
  // The same, with the notice of a settings file that was not used.
  static LoadedSettings load_at_start();

  // Writes the whole record over the settings file: through a temporary file in the same
  // folder (mode 0600, the folder made 0700 when missing) that is renamed over the old one. A
  // settings file that cannot be loaded is first kept as "config.toml.bad" beside it, with a
  // warning naming the copy, and the answer says so. Fails with "Could not determine config
  // directory", "Failed to create config dir: {}", "Failed to serialize config: {}" or
  // "Failed to write config: {}".
  std::expected<Saved, std::string> save() const;

  // The settings document as an emitter table and as text (never with user name or
  // password); the text fails with the emitter's report.
  kestrova_core::toml_writer::Table to_toml() const;
  std::expected<std::string, std::string> to_toml_text() const;
};

struct LoadedSettings {
  Kestrova2Config settings;
  std::optional<std::string> notice;
};

// What the page is told about the settings file, kept true while saves change the file: from
// start, why a file that is there is not used and what the next save does to it; after the
// save that kept that file as a copy, where the copy is. Any other save leaves nothing to say:
// the file then holds the settings in use. Safe to use from any thread.
class SettingsNotice {
 public:
  explicit SettingsNotice(std::optional<std::string> at_start = std::nullopt);

  std::optional<std::string> text() const;
  // A save succeeded: the file on disk now holds the settings in use.
  void saved(const Saved& outcome);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;  // guarded by mutex_
};

// Reads a settings document's root table, or the text of a whole document. A missing
// `broker` table, a value of the wrong kind anywhere or a failing core record rejects the
// whole document with a report, which callers discard.
std::expected<Kestrova2Config, std::string> settings_from_toml(const toml::node& root);
std::expected<Kestrova2Config, std::string> settings_from_toml_text(std::string_view text);

}  // namespace kestrova2::config
