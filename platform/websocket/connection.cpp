// The one translation unit that compiles Beast and Asio's TLS: the connection behind both
// faces of the WebSocket client, for ws:// (plain TCP) and wss:// (OpenSSL).
#include "platform/websocket/connection.h"

#include "platform/net/keepalive.h"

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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrova_platform::websocket::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace net = kestrova_platform::net;
using tcp = asio::ip::tcp;
// A strand, held as a plain executor: Beast's handler bookkeeping needs one of the
// standard executor kind.
using Strand = asio::any_io_executor;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Beast writes its own protocol headers first and a User-Agent of its own; the request
// is sent as a browser sends it: Host, the caller's headers, then the protocol headers.
class Decorator {
 public:
  explicit Decorator(std::vector<Header> headers) : headers_(std::move(headers)) {}

  void operator()(ws::request_type& request) const {
    namespace http = beast::http;
    const std::string version(request[http::field::sec_websocket_version]);
    const std::string key(request[http::field::sec_websocket_key]);
    for (const auto field : {http::field::user_agent, http::field::connection, http::field::upgrade,
                             http::field::sec_websocket_version, http::field::sec_websocket_key}) {
      request.erase(field);
    }
    for (const auto& h : headers_) {
      if (!beast::iequals(h.name, "Host")) request.insert(h.name, h.value);
    }
    request.insert(http::field::connection, "Upgrade");
    request.insert(http::field::upgrade, "websocket");
    request.insert(http::field::sec_websocket_version, version);
    request.insert(http::field::sec_websocket_key, key);
  }

 private:
  std::vector<Header> headers_;
};

template <bool Tls>
class BeastConnection final : public Connection, public std::enable_shared_from_this<BeastConnection<Tls>> {
  using Next = std::conditional_t<Tls, asio::ssl::stream<tcp::socket>, tcp::socket>;
  using Stream = ws::stream<Next>;

 public:
  BeastConnection(const asio::any_io_executor& executor, ConnectOptions options, Address address)
      : Connection(options.read_ahead_bytes),
        strand_(asio::make_strand(executor)),
        options_(std::move(options)),
        address_(std::move(address)),
        resolver_(strand_),
        deadline_(strand_),
        write_timer_(strand_),
        tls_(make_tls_context(options_.extra_ca_file, tls_setup_error_)),
        ws_(make_stream(strand_, tls_.get())) {}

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
      self->writes_.push_back(Pending{type, std::move(data), 0, std::move(done)});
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
      self->writes_.push_back(Pending{MessageType::Close, std::move(reason), code, std::move(done)});
      self->pump();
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
    asio::post(strand_, [self = this->shared_from_this()] { self->start_read(); });
  }

 private:
  enum class State { Idle, Connecting, Open, Closing, Closed };

  struct Pending {
    MessageType type;  // Text, Binary, or Close for the closing handshake
    std::string data;  // the payload, or the Close reason
    std::uint16_t code;
    Done done;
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

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }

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
      const long verify = SSL_get_verify_result(ws_.next_layer().native_handle());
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
    // From here on only the closing handshake has a limit of Beast's own.
    ws_.set_option(ws::stream_base::timeout{options_.close_timeout, ws::stream_base::none(), false});
    start_read();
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
      SSL* ssl = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (is_ip_literal(address_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, address_.host.c_str());
      } else {
        // SNI (SSL_set_tlsext_host_name is a macro with an old-style cast).
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(address_.host.c_str()));
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, address_.host.c_str(), 0);
      }
      auto [tls_error] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, token);
      if (tls_error || aborted_ || connect_timed_out_) {
        co_return std::unexpected(connect_error(WsErrorKind::Tls, tls_failure(tls_error)));
      }
    }

    std::string host = address_.authority;
    for (const auto& h : options_.headers) {
      if (beast::iequals(h.name, "Host")) host = h.value;
    }
    ws_.read_message_max(options_.max_message_bytes);
    ws_.set_option(ws::stream_base::decorator(Decorator(options_.headers)));
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) peer_closed_ = true;
    });
    ws::response_type response;
    auto [upgrade_error] = co_await ws_.async_handshake(response, host, address_.target, token);
    if (upgrade_error) {
      const int status = static_cast<int>(response.result_int());
      if (upgrade_error == ws::error::upgrade_declined && !aborted_ && !connect_timed_out_) {
        std::string text = fmt::format("the server refused the upgrade: HTTP {} {}", status, std::string(response.reason()));
        // A redirect is never followed: the upgrade's headers (a session cookie) stay
        // with the server they were addressed to.
        const auto location = response.find(beast::http::field::location);
        if (status >= 300 && status < 400 && location != response.end()) {
          text += fmt::format(" (a redirect to {}, not followed)", location_origin(address_, location->value()));
        }
        co_return std::unexpected(WsError::make(WsErrorKind::Handshake, std::move(text), status));
      }
      co_return std::unexpected(connect_error(WsErrorKind::Handshake,
                                              fmt::format("the upgrade failed: {}", upgrade_error.message())));
    }
    co_return std::expected<void, WsError>{};
  }

  void start_read() {
    if (reading_ || (state_ != State::Open && state_ != State::Closing)) return;
    reading_ = true;
    ws_.async_read(buffer_, asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                             boost::system::error_code ec, std::size_t) {
                     self->on_read(ec);
                   }));
  }

  void on_read(boost::system::error_code ec) {
    reading_ = false;
    if (!ec) {
      Message message{ws_.got_text() ? MessageType::Text : MessageType::Binary, beast::buffers_to_string(buffer_.data()),
                      0};
      buffer_.consume(buffer_.size());
      if (deliver_message(std::move(message))) start_read();
      return;
    }
    // Once the peer's Close message was read, the connection ended as the peer asked: a
    // TLS shutdown cut short afterwards (many servers close TCP without close_notify) is
    // part of that ending, not a broken stream.
    if (ec == ws::error::closed || peer_closed_) {
      // Beast has answered the peer's Close message already.
      const auto& reason = ws_.reason();
      deliver_message(Message{MessageType::Close, std::string(reason.reason.data(), reason.reason.size()),
                              static_cast<std::uint16_t>(reason.code)});
      // Beast tears the socket down itself; a Close of ours under way completes on its own.
      shut(WsError::make(WsErrorKind::Closed, "the connection was closed by the peer"), false);
      return;
    }
    shut(stream_error(ec));
  }

  WsError stream_error(const boost::system::error_code& ec) const {
    if (write_timed_out_) {
      return WsError::make(WsErrorKind::Timeout,
                           fmt::format("sending a message timed out after {} ms", options_.write_timeout->count()));
    }
    if (aborted_ || ec == asio::error::operation_aborted) {
      return WsError::make(WsErrorKind::Closed, "the connection was closed on this side");
    }
    if (ec == beast::error::timeout) {
      return WsError::make(WsErrorKind::Timeout, "the peer did not complete the closing handshake in time");
    }
    if (ec == ws::error::message_too_big) {
      return WsError::make(WsErrorKind::Protocol,
                           fmt::format("a message was larger than {} bytes", options_.max_message_bytes));
    }
    if (ec == ws::condition::protocol_violation) {
      return WsError::make(WsErrorKind::Protocol, "WebSocket protocol error: " + ec.message());
    }
    return WsError::make(WsErrorKind::Disconnected, "the connection was lost: " + ec.message());
  }

  void pump() {
    if (writing_ || writes_.empty()) return;
    writing_ = true;
    Pending& op = writes_.front();
    auto self = this->shared_from_this();
    if (op.type == MessageType::Close) {
      ws::close_reason reason;
      if (op.code != 0) reason = ws::close_reason(static_cast<ws::close_code>(op.code), op.data);
      ws_.async_close(reason, asio::bind_executor(strand_, [self](boost::system::error_code ec) {
                        self->on_closed(ec);
                      }));
      return;
    }
    const auto generation = ++write_generation_;
    if (options_.write_timeout) {
      write_timer_.expires_after(*options_.write_timeout);
      write_timer_.async_wait([self, generation](boost::system::error_code ec) {
        if (ec || !self->writing_ || self->write_generation_ != generation) return;
        self->write_timed_out_ = true;
        self->close_socket();
      });
    }
    ws_.text(op.type == MessageType::Text);
    ws_.async_write(asio::buffer(op.data), asio::bind_executor(strand_, [self](boost::system::error_code ec,
                                                                               std::size_t) { self->on_sent(ec); }));
  }

  void on_sent(boost::system::error_code ec) {
    writing_ = false;
    write_timer_.cancel();
    Pending op = std::move(writes_.front());
    writes_.pop_front();
    if (ec) {
      WsError error = stream_error(ec);
      shut(error);
      op.done(std::unexpected(std::move(error)));
      return;
    }
    op.done(std::expected<void, WsError>{});
    pump();
  }

  void on_closed(boost::system::error_code ec) {
    writing_ = false;
    Pending op = std::move(writes_.front());
    writes_.pop_front();
    std::expected<void, WsError> result;
    if (ec && ec != ws::error::closed) result = std::unexpected(stream_error(ec));
    shut(WsError::make(WsErrorKind::Closed, "the connection was closed on this side"));
    op.done(std::move(result));
  }

  // Ends the connection: no further reads or sends, the socket closed, queued sends
  // failed, the inbox told. An operation under way finishes with its own error.
  void shut(const WsError& error, bool drop_socket = true) {
    state_ = State::Closed;
    resolver_.cancel();
    deadline_.cancel();
    write_timer_.cancel();
    if (drop_socket) close_socket();
    std::vector<Pending> failed;
    while (writes_.size() > (writing_ ? 1u : 0u)) {
      failed.push_back(std::move(writes_.back()));
      writes_.pop_back();
    }
    deliver_end(error);
    for (auto it = failed.rbegin(); it != failed.rend(); ++it) it->done(std::unexpected(error));
  }

  Strand strand_;
  ConnectOptions options_;
  Address address_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  asio::steady_timer write_timer_;
  std::string tls_setup_error_;
  std::unique_ptr<asio::ssl::context> tls_;
  Stream ws_;
  beast::flat_buffer buffer_;

  State state_ = State::Idle;
  bool aborted_ = false;
  bool connect_timed_out_ = false;
  bool write_timed_out_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool peer_closed_ = false;  // the peer's Close message was read
  std::uint64_t write_generation_ = 0;
  std::deque<Pending> writes_;
};

}  // namespace

std::shared_ptr<Connection> Connection::create(const boost::asio::any_io_executor& executor, ConnectOptions options,
                                               Address address) {
  if (address.tls) return std::make_shared<BeastConnection<true>>(executor, std::move(options), std::move(address));
  return std::make_shared<BeastConnection<false>>(executor, std::move(options), std::move(address));
}

}  // namespace kestrova_platform::websocket::detail
