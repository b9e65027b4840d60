/*
 * Serves the page's settings and panel commands. Incoming payloads are read from JSON with error
 * texts that name members and kinds but never values, and outgoing records are built as JSON
 * objects. Each command that reads or changes the settings takes `env.state->config.lock()` first,
 * and the saving commands keep it while `write_settings` writes the whole record on the blocking
 * pool. `save_config` and `save_hotkeys` emit "hotkeys-updated" only after their block, and with
 * it the lock, has closed. The panel commands need `env.app`, and they hide panels instead of
 * closing them, so a panel's page keeps running.
 */
#include "app/src/settings/commands.h"

#include "app/src/settings/saving.h"
#include "platform/webview/app.h"

#include <fmt/format.h>

namespace kestrova2::config_cmds {

namespace {

namespace json = kestrova_core::json;
namespace webview = kestrova_platform::webview;

// The argument records of the settings commands name the member and the kind of the
// value, never the value: these records carry credentials.
const json::Wording kPayloadWording{
    .kinds = json::kTypeKindNames,
    .not_object = [](std::string_view record, const Json& found) {
      // The record name and the found value's kind make up the text, for example "invalid type: …,
      // expected struct ConfigPayload".
      return fmt::format("invalid type: {}, expected struct {}", json::kind_name(found), record);
    },
    .missing = [](std::string_view, std::string_view key) { return fmt::format("missing field `{}`", key); },
    .wrong_kind = [](std::string_view, std::string_view key, std::string_view expected, const Json& found) {
      // Only the key, the expected kind and the found kind are printed; the found value is never
      // formatted.
      return fmt::format("invalid type for `{}`: {}, expected {}", key, json::kind_name(found), expected);
    },
    .bad_value = [](std::string_view, std::string_view key, std::string_view problem, std::string_view expected,
                    const Json&) {
      // The found value is an unused parameter here: only the reader's problem text and the
      // expected form reach the message.
      return fmt::format("invalid value for `{}`: {}, expected {}", key, problem, expected);
    },
};

// The settings are written back whole, with the lock held; a failed save is reported
// with the save's own text.
using kestrova2::config::Kestrova2Config;

// Writes the whole record on the blocking pool; the caller holds the settings lock.
// Callers build the awaitable in a named local before awaiting it: g++ 12 destroys an
// aggregate argument made inside a co_await expression twice.
rt::Task<std::expected<void, std::string>> write_settings(const CommandEnv& env, Kestrova2Config snapshot) {
  // The settings notice goes to the save as well, because get_ui_settings reports it as where a
  // save kept the file.
  return config::save_settings(std::move(snapshot), env.state->settings_notice);
}

// Without an event handle this does nothing; the event carries a null payload, so listeners read
// the settings again themselves.
void emit_hotkeys_updated(const CommandEnv& env) {
  if (env.events) env.events->emit("hotkeys-updated", nullptr);
}

// Fixed description of a panel window; `closed_event` is emitted to the page when the trader
// closes the panel.
struct PanelSpec {
  const char* label;
  const char* url;
  const char* title;
  webview::Size size;
  webview::Size min_size;
  const char* closed_event;
};

// Only Detached gets the detached spec; every other value maps to the locator panel.
const PanelSpec& spec_of(Panel panel) {
  static const PanelSpec detached{"detached-panel", "index.html?view=detached", "Positions & Orders",
                                  {420, 600},       {300, 200},                 "detached-panel-closed"};
  static const PanelSpec locator{"locator-panel", "index.html?view=locator", "Short Locates",
                                 {700, 260},      {500, 180},                "locator-panel-closed"};
  return panel == Panel::Detached ? detached : locator;
}

}  // namespace

// read_or_error turns the reader's first failure into the error string. broker_type defaults to
// "dxtrade", gateway_address to "" and auto_connect_broker to false; client_id and theme may be
// absent; the rest are required.
std::expected<ConfigPayload, std::string> config_payload_from_json(const Json& value) {
  // Members are read in order; the first failure is the answer.
  return json::read_or_error([&] {
    const json::ObjectReader r(value, "ConfigPayload", kPayloadWording);
    ConfigPayload p;
    p.broker_type = r.value_or<std::string>("broker_type", "dxtrade");
    p.base_url = r.required<std::string>("base_url");
    p.username = r.required<std::string>("username");
    p.password = r.required<std::string>("password");
    p.gateway_address = r.value_or<std::string>("gateway_address", "");
    p.client_id = r.optional<std::int32_t>("client_id");
    p.account_id = r.required<std::string>("account_id");
    p.allow_live = r.required<bool>("allow_live");
    p.theme = r.optional<std::string>("theme");
    p.auto_connect_broker = r.value_or("auto_connect_broker", false);
    return p;
  });
}

// All six members are required, so a partial record is rejected rather than mixed with the stored
// values.
std::expected<OrderSettingsPayload, std::string> order_settings_from_json(const Json& value) {
  return json::read_or_error([&] {
    const json::ObjectReader r(value, "OrderSettingsPayload", kPayloadWording);
    OrderSettingsPayload p;
    p.default_order_type = r.required<std::string>("default_order_type");
    p.default_quantity = r.required<double>("default_quantity");
    p.default_tif = r.required<std::string>("default_tif");
    p.default_price_offset = r.required<double>("default_price_offset");
    p.close_order_type = r.required<std::string>("close_order_type");
    p.close_price_offset = r.required<double>("close_price_offset");
    return p;
  });
}

// Uses the same member names that order_settings_from_json reads, so the page can send back what
// it was given.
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

// The config lock is held across the credential load. A failed load or no stored credentials
// leaves the username empty and password_saved false.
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
  // The stored password never goes to the page: it is always sent empty, and only password_saved
  // tells whether one exists.
  j["password"] = "";
  j["gateway_address"] = c.broker.gateway_address.value_or("");
  // An unset client_id or theme is sent as JSON null rather than being left out.
  j["client_id"] = c.broker.client_id ? Json(*c.broker.client_id) : Json(nullptr);
  j["account_id"] = c.account.id.value_or("");
  j["allow_live"] = c.account.allow_live;
  j["theme"] = c.theme ? Json(*c.theme) : Json(nullptr);
  j["auto_connect_broker"] = c.ui.auto_connect_broker;
  j["password_saved"] = password_saved;
  co_return j;
}

// The credentials are stored first and outside the config lock. Either failure returns before any
// setting is touched. The error text tells a failed blocking task ("Task join error") apart from a
// failed store.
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

  // Any broker_type text other than "ibkr" selects Dxtrade, including unknown values.
  kestrova_core::config::BrokerConfig broker;
  broker.broker_type = payload.broker_type == "ibkr" ? kestrova_core::config::BrokerType::Ibkr
                                                     : kestrova_core::config::BrokerType::Dxtrade;
  broker.base_url = payload.base_url;
  // An empty gateway address is left unset in the new broker record instead of being stored as "".
  if (!payload.gateway_address.empty()) broker.gateway_address = payload.gateway_address;
  broker.client_id = payload.client_id;

  {
    auto settings = co_await env.state->config.lock();
    // The changes go into a copy. `*settings` is replaced only after the write succeeds, so a
    // failed save leaves the settings in memory as they were.
    Kestrova2Config next = *settings;
    next.broker = std::move(broker);
    // An empty account id is stored as no account id.
    next.account.id = payload.account_id.empty() ? std::nullopt : std::optional<std::string>(payload.account_id);
    next.account.allow_live = payload.allow_live;
    next.theme = payload.theme;
    next.ui.auto_connect_broker = payload.auto_connect_broker;
    auto pending = write_settings(env, next);
    auto written = co_await std::move(pending);
    if (!written) co_return std::unexpected(fmt::format("Failed to save config: {}", written.error()));
    *settings = std::move(next);
  }
  // Emitted after the lock is released, so a listener that reads the settings at once does not
  // wait on this command.
  emit_hotkeys_updated(env);
  co_return nullptr;
}

// env.exit is app.exit(0) from handle_command; the null result is still returned to the caller.
rt::Task<CommandResult> close_window(CommandEnv env) {
  if (env.exit) env.exit(0);
  co_return nullptr;
}

rt::Task<CommandResult> save_theme(CommandEnv env, SaveThemeArgs args) {
  const std::string& theme = args.theme;
  auto settings = co_await env.state->config.lock();
  // Both an empty theme and "default" clear the stored theme rather than storing the text.
  if (theme.empty() || theme == "default") {
    settings->theme.reset();
  } else {
    settings->theme = theme;
  }
  auto pending = write_settings(env, *settings);
  auto written = co_await std::move(pending);
  if (!written) co_return std::unexpected(fmt::format("Failed to save config: {}", written.error()));
  co_return nullptr;
}

rt::Task<CommandResult> get_ui_settings(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  Json j = Json::object();
  j["splash_timeout_secs"] = settings->ui.splash_timeout_secs;
  // The theme under `ui` wins; the top-level theme is used only when it is unset.
  const auto& theme = settings->ui.theme ? settings->ui.theme : settings->theme;
  j["theme"] = theme ? Json(*theme) : Json(nullptr);
  j["auto_connect_broker"] = settings->ui.auto_connect_broker;
  // Why the settings file, when there is one, is not used, or where a save kept it, and why
  // the order history is not used; the page shows it.
  std::string notice = env.state->settings_notice->text().value_or("");
  // The two notices are joined with one space: "A" and "B" give "A B", and a lone history notice
  // is sent without a leading space.
  if (const auto& history = env.state->order_history_notice) notice += (notice.empty() ? "" : " ") + *history;
  j["settings_notice"] = notice.empty() ? Json(nullptr) : Json(notice);
  co_return j;
}

rt::Task<CommandResult> get_order_settings(CommandEnv env) {
  auto settings = co_await env.state->config.lock();
  const auto& o = settings->orders;
  // The members are listed in the struct's declaration order, which the aggregate initialization
  // depends on.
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
  auto pending = write_settings(env, *settings);
  auto written = co_await std::move(pending);
  if (!written) co_return std::unexpected(written.error());
  co_return nullptr;
}

// The hotkeys are moved into the settings, and the event is emitted once the lock is released.
rt::Task<CommandResult> save_hotkeys(CommandEnv env, SaveHotkeysArgs args) {
  {
    auto settings = co_await env.state->config.lock();
    settings->hotkeys = std::move(args.hotkeys);
    auto pending = write_settings(env, *settings);
    auto written = co_await std::move(pending);
    if (!written) co_return std::unexpected(written.error());
  }
  emit_hotkeys_updated(env);
  co_return nullptr;
}

// An existing panel is shown, pinned or unpinned, and focused, and the first failing step returns
// its error. Otherwise a resizable window is created from the spec.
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
  // Beside the main window and wholly on its screen: where the desktop would put it, a
  // panel may hang off the screen's edge.
  config.beside = "main";
  // The close handler is registered only for a newly created window, so each label gets it once.
  if (auto r = app.create_window(config); !r) return std::unexpected(r.error());
  // Closing a panel only hides it, so its page keeps running and stays current.
  const std::string label = spec.label;
  const std::string closed_event = spec.closed_event;
  // The label and event name are copied into owned strings for the handler, which outlives this
  // call.
  app.on_window_event(label, [label, closed_event](webview::AppHandle& handle, webview::WindowEvent& event) {
    if (event.kind != webview::WindowEventKind::CloseRequested) return;
    // prevent_close keeps the window and its page alive. A failed hide is ignored, but the page is
    // still told the panel closed.
    event.prevent_close = true;
    (void)handle.hide(label);
    handle.emit(closed_event, nullptr);
  });
  return nullptr;
}

// A panel that was never opened counts as closed, so this returns success without touching the
// host.
CommandResult close_panel(const CommandEnv& env, Panel panel) {
  if (!env.app) return std::unexpected(std::string("window host not available"));
  const PanelSpec& spec = spec_of(panel);
  if (!env.app->has_window(spec.label)) return nullptr;
  if (auto r = env.app->hide(spec.label); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace kestrova2::config_cmds
