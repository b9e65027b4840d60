#include "app/src/settings/commands.h"

#include "platform/webview/app.h"

#include <fmt/format.h>

#include <limits>

namespace kestrova2::config_cmds {

namespace {

using kestrova_core::json::kind_name;
namespace webview = kestrova_platform::webview;

// Reads the members of one argument record. Messages name the member and the kind of
// the value, never the value: these records carry credentials.
class RecordReader {
 public:
  RecordReader(const Json& value, std::string_view record) : value_(value), record_(record) {}

  std::optional<std::string> check_object() const {
    if (value_.is_object()) return std::nullopt;
    return fmt::format("invalid type: {}, expected struct {}", kind_name(value_), record_);
  }
  const Json* find(const char* key) const {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  std::expected<std::string, std::string> text(const char* key, std::optional<std::string> fallback = {}) const {
    const Json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      return std::unexpected(missing(key));
    }
    if (!v->is_string()) return std::unexpected(wrong(key, *v, "a string"));
    return v->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> optional_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(wrong(key, *v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
  }
  std::expected<bool, std::string> flag(const char* key, std::optional<bool> fallback = {}) const {
    const Json* v = find(key);
    if (!v) {
      if (fallback) return *fallback;
      return std::unexpected(missing(key));
    }
    if (!v->is_boolean()) return std::unexpected(wrong(key, *v, "a boolean"));
    return v->get<bool>();
  }
  std::expected<double, std::string> number(const char* key) const {
    const Json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_number()) return std::unexpected(wrong(key, *v, "f64"));
    return v->get<double>();
  }
  std::expected<std::optional<std::int32_t>, std::string> optional_int32(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int32_t>{};
    if (!v->is_number_integer()) return std::unexpected(wrong(key, *v, "i32"));
    if (v->is_number_unsigned() ? v->get<std::uint64_t>() > std::numeric_limits<std::int32_t>::max()
                                : (v->get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
                                   v->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(fmt::format("invalid value for `{}`: integer out of range, expected i32", key));
    }
    return std::optional<std::int32_t>(static_cast<std::int32_t>(v->get<std::int64_t>()));
  }

 private:
  static std::string missing(const char* key) { return fmt::format("missing field `{}`", key); }
  static std::string wrong(const char* key, const Json& v, std::string_view expected) {
    return fmt::format("invalid type for `{}`: {}, expected {}", key, kind_name(v), expected);
  }
  const Json& value_;
  std::string_view record_;
};

// Unwraps the readers' results in sequence; the first failure wins.
#define KESTROVA_READ(target, expr)        \
  do {                                     \
    auto read_result_ = (expr);            \
    if (!read_result_) {                   \
      return std::unexpected(read_result_.error()); \
    }                                      \
    target = std::move(*read_result_);     \
  } while (false)

// The settings are written back whole, with the lock held; a failed save is reported
// with the save's own text.
using kestrova2::config::Kestrova2Config;

// Writes the whole record on the blocking pool; the caller holds the settings lock.
// Callers build the awaitable in a named local before awaiting it: g++ 12 destroys an
// aggregate argument made inside a co_await expression twice.
rt::Task<std::expected<void, std::string>> write_settings(Kestrova2Config snapshot) {
  auto job = [snapshot = std::move(snapshot)] { return snapshot.save(); };
  auto written = co_await rt::run_blocking(std::move(job));
  if (!written) co_return std::unexpected(fmt::format("Task join error: {}", written.error().message));
  co_return *written;
}

void emit_hotkeys_updated(const CommandEnv& env) {
  if (env.events) env.events->emit("hotkeys-updated", nullptr);
}

struct PanelSpec {
  const char* label;
  const char* url;
  const char* title;
  webview::Size size;
  webview::Size min_size;
  const char* closed_event;
};

const PanelSpec& spec_of(Panel panel) {
  static const PanelSpec detached{"detached-panel", "index.html?view=detached", "Positions & Orders",
                                  {420, 600},       {300, 200},                 "detached-panel-closed"};
  static const PanelSpec locator{"locator-panel", "index.html?view=locator", "Short Locates",
                                 {700, 260},      {500, 180},                "locator-panel-closed"};
  return panel == Panel::Detached ? detached : locator;
}

}  // namespace

std::expected<ConfigPayload, std::string> config_payload_from_json(const Json& value) {
  RecordReader r(value, "ConfigPayload");
  if (auto bad = r.check_object()) return std::unexpected(*bad);
  ConfigPayload p;
  KESTROVA_READ(p.broker_type, r.text("broker_type", std::string("dxtrade")));
  KESTROVA_READ(p.base_url, r.text("base_url"));
  KESTROVA_READ(p.username, r.text("username"));
  KESTROVA_READ(p.password, r.text("password"));
  KESTROVA_READ(p.gateway_address, r.text("gateway_address", std::string()));
  KESTROVA_READ(p.client_id, r.optional_int32("client_id"));
  KESTROVA_READ(p.account_id, r.text("account_id"));
  KESTROVA_READ(p.allow_live, r.flag("allow_live"));
  KESTROVA_READ(p.theme, r.optional_text("theme"));
  KESTROVA_READ(p.auto_connect_broker, r.flag("auto_connect_broker", false));
  return p;
}

std::expected<OrderSettingsPayload, std::string> order_settings_from_json(const Json& value) {
  RecordReader r(value, "OrderSettingsPayload");
  if (auto bad = r.check_object()) return std::unexpected(*bad);
  OrderSettingsPayload p;
  KESTROVA_READ(p.default_order_type, r.text("default_order_type"));
  KESTROVA_READ(p.default_quantity, r.number("default_quantity"));
  KESTROVA_READ(p.default_tif, r.text("default_tif"));
  KESTROVA_READ(p.default_price_offset, r.number("default_price_offset"));
  KESTROVA_READ(p.close_order_type, r.text("close_order_type"));
  KESTROVA_READ(p.close_price_offset, r.number("close_price_offset"));
  return p;
}

#undef KESTROVA_READ

Json to_json(const OrderSettingsPayload& p) {
  Json j = Json::object();
  j["default_order_type"] = p.default_order_type;
  j["default_quantity"] = p.default_quantity;
  j["default_tif"] = p.default_tif;
  j["default_price_offset"] = p.default_price_offset;
  j["close_order_type"] = p.close_order_type;
  j["close_price_offset"] = p.close_price_offset;
  return j;
}

rt::Task<CommandResult> get_config(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  // The credential store blocks on D-Bus: keep it off the runtime's workers.
  auto load = [] { return kestrova_core::config::load_credentials(); };
  auto credentials = co_await rt::run_blocking(std::move(load));
  std::string username;
  bool password_saved = false;
  if (credentials && *credentials) {
    username = (*credentials)->first;
    password_saved = !(*credentials)->second.empty();
  }
  const Kestrova2Config& c = *settings;
  Json j = Json::object();
  j["broker_type"] = std::string(kestrova_core::config::broker_type_text(c.broker.broker_type));
  j["base_url"] = c.broker.base_url;
  j["username"] = username;
  j["password"] = "";
  j["gateway_address"] = c.broker.gateway_address.value_or("");
  j["client_id"] = c.broker.client_id ? Json(*c.broker.client_id) : Json(nullptr);
  j["account_id"] = c.account.id.value_or("");
  j["allow_live"] = c.account.allow_live;
  j["theme"] = c.theme ? Json(*c.theme) : Json(nullptr);
  j["auto_connect_broker"] = c.ui.auto_connect_broker;
  j["password_saved"] = password_saved;
  co_return j;
}

rt::Task<CommandResult> save_config(CommandEnv env, SaveConfigArgs args) {
  const ConfigPayload& payload = args.config;
  if (!payload.username.empty() || !payload.password.empty()) {
    auto store = [username = payload.username, password = payload.password]() -> std::expected<void, std::string> {
      std::string secret = password;
      if (secret.empty()) {
        // The page never holds the stored password: an empty one means "keep it". Only
        // when none is stored is the empty one saved; a stored one that cannot be read
        // fails the save, so it is never blanked.
        auto stored = kestrova_core::config::load_stored_password();
        if (!stored) return std::unexpected(stored.error().to_string());
        if (*stored) secret = std::move(**stored);
      }
      auto result = kestrova_core::config::save_credentials(username, secret);
      if (!result) return std::unexpected(result.error().to_string());
      return {};
    };
    auto saved = co_await rt::run_blocking(std::move(store));
    if (!saved) co_return std::unexpected(fmt::format("Task join error: {}", saved.error().message));
    if (!*saved) co_return std::unexpected(fmt::format("Failed to save credentials: {}", saved->error()));
  }

  kestrova_core::config::BrokerConfig broker;
  broker.broker_type = payload.broker_type == "ibkr" ? kestrova_core::config::BrokerType::Ibkr
                                                     : kestrova_core::config::BrokerType::Dxtrade;
  broker.base_url = payload.base_url;
  if (!payload.gateway_address.empty()) broker.gateway_address = payload.gateway_address;
  broker.client_id = payload.client_id;

  {
    auto settings = co_await env.state->config.lock();
    Kestrova2Config next = *settings;
    next.broker = std::move(broker);
    next.account.id = payload.account_id.empty() ? std::nullopt : std::optional<std::string>(payload.account_id);
    next.account.allow_live = payload.allow_live;
    next.theme = payload.theme;
    next.ui.auto_connect_broker = payload.auto_connect_broker;
    auto pending = write_settings(next);
    auto written = co_await std::move(pending);
    if (!written) co_return std::unexpected(fmt::format("Failed to save config: {}", written.error()));
    *settings = std::move(next);
  }
  emit_hotkeys_updated(env);
  co_return nullptr;
}

rt::Task<CommandResult> close_window(CommandEnv env) {
  if (env.exit) env.exit(0);
  co_return nullptr;
}

rt::Task<CommandResult> save_theme(CommandEnv env, SaveThemeArgs args) {
  const std::string& theme = args.theme;
  auto settings = co_await env.state->config.lock();
  if (theme.empty() || theme == "default") {
    settings->theme.reset();
  } else {
    settings->theme = theme;
  }
  auto pending = write_settings(*settings);
  auto written = co_await std::move(pending);
  if (!written) co_return std::unexpected(fmt::format("Failed to save config: {}", written.error()));
  co_return nullptr;
}

rt::Task<CommandResult> get_ui_settings(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  Json j = Json::object();
  j["splash_timeout_secs"] = settings->ui.splash_timeout_secs;
  const auto& theme = settings->ui.theme ? settings->ui.theme : settings->theme;
  j["theme"] = theme ? Json(*theme) : Json(nullptr);
  j["auto_connect_broker"] = settings->ui.auto_connect_broker;
  co_return j;
}

rt::Task<CommandResult> get_order_settings(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  const auto& o = settings->orders;
  co_return to_json(OrderSettingsPayload{o.default_order_type, o.default_quantity, o.default_tif,
                                         o.default_price_offset, o.close_order_type, o.close_price_offset});
}

rt::Task<CommandResult> save_order_settings(CommandEnv env, SaveOrderSettingsArgs args) {
  const OrderSettingsPayload& p = args.settings;
  auto settings = co_await env.state->config.lock();
  auto& o = settings->orders;
  o.default_order_type = p.default_order_type;
  o.default_quantity = p.default_quantity;
  o.default_tif = p.default_tif;
  o.default_price_offset = p.default_price_offset;
  o.close_order_type = p.close_order_type;
  o.close_price_offset = p.close_price_offset;
  auto pending = write_settings(*settings);
  auto written = co_await std::move(pending);
  if (!written) co_return std::unexpected(written.error());
  co_return nullptr;
}

rt::Task<CommandResult> save_hotkeys(CommandEnv env, SaveHotkeysArgs args) {
  {
    auto settings = co_await env.state->config.lock();
    settings->hotkeys = std::move(args.hotkeys);
    auto pending = write_settings(*settings);
  auto written = co_await std::move(pending);
    if (!written) co_return std::unexpected(written.error());
  }
  emit_hotkeys_updated(env);
  co_return nullptr;
}

CommandResult open_panel(const CommandEnv& env, Panel panel, bool always_on_top) {
  if (!env.app) return std::unexpected(std::string("window host not available"));
  webview::AppHandle& app = *env.app;
  const PanelSpec& spec = spec_of(panel);
  if (app.has_window(spec.label)) {
    if (auto r = app.show(spec.label); !r) return std::unexpected(r.error());
    if (auto r = app.set_always_on_top(spec.label, always_on_top); !r) return std::unexpected(r.error());
    if (auto r = app.set_focus(spec.label); !r) return std::unexpected(r.error());
    return nullptr;
  }
  webview::WindowConfig config;
  config.label = spec.label;
  config.url = spec.url;
  config.title = spec.title;
  config.inner_size = spec.size;
  config.min_inner_size = spec.min_size;
  config.resizable = true;
  config.always_on_top = always_on_top;
  if (auto r = app.create_window(config); !r) return std::unexpected(r.error());
  // Closing a panel only hides it, so its page keeps running and stays current.
  const std::string label = spec.label;
  const std::string closed_event = spec.closed_event;
  app.on_window_event(label, [label, closed_event](webview::AppHandle& handle, webview::WindowEvent& event) {
    if (event.kind != webview::WindowEventKind::CloseRequested) return;
    event.prevent_close = true;
    (void)handle.hide(label);
    handle.emit(closed_event, nullptr);
  });
  return nullptr;
}

CommandResult close_panel(const CommandEnv& env, Panel panel) {
  if (!env.app) return std::unexpected(std::string("window host not available"));
  const PanelSpec& spec = spec_of(panel);
  if (!env.app->has_window(spec.label)) return nullptr;
  if (auto r = env.app->hide(spec.label); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace kestrova2::config_cmds
