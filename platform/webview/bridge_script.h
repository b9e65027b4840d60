// The page side of the bridge, injected at document start into the top frame of every
// window: window.__KESTROVA__ with invoke, listen, once and the window operations.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_platform::webview {

// `token` is the window's secret: calls that do not carry it (other frames, scripts
// that post to the message handler directly) are refused by the host.
std::string bridge_script(std::string_view label, std::string_view token);

// The script the host evaluates to deliver one event; `payload_json` is JSON text and
// `target_label` empty for "every window".
std::string event_dispatch_script(std::string_view event, std::string_view target_label,
                                  std::string_view payload_json);

// Prefix of the commands the host serves itself ("plugin:window|set_title").
inline constexpr std::string_view kWindowOpPrefix = "plugin:window|";
// Window notices, delivered only to the window concerned.
inline constexpr std::string_view kResizeEvent = "kestrova://resize";
inline constexpr std::string_view kMoveEvent = "kestrova://move";

}  // namespace kestrova_platform::webview
