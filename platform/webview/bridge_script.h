// The page side of the bridge, injected at document start into the top frame of every
// window: window.__KESTROVA__ with invoke, listen, once and the window operations.
#pragma once

#include <string>
#include <string_view>

namespace kestrova_platform::webview {

// `token` is the window's secret: calls that do not carry it (other frames, scripts
// that post to the message handler directly) are refused by the host.
std::string bridge_script(std::string_view label, std::string_view token);

// Events reach a page through one function the host calls with the event as three
// strings: the body below, the same text for every event (so the web process compiles it
// once), called in the page's main frame with the arguments named here. The payload
// travels as JSON text and is parsed in the page; the target is empty for "every window".
inline constexpr std::string_view kEventArgName = "event";
inline constexpr std::string_view kEventArgTarget = "target";
inline constexpr std::string_view kEventArgPayload = "payload";
inline constexpr std::string_view kEventDeliveryBody =
    "const ipc = window.__KESTROVA_IPC__; return ipc ? ipc.deliver(event, target, payload) : false;";

// Prefix of the commands the host serves itself ("plugin:window|set_title").
inline constexpr std::string_view kWindowOpPrefix = "plugin:window|";
// Window notices, delivered only to the window concerned.
inline constexpr std::string_view kResizeEvent = "kestrova://resize";
inline constexpr std::string_view kMoveEvent = "kestrova://move";

}  // namespace kestrova_platform::webview
