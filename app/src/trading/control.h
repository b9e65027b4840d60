// Shared pieces of the trading command files: the session control each state owns, event
// emission, the module's logger and small lock helpers.
#pragma once

#include "app/src/trading/commands.h"

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova2::trading_cmds::detail {

// A session whose list of orders at connect was not whole, until a whole one is read.
struct PendingList {
  // The account whose orders the connect kept as last known.
  std::string account;
  // The keys of the orders kept as last known at connect: a whole list of that account ends
  // those it does not hold, as the connect would have.
  std::set<std::string> last_known;
};

// A session's order log, told to write what it holds and end (OrderLogger::shutdown) once
// neither the session nor its broker event stream holds it any more: whoever ends the
// session, the last events the stream takes from the adapter are written before the log
// closes, and a disconnect that hangs does not hold the log open.
struct SessionLog {
  explicit SessionLog(order_logger::OrderLogger log) : logger(std::move(log)) {}
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;
  ~SessionLog() { logger.shutdown(); }

  order_logger::OrderLogger logger;
};

// The stop request of one broker event stream. A connect that replaces a session sets the
// old stream's own flag, so that stream ends silently even after the shared stop request
// was cleared for the new session.
struct StreamControl {
  std::atomic<bool> stop{false};
  // The session's own handle.
  std::weak_ptr<const broker::BrokerHandle> handle;
  // Guarded by SessionControl::mutex from here on.
  // The list this session still waits for.
  std::optional<PendingList> pending;
  // The keys of the working orders the page is shown whose news this connection does not
  // hear (placed under another client id): the broker's list is asked again until none of
  // them works.
  std::set<std::string> unheard;
  // A task asks for the broker's list again while `pending` or `unheard` hold something.
  bool relisting = false;
  // The connection's status as announced ("IBKR: Connected", or what differs), said again
  // when a notice goes and after an account switch.
  std::string status;
  // Who ended the session, for the stream's last line.
  std::string ended_by;
  // The session's hold on its order log, from its connect until a disconnect or the next
  // connect (a lost session's log keeps running until then); the stream holds it too, until
  // it has taken the adapter's last events.
  std::shared_ptr<SessionLog> log;

  // The session is over (replaced, disconnected or lost): the stream and whatever still
  // asks for its list stop. `why` says what ended it. Called under SessionControl::mutex.
  void end(std::string why = {}) {
    if (ended_by.empty()) ended_by = std::move(why);
    stop.store(true);
    (void)ended_.send(true);
    // The stream sees it now, not at the end of its wait for the broker's next event.
    if (wake_stream) wake_stream();
  }
  // Cuts the stream's wait for the broker's next event short; set once the stream runs.
  std::function<void()> wake_stream;
  // This program ends the session (a disconnect, a new connect, the program's end): it is
  // over, and it lets its order log go. Called under SessionControl::mutex.
  void end_here(std::string why) {
    end(std::move(why));
    log.reset();
  }
  // Reads true once end() was called.
  rt::ShutdownReceiver ended() const { return ended_.subscribe(); }

  // The program's end, before it ends the session: the stream keeps taking the broker's
  // news with the connection still open, until nothing it waits for is left (an answer to
  // a request sent, news of the working orders) or this point has come. Set under
  // SessionControl::mutex before end_here.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  // Whether a stream takes the session's events (none yet while its connect is under way).
  // Guarded by SessionControl::mutex.
  bool streaming = false;
  // The orders and cancels the trader's commands are sending over the session, each from
  // the command's start until the order log has it as sent (then the log says what it still
  // waits for) or the command has ended without sending it: the program's end waits for them
  // as for any request sent, also for one that has not gone out yet when the end begins.
  // Once the stream has taken what the end waited for (`sends_closed`), none goes out any
  // more. Guarded by SessionControl::mutex.
  int sends_under_way = 0;
  bool sends_closed = false;
  // Reads true once the stream has taken what the end waited for (or has ended): the
  // connection may be closed.
  rt::ShutdownReceiver drained() const { return drained_.subscribe(); }
  void drained_now() { (void)drained_.send(true); }

 private:
  rt::ShutdownSender ended_ = rt::make_shutdown_signal().first;
  rt::ShutdownSender drained_ = rt::make_shutdown_signal().first;
};

// Hands what a session's handle sends to the session's order log as it goes out, and the
// answers to it. Holds the log weakly: what is sent once the log is closed has no record.
// The order as it goes out, and its end when it is refused, are shown as well (`show`): every
// window lists the order from its send, not only once its broker has reported it. So is an
// order whose cancel goes out, marked as the log marks it until the broker's word on it, and
// the order as it was again when the cancel is refused: every window shows the cancel under
// way, and none offers to send it again.
class SendsToLog final : public broker::SendWatcher {
 public:
  using Show = std::function<void(const kestrova_core::types::Order&)>;
  SendsToLog(std::weak_ptr<SessionLog> log, Show show) : log_(std::move(log)), show_(std::move(show)) {}
  void order_sending(const kestrova_core::types::Order& order) override;
  void order_answered(const kestrova_core::types::Order& order, const broker::Result<std::string>& answer) override;
  void cancel_sending(std::string_view account_id, std::string_view order_chain_id) override;
  void cancel_answered(std::string_view account_id, std::string_view order_chain_id,
                       const broker::Result<std::string>& answer) override;

 private:
  std::weak_ptr<SessionLog> log_;
  Show show_;
};

struct SessionControl;

// A request (an order, a cancel) a command sends over the live session, counted from the
// command's start until the order log has it as sent or the command ends without sending it
// (StreamControl::sends_under_way). None when the program's end no longer lets requests go
// out.
// Held by the command and by the broker call it makes (which may outlive an aborted command).
class SendUnderWay {
 public:
  static std::shared_ptr<SendUnderWay> begin(const std::shared_ptr<SessionControl>& control);
  SendUnderWay(std::shared_ptr<SessionControl> control, std::shared_ptr<StreamControl> session)
      : control_(std::move(control)), session_(std::move(session)) {}
  SendUnderWay(const SendUnderWay&) = delete;
  SendUnderWay& operator=(const SendUnderWay&) = delete;
  ~SendUnderWay() { settle(); }

  // No longer counted (once; from any thread).
  void settle();

  // While the broker call that sends the request runs on this thread: what the handle hands
  // the order log as it goes out from this thread is this request (settle_send_on_this_thread).
  class OnThisThread {
   public:
    explicit OnThisThread(std::shared_ptr<SendUnderWay> send);
    OnThisThread(const OnThisThread&) = delete;
    OnThisThread& operator=(const OnThisThread&) = delete;
    ~OnThisThread();

   private:
    std::shared_ptr<SendUnderWay> send_;
    SendUnderWay* before_;
  };

 private:
  const std::shared_ptr<SessionControl> control_;
  std::shared_ptr<StreamControl> session_;  // guarded by control_->mutex; empty once settled
};

// The order log has the request the broker call on this thread sends: its command is no
// longer counted as under way.
void settle_send_on_this_thread();

// What this module keeps per shared state. CombinedState owns it (`trading_session`); the
// connect and the stream that share it hold their state too, so it never outlives it.
struct SessionControl {
  // Connects run one at a time, so two can never leave two sessions behind.
  rt::AsyncMutex<> connect_lock;
  std::mutex mutex;  // guards the members below
  std::shared_ptr<StreamControl> current_stream;
  // The ends of order logs that were asked to stop: a connect waits for them before it
  // reads back what they wrote, and the program's end waits for them.
  std::vector<std::shared_future<void>> retired_logs;
  // The ends of the broker event streams still running (each with its adapter's threads):
  // the program's end waits for them.
  std::vector<std::shared_future<void>> streams;
  // Set at the program's end: no connect starts any more.
  bool ending = false;
  Adapters adapters = Adapters::defaults();
  Timings timings;
};

// Events to every window and to `main`; a missing sink or a failed delivery is ignored.
void emit(const EventSinkPtr& events, std::string_view event, const Json& payload);
void emit_main(const EventSinkPtr& events, std::string_view event, const Json& payload);
void emit_main_text(const EventSinkPtr& events, std::string_view event, std::string payload_json);

// Levelled console lines under the target "kestrova2::trading_cmds".
spdlog::logger& log();

std::string join_error(const rt::JoinError& error);

// "IBKR" or "dxTrade" from the settings.
rt::Task<std::string> broker_label(CombinedState& state);

// Keeps the end of an order log taken out of the shared state, for the next connect and
// the program's end to wait for. The log is told to stop by its session's end (SessionLog).
void retire_log(SessionControl& control, const order_logger::OrderLogger& logger);

// A shared copy of the stored handle (null when none).
rt::Task<std::shared_ptr<const broker::BrokerHandle>> copy_handle(CombinedState& state);

}  // namespace kestrova2::trading_cmds::detail
