// Every wait of the DXtrade adapter, in one place so tests can shrink them.
#pragma once

#include <chrono>

namespace kestrova_core::dxtrade {

struct Timings {
  // The web API agent: the whole request and its reply.
  std::chrono::milliseconds request_timeout{30'000};
  // The order pre-check is only logged, so it may not hold the order back for long: an
  // order must never reach the market long after the click, at a stale price.
  std::chrono::milliseconds precheck_timeout{3'000};

  // The push channel's liveness: a Ping goes out after `liveness_ping_after` without any
  // frame from the server, and the channel ends as not responding after
  // `liveness_give_up` without any (a hung server or a network gone with the connection up).
  std::chrono::milliseconds liveness_ping_after{2'500};
  std::chrono::milliseconds liveness_give_up{8'000};
  // How long our Close waits for the server's answer before the connection is dropped: a
  // server that hangs holds a session's end (and the program's) no longer than this.
  std::chrono::milliseconds close_answer{2'000};

  // The push channel's opening: the read time-out while it drains the first messages, the
  // drain until ACCOUNTS and the short drain after it. No read waits past its drain.
  std::chrono::milliseconds handshake_read_timeout{15'000};
  std::chrono::milliseconds accounts_drain{12'000};
  std::chrono::milliseconds after_accounts_drain{3'000};

  // Connect's account selection: the pause after the switch request, then a drain with a
  // short read time-out; the pause after the stock route was written over the channel.
  std::chrono::milliseconds switch_settle{2'000};
  std::chrono::milliseconds switch_drain{2'000};
  std::chrono::milliseconds switch_read_timeout{500};
  std::chrono::milliseconds route_setting_settle{500};

  // The push thread: its read time-out (a silent channel yields a heartbeat event each
  // time it runs out), the keep-alive text, and the web session refresh with its own
  // request time-out. The first refresh falls due `first_refresh` after the thread starts.
  std::chrono::milliseconds stream_read_timeout{5'000};
  std::chrono::milliseconds keepalive_interval{15'000};
  std::chrono::milliseconds refresh_interval{120'000};
  std::chrono::milliseconds first_refresh{105'000};
  std::chrono::milliseconds refresh_timeout{10'000};
};

}  // namespace kestrova_core::dxtrade
