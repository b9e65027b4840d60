// Command harness for black-box tests: the application library with its real adapters,
// driven by one JSON command per line on standard input:
//   {"cmd": NAME, "args": {...}, "id": any, "nowait": bool}
// and reporting on standard output, one JSON object per line:
//   {"reply": NAME, "id": ..., "ok": value}   or   {"reply": NAME, "id": ..., "error": text}
//   {"event": NAME, "target": "main" or null, "payload": value}
//   {"bad_input": text}                      a line that is not such a command
// A command is answered before the next line is read unless it says "nowait"; at the end of
// input the harness waits for every open reply, then ends as the program does (every session
// and the runtime end first) and exits 0. SIGTERM, SIGINT and `close_window` end it the same
// way at once, without waiting for open replies. Settings come from the usual
// configuration folder (HOME / XDG_CONFIG_HOME). Console log lines go to standard error.
// For tests of depth sessions and the broker tunnel: KESTROVA_HARNESS_RELAY_CA names a CA
// file the relay connections trust besides the system's roots, KESTROVA_HARNESS_API_KEY
// is the depth API key in place of the credential store's, and KESTROVA_HARNESS_RELAY_RETRY_MS
// the relay feeds' wait before they connect again, KESTROVA_HARNESS_HEAL_MS how long a burst
// of lost depth datagrams may wait for a snapshot to cover it before the relay's book is
// fetched again, KESTROVA_HARNESS_PAUSE_MS the first pause of the depth task's pacer while the
// relay is at fault, and KESTROVA_HARNESS_GREETING_MS how long a new relay connection's book
// may take to come (for a fake relay that greets no subscriber with one).
// KESTROVA_HARNESS_TWS_REQUEST_MS sets the
// TWS client's limit for one request's answer (a listing of orders among them),
// KESTROVA_HARNESS_RELIST_MS the first pause before a list of orders at connect that was not
// whole is asked again, KESTROVA_HARNESS_DXTRADE_SETTLE_MS each of the DXtrade connect's
// fixed waits (the drain after the accounts, the account switch's pause and drain, the pause
// after the stock route was written), and KESTROVA_HARNESS_END_LISTEN_MS how long the end
// listens for news of working orders once every request sent is answered.
// KESTROVA_HARNESS_FROZEN_CLOCK_MS (epoch milliseconds) is the time every order is logged as
// sent at: a clock that stands still, or one set back.
#include "app/src/settings/settings_file.h"
#include "app/src/depth/session.h"
#include "app/src/commands/dispatcher.h"
#include "app/src/quit.h"
#include "app/src/state.h"
#include "app/src/trading/commands.h"
#include "core/src/dxtrade/mod.h"
#include "core/src/ibkr/mod.h"
#include "core/src/json.h"
#include "platform/webview/event_sink.h"
#include "platform/webview/reply.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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

// A request to end before the input does (a signal, `close_window`): it wakes the input loop
// through a pipe.
class EndRequest {
 public:
  explicit EndRequest(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  void request(int code) {
    int expected = -1;
    code_.compare_exchange_strong(expected, code);
    const char byte = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
    // A command being waited for is not waited for any longer.
    std::lock_guard lock(pending_->mutex);
    pending_->done.notify_all();
  }
  // The exit code asked for, or -1.
  int code() const { return code_.load(); }
  int wake_fd() const { return wake_[0]; }

 private:
  std::shared_ptr<Pending> pending_;
  std::atomic<int> code_{-1};
  int wake_[2];
};

// One line of standard input, or none at its end or at an end request.
class InputLines {
 public:
  explicit InputLines(const EndRequest& end) : end_(end) {}
  std::optional<std::string> next() {
    for (;;) {
      if (const auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (closed_) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, std::string());
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {end_.wake_fd(), POLLIN, 0}};
      if (::poll(fds, end_.wake_fd() >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        closed_ = true;
        continue;
      }
      if (end_.code() >= 0) return std::nullopt;
      if (fds[0].revents == 0) continue;
      char chunk[65536];
      const auto n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  const EndRequest& end_;
  std::string buffer_;
  bool closed_ = false;
};

// SIGTERM and SIGINT only write a byte here; a thread of ours reads it and asks the input
// loop to end. (Blocking the signals would not do: libraries start threads of their own
// before main, and the signal may reach one of them.)
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_end_signal(int) {
  const char byte = 1;
  (void)!::write(g_signal_pipe[1], &byte, 1);
}

}  // namespace

int main() {
  auto pending = std::make_shared<Pending>();
  EndRequest end(pending);
  std::atomic<bool> over{false};
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_end_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::thread signals([&] {
    for (;;) {
      char byte = 0;
      const auto n = ::read(g_signal_pipe[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || over.load()) return;
      end.request(0);
    }
  });

  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "kestrova2", std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(spdlog::color_mode::never)));

  auto loaded = kestrova2::config::Kestrova2Config::load_at_start();
  std::optional<std::string> history;
  if (const auto dir = kestrova2::config::config_dir()) {
    history = kestrova2::order_logger::layout_notice(*dir / "orders.db");
    if (history) spdlog::warn("{}", *history);
  }
  auto state = kestrova2::state::make_combined_state(std::move(loaded.settings), std::move(loaded.notice),
                                                     std::move(history));
  const char* relay_ca = std::getenv("KESTROVA_HARNESS_RELAY_CA");
  const char* api_key = std::getenv("KESTROVA_HARNESS_API_KEY");
  const char* relay_retry = std::getenv("KESTROVA_HARNESS_RELAY_RETRY_MS");
  const char* heal = std::getenv("KESTROVA_HARNESS_HEAL_MS");
  const char* pause = std::getenv("KESTROVA_HARNESS_PAUSE_MS");
  const char* greeting = std::getenv("KESTROVA_HARNESS_GREETING_MS");
  const char* tws_request = std::getenv("KESTROVA_HARNESS_TWS_REQUEST_MS");
  const char* relist = std::getenv("KESTROVA_HARNESS_RELIST_MS");
  const char* frozen = std::getenv("KESTROVA_HARNESS_FROZEN_CLOCK_MS");
  const char* dxtrade_settle = std::getenv("KESTROVA_HARNESS_DXTRADE_SETTLE_MS");
  const char* end_listen = std::getenv("KESTROVA_HARNESS_END_LISTEN_MS");
  auto adapters = kestrova2::trading_cmds::Adapters::defaults();
  if (relay_ca || api_key || relay_retry || heal || pause || greeting) {
    std::optional<std::chrono::milliseconds> retry;
    if (relay_retry) retry = std::chrono::milliseconds(std::strtol(relay_retry, nullptr, 10));
    auto feeds = kestrova2::l2_cmds::Feeds::defaults(relay_ca ? relay_ca : "", retry);
    if (pause) feeds.timings.first_pause = std::chrono::milliseconds(std::strtol(pause, nullptr, 10));
    if (greeting) feeds.timings.greeting_within = std::chrono::milliseconds(std::strtol(greeting, nullptr, 10));
    if (heal) feeds.timings.heal_within = std::chrono::milliseconds(std::strtol(heal, nullptr, 10));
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
  if (frozen) {
    const std::chrono::system_clock::time_point at{std::chrono::milliseconds(std::strtoll(frozen, nullptr, 10))};
    adapters.clock = [at] { return at; };
  }
  if (dxtrade_settle) {
    const std::chrono::milliseconds settle(std::strtol(dxtrade_settle, nullptr, 10));
    kestrova_core::dxtrade::Timings timings;
    timings.after_accounts_drain = settle;
    timings.switch_settle = settle;
    timings.switch_drain = settle;
    timings.route_setting_settle = settle;
    adapters.dxtrade = [timings](const kestrova_core::config::Config& config) {
      return kestrova_core::dxtrade::connect(config, timings);
    };
  }
  kestrova2::trading_cmds::Timings timings;
  if (relist) timings.relist_first = std::chrono::milliseconds(std::strtol(relist, nullptr, 10));
  if (end_listen) timings.end_listen = std::chrono::milliseconds(std::strtol(end_listen, nullptr, 10));
  if (relay_ca || api_key || relay_retry || tws_request || relist || frozen || dxtrade_settle || end_listen) {
    kestrova2::trading_cmds::configure(state, std::move(adapters), timings);
  }
  kestrova2::dispatcher::CommandEnv env{state, std::make_shared<PrintingSink>(),
                                        [&end](int code) { end.request(code); }, nullptr};

  InputLines input(end);
  while (auto next = input.next()) {
    std::string& line = *next;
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
      pending->done.wait(lock, [&] { return *answered || end.code() >= 0; });
    }
  }
  if (end.code() < 0) {
    // The input ended: every command sent is answered first, unless a signal or
    // `close_window` ends the wait.
    std::unique_lock lock(pending->mutex);
    pending->done.wait(lock, [&] { return pending->open == 0 || end.code() >= 0; });
  }
  const int code = end.code() >= 0 ? end.code() : 0;
  const auto begun = std::chrono::steady_clock::now();
  kestrova2::quit::keep_bound(begun, {}, code);
  const bool whole = kestrova2::quit::end_all(state, {}, begun);
  over.store(true);
  on_end_signal(0);
  signals.join();
  return kestrova2::quit::leave(whole, code);
}
