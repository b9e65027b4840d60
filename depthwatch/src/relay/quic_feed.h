// The relay's depth feed over QUIC ("brisklane-l2"): one background task per subscription
// connects, authenticates with the API key on a request stream, subscribes the symbol and
// routes the relay's envelopes (datagrams and length-prefixed unidirectional streams) into
// the subscription's queues; after every lost connection it waits and connects again (its
// reconnect delay, or, where the session paces its new connections, for its turn: turns.h),
// until the session's shutdown signal reads true. Every change of its link to the relay
// goes to the session through the link queue (session_wait.h).
//
// Unidirectional streams are read side by side (as many as the transport lets the relay
// open at once), and their messages are handed over in the order the relay opened the
// streams; datagrams as they come. A stream the relay resets, before or after its first
// byte, brings nothing and holds nothing: the streams after it go on at once (the
// transport tells of a stream whose reset was all that came of it, in its place). A stream
// that brings nothing for `Timings::stream_stall` is dropped, so one that never ends holds
// the streams behind it only that long; a second one within twice that time means the
// relay holds its streams open, and the connection counts as broken. What is read ahead of the routing (payloads and datagrams waiting for
// it, payloads being read) stays within kReadAheadBytes; the stream whose turn it is may
// read beyond that what the streams after it hold while they wait for it (so within twice
// kReadAheadBytes).
//
// Every connection, the first one too, tells the relay right after the subscription the
// depth the session started with or asked for last (nothing while it has neither). A
// request stream that can no longer send (the relay stopped it) ends the connection, so the
// relay never misses a depth change while the session believes it went out.
//
// The API key goes only into the auth line: no log line or error text shows it.
#pragma once

#include "depthwatch/src/relay/protocol.h"
#include "depthwatch/src/relay/turns.h"
#include "platform/quic/connection.h"
#include "platform/runtime/watch.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace depthwatch::quic_client {

// Durations of the feed; tests shrink them.
struct Timings {
  // After every ended connection (with turns: the least a lost one waits).
  std::chrono::milliseconds reconnect_delay{3'000};
  // A uni stream bringing nothing this long is dropped (and the streams after it go on).
  std::chrono::milliseconds stream_stall{10'000};
  // The transport's handshake limit, idle time-out (a frozen relay counts as gone after it)
  // and keep-alive pings.
  kestrova_platform::quic::Timings transport{};
};

struct FeedOptions {
  Timings timings{};
  std::string extra_ca_file;  // tests only: a CA trusted besides the system roots
  // The session's say over when each new connection is made (turns.h); none: the feed waits
  // its own reconnect delay.
  relay::ConnectionTurnsPtr turns;
};

inline constexpr const char* kAlpn = "brisklane-l2";
// A unidirectional stream announcing a larger envelope is dropped unread.
inline constexpr std::uint32_t kMaxStreamPayload = 1'000'000;
// Bytes read ahead of the routing: room for two of the largest payloads.
inline constexpr std::size_t kReadAheadBytes = 2u << 20;

// Creates the subscription's queues, starts the feed task for `address` ("quic://host:port")
// and returns the session's ends at once, before any network activity. Call it on a task
// of the runtime. `depth`: the book rows the session starts with (none: the relay's default
// until the control queue asks for others). Never fails: a relay that cannot be reached
// shows as a feed that does not connect, with warnings and a new attempt after every
// reconnect delay.
SubscriptionChannels subscribe(std::string address, std::string symbol, std::optional<std::string> api_key,
                               bool with_luld, bool l1_only, std::optional<std::int32_t> depth,
                               kestrova_platform::runtime::ShutdownReceiver shutdown, FeedOptions options = {});

// The relay's sequence check with its warning line; `last_seq` 0 means none yet.
void track_sequence(std::uint64_t seq, std::uint64_t& last_seq);

// One reply line of the request stream (the tunnel's reader): at most 4096 bytes before the
// line feed, valid UTF-8. Fails with "Response too large", "read_line failed: {stream error}"
// or the UTF-8 error.
boost::asio::awaitable<std::expected<std::string, std::string>> read_line(kestrova_platform::quic::Stream& stream);

}  // namespace depthwatch::quic_client
