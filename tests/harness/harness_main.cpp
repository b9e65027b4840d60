// Command harness for black-box tests: the application library with its real adapters,
// driven by one JSON command per line on standard input:
//   {"cmd": NAME, "args": {...}, "id": any, "nowait": bool}
// and reporting on standard output, one JSON object per line:
//   {"reply": NAME, "id": ..., "ok": value}   or   {"reply": NAME, "id": ..., "error": text}
//   {"event": NAME, "target": "main" or null, "payload": value}
//   {"bad_input": text}                      a line that is not such a command
// A command is answered before the next line is read unless it says "nowait"; at the end of
// input the harness waits for every open reply, then exits 0. Settings come from the usual
// configuration folder (HOME / XDG_CONFIG_HOME). Console log lines go to standard error.
// For tests of depth sessions and the broker tunnel: KESTROVA_HARNESS_RELAY_CA names a CA
// file the relay connections trust besides the system's roots, KESTROVA_HARNESS_API_KEY
// is the depth API key in place of the credential store's, and KESTROVA_HARNESS_RELAY_RETRY_MS
// the relay feeds' wait before they connect again. KESTROVA_HARNESS_TWS_REQUEST_MS sets the
// TWS client's limit for one request's answer (a listing of orders among them), and
// KESTROVA_HARNESS_RELIST_MS the first pause before a list of orders at connect that was not
// whole is asked again.
#include "app/src/settings/settings_file.h"
#include "app/src/depth/session.h"
#include "app/src/commands/dispatcher.h"
#include "app/src/state.h"
#include "app/src/trading/commands.h"
#include "core/src/ibkr/mod.h"
#include "core/src/json.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using kestrova_core::json::Json;
namespace webview = kestrova_platform::webview;

std::mutex g_out_mutex;

void print_line(const Json& line) {
  const std::string text = kestrova_core::json::dump_compact(line) + "\n";
  std::lock_guard lock(g_out_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints every event as it is emitted.
class PrintingSink final : public webview::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    print_line(Json{{"event", std::string(event)}, {"target", nullptr}, {"payload", payload}});
  }
  void emit_to(std::string_view label, std::string_view event, const nlohmann::ordered_json& payload) override {
    print_line(Json{{"event", std::string(event)}, {"target", std::string(label)}, {"payload", payload}});
  }
};

struct Pending {
  std::mutex mutex;
  std::condition_variable done;
  int open = 0;
};

}  // namespace

int main() {
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "kestrova2", std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never)));

  auto loaded = kestrova2::config::Kestrova2Config::load_at_start();
  auto state = kestrova2::state::make_combined_state(std::move(loaded.settings), std::move(loaded.notice));
  const char* relay_ca = std::getenv("KESTROVA_HARNESS_RELAY_CA");
  const char* api_key = std::getenv("KESTROVA_HARNESS_API_KEY");
  const char* relay_retry = std::getenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
  const char* tws_request = std::getenv("KESTROVA_HARNESS_TWS_REQUEST_MS");
  const char* relist = std::getenv("KESTROVA_HARNESS_RELIST_MS");
  auto adapters = kestrova2::trading_cmds::Adapters::defaults();
  if (relay_ca || api_key || relay_retry) {
    std::optional<std::chrono::milliseconds> retry;
    if (relay_retry) retry = std::chrono::milliseconds(std::strtol(relay_retry, nullptr, 10));
    auto feeds = kestrova2::l2_cmds::Feeds::defaults(relay_ca ? relay_ca : "", retry);
    if (api_key) feeds.api_key = [key = std::string(api_key)] { return std::optional<std::string>(key); };
    // The broker tunnel trusts the same CA and uses the same key.
    adapters.start_tunnel = kestrova2::trading_cmds::relay_tunnel(relay_ca ? relay_ca : "");
    adapters.api_key = feeds.api_key;
    kestrova2::l2_cmds::configure(state, std::move(feeds));
  }
  if (tws_request) {
    kestrova_core::ibkr::Timings timings;
    timings.client.request = std::chrono::milliseconds(std::strtol(tws_request, nullptr, 10));
    adapters.ibkr = [timings](const kestrova_core::config::Config& config) {
      return kestrova_core::ibkr::connect(config, timings);
    };
  }
  kestrova2::trading_cmds::Timings timings;
  if (relist) timings.relist_first = std::chrono::milliseconds(std::strtol(relist, nullptr, 10));
  if (relay_ca || api_key || relay_retry || tws_request || relist) {
    kestrova2::trading_cmds::configure(state, std::move(adapters), timings);
  }
  kestrova2::dispatcher::CommandEnv env{state, std::make_shared<PrintingSink>(), [](int code) { std::exit(code); },
                                        nullptr};
  auto pending = std::make_shared<Pending>();

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = kestrova_core::json::parse_strict(line);
    if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
      print_line(Json{{"bad_input", line}});
      continue;
    }
    // Members are moved out, never copied: a copy of a JSON value recurses once per level
    // of nesting, and arguments nested deep enough would exhaust the stack.
    Json& request = *parsed;
    const std::string name = request["cmd"].get<std::string>();
    Json args = Json::object();
    if (auto it = request.find("args"); it != request.end()) args = std::move(*it);
    Json id = nullptr;
    if (auto it = request.find("id"); it != request.end()) id = std::move(*it);
    const bool wait = !(request.contains("nowait") && request["nowait"] == true);

    auto answered = std::make_shared<bool>(false);
    {
      std::lock_guard lock(pending->mutex);
      ++pending->open;
    }
    auto reply = webview::Reply::make(name, [pending, answered, name, id](webview::CallOutcome outcome) {
      Json out{{"reply", name}, {"id", id}};
      if (outcome) {
        out["ok"] = std::move(*outcome);
      } else {
        out["error"] = outcome.error();
      }
      print_line(out);
      std::lock_guard lock(pending->mutex);
      --pending->open;
      *answered = true;
      pending->done.notify_all();
    });
    kestrova2::dispatcher::dispatch_or_reject(env, name, std::move(args), std::move(reply));
    if (wait) {
      std::unique_lock lock(pending->mutex);
      pending->done.wait(lock, [&] { return *answered; });
    }
  }
  std::unique_lock lock(pending->mutex);
  pending->done.wait(lock, [&] { return pending->open == 0; });
  return 0;
}
