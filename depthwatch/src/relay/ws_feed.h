// The relay's depth feed over WebSocket: one background task per subscription connects to
// the relay's address (the API key in its query), subscribes the symbol with JSON text
// messages and routes the MessagePack envelopes of the relay's binary messages into the
// subscription's queues; after a lost connection it waits and connects again (its reconnect
// delay, or, where the session paces its new connections, for its turn: turns.h), until the
// session's shutdown signal reads true or the session stops reading depth, trades or volume.
// Every change of its link to the relay goes to the session through the link queue
// (session_wait.h): reached once subscribed, down with the reason at a failed connect or a
// lost connection. A relay that hangs with its connection up is a lost one: once nothing
// has arrived for a short while the connection pings it, and once nothing at all has
// arrived for the liveness limit the link is down with "no answer from the relay for 8 s".
// A connection this side ends gets a Close message, also when the task is stopped from
// outside (the program's end). Every connection, the first one too, tells the relay right
// after the subscription the depth the session started with or asked for last (nothing
// while it has neither).
//
// Messages are read ahead up to about 2 MB (half of it undecoded in the connection, half
// decoded and waiting to be routed): a burst is decoded as it is read and handed to the
// routing loop in batches, not one message per hand-over.
//
// The connection address carries the API key: log lines show it with the key's value left
// out, and the WebSocket client's error texts never show the query.
#pragma once

#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/runtime/watch.h"
#include "platform/websocket/options.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace depthwatch::ws_client {

// Durations of the feed; tests shrink them.
struct Timings {
  // After a failed connect or a lost connection (with turns: the least it waits).
  std::chrono::milliseconds reconnect_delay{5'000};
  std::chrono::milliseconds read_wait{60'000};       // one turn of waiting for the relay; no message is no fault
  // A connect (TCP, TLS, upgrade) that has not completed by then has failed: a relay that
  // never finishes its handshake is reported like any other that cannot be reached.
  std::optional<std::chrono::milliseconds> connect_timeout{std::chrono::seconds(10)};
  // A ping after a quiet spell; the connection lost after a silence this long. A quiet
  // symbol is no lost feed: a relay that answers the pings stays live.
  kestrova_platform::websocket::Liveness liveness{};
};

struct FeedOptions {
  Timings timings{};
  std::string extra_ca_file;  // tests only: a CA trusted besides the system roots
  // The session's say over when each new connection is made (turns.h); none: the feed waits
  // its own reconnect delay.
  relay::ConnectionTurnsPtr turns;
};

// The configured address with the key added as the query parameter "api_key"
// (percent-encoded; "?" or "&" as the address needs); without a key the address unchanged.
std::string connection_address(std::string_view address, const std::optional<std::string>& api_key);

// Creates the subscription's queues, starts the feed task and returns the session's ends at
// once, before any network activity. Call it on a task of the runtime. `depth`: the book
// rows the session starts with (none: the relay's default until the control queue asks for
// others). Never fails: an unreachable relay, a refused key or a bad address shows as a
// feed that does not connect, with warnings and a new attempt after every reconnect delay.
SubscriptionChannels subscribe(std::string address, std::string symbol, std::optional<std::string> api_key,
                               bool with_luld, bool l1_only, std::optional<std::int32_t> depth,
                               kestrova_platform::runtime::ShutdownReceiver shutdown, FeedOptions options = {});

// The relay's sequence check with its warning line; `last_seq` 0 means none yet.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

}  // namespace depthwatch::ws_client
