#include "depthwatch/src/relay/feed_loop.h"

#include "platform/runtime/runtime.h"

namespace depthwatch::relay {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;

// ---- Allowance ----------------------------------------------------------------------------

Allowance::Allowance(std::size_t total) : total_(total) {
  auto [returns, unused] = rt::make_watch<std::uint64_t>(0);
  returns_ = std::move(returns);
}

asio::awaitable<Allowance::Lease> Allowance::take(std::size_t amount, std::function<std::size_t()> also_free) {
  for (;;) {
    auto returns = returns_.subscribe();  // has seen every return so far: none is missed
    {
      std::lock_guard lock(mutex_);
      if (taken_ + amount <= total_ + (also_free ? also_free() : 0)) {
        taken_ += amount;
        co_return Lease(shared_from_this(), amount);
      }
    }
    auto waiting = returns.wait_ready();
    co_await std::move(waiting);
  }
}

void Allowance::wake() {
  returns_.send_modify([](std::uint64_t& n) { ++n; });
}

void Allowance::give_back(std::size_t amount) {
  {
    std::lock_guard lock(mutex_);
    taken_ -= amount;
  }
  returns_.send_modify([](std::uint64_t& n) { ++n; });
}

// ---- one connection -----------------------------------------------------------------------

namespace {

// The numbers of the envelopes without rows, for the book's numbering (book.h): those routed
// since the last depth item, gathered while they run on one after the other and handed over
// before the next depth item, or once the readers have nothing more for now.
class OtherNumbers {
 public:
  // Adds the number when it follows those gathered; false when it does not (or none are).
  bool extend(std::uint64_t seq) {
    if (count_ == 0 || seq - first_ != count_) return false;
    ++count_;
    return true;
  }
  bool pending() const { return count_ != 0; }
  void start(std::uint64_t seq) {
    first_ = seq;
    count_ = 1;
  }
  // Hands them to the depth queue, waiting for room only when it is full. A closed depth
  // queue (a quote session keeps no depth task) takes none from then on.
  asio::awaitable<void> flush(rt::QueueSender<book::DepthUpdate>& depth) {
    if (count_ == 0) co_return;
    book::DepthUpdate item = book::DepthUpdate::numbers(first_, count_);
    count_ = 0;
    if (closed_) co_return;
    const Offer offered = offer(depth, item);
    if (offered == Offer::Full) {
      auto sending = send_item(depth, std::move(item));
      closed_ = !co_await std::move(sending);
    } else {
      closed_ = offered == Offer::Closed;
    }
  }

 private:
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
  bool closed_ = false;
};

// Routes what the readers hand over, one envelope per pass, each pass looking at the
// other sources first.
asio::awaitable<LoopResult> route(FeedSources& sources, FeedSenders& senders, spdlog::logger& log,
                                  const std::string& symbol, LoopHooks& hooks, rt::QueueReceiver<Inbound>& inbound,
                                  SourceLooks& looks) {
  std::uint64_t last_seq = 0;
  Inbound batch{Inbound::Kind::Envelopes};  // the envelopes being routed
  std::size_t next = 0;
  OtherNumbers others;
  for (;;) {
    const SourceLook look = look_at_sources(sources, log, hooks.transport, symbol);
    if (look.news == SourceNews::Stop) co_return LoopResult{LoopEnd::Stop, std::string()};
    if (look.news == SourceNews::Resync) co_return LoopResult{LoopEnd::Resync, std::move(look.resync)};
    if (look.news == SourceNews::Handled) {
      if (look.set_depth) {
        auto sending = send_set_depth(*look.set_depth, log, hooks.transport, symbol, hooks.send_depth);
        co_await std::move(sending);
      }
      continue;
    }

    if (next < batch.envelopes.size()) {
      l2_types::L2Envelope& envelope = batch.envelopes[next++];
      hooks.track_sequence(envelope.seq, last_seq);
      const bool rows = std::holds_alternative<l2_types::L2Message::Depth>(envelope.message.kind) ||
                        std::holds_alternative<l2_types::L2Message::Snapshot>(envelope.message.kind);
      // (A coroutine's frame is made only when there are numbers to hand over.)
      if (rows) {
        if (others.pending()) {
          auto flushing = others.flush(senders.depth);
          co_await std::move(flushing);
        }
      } else if (envelope.seq != 0 && !others.extend(envelope.seq)) {
        if (others.pending()) {
          auto flushing = others.flush(senders.depth);
          co_await std::move(flushing);
        }
        others.start(envelope.seq);
      }
      // A depth row with room in its queue, the usual case, is queued without a wait.
      if (auto* depth = std::get_if<l2_types::L2Message::Depth>(&envelope.message.kind)) {
        book::DepthUpdate row = quic_client::depth_row(*depth, envelope.seq);
        row.stream = envelope.stream;
        const Offer offered = offer(senders.depth, row);
        if (offered == Offer::Queued) continue;
        if (offered == Offer::Closed) co_return LoopResult{LoopEnd::ConsumerGone, std::string()};
        auto sending = send_item(senders.depth, std::move(row));
        const bool sent = co_await std::move(sending);
        if (!sent) co_return LoopResult{LoopEnd::ConsumerGone, std::string()};
        continue;
      }
      auto routed = quic_client::dispatch_l2_message(envelope.message, senders, envelope.seq, envelope.stream);
      const bool gone = co_await std::move(routed);
      if (gone) co_return LoopResult{LoopEnd::ConsumerGone, std::string()};
      continue;
    }
    batch = Inbound{Inbound::Kind::Envelopes};  // its part of the read-ahead goes back
    next = 0;

    auto item = inbound.try_recv();
    if (!item) {
      // Nothing more for now: the book hears of the numbers gathered before it waits.
      if (others.pending()) {
        auto flushing = others.flush(senders.depth);
        co_await std::move(flushing);
      }
      looks.looked();
      auto waiting = inbound.wait_ready();
      co_await std::move(waiting);
      continue;
    }
    switch (item->kind) {
      case Inbound::Kind::Wake:
        looks.woken();
        break;
      case Inbound::Kind::Lost:
        if (item->log_loss) log.error("{}", item->text);
        co_return LoopResult{LoopEnd::Lost, std::move(item->text)};
      case Inbound::Kind::Text:
        if (hooks.take_text) {
          auto taking = hooks.take_text(std::move(item->text));
          co_await std::move(taking);
        }
        break;
      case Inbound::Kind::Envelopes:
        batch = std::move(*item);
        break;
    }
  }
}

}  // namespace

asio::awaitable<LoopResult> run_connection(FeedSources& sources, FeedSenders& senders, spdlog::logger& log,
                                           const std::string& symbol, LoopHooks& hooks, std::size_t queue_capacity,
                                           StartReaders start_readers) {
  auto [inbound_tx, inbound] = rt::make_queue<Inbound>(queue_capacity);
  SourceLooks looks;
  SessionTasks helpers;
  start_readers(inbound_tx, helpers);
  const auto wake = [] { return Inbound{Inbound::Kind::Wake}; };
  helpers.add(rt::spawn(watch_sources(sources, hooks.idle_period, looks.receiver(), std::move(inbound_tx), wake)));
  auto routing = route(sources, senders, log, symbol, hooks, inbound, looks);
  LoopResult result = co_await std::move(routing);
  if (hooks.finish) {
    auto finishing = hooks.finish(result);
    co_await std::move(finishing);
  }
  auto stopping = helpers.stop();
  co_await std::move(stopping);
  co_return result;
}

// ---- the feed task's loop -----------------------------------------------------------------

asio::awaitable<void> keep_connecting(FeedSources& sources, FeedSenders& senders, spdlog::logger& log,
                                      std::string_view transport, const std::string& symbol,
                                      std::chrono::milliseconds reconnect_delay, ConnectionTurns* turns,
                                      Connect connect) {
  LinkReporter link(senders, turns);
  for (;;) {
    if (stop_requested(sources.shutdown)) {
      log.info("L2 {} task: shutdown before connect for {}", transport, symbol);
      co_return;
    }
    link.attempt();
    auto attempt = connect(link);
    Attempt end = co_await std::move(attempt);
    if (end.how == Attempt::How::Finished) co_return;
    if (end.how == Attempt::How::Again) {
      auto telling = link.again();
      co_await std::move(telling);
      continue;
    }
    // Told at once, before the wait: the session must not show a dead feed as live.
    auto telling = link.down(std::move(end.reason));
    co_await std::move(telling);
    if (turns) {
      const auto event = link.reached() ? ConnectionTurns::Event::Lost : ConnectionTurns::Event::Failed;
      turns->report(event, ConnectionTurns::Clock::now(), reconnect_delay);
      if (end.how == Attempt::How::Lost) {
        log.info("L2 {} disconnected for {}, reconnecting at the session's pace...", transport, symbol);
      }
      auto waiting = turns->wait_turn(sources.shutdown, reconnect_delay);
      if (!co_await std::move(waiting)) co_return;
      continue;
    }
    if (end.how == Attempt::How::Lost) {
      log.info("L2 {} disconnected for {}, reconnecting in {}...", transport, symbol, delay_text(reconnect_delay));
    }
    auto waiting = wait_to_reconnect(sources.shutdown, reconnect_delay);
    const bool again = co_await std::move(waiting);
    if (!again) co_return;
  }
}

}  // namespace depthwatch::relay
