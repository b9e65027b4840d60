// Every wait of the Interactive Brokers adapter, in one place so tests can shrink them.
#pragma once

#include "platform/tws/client.h"

#include <chrono>

namespace kestrova_core::ibkr {

struct Timings {
  // Positions are polled every `position_poll_steps` x `position_poll_step`; the stop flag
  // is read before every step.
  std::chrono::milliseconds position_poll_step{1'000};
  int position_poll_steps = 10;
  // Pause of the order-update thread when its subscription has nothing to read.
  std::chrono::milliseconds order_idle{100};
  // How long a cancel waits for the gateway to confirm it.
  std::chrono::milliseconds cancel_confirm{10'000};
  // How long an order that went out waits for the gateway's first word on it (its record,
  // a status, an error); without one its outcome is not known.
  std::chrono::milliseconds place_confirm{10'000};
  // How long a status of an order placed here waits for the order's own record (which
  // names its permanent id, the id the order is shown and logged by) before it is reported
  // without it.
  std::chrono::milliseconds record_wait{2'000};
  // Once the connection went, how long the polling thread waits for the other two threads
  // to hand over what arrived before it went, so that its last word comes last.
  std::chrono::milliseconds handover{2'000};
  // Limits of the TWS API client itself: TCP connect, handshake, one-shot requests, and the
  // probe of a quiet gateway (asked for its time after 5 s of silence, lost after 5 s more
  // without a word: a hung gateway is noticed within about 10 s).
  kestrova_platform::tws::Timings client{.liveness_idle = std::chrono::milliseconds(5'000),
                                         .liveness_answer = std::chrono::milliseconds(5'000)};
};

}  // namespace kestrova_core::ibkr
