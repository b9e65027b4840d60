// The DXtrade push channel: the Atmosphere protocol over a WebSocket at
// "/client/connector" of the session's server. Opening it drains the server's first
// messages into a fresh trading state.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/push_events.h"
#include "core/src/dxtrade/push_frames.h"
#include "core/src/dxtrade/timings.h"
#include "core/src/state.h"
#include "platform/websocket/blocking_client.h"

#include <chrono>
#include <string>
#include <string_view>

namespace kestrova_core::dxtrade::ws {

namespace websocket = kestrova_platform::websocket;

// One open push channel: the socket, and the message its last frame left unfinished.
struct PushSocket {
  websocket::BlockingWebSocket socket;
  types::PushFrameSplitter frames;
};

// What opening the channel yields.
struct Handshake {
  state::AppState state;    // connected, status "Connected", filled by the first messages
  std::string tracking_id;  // from the frames; may be empty
  PushSocket channel;       // its read time-out is the handshake's
  // When no ACCOUNTS message came: what the server did instead, for the trader ("the server
  // sent nothing on the push channel within 12 s"); empty when one came.
  std::string without_accounts;
  // Whether `state`'s orders are a list the server sent, followed through every drain of
  // this channel.
  OrderListing orders;
};

// "ws://…" or "wss://…" with the connector's query (tracking id "0").
std::string push_address(std::string_view base_url);
// The host part of the base address: after its first "://", up to the next "/".
std::string host_part(std::string_view base_url);

// Opens the channel with the session cookies and drains the first messages: until the
// first ACCOUNTS message (then a short while longer) or the drain's deadline. No read waits
// past its drain's deadline, so a server that sends its first messages at once is done
// with at once. A drain that ends early (Close, broken connection, a server that stopped
// answering) does not fail the handshake. `extra_ca_file`: further trusted CA
// certificates (tests).
broker::Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header, const Timings& timings,
                                    const std::string& extra_ca_file = {});

void set_read_timeout(PushSocket& channel, std::chrono::milliseconds timeout);

// Reads for `duration` (no read waits longer), applying every decoded message to the
// session's state; ends early at a Close message or a broken connection.
void drain_into(Handshake& session, std::chrono::milliseconds duration);

// Closes with a Close message without code or reason; a failure is ignored.
void close_quietly(PushSocket& channel);

}  // namespace kestrova_core::dxtrade::ws
