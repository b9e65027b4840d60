// The blocking client's construction, connection state and order entry. Its one-shot
// requests are in one_shot.cpp, its subscriptions in subscription.cpp; the socket, the
// handshake and the reader thread belong to the wire session (session.h).
#include "platform/tws/client.h"

#include "platform/runtime/try.h"
#include "platform/tws/codec.h"
#include "platform/tws/session.h"
#include "platform/tws/socket.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <limits>

namespace kestrova_platform::tws {

TwsError gateway_error(const ErrorNotice& e) {
  return TwsError::make(TwsErrorKind::Gateway, fmt::format("TWS error {}: {}", e.code, e.message), e.code);
}

bool client_id_refused(const TwsError& error) {
  return error.kind == TwsErrorKind::ClientIdInUse ||
         (error.kind == TwsErrorKind::Handshake && error.text.starts_with(detail::kApiStartReset));
}

std::expected<std::shared_ptr<TwsClient>, TwsError> connect_first_free_id(ConnectOptions options,
                                                                           const ClientIdTries& tell) {
  for (int attempt = 1;; ++attempt) {
    if (tell.trying) tell.trying(options.client_id, attempt);
    auto connected = TwsClient::connect(options);
    if (connected || !client_id_refused(connected.error()) || attempt >= kClientIdAttempts ||
        options.client_id == std::numeric_limits<int>::max()) {
      return connected;
    }
    if (tell.in_use) tell.in_use(options.client_id, options.client_id + 1);
    ++options.client_id;
  }
}

std::expected<std::shared_ptr<TwsClient>, TwsError> TwsClient::connect(const ConnectOptions& options) {
  auto connection = TRY(detail::Connection::open(options));
  return std::shared_ptr<TwsClient>(
      new TwsClient(std::make_unique<detail::Connection>(std::move(connection)), options.timings));
}

TwsClient::TwsClient(std::unique_ptr<detail::Connection> connection, Timings timings)
    : connection_(std::move(connection)), session_(connection_->session()), timings_(timings) {}

TwsClient::~TwsClient() = default;

int TwsClient::server_version() const { return session_->server_version(); }
const std::string& TwsClient::connection_time() const { return session_->connection_time(); }
int TwsClient::client_id() const { return session_->client_id(); }
bool TwsClient::is_connected() const { return session_->open(); }
bool TwsClient::peer_unresponsive() const { return session_->unresponsive(); }

std::optional<std::string> TwsClient::broken_by() const {
  const int err = session_->broken_by();
  if (err == 0) return std::nullopt;
  if (err == ECONNRESET) return "connection reset";
  std::string why = detail::errno_text(err);
  if (!why.empty()) why.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(why.front())));
  return why;
}
void TwsClient::close() { session_->close_here(); }
bool TwsClient::server_link_up() const { return session_->link_up(); }
std::uint64_t TwsClient::decode_failures() const { return session_->decode_failures(); }

std::expected<std::vector<std::string>, TwsError> TwsClient::managed_accounts() {
  const auto deadline = detail::Clock::now() + timings_.request;
  if (!session_->have_accounts()) {
    if (auto payload = codec::req_managed_accounts(); payload) (void)session_->send(*payload);
  }
  return session_->wait_accounts(deadline);
}

OrderId TwsClient::next_order_id() { return session_->take_order_id(); }

std::expected<Subscription, TwsError> TwsClient::place_order(OrderId order_id, const Contract& contract,
                                                             const Order& order) {
  session_->note_order_id_used(order_id);
  const auto payload = TRY(codec::place_order(session_->server_version(), order_id, contract, order));
  Subscription replies(session_, session_->register_order(order_id), Subscription::Kind::Order, order_id, {});
  TRY(session_->send(payload));
  return replies;
}

std::expected<Subscription, TwsError> TwsClient::cancel_order(OrderId order_id, std::string_view manual_order_cancel_time) {
  const auto payload = TRY(codec::cancel_order(session_->server_version(), order_id, manual_order_cancel_time));
  // Registered before sending, so a quick answer is not missed.
  Subscription stream(session_, session_->register_order(order_id), Subscription::Kind::Order, order_id, {});
  TRY(session_->send(payload));
  return stream;
}

}  // namespace kestrova_platform::tws
