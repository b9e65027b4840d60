// The session control of the trading commands, the adapters a connect uses,
// event emission and the module's logger.
#include "app/src/trading/commands.h"

#include "app/src/settings/settings_file.h"
#include "app/src/trading/control.h"
#include "core/src/console.h"
#include "core/src/dxtrade/mod.h"
#include "core/src/ibkr/mod.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

namespace kestrova2::trading_cmds {

// ---- adapters and session control -------------------------------------------------------

Adapters Adapters::defaults() {
  // Each member is a callable stored for later use. The two broker connects, the keyring read and
  // the config directory are only called when a connect invokes them. configure() can replace the
  // whole set.
  Adapters a;
  a.ibkr = [](const kestrova_core::config::Config& config) { return kestrova_core::ibkr::connect(config); };
  a.dxtrade = [](const kestrova_core::config::Config& config) { return kestrova_core::dxtrade::connect(config); };
  a.api_key = [] { return config::l2_keyring_get(); };
  // Unlike its neighbours, relay_tunnel() runs now, while the defaults are built; its result is
  // what gets stored.
  a.start_tunnel = relay_tunnel();
  a.config_dir = [] { return config::config_dir(); };
  return a;
}

namespace detail {

std::shared_ptr<SessionControl> make_session_control() { return std::make_shared<SessionControl>(); }

void emit(const EventSinkPtr& events, std::string_view event, const Json& payload) {
  // A null sink drops the event. Only exceptions derived from std::exception are swallowed below;
  // anything else still propagates.
  if (!events) return;
  try {
    events->emit(event, payload);
  } catch (const std::exception&) {
    // Emitting is fire-and-forget.
  }
}

void emit_main(const EventSinkPtr& events, std::string_view event, const Json& payload) {
  if (!events) return;
  try {
    // Delivered only to the window labelled "main", not to every window as emit() does.
    events->emit_to("main", event, payload);
  } catch (const std::exception&) {
  }
}

void emit_main_text(const EventSinkPtr& events, std::string_view event, std::string payload_json) {
  if (!events) return;
  try {
    // The payload is already serialised JSON text and is handed to the sink by move.
    events->emit_text_to("main", event, std::move(payload_json));
  } catch (const std::exception&) {
  }
}

spdlog::logger& log() {
  // The function-local static is initialised once, thread-safely, on the first call. Every later
  // call returns the same logger.
  static spdlog::logger& logger = kestrova_core::console::log("kestrova2::trading_cmds");
  return logger;
}

// An error whose message is "cancelled" becomes "Task join error: cancelled".
std::string join_error(const rt::JoinError& error) { return fmt::format("Task join error: {}", error.message); }

rt::Task<std::string> broker_label(CombinedState& state) {
  auto settings = co_await state.config.lock();
  // Any broker type other than Ibkr reads as "dxTrade".
  co_return settings->broker.broker_type == kestrova_core::config::BrokerType::Ibkr ? std::string("IBKR")
                                                                                   : std::string("dxTrade");
}

void retire_log(SessionControl& control, const order_logger::OrderLogger& logger) {
  std::lock_guard lock(control.mutex);
  // Before adding the new end, this drops every future that a zero-length wait already reports
  // ready. The list then holds only logs still closing, and it is read and changed under
  // control.mutex.
  std::erase_if(control.retired_logs, [](const std::shared_future<void>& ended) {
    return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  control.retired_logs.push_back(logger.ended());
}

namespace {

// A request's answer as the order log reads it, with a refusal's text.
std::pair<order_logger::Answer, std::string> answer_of(const broker::Result<std::string>& answer) {
  // A success maps to Taken with no text. An OutcomeUnknown error maps to NotKnown. Every other
  // error maps to Refused and carries the error's text.
  if (answer) return {order_logger::Answer::Taken, {}};
  if (answer.error().kind() == kestrova_core::error::ErrorKind::OutcomeUnknown) {
    return {order_logger::Answer::NotKnown, {}};
  }
  return {order_logger::Answer::Refused, answer.error().to_string()};
}

}  // namespace

void SendsToLog::order_sending(const kestrova_core::types::Order& order) {
  const auto log = log_.lock();
  // If the session log is gone, nothing is recorded or shown, and this send stays counted until
  // its SendUnderWay is destroyed.
  if (!log) return;
  const auto sent = log->logger.log_sending(order);
  // From here on the log says what the end waits for.
  settle_send_on_this_thread();
  if (show_) show_(sent);
}

void SendsToLog::order_answered(const kestrova_core::types::Order& order, const broker::Result<std::string>& answer) {
  const auto log = log_.lock();
  if (!log) return;
  const auto [kind, why] = answer_of(answer);
  const auto ended = log->logger.log_order_answer(order, kind, why);
  if (ended && show_) show_(*ended);
}

void SendsToLog::cancel_sending(std::string_view account_id, std::string_view order_chain_id) {
  std::optional<kestrova_core::types::Order> marked;
  if (const auto log = log_.lock()) marked = log->logger.log_cancel_sending(account_id, order_chain_id);
  // Unlike order_sending, this settles even when the log is gone, because it runs outside the lock
  // check.
  settle_send_on_this_thread();
  if (marked && show_) show_(*marked);
}

void SendsToLog::cancel_answered(std::string_view account_id, std::string_view order_chain_id,
                                 const broker::Result<std::string>& answer) {
  const auto log = log_.lock();
  if (!log) return;
  // Only the kind of answer reaches the log; a refused cancel's text is dropped.
  const auto restored = log->logger.log_cancel_answer(account_id, order_chain_id, answer_of(answer).first);
  if (restored && show_) show_(*restored);
}

std::shared_ptr<SendUnderWay> SendUnderWay::begin(const std::shared_ptr<SessionControl>& control) {
  // Holding the mutex makes the sends_closed check and the increment one step against the drain
  // that closes sends.
  std::lock_guard lock(control->mutex);
  auto session = control->current_stream;
  // No session: nothing to count; the command finds no handle.
  if (!session) return std::make_shared<SendUnderWay>(control, nullptr);
  // Null tells the caller that requests may no longer go out.
  if (session->sends_closed) return nullptr;
  ++session->sends_under_way;
  return std::make_shared<SendUnderWay>(control, std::move(session));
}

void SendUnderWay::settle() {
  std::lock_guard lock(control_->mutex);
  if (!session_) return;
  --session_->sends_under_way;
  // Resetting under the mutex makes any later settle (the destructor, another thread) a no-op, so
  // the counter falls exactly once.
  session_.reset();
}

namespace {
// The request the broker call on this thread sends, while it runs.
thread_local SendUnderWay* t_sending = nullptr;
}  // namespace

SendUnderWay::OnThisThread::OnThisThread(std::shared_ptr<SendUnderWay> send)
    : send_(std::move(send)), before_(std::exchange(t_sending, send_.get())) {}
SendUnderWay::OnThisThread::~OnThisThread() { t_sending = before_; }

void settle_send_on_this_thread() {
  // Outside any OnThisThread scope the pointer is null and nothing happens.
  if (t_sending != nullptr) t_sending->settle();
}

rt::Task<std::shared_ptr<const broker::BrokerHandle>> copy_handle(CombinedState& state) {
  auto slot = co_await state.broker.lock();
  // Copies the shared_ptr out under the broker lock, so the caller keeps the handle after the lock
  // is released.
  co_return *slot;
}

}  // namespace detail

void configure(const std::shared_ptr<CombinedState>& state, Adapters adapters, Timings timings) {
  auto& control = *state->trading_session;
  // Replaces whatever adapters and timings were set, under the same mutex that guards the rest of
  // the control.
  std::lock_guard lock(control.mutex);
  control.adapters = std::move(adapters);
  control.timings = timings;
}

}  // namespace kestrova2::trading_cmds
