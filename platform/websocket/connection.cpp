// The one translation unit that compiles Beast's HTTP code and Asio's TLS: the connection
// behind both faces of the WebSocket client, for ws:// (plain TCP) and wss:// (OpenSSL).
// Beast writes the upgrade request and reads the answer; the frames after it are our own
// (frames.h), read a chunk at a time.
#include "platform/websocket/connection.h"

#include "platform/net/keepalive.h"
#include "platform/websocket/frames.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova_platform::websocket::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = kestrova_platform::net;
using tcp = asio::ip::tcp;
// A strand, held as a plain executor.
using Strand = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// Bytes asked of the stream per read: a burst of small messages is taken in few reads.
constexpr std::size_t kReadChunk = 64u * 1024u;
constexpr std::uint8_t kOpText = 1;
constexpr std::uint8_t kOpBinary = 2;
constexpr std::uint8_t kOpClose = 8;
constexpr std::uint8_t kOpPing = 9;
constexpr std::uint8_t kOpPong = 10;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The bytes of a message under way that one span of the liveness limit must bring.
std::size_t least_message_bytes(const Liveness& limits) {
  return static_cast<std::size_t>(static_cast<double>(limits.slowest_message_rate) *
                                  std::chrono::duration<double>(limits.give_up_after).count());
}

// "8 s", or "400 ms" for a duration of no whole seconds.
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Sec-WebSocket-Key: 16 fresh random bytes in Base64.
std::string make_key() {
  unsigned char bytes[16] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a WebSocket key");
  return base64(bytes, sizeof bytes);
}

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string expected_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
  return base64(digest, size);
}

// What is wrong with a "101" answer to our upgrade request, if anything.
std::optional<std::string> bad_upgrade_answer(const http::response<http::string_body>& response, const std::string& key) {
  if (response.version() != 11) return "the answer is not HTTP/1.1";
  const auto connection = response.find(http::field::connection);
  if (connection == response.end() || !http::token_list{connection->value()}.exists("upgrade")) {
    return "the answer has no \"Connection: upgrade\"";
  }
  const auto upgrade = response.find(http::field::upgrade);
  if (upgrade == response.end() || !beast::iequals(upgrade->value(), "websocket")) {
    return "the answer has no \"Upgrade: websocket\"";
  }
  const auto accept = response.find(http::field::sec_websocket_accept);
  if (accept == response.end() || accept->value() != expected_accept(key)) {
    return "the answer's Sec-WebSocket-Accept does not match the key";
  }
  // No extension or subprotocol was offered, so none may be chosen.
  if (response.find(http::field::sec_websocket_extensions) != response.end()) {
    return "the server chose an extension that was not offered";
  }
  if (response.find(http::field::sec_websocket_protocol) != response.end()) {
    return "the server chose a subprotocol that was not offered";
  }
  return std::nullopt;
}

template <bool Tls>
class StreamConnection final : public Connection, public std::enable_shared_from_this<StreamConnection<Tls>> {
  using Stream = std::conditional_t<Tls, asio::ssl::stream<tcp::socket>, tcp::socket>;

 public:
  StreamConnection(const asio::any_io_executor& executor, ConnectOptions options, Address address)
      : Connection(options.read_ahead_bytes),
        strand_(asio::make_strand(executor)),
        options_(std::move(options)),
        address_(std::move(address)),
        resolver_(strand_),
        deadline_(strand_),
        write_timer_(strand_),
        close_timer_(strand_),
        liveness_timer_(strand_),
        tls_(make_tls_context(options_.extra_ca_file, tls_setup_error_)),
        stream_(make_stream(strand_, tls_.get())),
        reader_(options_.max_message_bytes) {}

  void start_connect(Done done) override {
    auto self = this->shared_from_this();
    asio::co_spawn(
        strand_, [self]() { return self->connect_steps(); },
        [self, done = std::move(done)](std::exception_ptr failure, std::expected<void, WsError> result) mutable {
          if (failure) {
            result = std::unexpected(WsError::make(WsErrorKind::Disconnected, "the connection attempt failed"));
            self->shut(WsError::make(WsErrorKind::Closed, "the connection attempt failed"));
          }
          done(std::move(result));
        });
  }

  void send(MessageType type, std::string data, Done done) override {
    asio::post(strand_, [self = this->shared_from_this(), type, data = std::move(data), done = std::move(done)]() mutable {
      if (self->state_ != State::Open) {
        done(std::unexpected(self->not_open_error()));
        return;
      }
      self->writes_.push_back(
          Pending{client_frame(type == MessageType::Text ? kOpText : kOpBinary, data), std::move(done), false});
      self->pump();
    });
  }

  void close(std::uint16_t code, std::string reason, Done done) override {
    asio::post(strand_, [self = this->shared_from_this(), code, reason = std::move(reason), done = std::move(done)]() mutable {
      if (self->state_ != State::Open) {
        done(std::unexpected(self->not_open_error()));
        return;
      }
      self->state_ = State::Closing;
      self->close_asked_ = true;
      self->queue_close(code, reason, std::move(done));
    });
  }

  void abort() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      self->shut(WsError::make(WsErrorKind::Closed, "the connection was closed on this side"));
    });
  }

 protected:
  void read_next() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->process(); });
  }

 private:
  // Failing: the peer broke the protocol; our Close goes out, nothing more is read.
  enum class State { Idle, Connecting, Open, Closing, Failing, Closed };

  struct Pending {
    std::string frame;  // the whole frame, masked
    Done done;          // none for the connection's own control frames
    bool close = false;
    bool pong = false;
  };

  // What a pass over the bytes read so far ended with.
  enum class Parsed {
    NeedBytes,  // every whole frame was taken: read more
    Full,       // the inbox took what it had room for
    Stop,       // the connection ends or is closing down: read no more
  };

  static std::unique_ptr<asio::ssl::context> make_tls_context(const std::string& extra_ca, std::string& error) {
    if constexpr (!Tls) {
      return nullptr;
    } else {
      auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      boost::system::error_code ec;
      context->set_default_verify_paths(ec);
      if (!extra_ca.empty()) {
        context->load_verify_file(extra_ca, ec);
        if (ec) error = fmt::format("cannot read the CA file {}: {}", extra_ca, ec.message());
      }
      context->set_verify_mode(asio::ssl::verify_peer);
      SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
      return context;
    }
  }

  static Stream make_stream(const Strand& strand, asio::ssl::context* tls) {
    if constexpr (Tls) {
      return Stream(strand, *tls);
    } else {
      (void)tls;
      return Stream(strand);
    }
  }

  tcp::socket& socket() {
    if constexpr (Tls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  void close_socket() {
    boost::system::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
  }

  WsError not_open_error() const {
    if (state_ == State::Idle || state_ == State::Connecting) {
      return WsError::make(WsErrorKind::Closed, "the connection is not open");
    }
    return WsError::make(WsErrorKind::Closed, "the connection is closed");
  }

  // An error of a connect step; an abort or the connect deadline explains any of them.
  WsError connect_error(WsErrorKind kind, std::string text) const {
    if (aborted_) return WsError::make(WsErrorKind::Closed, "the connection attempt was stopped");
    if (connect_timed_out_) {
      return WsError::make(WsErrorKind::Timeout, fmt::format("connecting to {} timed out after {} ms",
                                                             address_.authority, options_.connect_timeout->count()));
    }
    return WsError::make(kind, std::move(text));
  }

  std::string tls_failure(const boost::system::error_code& ec) {
    std::string text = "TLS handshake with " + address_.authority + " failed: " + ec.message();
    if constexpr (Tls) {
      const long verify = SSL_get_verify_result(stream_.native_handle());
      if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    }
    return text;
  }

  asio::awaitable<std::expected<void, WsError>> connect_steps() {
    if (state_ != State::Idle) co_return std::unexpected(WsError::make(WsErrorKind::InvalidRequest, "already connecting"));
    state_ = State::Connecting;
    if (!tls_setup_error_.empty()) co_return fail_connect(WsError::make(WsErrorKind::Tls, tls_setup_error_));
    if (auto bad = check_request_headers(options_.headers)) co_return fail_connect(std::move(*bad));
    if (options_.connect_timeout) {
      deadline_.expires_after(*options_.connect_timeout);
      deadline_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
        if (ec || self->state_ != State::Connecting) return;
        self->connect_timed_out_ = true;
        self->resolver_.cancel();
        self->close_socket();
      });
    }
    auto steps = open_steps();
    std::expected<void, WsError> opened = co_await std::move(steps);
    deadline_.cancel();
    if (opened && (aborted_ || connect_timed_out_)) opened = std::unexpected(connect_error(WsErrorKind::Closed, ""));
    if (!opened) co_return fail_connect(std::move(opened.error()));
    state_ = State::Open;
    start_liveness();
    process();
    co_return std::expected<void, WsError>{};
  }

  std::unexpected<WsError> fail_connect(WsError error) {
    shut(WsError::make(WsErrorKind::Closed, "the connection attempt failed"));
    return std::unexpected(std::move(error));
  }

  asio::awaitable<std::expected<void, WsError>> open_steps() {
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto [resolve_error, endpoints] =
        co_await resolver_.async_resolve(address_.host, std::to_string(address_.port), token);
    if (resolve_error) {
      co_return std::unexpected(connect_error(
          WsErrorKind::Connect, fmt::format("cannot resolve {}: {}", address_.host, resolve_error.message())));
    }
    auto [connect_error_code, endpoint] = co_await asio::async_connect(socket(), endpoints, token);
    (void)endpoint;
    if (connect_error_code || aborted_ || connect_timed_out_) {
      co_return std::unexpected(connect_error(
          WsErrorKind::Connect, fmt::format("cannot connect to {}: {}", address_.authority, connect_error_code.message())));
    }
    boost::system::error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    // A peer that goes silent without closing (host suspended, NAT entry dropped) ends the
    // connection within about 30 s instead of leaving it open and quiet for good.
    net::enable_keepalive(socket().native_handle());

    if constexpr (Tls) {
      SSL* ssl = stream_.native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (is_ip_literal(address_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, address_.host.c_str());
      } else {
        // SNI (SSL_set_tlsext_host_name is a macro with an old-style cast).
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(address_.host.c_str()));
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, address_.host.c_str(), 0);
      }
      auto [tls_error] = co_await stream_.async_handshake(asio::ssl::stream_base::client, token);
      if (tls_error || aborted_ || connect_timed_out_) {
        co_return std::unexpected(connect_error(WsErrorKind::Tls, tls_failure(tls_error)));
      }
    }
    auto upgrading = upgrade();
    co_return co_await std::move(upgrading);
  }

  // The upgrade request as a browser sends it: Host, the caller's headers, then the
  // protocol's own headers. Bytes the server sent after its answer are the first frames.
  asio::awaitable<std::expected<void, WsError>> upgrade() {
    const auto token = asio::as_tuple(asio::use_awaitable);
    std::string host = address_.authority;
    for (const auto& h : options_.headers) {
      if (beast::iequals(h.name, "Host")) host = h.value;
    }
    const std::string key = make_key();
    http::request<http::empty_body> request{http::verb::get, address_.target, 11};
    request.set(http::field::host, host);
    for (const auto& h : options_.headers) {
      if (!beast::iequals(h.name, "Host")) request.insert(h.name, h.value);
    }
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, "13");
    request.insert(http::field::sec_websocket_key, key);
    auto [write_error, written] = co_await http::async_write(stream_, request, token);
    (void)written;
    if (write_error) {
      co_return std::unexpected(
          connect_error(WsErrorKind::Handshake, fmt::format("the upgrade failed: {}", write_error.message())));
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    auto [read_error, read] = co_await http::async_read(stream_, buffer, parser, token);
    (void)read;
    if (read_error || aborted_ || connect_timed_out_) {
      co_return std::unexpected(
          connect_error(WsErrorKind::Handshake, fmt::format("the upgrade failed: {}", read_error.message())));
    }
    const auto& response = parser.get();
    const int status = static_cast<int>(response.result_int());
    if (response.result() != http::status::switching_protocols) {
      std::string text = fmt::format("the server refused the upgrade: HTTP {} {}", status, std::string(response.reason()));
      // A redirect is never followed: the upgrade's headers (a session cookie) stay
      // with the server they were addressed to.
      const auto location = response.find(http::field::location);
      if (status >= 300 && status < 400 && location != response.end()) {
        text += fmt::format(" (a redirect to {}, not followed)", location_origin(address_, location->value()));
      }
      co_return std::unexpected(WsError::make(WsErrorKind::Handshake, std::move(text), status));
    }
    if (auto bad = bad_upgrade_answer(response, key)) {
      co_return std::unexpected(WsError::make(WsErrorKind::Handshake, "the upgrade failed: " + *bad));
    }
    const auto early = buffer.cdata();
    rbuf_.resize(kReadChunk + early.size());
    std::memcpy(rbuf_.data(), early.data(), early.size());
    rend_ = early.size();
    co_return std::expected<void, WsError>{};
  }

  // ---- reading ------------------------------------------------------------------------

  // Takes the frames read so far while the inbox has room, then reads on; pauses (until
  // read_next) when the inbox is full. After a Close of ours the peer's answer is waited
  // for whatever the inbox holds: the messages before it are no longer wanted.
  void process() {
    if (paused_since_) resume_clocks();
    while (!reading_ && (state_ == State::Open || state_ == State::Closing) && !peer_closed_) {
      std::optional<std::size_t> room =
          close_asked_ ? std::optional<std::size_t>(std::numeric_limits<std::size_t>::max()) : room_to_read();
      if (!room) {
        paused_since_ = Clock::now();
        return;
      }
      const Parsed parsed = parse_buffered(*room);
      if (parsed == Parsed::Stop) return;
      if (parsed == Parsed::NeedBytes) read_stream();
    }
  }

  Parsed parse_buffered(std::size_t room) {
    std::size_t batch_bytes = 0;
    bool finished = false;  // a message was completed in this pass
    Parsed parsed = Parsed::NeedBytes;
    while (batch_bytes < room) {
      auto step = reader_.next(std::string_view(rbuf_.data() + rbegin_, rend_ - rbegin_));
      if (!step) {
        deliver_messages(batch_);
        const FrameError& error = step.error();
        fail_with_close(WsError::make(WsErrorKind::Protocol, error.close_code == kCloseTooBig
                                                                 ? error.text
                                                                 : "WebSocket protocol error: " + error.text),
                        error.close_code, error.text);
        return Parsed::Stop;
      }
      rbegin_ += step->consumed;
      if (!step->event) {
        if (step->consumed == 0) break;
        continue;
      }
      Incoming& in = *step->event;
      switch (in.kind) {
        case Incoming::Kind::Text:
        case Incoming::Kind::Binary:
          finished = true;
          if (close_asked_) break;
          batch_bytes += held_bytes(in.data.size());
          batch_.push_back(Message{in.kind == Incoming::Kind::Text ? MessageType::Text : MessageType::Binary,
                                   std::move(in.data), 0});
          break;
        case Incoming::Kind::Ping:
          if (state_ == State::Open) answer_ping(in.data);
          break;
        case Incoming::Kind::Pong:
          break;
        case Incoming::Kind::Close:
          if (!close_asked_) batch_.push_back(Message{MessageType::Close, std::move(in.data), in.close_code});
          deliver_messages(batch_);
          peer_closed(in.close_code);
          return Parsed::Stop;
      }
    }
    if (batch_bytes >= room) parsed = Parsed::Full;
    deliver_messages(batch_);
    // Reading stops only between two messages; waiting for bytes, a message or a frame may
    // be under way (a frame's header or a control frame is taken whole, so it waits unread).
    // Its progress is measured from the read that began it: all its bytes came since.
    if (parsed == Parsed::NeedBytes && (reader_.in_message() || rbegin_ != rend_)) {
      if (!unfinished_since_ || finished) {
        unfinished_since_ = last_arrival_;
        unfinished_bytes_ = 0;
      }
    } else {
      unfinished_since_.reset();
    }
    return parsed;
  }

  // A pong still waiting to go out answers the newest ping instead (the protocol allows
  // answering only the last), so a peer that pings faster than it reads queues no more.
  void answer_ping(std::string_view payload) {
    std::string frame = client_frame(kOpPong, payload);
    for (std::size_t i = writing_ ? 1 : 0; i < writes_.size(); ++i) {
      if (writes_[i].pong) {
        writes_[i].frame = std::move(frame);
        return;
      }
    }
    writes_.push_back(Pending{std::move(frame), {}, false, true});
    pump();
  }

  void read_stream() {
    // What is left unread is at most a frame header or a control frame: moved to the front.
    const std::size_t left = rend_ - rbegin_;
    if (rbegin_ != 0) std::memmove(rbuf_.data(), rbuf_.data() + rbegin_, left);
    rbegin_ = 0;
    rend_ = left;
    if (rbuf_.size() < left + kReadChunk) rbuf_.resize(left + kReadChunk);
    reading_ = true;
    stream_.async_read_some(asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_),
                            asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                             boost::system::error_code ec, std::size_t n) {
                              self->on_read(ec, n);
                            }));
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    reading_ = false;
    if (state_ == State::Closed) return;
    if (state_ == State::Failing) {
      // Failed while this read was under way: what it brought is dropped, and the drain
      // takes over once our Close is out.
      if (ec) {
        shut(*failure_);
      } else if (close_sent_) {
        drain_until_end();
      }
      return;
    }
    if (ec) {
      fail(stream_error(ec));
      return;
    }
    rend_ += n;
    last_arrival_ = Clock::now();
    process();
  }

  // ---- liveness -----------------------------------------------------------------------
  //
  // One timer, re-armed at each wake-up for the next moment something is due; a read only
  // notes its time. Reading paused for lack of room does not count against the peer: the
  // clocks move on by the pause when reading resumes.

  void start_liveness() {
    if (!options_.liveness) return;
    last_arrival_ = last_ping_ = Clock::now();
    arm_liveness(last_arrival_ + options_.liveness->ping_after);
  }

  void arm_liveness(Clock::time_point at) {
    liveness_timer_.expires_at(at);
    liveness_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->check_liveness();
    });
  }

  void resume_clocks() {
    const auto paused = Clock::now() - *std::exchange(paused_since_, std::nullopt);
    last_arrival_ += paused;
    if (unfinished_since_) *unfinished_since_ += paused;
  }

  void check_liveness() {
    if (state_ != State::Open) return;
    const Liveness& limits = *options_.liveness;
    const auto now = Clock::now();
    if (paused_since_) {
      arm_liveness(now + limits.ping_after);
      return;
    }
    if (now - last_arrival_ >= limits.give_up_after) {
      // Bytes the kernel holds and a busy thread has not read yet are an answer too.
      boost::system::error_code ec;
      if (socket().available(ec) == 0 || ec) {
        shut(WsError::make(WsErrorKind::Unanswered,
                           fmt::format("no answer from the peer for {}", duration_text(limits.give_up_after))));
        return;
      }
      last_arrival_ = now;
    }
    if (unfinished_since_ && now - *unfinished_since_ >= limits.give_up_after) {
      // A message under way is judged by what it brought in the span, not by its age: a
      // slow link takes long over a large one and still keeps it coming.
      const std::size_t brought = reader_.message_bytes() - unfinished_bytes_;
      if (brought >= least_message_bytes(limits)) {
        unfinished_since_ = now;
        unfinished_bytes_ = reader_.message_bytes();
      } else if (boost::system::error_code ec; socket().available(ec) == 0 || ec) {
        const std::string what = fmt::format("a message arriving at under {} bytes a second", limits.slowest_message_rate);
        fail_with_close(WsError::make(WsErrorKind::Protocol, "WebSocket protocol error: " + what), kCloseProtocolError,
                        what);
        return;
      }
      // Else bytes a busy thread has not read yet may make up the amount: judged once they are.
    }
    if (now - std::max(last_arrival_, last_ping_) >= limits.ping_after) {
      writes_.push_back(Pending{client_frame(kOpPing, {}), {}, false, false});
      last_ping_ = now;
      pump();
    }
    auto next = std::min(std::max(last_arrival_, last_ping_) + limits.ping_after, last_arrival_ + limits.give_up_after);
    if (unfinished_since_) next = std::min(next, *unfinished_since_ + limits.give_up_after);
    arm_liveness(std::max(next, now + std::chrono::milliseconds(1)));
  }

  // ---- closing ------------------------------------------------------------------------

  void queue_close(std::uint16_t code, std::string_view reason, Done done) {
    writes_.push_back(Pending{client_frame(kOpClose, close_payload(code, reason)), std::move(done), true});
    pump();
  }

  // The peer broke the protocol: the consumer hears of it at once, the peer gets a Close
  // with the code (after a frame already going out) and then the end of the stream, and
  // nothing more of what it sends is taken.
  void fail_with_close(const WsError& error, std::uint16_t code, std::string_view reason) {
    if (state_ != State::Open) {
      fail(error);
      return;
    }
    state_ = State::Failing;
    failure_ = error;
    liveness_timer_.cancel();
    deliver_end(error);
    std::vector<Pending> dropped = take_queued_writes();
    writes_.push_back(Pending{client_frame(kOpClose, close_payload(code, reason)), {}, true});
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec && self->state_ == State::Failing) self->shut(*self->failure_);
    });
    for (auto& op : dropped) {
      if (op.done) op.done(std::unexpected(error));
    }
    pump();
  }

  // The writes not yet under way, oldest first; the queue keeps the one being written.
  std::vector<Pending> take_queued_writes() {
    std::vector<Pending> queued;
    const std::size_t keep = writing_ ? 1u : 0u;
    for (std::size_t i = keep; i < writes_.size(); ++i) queued.push_back(std::move(writes_[i]));
    writes_.erase(writes_.begin() + static_cast<std::ptrdiff_t>(std::min(keep, writes_.size())), writes_.end());
    return queued;
  }

  // The peer's Close was read: answered (with its code) unless ours went out already;
  // the connection is torn down once both are through.
  void peer_closed(std::uint16_t code) {
    peer_closed_ = true;
    if (state_ == State::Open) {
      state_ = State::Closing;
      queue_close(code, {}, {});
      return;
    }
    if (close_sent_) tear_down();
  }

  void on_close_sent() {
    close_sent_ = true;
    if (state_ == State::Failing) {
      // Our end of the stream follows the Close; what the peer still sends is read and
      // dropped until it ends its side (close_timeout at most).
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!reading_) drain_until_end();
      return;
    }
    if (peer_closed_) {
      tear_down();
      return;
    }
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (ec || self->state_ == State::Closed || self->tearing_down_) return;
      self->finish_close(std::unexpected(
          WsError::make(WsErrorKind::Timeout, "the peer did not complete the closing handshake in time")));
    });
    process();
  }

  // After both Close messages: the server ends the TCP connection (TLS: after its
  // close_notify); a peer that does not is cut off after close_timeout. A TLS end cut
  // short here (many servers close TCP without close_notify) is part of the ending, not a
  // broken stream.
  void tear_down() {
    tearing_down_ = true;
    auto self = this->shared_from_this();
    close_timer_.expires_after(options_.close_timeout);
    close_timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec && self->state_ != State::Closed) self->close_socket();
    });
    if constexpr (Tls) {
      stream_.async_shutdown(asio::bind_executor(strand_, [self](boost::system::error_code) { self->finish_close({}); }));
    } else {
      boost::system::error_code ignored;
      socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain_until_end();
    }
  }

  void drain_until_end() {
    rbegin_ = rend_ = 0;
    socket().async_read_some(asio::buffer(rbuf_), asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                                                  boost::system::error_code ec, std::size_t) {
                               if (ec) {
                                 self->finish_close({});
                               } else {
                                 self->drain_until_end();
                               }
                             }));
  }

  void finish_close(std::expected<void, WsError> result) {
    if (state_ == State::Closed) return;
    if (state_ == State::Failing) {
      shut(*failure_);
      return;
    }
    Done done = std::exchange(close_done_, Done());
    shut(close_asked_ ? WsError::make(WsErrorKind::Closed, "the connection was closed on this side")
                      : WsError::make(WsErrorKind::Closed, "the connection was closed by the peer"));
    if (done) done(std::move(result));
  }

  // A broken stream or protocol: a Close of ours under way fails with the reason; the
  // inbox ends with it unless the Close was asked for.
  void fail(const WsError& error) {
    if (close_asked_) {
      finish_close(std::unexpected(error));
      return;
    }
    shut(error);
  }

  WsError stream_error(const boost::system::error_code& ec) const {
    if (write_timed_out_) {
      return WsError::make(WsErrorKind::Timeout,
                           fmt::format("sending a message timed out after {} ms", options_.write_timeout->count()));
    }
    if (aborted_ || ec == asio::error::operation_aborted) {
      return WsError::make(WsErrorKind::Closed, "the connection was closed on this side");
    }
    WsError lost = WsError::make(WsErrorKind::Disconnected, "the connection was lost: " + ec.message());
    lost.reset = ec == asio::error::connection_reset;
    return lost;
  }

  // ---- writing ------------------------------------------------------------------------

  void pump() {
    if (writing_ || writes_.empty() || state_ == State::Closed) return;
    writing_ = true;
    auto self = this->shared_from_this();
    const auto generation = ++write_generation_;
    if (options_.write_timeout) {
      write_timer_.expires_after(*options_.write_timeout);
      write_timer_.async_wait([self, generation](boost::system::error_code ec) {
        if (ec || !self->writing_ || self->write_generation_ != generation) return;
        self->write_timed_out_ = true;
        self->close_socket();
      });
    }
    asio::async_write(stream_, asio::buffer(writes_.front().frame),
                      asio::bind_executor(strand_, [self](boost::system::error_code ec, std::size_t) {
                        self->on_sent(ec);
                      }));
  }

  void on_sent(boost::system::error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    Pending op = std::move(writes_.front());
    writes_.pop_front();
    if (!ec && state_ == State::Closed) ec = asio::error::operation_aborted;  // ended meanwhile
    if (ec) {
      WsError error = stream_error(ec);
      if (op.close && state_ != State::Closed) {
        close_done_ = std::move(op.done);
        fail(error);
        return;
      }
      shut(error);
      if (op.done) op.done(std::unexpected(std::move(error)));
      return;
    }
    if (op.close) {
      close_done_ = std::move(op.done);
      on_close_sent();
      return;
    }
    if (op.done) op.done(std::expected<void, WsError>{});
    pump();
  }

  // Ends the connection: no further reads or sends, the socket closed, queued sends
  // failed, the inbox told. An operation under way finishes with its own error.
  void shut(const WsError& error) {
    state_ = State::Closed;
    resolver_.cancel();
    deadline_.cancel();
    write_timer_.cancel();
    close_timer_.cancel();
    liveness_timer_.cancel();
    close_socket();
    std::vector<Pending> failed = take_queued_writes();
    Done closing = std::exchange(close_done_, Done());
    deliver_end(error);
    for (auto& op : failed) {
      if (op.done) op.done(std::unexpected(error));
    }
    if (closing) closing(std::unexpected(error));
  }

  Strand strand_;
  ConnectOptions options_;
  Address address_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer write_timer_;
  asio::steady_timer close_timer_;  // the peer's Close, then the teardown
  asio::steady_timer liveness_timer_;
  std::string tls_setup_error_;
  std::unique_ptr<asio::ssl::context> tls_;
  Stream stream_;

  std::vector<char> rbuf_ = std::vector<char>(kReadChunk);  // bytes read, [rbegin_, rend_) not yet taken
  std::size_t rbegin_ = 0;
  std::size_t rend_ = 0;
  FrameReader reader_;
  std::vector<Message> batch_;  // messages of one pass, on their way to the inbox
  Clock::time_point last_arrival_{};                  // the last bytes read
  Clock::time_point last_ping_{};                     // our last ping
  std::optional<Clock::time_point> paused_since_;     // reading waits for room in the inbox
  std::optional<Clock::time_point> unfinished_since_;  // a message or frame is under way: its span began
  std::size_t unfinished_bytes_ = 0;                  // the message's bytes when its span began
  std::optional<WsError> failure_;                    // Failing: why

  State state_ = State::Idle;
  bool aborted_ = false;
  bool connect_timed_out_ = false;
  bool write_timed_out_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool close_asked_ = false;   // close() was called: the closing handshake is ours
  bool close_sent_ = false;    // our Close (or our answer to the peer's) went out
  bool peer_closed_ = false;   // the peer's Close was read
  bool tearing_down_ = false;  // both Close messages are through
  Done close_done_;            // close()'s caller, once its Close went out
  std::uint64_t write_generation_ = 0;
  std::deque<Pending> writes_;
};

}  // namespace

std::shared_ptr<Connection> Connection::create(const boost::asio::any_io_executor& executor, ConnectOptions options,
                                               Address address) {
  if (address.tls) return std::make_shared<StreamConnection<true>>(executor, std::move(options), std::move(address));
  return std::make_shared<StreamConnection<false>>(executor, std::move(options), std::move(address));
}

}  // namespace kestrova_platform::websocket::detail
