// Payloads, text and time helpers, and the per-state session control of the trading
// commands.
#include "app/src/trading_cmds.h"

#include "app/src/config.h"
#include "app/src/trading_internal.h"
#include "core/src/dxtrade/mod.h"
#include "core/src/ibkr/mod.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <clocale>
#include <cwctype>
#include <exception>
#include <locale.h>
#include <unordered_map>
#include <utility>
#include <wctype.h>

namespace kestrova2::trading_cmds {

// ---- adapters and session control -------------------------------------------------------

Adapters Adapters::defaults() {
  // Each connector and lookup is wrapped in a lambda, so config, keyring and broker are touched
  // only when a session calls them, not when the defaults are built.
  Adapters a;
  a.ibkr = [](const kestrova_core::config::Config& config) { return kestrova_core::ibkr::connect(config); };
  a.dxtrade = [](const kestrova_core::config::Config& config) { return kestrova_core::dxtrade::connect(config); };
  a.api_key = [] { return config::l2_keyring_get(); };
  // Unlike the other members, relay_tunnel is called here, and its result is stored as the tunnel
  // starter.
  a.start_tunnel = relay_tunnel();
  a.config_dir = [] { return config::config_dir(); };
  return a;
}

namespace detail {

namespace {
// Guards g_controls; control_for holds it across both the pruning pass and the lookup.
std::mutex g_controls_mutex;
// Keyed by raw address, so a new CombinedState placed where a freed one lived would find the old
// entry; the owner check in control_for tells them apart.
std::unordered_map<const CombinedState*, std::shared_ptr<SessionControl>> g_controls;
}  // namespace

// Returns the single SessionControl for a live state, creating it on first use; configure and the
// session commands reach the same control through this map.
std::shared_ptr<SessionControl> control_for(const std::shared_ptr<CombinedState>& state) {
  std::lock_guard lock(g_controls_mutex);
  // A state that is gone may have left its address to a new one: its control goes too.
  for (auto it = g_controls.begin(); it != g_controls.end();) {
    // Every call erases the entries whose owner has expired, so the map does not grow with states
    // that are gone.
    it = it->second->owner.expired() ? g_controls.erase(it) : std::next(it);
  }
  // operator[] inserts an empty slot the first time a state is seen.
  auto& slot = g_controls[state.get()];
  // A slot whose owner no longer locks to this very state is replaced, so a reused address never
  // inherits stale adapters or timings.
  if (!slot || slot->owner.lock() != state) {
    slot = std::make_shared<SessionControl>();
    slot->owner = state;
  }
  return slot;
}

// Does nothing without a sink, and only std::exception from the sink is swallowed, so a failed
// emit never aborts the command that sent it.
void emit(const EventSinkPtr& events, std::string_view event, const Json& payload) {
  if (!events) return;
  try {
    events->emit(event, payload);
  } catch (const std::exception&) {
    // Emitting is fire-and-forget.
  }
}

// Same rules as emit, but addressed only to the window labelled main.
void emit_main(const EventSinkPtr& events, std::string_view event, const Json& payload) {
  if (!events) return;
  try {
    events->emit_to("main", event, payload);
  } catch (const std::exception&) {
  }
}

// Sends text that is already serialized, such as trading_state_payload builds; it is taken by
// value so it can be moved into the sink.
void emit_main_text(const EventSinkPtr& events, std::string_view event, std::string payload_json) {
  if (!events) return;
  try {
    events->emit_text_to("main", event, std::move(payload_json));
  } catch (const std::exception&) {
  }
}

// Function-local static: the clone is made on first use, so it must come after start-up has
// installed the default logger.
spdlog::logger& log() {
  // Cloned from the console logger that start-up installed, so the lines share its sink.
  static const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger()->clone("kestrova2::trading_cmds");
  return *logger;
}

std::string join_error(const rt::JoinError& error) { return fmt::format("Task join error: {}", error.message); }

// Any broker type other than Ibkr is labelled dxTrade.
rt::Task<std::string> broker_label(CombinedState& state) {
  auto settings = co_await state.config.lock();
  co_return settings->broker.broker_type == kestrova_core::config::BrokerType::Ibkr ? std::string("IBKR")
                                                                                   : std::string("dxTrade");
}

// Copies the shared pointer under the broker lock and releases the lock on return, so callers use
// the handle without holding it.
rt::Task<std::shared_ptr<const broker::BrokerHandle>> copy_handle(CombinedState& state) {
  auto slot = co_await state.broker.lock();
  co_return *slot;
}

}  // namespace detail

// Both fields are replaced under the control's mutex, so readers taking that mutex never see
// adapters and timings from different calls.
void configure(const std::shared_ptr<CombinedState>& state, Adapters adapters, Timings timings) {
  auto control = detail::control_for(state);
  std::lock_guard lock(control->mutex);
  control->adapters = std::move(adapters);
  control->timings = timings;
}

// ---- payloads ---------------------------------------------------------------------------

Json to_json(const BrokerConnectionPayload& payload) {
  Json j = Json::object();
  j["connected"] = payload.connected;
  // A missing account is written as JSON null rather than omitted, so the key is always present.
  j["account"] = payload.account ? Json(*payload.account) : Json(nullptr);
  j["status"] = payload.status;
  return j;
}

std::string trading_state_payload(const kestrova_core::state::AppState& state) {
  // Written as text directly: the whole state goes out on every change.
  std::string text = "{\"state\":";
  // The state appends its own JSON, giving {"state":{...}} without building an intermediate Json
  // object.
  state.append_json_text(text);
  text += '}';
  return text;
}

// ---- text ---------------------------------------------------------------------------------

namespace {

locale_t utf8_locale() {
  // A null result means the locale is missing; to_upper then leaves non-ASCII code points as they
  // are.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// One code point from `text` at `i`; none (and `i` unchanged) for a malformed sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before the loop, so a truncated sequence never reads past the view.
  if (i + length > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, E0 80 80 builds 0 and fails kMin[3] = 0x800; only lengths 2, 3 and 4 reach this
  // index.
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += length;
  return cp;
}

void encode_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = decode_utf8(text, i);
    if (!cp) {
      // Malformed bytes are copied one at a time, since decode_utf8 did not move i.
      out += text[i++];
      continue;
    }
    if (*cp < 0x80) {
      const char c = static_cast<char>(*cp);
      // ASCII letters are upper-cased without the locale, so they work even if it failed to load.
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else if (*cp == 0xDF) {
      // Written by hand because towupper_l can return only a single code point.
      out += "SS";  // the one full mapping a symbol or query may plausibly hold
    } else if (loc != locale_t{}) {
      encode_utf8(static_cast<char32_t>(towupper_l(static_cast<wint_t>(*cp), loc)), out);
    } else {
      encode_utf8(*cp, out);
    }
  }
  return out;
}

// Takes the first field, in key order, whose name contains EASY_TO_BORROW: exactly "true" gives
// ETB and any other value HTB; no fields or no such key gives none.
std::optional<std::string> borrow_status_from(const std::optional<std::map<std::string, std::string>>& fields) {
  if (!fields) return std::nullopt;
  for (const auto& [key, value] : *fields) {
    if (key.find("EASY_TO_BORROW") != std::string::npos) {
      return value == "true" ? std::string("ETB") : std::string("HTB");
    }
  }
  return std::nullopt;
}

// ---- New York time --------------------------------------------------------------------------

namespace {

const date::time_zone* new_york() {
  // Looked up once; a lookup that throws is logged and cached as null, so later calls fall back
  // without retrying.
  static const date::time_zone* zone = []() -> const date::time_zone* {
    try {
      return date::locate_zone("America/New_York");
    } catch (const std::exception& e) {
      spdlog::warn("America/New_York time zone unavailable: {}", e.what());
      return nullptr;
    }
  }();
  return zone;
}

// 18 h × 3,600,000 ms = 64,800,000; used as the day-start fallback when the zone cannot be used.
constexpr std::int64_t kEighteenHoursMs = 64'800'000;

// The calendar's range, a day inside it on each side so no zone offset leaves it.
bool within_calendar(std::int64_t ms) {
  using std::chrono::milliseconds;
  // Both bounds are computed once; the one-day margin keeps the zone offset applied by to_local
  // from leaving the representable years.
  static const std::int64_t lo =
      std::chrono::duration_cast<milliseconds>(
          (date::sys_days{date::year{-32767} / 1 / 1} + date::days{1}).time_since_epoch())
          .count();
  static const std::int64_t hi =
      std::chrono::duration_cast<milliseconds>(
          (date::sys_days{date::year{32767} / 12 / 31} - date::days{1}).time_since_epoch())
          .count();
  return ms >= lo && ms <= hi;
}

}  // namespace

// Converts now to New York local time, floors it to the day, then maps that local midnight back to
// UTC using the offset in force at that moment.
std::int64_t new_york_day_start_ms(std::int64_t now_ms) {
  using std::chrono::milliseconds;
  const auto* zone = new_york();
  // Without the zone, or outside the calendar range, the answer is now minus 18 hours.
  if (zone == nullptr || !within_calendar(now_ms)) return now_ms - kEighteenHoursMs;
  const date::sys_time<milliseconds> now{milliseconds{now_ms}};
  const auto local = zone->to_local(now);
  const date::local_days day = date::floor<date::days>(local);
  const auto info = zone->get_info(date::local_seconds{day.time_since_epoch()});
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous: {  // `first` holds the earlier of the two instants
      // Subtracting the offset maps local midnight to UTC: with an offset of -5 h, the start is
      // midnight plus 5 h in UTC.
      const auto start = date::sys_seconds{day.time_since_epoch() - info.first.offset};
      return std::chrono::duration_cast<milliseconds>(start.time_since_epoch()).count();
    }
    // A midnight skipped by a clock change has no instant, so the 18-hour fallback is used.
    case date::local_info::nonexistent:
    default:
      return now_ms - kEighteenHoursMs;
  }
}

std::string new_york_time_text(std::int64_t time_ms) {
  using std::chrono::milliseconds;
  const auto* zone = new_york();
  // Empty text stands for no time, both when the zone is missing and when the instant is out of
  // range.
  if (zone == nullptr || !within_calendar(time_ms)) return {};
  try {
    const date::sys_time<milliseconds> instant{milliseconds{time_ms}};
    // Formats the instant's New York wall-clock time as hours, minutes and seconds; a formatting
    // exception also gives empty text.
    return date::format("%H:%M:%S", date::make_zoned(zone, instant));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace kestrova2::trading_cmds
