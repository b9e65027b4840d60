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
  // Limits of the TWS API client itself: TCP connect, handshake, one-shot requests.
  kestrova_platform::tws::Timings client{};
};

}  // namespace kestrova_core::ibkr
