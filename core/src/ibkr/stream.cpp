#include "core/src/ibkr/stream.h"

#include "core/src/diag.h"
#include "core/src/ibkr/fetch.h"
#include "core/src/ibkr/types.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrova_core::ibkr {

namespace kt = ::kestrova_core::types;
namespace tws = ::kestrova_platform::tws;
using broker::BrokerEvent;
using broker::Error;

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The order and profit-and-loss threads, as the polling thread that started them waits for
// them to end: once the connection went, its own last word must come after theirs.
struct Crew {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;

  void join() {
    std::lock_guard lock(mutex);
    ++running;
  }
  void leave() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    done.notify_all();
  }
  bool wait_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [&] { return running == 0; });
  }
};

// Marks a thread of the crew as ended, however its body ends.
struct CrewShift {
  std::shared_ptr<Crew> crew;
  explicit CrewShift(std::shared_ptr<Crew> c) : crew(std::move(c)) {}
  CrewShift(const CrewShift&) = delete;
  CrewShift& operator=(const CrewShift&) = delete;
  ~CrewShift() { crew->leave(); }
};

// Starts a detached thread of `crew`; a refusal of the system is reported, the thread's
// work is dropped and it leaves the crew at once.
template <class F>
void start_detached(const char* what, const std::shared_ptr<Crew>& crew, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    crew->leave();
    diag::write_stderr(fmt::format("[ibkr] could not start the {} thread: {}\n", what, e.what()));
  }
}

void stream_pnl(tws::Subscription pnl_updates, std::shared_ptr<IbkrHandle> handle, broker::EventSender sender,
                const std::string& account, std::optional<kt::AccountMetrics> summary) {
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
    // A summary that could not be fetched keeps the figures last known: the record's own
    // three figures alone would wipe the others from the page.
    if (auto fresh = fetch_account_summary(**client, account)) summary = std::move(*fresh);
    const bool sent = sender.send(BrokerEvent::Metrics{metrics_from_pnl(*pnl, summary), account});
    client->reset();
    if (!sent) break;
  }
  diag::write_stderr("[ibkr] P&L stream thread exited\n");
}

void poll_positions(tws::Subscription order_updates, tws::Subscription pnl_updates,
                    std::shared_ptr<IbkrHandle> handle, broker::EventSender sender,
                    std::shared_ptr<std::atomic<bool>> shutdown, std::string pnl_account, StreamSeed seed) {
  name_thread("ibkr-positions");
  auto crew = std::make_shared<Crew>();
  crew->join();
  start_detached("order stream", crew, [updates = std::move(order_updates), handle, sender, shutdown,
                                        orders = StreamSeed{std::move(seed.open_orders),
                                                            std::move(seed.completed_orders), std::nullopt},
                                        crew]() mutable {
    const CrewShift shift(crew);
    stream_order_updates(std::move(updates), std::move(handle), std::move(sender), std::move(shutdown), orders);
  });
  crew->join();
  start_detached("P&L stream", crew, [pnl = std::move(pnl_updates), handle, sender, account = std::move(pnl_account),
                                      summary = std::move(seed.summary), crew]() mutable {
    const CrewShift shift(crew);
    stream_pnl(std::move(pnl), std::move(handle), std::move(sender), account, std::move(summary));
  });

  // A connection that ended answers nothing more: polling it would only report "no
  // positions". The thread ends instead, so the channel ends once the other two have
  // handed over what arrived before the end.
  const auto connection_gone = [&handle] {
    auto client = handle->client();
    return !client || !(*client)->is_connected();
  };
  const Timings& timings = handle->timings();
  bool lost = false;
  while (!lost) {
    bool stop = false;
    for (int step = 0; step < timings.position_poll_steps && !stop && !lost; ++step) {
      if (shutdown->load()) {
        stop = true;
      } else if (connection_gone()) {
        lost = true;
      } else if (handle->wait_disconnect(timings.position_poll_step)) {
        stop = true;
      }
    }
    if (stop || lost) break;
    auto client = handle->client();
    if (!client) break;
    const std::string account = handle->account();
    auto positions = fetch_positions(**client, account);
    if (!positions) {
      // A failed poll says nothing of the positions: what the page shows stays.
      lost = positions.error().kind == tws::TwsErrorKind::Disconnected;
      continue;
    }
    const bool sent = sender.send(BrokerEvent::Positions{account, std::move(*positions)});
    client->reset();
    if (!sent) break;
  }
  // The handle's route into the stream must not outlive the stream's threads.
  handle->events()->clear();
  if (lost && !shutdown->load()) {
    // A gateway that hung, or a connection that broke (a reset), is named as the cause,
    // after everything the other threads still hand over; a gateway that closed the
    // connection in order needs no word: the channel's end says it.
    (void)crew->wait_empty(timings.handover);
    const auto client = handle->client();
    if (client && (*client)->peer_unresponsive()) {
      (void)sender.send(BrokerEvent::Ended{std::string(kGatewayNotResponding)});
    } else if (client) {
      if (auto why = (*client)->broken_by()) (void)sender.send(BrokerEvent::Ended{std::move(*why)});
    }
  }
  // Whoever joins this thread (the end of the session) then finds the other two ended as
  // well, unless one is still held past the limit (a request waiting for the gateway).
  (void)crew->wait_empty(timings.handover);
  diag::write_stderr("[ibkr] position polling thread exited\n");
}

// The order-update thread's tables: every order it has a record or a status of, by the id
// the page knows it by (its permanent id, else its order id).
class OrderTracker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OrderTracker(const IbkrHandle& handle) : handle_(handle) {
    if (const auto c = handle.client()) own_client_ = (*c)->client_id();
  }

  void seed(const StreamSeed& seed) {
    for (const auto& item : seed.open_orders) {
      std::visit(
          [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            auto& t = orders_[identity(m.perm_id, m.client_id, m.order_id, false)];
            if constexpr (std::is_same_v<T, tws::OpenOrder>) {
              t.record = m;
            } else {
              t.status = m;
            }
          },
          item);
    }
    for (const auto& done : seed.completed_orders) {
      auto& t = orders_[types::order_identity(done.perm_id, 0)];
      if (!t.record) {
        t.record = types::record_from_completed(done);
        t.client_unknown = true;
      }
      t.record->order_state_status = done.order_state_status;
      t.status.reset();  // the completed status is the newer word
      t.broker_time = types::completed_time_text(done.completed_time);
    }
  }

  std::optional<kt::Order> on_record(const tws::OpenOrder& record) {
    const auto key = identity(record.perm_id, record.client_id, record.order_id);
    auto& t = orders_[key];
    if (ours(record.client_id)) take_waiting(record.order_id, t);
    t.record = record;
    t.client_unknown = false;
    return report(key, t, record.order_id, record.client_id);
  }

  std::optional<kt::Order> on_status(const tws::OrderStatus& status) {
    if (status.perm_id == 0 && !keys_.contains({status.client_id, status.order_id}) && ours(status.client_id) &&
        handle_.placed_order(status.order_id)) {
      // An order placed here that the gateway has not described yet: its record, coming
      // next, names the permanent id it is shown and logged by. Reported now, it would
      // stand as a second order under its order id.
      auto& w = waiting_[status.order_id];
      if (!w.since) w.since = Clock::now();
      w.status = status;
      return std::nullopt;
    }
    const auto key = identity(status.perm_id, status.client_id, status.order_id);
    auto& t = orders_[key];
    if (ours(status.client_id)) take_waiting(status.order_id, t);
    t.status = status;
    if (!t.record && ours(status.client_id)) {
      // An order placed here whose record has not come yet: as it was sent.
      if (auto placed = handle_.placed_order(status.order_id)) t.record = std::move(*placed);
    }
    return report(key, t, status.order_id, status.client_id);
  }

  // A rejection of an order this session knows: the gateway's words, kept for every later
  // report of that order. Nothing for any other notice.
  std::optional<kt::Order> on_notice(const tws::ErrorNotice& notice) {
    if (!rejects_order(notice)) return std::nullopt;
    const auto id = static_cast<tws::OrderId>(notice.id);
    // A notice names the order id of this connection's own order.
    auto key = std::to_string(id);
    for (const auto client : {own_client_, std::int64_t{0}}) {
      if (const auto it = keys_.find({client, id}); it != keys_.end()) key = it->second;
    }
    auto it = orders_.find(key);
    if (it == orders_.end() || !it->second.record) {
      auto placed = handle_.placed_order(id);
      if (!placed) return std::nullopt;  // an order this session has no record of
      it = orders_.try_emplace(key).first;
      it->second.record = std::move(*placed);
    }
    auto& t = it->second;
    take_waiting(id, t);
    t.reject_reason = notice.message;
    auto order = report(key, t, id, own_client_);
    order.status = "REJECTED";
    order.rejectReason = notice.message;
    handle_.note_order(key, KnownOrder{id, own_client_, false, {}});
    return order;
  }

  // The statuses that waited for their order's record longer than `limit`, reported as
  // they are, under the order id; none is ever dropped.
  std::vector<kt::Order> overdue(std::chrono::milliseconds limit) {
    std::vector<kt::Order> out;
    if (waiting_.empty()) return out;
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now - *it->second.since < limit) {
        ++it;
        continue;
      }
      const auto status = *it->second.status;
      it = waiting_.erase(it);
      const auto key = identity(0, status.client_id, status.order_id);
      auto& t = orders_[key];
      t.status = status;
      if (!t.record) {
        if (auto placed = handle_.placed_order(status.order_id)) t.record = std::move(*placed);
      }
      out.push_back(report(key, t, status.order_id, status.client_id));
    }
    return out;
  }

 private:
  struct Tracked {
    std::optional<tws::OpenOrder> record;
    std::optional<tws::OrderStatus> status;
    std::optional<std::string> reject_reason;
    std::optional<std::string> broker_time;  // a completed order's end, as the gateway gave it
    // The record is a completed order's, which names no client id: only a status tells it.
    bool client_unknown = false;
  };
  struct Waiting {
    std::optional<Clock::time_point> since;
    std::optional<tws::OrderStatus> status;
  };
  using ClientOrder = std::pair<std::int64_t, tws::OrderId>;

  // This connection's own orders: a message names their client, or none.
  bool ours(std::int64_t client_id) const { return client_id == 0 || client_id == own_client_; }

  // A status that waited for this order's record: the record's report carries it.
  void take_waiting(tws::OrderId order_id, Tracked& t) {
    const auto it = waiting_.find(order_id);
    if (it == waiting_.end()) return;
    if (!t.status) t.status = it->second.status;
    waiting_.erase(it);
  }

  // The key an order is known by: its permanent id (order_identity), also for a message
  // that lacks it while an earlier one of the same client and order id carried it. An
  // order this connection reported under its order id before its permanent id came keeps
  // that key, so that it never stands twice. `live`: a message of this connection's stream,
  // not one of the connect's listing.
  std::string identity(std::int64_t perm_id, std::int64_t client_id, tws::OrderId order_id, bool live = true) {
    const ClientOrder by_order{client_id, order_id};
    if (perm_id != 0) {
      if (const auto known = perm_keys_.find(perm_id); known != perm_keys_.end()) return known->second;
      std::string key = bare_.contains(by_order) ? std::to_string(order_id) : std::to_string(perm_id);
      if (order_id != 0) keys_[by_order] = key;
      perm_keys_.emplace(perm_id, key);
      return key;
    }
    if (const auto it = keys_.find(by_order); it != keys_.end()) return it->second;
    std::string key = std::to_string(order_id);
    if (order_id == 0) return key;  // TWS's own orders all share order id 0
    keys_.emplace(by_order, key);
    if (live) bare_.insert(by_order);
    return key;
  }

  kt::Order report(const std::string& key, const Tracked& t, tws::OrderId order_id, std::int64_t client_id) {
    const auto* status = t.status ? &*t.status : nullptr;
    auto order = t.record ? types::order_from_ibkr(*t.record, status) : types::order_from_status(*status);
    if (t.client_unknown) order.clientId = status ? std::optional<std::int64_t>(status->client_id) : std::nullopt;
    order.orderId = key;
    order.orderChainId = key;
    order.clientOrderId = std::to_string(order_id);
    order.issueTime = handle_.order_time(key, t.broker_time);
    if (t.reject_reason && order.status == "REJECTED") order.rejectReason = t.reject_reason;
    const auto& word = status ? status->status : t.record->order_state_status;
    KnownOrder known{order_id, client_id, !types::is_final_status(word), shown_as(order), {}};
    handle_.note_order(key, known);
    // A cancel by the order id the order was placed with reaches the same order, and is
    // answered by the reports under its permanent id.
    if (ours(client_id) && key != std::to_string(order_id) && handle_.placed_order(order_id)) {
      known.reported_as = key;
      handle_.note_order(std::to_string(order_id), known);
    }
    return order;
  }

  const IbkrHandle& handle_;
  std::int64_t own_client_ = 0;
  std::unordered_map<std::string, Tracked> orders_;
  std::map<ClientOrder, std::string> keys_;
  std::unordered_map<std::int64_t, std::string> perm_keys_;
  std::set<ClientOrder> bare_;  // reported on this connection under their order id
  std::map<tws::OrderId, Waiting> waiting_;
};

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
                          std::shared_ptr<std::atomic<bool>> shutdown, const StreamSeed& seed) {
  name_thread("ibkr-orders");
  OrderTracker tracker(*handle);
  tracker.seed(seed);
  const auto idle = handle->timings().order_idle;
  const auto record_wait = handle->timings().record_wait;
  bool receiver_gone = false;
  const auto send_overdue = [&](std::chrono::milliseconds limit) {
    for (auto& order : tracker.overdue(limit)) {
      if (!sender.send(BrokerEvent::Orders{handle->account(), {std::move(order)}})) receiver_gone = true;
    }
  };
  while (!receiver_gone) {
    // Once the session is ended here, what the gateway said before is still handed over:
    // the messages already read, then the thread ends.
    const bool ending = shutdown->load();
    send_overdue(record_wait);
    auto read = updates.try_next();
    if (!read || !read->has_value()) {
      // Reported only once everything that arrived before the close (or the end) was taken;
      // a status still waiting for its record will not see it now.
      if ((!read && read.error().kind == tws::TwsErrorKind::Disconnected) || ending) {
        send_overdue(std::chrono::milliseconds::zero());
        break;
      }
      std::this_thread::sleep_for(idle);
      continue;
    }
    const tws::Message& message = **read;
    std::optional<kt::Order> changed;
    if (const auto* status = std::get_if<tws::OrderStatus>(&message)) {
      changed = tracker.on_status(*status);
    } else if (const auto* order = std::get_if<tws::OpenOrder>(&message)) {
      changed = tracker.on_record(*order);
    } else if (const auto* notice = std::get_if<tws::ErrorNotice>(&message)) {
      changed = tracker.on_notice(*notice);
    } else if (std::holds_alternative<tws::Unhandled>(message)) {
      std::this_thread::sleep_for(idle);
      continue;
    }
    // Executions and commission reports change no order here.
    if (!changed) continue;
    if (!sender.send(BrokerEvent::Orders{handle->account(), {std::move(*changed)}})) break;
  }
  diag::write_stderr("[ibkr] order stream thread exited\n");
}

IbkrStreamer::IbkrStreamer(tws::Subscription order_updates, tws::Subscription pnl_updates,
                           std::shared_ptr<IbkrHandle> handle, std::shared_ptr<std::atomic<bool>> shutdown,
                           std::string pnl_account, StreamSeed seed)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      pnl_account_(std::move(pnl_account)),
      seed_(std::move(seed)) {}

broker::Result<broker::StreamStart> IbkrStreamer::start() && {
  auto [sender, receiver] = kestrova_platform::runtime::event_channel<BrokerEvent>();
  handle_->events()->set(sender);
  try {
    std::thread worker([updates = std::move(order_updates_), pnl = std::move(pnl_updates_), handle = handle_,
                        sender = std::move(sender), shutdown = shutdown_, account = pnl_account_,
                        seed = std::move(seed_)]() mutable {
      poll_positions(std::move(updates), std::move(pnl), std::move(handle), std::move(sender), std::move(shutdown),
                     std::move(account), std::move(seed));
    });
    return broker::StreamStart{std::move(receiver), std::move(worker)};
  } catch (const std::system_error& e) {
    handle_->events()->clear();
    return std::unexpected(Error::ConfigError(fmt::format("Failed to start IBKR stream threads: {}", e.what())));
  }
}

}  // namespace kestrova_core::ibkr
