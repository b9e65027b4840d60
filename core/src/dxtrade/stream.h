// The DXtrade adapter's event stream: one thread that owns the push channel, turns every
// push message into broker events, reports silent periods as heartbeats, and keeps the
// channel and the web session alive. It never reconnects: when the channel fails the
// thread ends and the event channel closes.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/cookies.h"
#include "core/src/dxtrade/push_channel.h"
#include "core/src/dxtrade/timings.h"

#include <memory>
#include <optional>
#include <string>

namespace kestrova_core::dxtrade {

namespace ws {

// Keeps the web session alive from the push thread with a GET of the user settings,
// merging the cookies of the reply (error replies included) into the session's jar.
struct SessionRefresher {
  std::string base_url;
  std::string csrf_token;
  std::string tracking_id;
  std::shared_ptr<auth::SharedCookieJar> cookies;
  std::string extra_ca_file;  // further trusted CA certificates (tests)

  // One refresh with a fresh agent; every outcome is only logged.
  void refresh(std::chrono::milliseconds timeout) const;
};

// The body of the push thread. Returns when the server closes the channel, the channel
// fails, or the receiver of `events` is gone; the socket is closed in every case.
void stream(PushSocket channel, std::optional<SessionRefresher> refresher, broker::EventSender events,
            const Timings& timings);

}  // namespace ws

class DxTradeStreamer final : public broker::BrokerStreamer {
 public:
  DxTradeStreamer(ws::PushSocket channel, std::optional<ws::SessionRefresher> refresher, Timings timings = {});

  // Starts the push thread ("dxtrade-push") with the stream's read time-out.
  broker::Result<broker::StreamStart> start() && override;

 private:
  ws::PushSocket channel_;
  std::optional<ws::SessionRefresher> refresher_;
  Timings timings_;
};

}  // namespace kestrova_core::dxtrade
