// The blocking client's one-shot requests: a run of messages gathered up to the request's
// end marker (positions, open orders, account summary, symbol search, contract details).
#include "platform/runtime/try.h"
#include "platform/tws/client.h"
#include "platform/tws/codec.h"
#include "platform/tws/session.h"

#include <fmt/format.h>

#include <variant>

namespace kestrova_platform::tws {

namespace {

// Where the answer to a one-shot request arrives: the channel of its request id, or the
// sink of its kind when the request carries no id.
struct Route {
  std::optional<int> req_id;
  detail::Sink sink = detail::Sink::Positions;

  static Route request(int id) { return Route{id, {}}; }
  static Route to(detail::Sink which) { return Route{std::nullopt, which}; }
  // Whether the gateway's error ends this request: one for its request id; for a request
  // without an id, one the session hands to every such request (id -1 or 0).
  bool ended_by(const ErrorNotice& e) const { return req_id ? !e.is_notice() : e.fails_requests_without_id(); }
  std::shared_ptr<detail::Channel> open(detail::Session& session) const {
    return req_id ? session.register_request(*req_id) : session.open_sink(sink);
  }
  void close(detail::Session& session) const {
    if (req_id) {
      session.unregister_request(*req_id);
    } else {
      session.close_sink(sink);
    }
  }
};

// A request answered by a run of messages up to an end marker. Routes the answer before
// sending (so a quick one is not missed), hands every message to `take` until it says the
// answer ended, and stops early on the gateway's error for the request, the time limit or
// a lost connection: that error is returned. A part of the answer that could not be read
// fails it too, once its end marker came (so no rest of it lands in a later request's
// answer). `cancel`, when not empty, is sent afterwards if the request went out and the
// connection still stands.
template <class Take>
std::optional<TwsError> one_shot(detail::Session& session, const Timings& timings, const Route& route,
                                 std::string_view request, std::string_view cancel, Take&& take) {
  auto channel = route.open(session);
  const auto sent = session.send(request);
  std::optional<TwsError> error;
  std::optional<TwsError> unreadable;
  if (!sent) error = sent.error();
  const auto deadline = detail::Clock::now() + timings.request;
  while (!error) {
    auto message = channel->pop_until(deadline);
    if (!message) {
      error = message.error().kind != TwsErrorKind::Timeout ? message.error() : detail::unfinished_answer(timings.request);
    } else if (const auto* e = std::get_if<ErrorNotice>(&*message); e != nullptr && route.ended_by(*e)) {
      error = gateway_error(*e);
    } else if (const auto* u = std::get_if<Unreadable>(&*message)) {
      if (!unreadable) {
        unreadable = TwsError::make(TwsErrorKind::Protocol,
                                    fmt::format("TWS/Gateway sent a part of the answer that could not be read "
                                                "(message id {}): {}",
                                                u->msg_id, u->reason));
      }
    } else if (take(*message)) {
      break;
    }
  }
  route.close(session);
  if (sent) session.send_cancel(cancel);
  return unreadable ? unreadable : error;
}

}  // namespace

Collected<Position> TwsClient::positions() {
  std::lock_guard serial(positions_mutex_);
  Collected<Position> out;
  out.error = one_shot(*session_, timings_, Route::to(detail::Sink::Positions), *codec::req_positions(),
                       *codec::cancel_positions(), [&](Message& m) {
                         if (auto* p = std::get_if<Position>(&m)) out.items.push_back(std::move(*p));
                         return std::holds_alternative<PositionEnd>(m);
                       });
  return out;
}

Collected<OpenOrderItem> TwsClient::all_open_orders() {
  std::lock_guard serial(open_orders_mutex_);
  Collected<OpenOrderItem> out;
  out.error = one_shot(*session_, timings_, Route::to(detail::Sink::OpenOrders), *codec::req_all_open_orders(), {},
                       [&](Message& m) {
                         if (auto* o = std::get_if<OpenOrder>(&m)) out.items.emplace_back(std::move(*o));
                         if (auto* s = std::get_if<OrderStatus>(&m)) out.items.emplace_back(std::move(*s));
                         return std::holds_alternative<OpenOrderEnd>(m);
                       });
  return out;
}

Collected<CompletedOrder> TwsClient::completed_orders(bool api_only) {
  std::lock_guard serial(completed_orders_mutex_);
  Collected<CompletedOrder> out;
  const auto request = codec::req_completed_orders(session_->server_version(), api_only);
  if (!request) {
    out.error = request.error();
    return out;
  }
  out.error = one_shot(*session_, timings_, Route::to(detail::Sink::CompletedOrders), *request, {}, [&](Message& m) {
    if (auto* o = std::get_if<CompletedOrder>(&m)) out.items.push_back(std::move(*o));
    return std::holds_alternative<CompletedOrdersEnd>(m);
  });
  return out;
}

Collected<AccountSummaryRow> TwsClient::account_summary(std::string_view group, std::string_view tags) {
  Collected<AccountSummaryRow> out;
  const int req_id = session_->new_request_id();
  const auto request = codec::req_account_summary(req_id, group, tags);
  if (!request) {
    out.error = request.error();
    return out;
  }
  out.error = one_shot(*session_, timings_, Route::request(req_id), *request, *codec::cancel_account_summary(req_id),
                       [&](Message& m) {
                         if (auto* row = std::get_if<AccountSummaryRow>(&m)) out.items.push_back(std::move(*row));
                         return std::holds_alternative<AccountSummaryEnd>(m);
                       });
  return out;
}

std::expected<std::vector<ContractDescription>, TwsError> TwsClient::matching_symbols(std::string_view pattern) {
  const int req_id = session_->new_request_id();
  const auto request = TRY(codec::req_matching_symbols(session_->server_version(), req_id, pattern));
  std::vector<ContractDescription> result;
  auto error = one_shot(*session_, timings_, Route::request(req_id), request, {}, [&](Message& m) {
    auto* samples = std::get_if<SymbolSamples>(&m);
    if (samples != nullptr) result = std::move(samples->descriptions);
    return samples != nullptr;
  });
  if (error) return std::unexpected(std::move(*error));
  return result;
}

std::expected<std::vector<ContractDetails>, TwsError> TwsClient::contract_details(const Contract& contract) {
  const int req_id = session_->new_request_id();
  const auto request = TRY(codec::req_contract_details(session_->server_version(), req_id, contract));
  std::vector<ContractDetails> result;
  auto error = one_shot(*session_, timings_, Route::request(req_id), request, {}, [&](Message& m) {
    if (auto* d = std::get_if<ContractData>(&m)) result.push_back(std::move(d->details));
    return std::holds_alternative<ContractDataEnd>(m);
  });
  if (error) return std::unexpected(std::move(*error));
  return result;
}

}  // namespace kestrova_platform::tws
