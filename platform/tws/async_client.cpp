#include "platform/tws/async_client.h"

#include "platform/runtime/select.h"
#include "platform/runtime/try.h"
#include "platform/runtime/wait_list.h"
#include "platform/tws/codec.h"
#include "platform/tws/session.h"
#include "platform/tws/stream_request.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace kestrova_platform::tws {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// A task that always finds a message waiting still lets its strand run other work (and an
// abort) every so many messages.
constexpr int kTakeBudget = 64;

TwsError released_error() { return detail::disconnected_error("subscription released"); }

}  // namespace

namespace detail {

// The bounded buffer between the reader thread (deliver, close) and the one consuming task.
class AsyncStream final : public StreamSink {
 public:
  explicit AsyncStream(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), resume_at_(capacity_ / 2) {}

  void deliver(Message message) override {
    std::unique_lock lock(mutex);
    if (items.size() >= capacity_) {
      // Woken once the consumer has taken half, not at every message it takes.
      reader_waiting_ = true;
      room_.wait(lock, [&] { return released_ || closed.has_value() || items.size() <= resume_at_; });
      reader_waiting_ = false;
    }
    if (released_ || closed) return;
    items.push_back(std::move(message));
    consumer.notify_all();
  }

  void close(const TwsError& reason) override {
    std::lock_guard lock(mutex);
    if (!closed) closed = reason;
    consumer.notify_all();
    room_.notify_all();
  }

  // The consumer is gone: what is buffered is dropped and a waiting reader goes on.
  void release() {
    std::deque<Message> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex);
    released_ = true;
    dropped.swap(items);
    room_.notify_all();
  }

  // Called with the mutex held: a message, nothing yet, or the end once drained.
  std::expected<std::optional<Message>, TwsError> take() {
    if (!items.empty()) {
      std::optional<Message> message(std::move(items.front()));
      items.pop_front();
      if (reader_waiting_ && items.size() <= resume_at_) room_.notify_one();
      return message;
    }
    if (closed) return std::unexpected(*closed);
    return std::optional<Message>{};
  }

  static bool ready(AsyncStream& s) { return !s.items.empty() || s.closed.has_value(); }

  // Named as the runtime's wait_until expects them.
  std::mutex mutex;
  rt::detail::WaitList consumer;
  std::deque<Message> items;
  std::optional<TwsError> closed;

 private:
  const std::size_t capacity_;
  const std::size_t resume_at_;
  std::condition_variable room_;  // the reader thread waiting for room
  bool reader_waiting_ = false;
  bool released_ = false;
};

}  // namespace detail

namespace {

asio::awaitable<void> wait_for_message(std::shared_ptr<detail::AsyncStream> stream) {
  return rt::detail::wait_until(std::move(stream), &detail::AsyncStream::consumer, &detail::AsyncStream::ready,
                                rt::detail::NoHandOn{});
}

}  // namespace

// ----------------------------------------------------------------------------------------

AsyncSubscription::AsyncSubscription(std::shared_ptr<TwsClient> client, std::shared_ptr<detail::AsyncStream> stream,
                                     int req_id, std::string cancel)
    : client_(std::move(client)), stream_(std::move(stream)), req_id_(req_id), cancel_(std::move(cancel)) {}

// The moved-from subscription holds no stream, so its end does nothing.
AsyncSubscription::AsyncSubscription(AsyncSubscription&& other) noexcept = default;

AsyncSubscription& AsyncSubscription::operator=(AsyncSubscription&& other) noexcept {
  if (this != &other) {
    release();
    client_ = std::move(other.client_);
    stream_ = std::move(other.stream_);
    req_id_ = other.req_id_;
    cancel_ = std::move(other.cancel_);
    budget_ = other.budget_;
  }
  return *this;
}

AsyncSubscription::~AsyncSubscription() { release(); }

void AsyncSubscription::release() {
  if (!stream_) return;
  stream_->release();
  client_->session().close_stream(req_id_, cancel_);
  stream_.reset();
  client_.reset();
}

std::expected<AsyncSubscription, TwsError> AsyncSubscription::open(std::shared_ptr<TwsClient> client, int req_id,
                                                                  std::string_view request, std::string cancel,
                                                                  std::size_t capacity) {
  auto stream = std::make_shared<detail::AsyncStream>(capacity);
  auto opened = client->session().open_stream(req_id, stream, request);
  if (!opened) return std::unexpected(std::move(opened).error());
  return AsyncSubscription(std::move(client), std::move(stream), req_id, std::move(cancel));
}

std::size_t AsyncSubscription::buffered() const {
  if (!stream_) return 0;
  std::lock_guard lock(stream_->mutex);
  return stream_->items.size();
}

std::expected<std::optional<Message>, TwsError> AsyncSubscription::try_next() {
  if (!stream_) return std::unexpected(released_error());
  std::lock_guard lock(stream_->mutex);
  return stream_->take();
}

asio::awaitable<std::expected<Message, TwsError>> AsyncSubscription::next() {
  auto stream = stream_;
  if (!stream) co_return std::unexpected(released_error());
  if (budget_ < kTakeBudget) {
    std::lock_guard lock(stream->mutex);
    auto taken = stream->take();
    if (!taken) co_return std::unexpected(std::move(taken).error());
    if (*taken) {
      ++budget_;
      co_return std::move(**taken);
    }
  }
  budget_ = 0;
  for (;;) {
    co_await wait_for_message(stream);
    std::lock_guard lock(stream->mutex);
    auto taken = stream->take();
    if (!taken) co_return std::unexpected(std::move(taken).error());
    if (*taken) co_return std::move(**taken);
  }
}

asio::awaitable<std::expected<std::optional<Message>, TwsError>> AsyncSubscription::next_for(
    std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto stream = stream_;
  if (!stream) co_return std::unexpected(released_error());
  if (budget_ < kTakeBudget) {
    std::lock_guard lock(stream->mutex);
    auto taken = stream->take();
    if (!taken || *taken) {
      ++budget_;
      co_return std::move(taken);
    }
  }
  budget_ = 0;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  // A message that is already waiting completes the wait at once (through a post).
  auto ready = rt::detail::await_readiness(wait_for_message(stream) || timer.async_wait(asio::use_awaitable));
  co_await std::move(ready);
  std::lock_guard lock(stream->mutex);
  co_return stream->take();
}

// ----------------------------------------------------------------------------------------
// Requests

namespace {

std::expected<AsyncSubscription, TwsError> subscribe(const std::shared_ptr<TwsClient>& client,
                                                     detail::StreamRequest request) {
  return AsyncSubscription::open(client, request.req_id, request.request, std::move(request.cancel));
}

}  // namespace

std::expected<AsyncSubscription, TwsError> async_market_depth(const std::shared_ptr<TwsClient>& client,
                                                              const Contract& contract, int rows, bool smart_depth) {
  return subscribe(client, TRY(detail::market_depth_request(client->session(), contract, rows, smart_depth)));
}

std::expected<AsyncSubscription, TwsError> async_tick_by_tick(const std::shared_ptr<TwsClient>& client,
                                                              const Contract& contract, std::string_view tick_type,
                                                              int number_of_ticks, bool ignore_size) {
  return subscribe(
      client, TRY(detail::tick_by_tick_request(client->session(), contract, tick_type, number_of_ticks, ignore_size)));
}

std::expected<AsyncSubscription, TwsError> async_market_data(const std::shared_ptr<TwsClient>& client,
                                                             const Contract& contract, std::string_view generic_ticks,
                                                             bool snapshot, bool regulatory_snapshot) {
  return subscribe(client, TRY(detail::market_data_request(client->session(), contract, generic_ticks, snapshot,
                                                           regulatory_snapshot)));
}

asio::awaitable<std::expected<std::vector<ContractDetails>, TwsError>> async_contract_details(
    std::shared_ptr<TwsClient> client, Contract contract) {
  const int req_id = client->session().new_request_id();
  CO_TRY_ASSIGN(const auto request, codec::req_contract_details(client->server_version(), req_id, contract));
  // No cancel: the request ends with its end marker or error.
  CO_TRY_ASSIGN(auto subscription, AsyncSubscription::open(client, req_id, request, {}));
  const auto limit = client->timings().request;
  const auto deadline = Clock::now() + limit;
  std::vector<ContractDetails> details;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return std::unexpected(detail::unfinished_answer(limit));
    }
    auto next = subscription.next_for(left);
    auto message = co_await std::move(next);
    if (!message) co_return std::unexpected(std::move(message).error());
    if (!*message) continue;
    if (auto* data = std::get_if<ContractData>(&**message)) {
      details.push_back(std::move(data->details));
    } else if (std::holds_alternative<ContractDataEnd>(**message)) {
      co_return details;
    } else if (const auto* e = std::get_if<ErrorNotice>(&**message); e != nullptr && !e->is_notice()) {
      co_return std::unexpected(gateway_error(*e));
    }
  }
}

}  // namespace kestrova_platform::tws
