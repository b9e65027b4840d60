#include "core/src/ibkr/stream.h"

#include "core/src/diag.h"
#include "core/src/ibkr/fetch.h"
#include "core/src/ibkr/types.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace kestrova_core::ibkr {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;
using broker::BrokerEvent;
using broker::Error;

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts a detached thread; a refusal of the system is reported and the thread's work
// is dropped.
template <class F>
void start_detached(const char* what, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    diag::write_stderr(fmt::format("[ibkr] could not start the {} thread: {}\n", what, e.what()));
  }
}

void stream_pnl(tws::Subscription pnl_updates, std::shared_ptr<IbkrHandle> handle, broker::EventSender sender,
                const std::string& account) {
  name_thread("ibkr-pnl");
  while (true) {
    // A blocking read: only the end of the subscription (the connection closing) ends it.
    auto message = pnl_updates.next(std::chrono::hours(1));
    if (!message) {
      if (message.error().kind == tws::TwsErrorKind::Timeout) continue;
      break;
    }
    const auto* pnl = std::get_if<tws::Pnl>(&*message);
    if (pnl == nullptr) continue;
    auto client = handle->client();
    if (!client) break;
    const auto summary = fetch_account_summary(**client, account);
    const bool sent = sender.send(BrokerEvent::Metrics{metrics_from_pnl(*pnl, summary), account});
    client->reset();
    if (!sent) break;
  }
  diag::write_stderr("[ibkr] P&L stream thread exited\n");
}

void poll_positions(tws::Subscription order_updates, tws::Subscription pnl_updates,
                    std::shared_ptr<IbkrHandle> handle, broker::EventSender sender,
                    std::shared_ptr<std::atomic<bool>> shutdown, std::string pnl_account) {
  name_thread("ibkr-positions");
  start_detached("order stream", [updates = std::move(order_updates), handle, sender, shutdown]() mutable {
    stream_order_updates(std::move(updates), std::move(handle), std::move(sender), std::move(shutdown));
  });
  start_detached("P&L stream", [pnl = std::move(pnl_updates), handle, sender,
                                 account = std::move(pnl_account)]() mutable {
    stream_pnl(std::move(pnl), std::move(handle), std::move(sender), account);
  });

  // A connection the gateway closed answers nothing more: polling it would only report
  // "no positions". The thread ends instead, so the channel ends once the other two have
  // handed over what arrived before the close.
  const auto connection_gone = [&handle] {
    auto client = handle->client();
    return !client || !(*client)->is_connected();
  };
  const Timings& timings = handle->timings();
  while (true) {
    bool stop = false;
    for (int step = 0; step < timings.position_poll_steps && !stop; ++step) {
      if (shutdown->load() || connection_gone()) {
        stop = true;
        break;
      }
      std::this_thread::sleep_for(timings.position_poll_step);
    }
    if (stop) break;
    auto client = handle->client();
    if (!client) break;
    const std::string account = handle->account();
    auto positions = fetch_positions_if_connected(**client, account);
    if (!positions) break;
    const bool sent = sender.send(BrokerEvent::Positions{account, std::move(*positions)});
    client->reset();
    if (!sent) break;
  }
  // The handle's route into the stream must not outlive the stream's threads.
  handle->events()->clear();
  diag::write_stderr("[ibkr] position polling thread exited\n");
}

}  // namespace

kt::AccountMetrics metrics_from_pnl(const tws::Pnl& pnl, const std::optional<kt::AccountMetrics>& summary) {
  kt::AccountMetrics m;
  if (summary) {
    m.availableFunds = summary->availableFunds;
    m.equity = summary->equity;
    m.initialMargin = summary->initialMargin;
    m.maintenanceMargin = summary->maintenanceMargin;
    m.netLiquidation = summary->netLiquidation;
    m.cashWithoutLoan = summary->cashWithoutLoan;
    m.stockBuyingPower = summary->stockBuyingPower;
  }
  m.openPl = pnl.unrealized_pnl;
  m.dayClosedPl = pnl.realized_pnl.value_or(0.0);
  m.dayNetPl = pnl.daily_pnl;
  return m;
}

void stream_order_updates(tws::Subscription updates, std::shared_ptr<IbkrHandle> handle, broker::EventSender sender,
                          std::shared_ptr<std::atomic<bool>> shutdown) {
  name_thread("ibkr-orders");
  std::unordered_map<tws::OrderId, tws::OrderStatus> last_status;
  std::unordered_map<tws::OrderId, tws::OpenOrder> open_orders;
  std::unordered_map<tws::OrderId, std::string> reject_reasons;  // the gateway's words, by order
  const auto status_of = [&](tws::OrderId id) -> const tws::OrderStatus* {
    const auto it = last_status.find(id);
    return it == last_status.end() ? nullptr : &it->second;
  };
  // A rejected order keeps the gateway's reason in every later report of it.
  const auto with_reason = [&](tws::OrderId id, kt::Order order) {
    if (const auto it = reject_reasons.find(id); it != reject_reasons.end() && order.status == "REJECTED") {
      order.rejectReason = it->second;
    }
    return order;
  };
  const auto idle = handle->timings().order_idle;
  while (!shutdown->load()) {
    auto read = updates.try_next();
    if (!read) {
      // Reported only once everything that arrived before the close was taken.
      if (read.error().kind == tws::TwsErrorKind::Disconnected) break;
      std::this_thread::sleep_for(idle);
      continue;
    }
    if (!read->has_value()) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    tws::Message& message = **read;
    std::optional<kt::Order> changed;
    if (auto* status = std::get_if<tws::OrderStatus>(&message)) {
      const auto id = status->order_id;
      const auto& stored = last_status.insert_or_assign(id, std::move(*status)).first->second;
      if (const auto it = open_orders.find(id); it != open_orders.end()) {
        changed = with_reason(id, types::order_from_ibkr(it->second, &stored));
      }
    } else if (auto* order = std::get_if<tws::OpenOrder>(&message)) {
      const auto id = order->order_id;
      const auto& stored = open_orders.insert_or_assign(id, std::move(*order)).first->second;
      changed = with_reason(id, types::order_from_ibkr(stored, status_of(id)));
    } else if (auto* notice = std::get_if<tws::ErrorNotice>(&message); notice && rejects_order(*notice)) {
      // A rejection may be all the gateway says of an order: no open order, no status.
      const auto id = static_cast<tws::OrderId>(notice->id);
      std::optional<tws::OpenOrder> placed;
      const tws::OpenOrder* record = nullptr;
      if (const auto it = open_orders.find(id); it != open_orders.end()) {
        record = &it->second;
      } else if ((placed = handle->placed_order(id))) {
        record = &*placed;
      }
      if (record == nullptr) continue;  // an order this session knows nothing of
      reject_reasons.insert_or_assign(id, notice->message);
      auto rejected = types::order_from_ibkr(*record, status_of(id));
      rejected.status = "REJECTED";
      rejected.rejectReason = notice->message;
      changed = std::move(rejected);
    } else if (std::holds_alternative<tws::Unhandled>(message)) {
      std::this_thread::sleep_for(idle);
      continue;
    } else {
      continue;  // executions, commission reports and other notices
    }
    if (!changed) continue;
    if (!sender.send(BrokerEvent::Orders{handle->account(), {std::move(*changed)}})) break;
  }
  diag::write_stderr("[ibkr] order stream thread exited\n");
}

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates,
                           std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                           std::string pnl_account)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      pnl_account_(std::move(pnl_account)) {}

broker::Result<broker::StreamStart> IbkrStreamer::start() && {
  auto [sender, receiver] = kestrova_platform::runtime::event_channel<BrokerEvent>();
  handle_->events()->set(sender);
  try {
    std::thread worker([updates = std::move(order_updates_), pnl = std::move(pnl_updates_), handle = handle_,
                        sender = std::move(sender), shutdown = shutdown_, account = pnl_account_]() mutable {
      poll_positions(std::move(updates), std::move(pnl), std::move(handle), std::move(sender), std::move(shutdown),
                     std::move(account));
    });
    return broker::StreamStart{std::move(receiver), std::move(worker)};
  } catch (const std::system_error& e) {
    handle_->events()->clear();
    return std::unexpected(Error::ConfigError(fmt::format("Failed to start IBKR stream threads: {}", e.what())));
  }
}

}  // namespace kestrova_core::ibkr
