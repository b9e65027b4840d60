#include "app/src/depth/tasks.h"

#include "core/src/console.h"
#include "core/src/debug.h"
#include "platform/runtime/select.h"
#include "platform/runtime/time.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <vector>

namespace kestrova2::l2_tasks {

namespace {

namespace asio = boost::asio;
using depthwatch::book::DepthUpdate;
using depthwatch::book::L2Book;
using depthwatch::l2_types::ControlCommand;

spdlog::logger& log() {
  static spdlog::logger& logger = kestrova_core::console::log("kestrova2::l2_tasks");
  return logger;
}

// Row changes applied under one hold of the book's lock before the task looks at its
// other sources again through a full wait.
constexpr int kDepthBurst = 256;

// Each change of the relay's numbering run that the book follows, with both runs' numbers:
// a debug line (the book shows the run it turned to at its next picture).
void log_numbering(const depthwatch::numbering::RunTracker::Changes& changes) {
  if (changes.count == 0 || !kestrova_core::debug::DEBUG_ENABLED.load(std::memory_order_relaxed)) return;
  if (changes.count > changes.last.size()) {
    kestrova_core::debug::log(fmt::format("L2 book: the run of the relay's numbering that the book follows "
                                          "changed {} times; the last {}:",
                                          changes.count, changes.last.size()));
  }
  for (const auto& change : changes.last) {
    if (change.back) {
      kestrova_core::debug::log(fmt::format(
          "L2 book: back to the relay's numbering from {} (it goes on at {}); the one from {} (reached {}) was "
          "not the relay's",
          change.to_since, change.to_top, change.from_since, change.from_top));
    } else {
      kestrova_core::debug::log(
          fmt::format("L2 book: the relay started its numbering again at {} (it had reached {}; now at {})",
                      change.to_since, change.from_top, change.to_top));
    }
  }
}

}  // namespace

// ---- Resynchroniser -------------------------------------------------------------------------

Resynchroniser::Resynchroniser(const Timings& timings)
    : heal_within_(timings.heal_within),
      first_pause_(timings.first_pause),
      longest_pause_(timings.longest_pause),
      calm_(timings.calm),
      pause_(timings.first_pause) {}

std::optional<std::string> Resynchroniser::due(Clock::time_point now, Doubt doubt, std::uint64_t lost) {
  if (doubt == Doubt::None) {
    lost_since_.reset();
    if (!known_since_) known_since_ = now;
    // Known long enough: a later doubt is a new trouble, not the same one again.
    if (now - *known_since_ >= calm_) pause_ = first_pause_;
    return std::nullopt;
  }
  known_since_.reset();
  if (doubt == Doubt::Resyncing) return std::nullopt;  // asked for already
  if (doubt == Doubt::Lost) {
    // The relay's snapshot sent inside the burst may still come, a round trip after it.
    if (!lost_since_) lost_since_ = now;
    if (now - *lost_since_ < heal_within_) return std::nullopt;
  } else {
    lost_since_.reset();
  }
  if (next_allowed_ && now < *next_allowed_) return std::nullopt;
  return reason(doubt, lost);
}

std::string Resynchroniser::reason(Doubt doubt, std::uint64_t lost) {
  switch (doubt) {
    case Doubt::Renumbered: return "the relay started its numbering again";
    case Doubt::NoSnapshot: return "the relay started its book again without a snapshot";
    case Doubt::Lost: return fmt::format("{} updates lost", lost);
    case Doubt::None:
    case Doubt::Resyncing: break;
  }
  return std::string();
}

void Resynchroniser::asked(Clock::time_point now) {
  next_allowed_ = now + pause_;
  pause_ = std::min(pause_ * 2, longest_pause_);
  lost_since_.reset();
}

std::string Resynchroniser::status(Doubt doubt, std::uint64_t lost, std::string_view asked_for) {
  if (doubt == Doubt::None) return std::string();
  return fmt::format("{} ({})", kResyncPrefix, doubt == Doubt::Resyncing ? std::string(asked_for) : reason(doubt, lost));
}

DepthUpdatePayload picture_of(const L2Book& book, std::size_t rows) {
  DepthUpdatePayload payload;
  payload.update_count = book.update_count;
  // A book that is not the relay's (its numbering broke, a new run's snapshot has not come,
  // a burst of loss no snapshot covered, a new connection's book not in yet): the ladder
  // shows no levels until it is known again.
  if (book.doubt() != L2Book::Doubt::None) return payload;
  payload.best_bid = book.best_bid();
  payload.best_ask = book.best_ask();
  payload.bids = L2Book::aggregate(book.bids, rows, true);
  // Locked and crossed ask levels are left out against the book's own best bid.
  const double reference = payload.best_bid.value_or(0.0);
  payload.asks = reference > 0.0 ? L2Book::aggregate_above(book.asks, rows, reference)
                                 : L2Book::aggregate(book.asks, rows, false);
  if (payload.best_bid && payload.best_ask) payload.spread = *payload.best_ask - *payload.best_bid;
  payload.update_count = book.update_count;
  return payload;
}

rt::Task<void> report_session_lost(EventSinkPtr events, CombinedStatePtr state, const PublishGatePtr& gate) {
  {
    auto connected = co_await state->l2_connected.lock();
    *connected = false;
  }
  std::optional<std::string> symbol;
  {
    auto active = co_await state->l2_symbol.lock();
    symbol = *active;
  }
  const auto announce = [&] {
    emit_l2_connection_status(events, L2ConnectionStatusPayload{false, std::move(symbol), std::nullopt, std::nullopt});
  };
  if (gate) {
    gate->set_live(false, announce);
  } else {
    announce();
  }
}

rt::Task<void> depth_background(EventSinkPtr events, CombinedStatePtr state,
                                rt::QueueReceiver<DepthUpdate> depth_rx, rt::ShutdownReceiver shutdown,
                                Timings timings, PublishGatePtr gate) {
  auto executor = co_await asio::this_coro::executor;
  rt::Interval tick(executor, timings.publish_period);
  bool dirty = false;
  // Whether the book is the relay's, what the status line says of it, and when to ask the
  // relay's feed for the book again.
  L2Book::Doubt doubt = L2Book::Doubt::None;
  std::uint64_t lost = 0;
  std::string said;
  std::string asked_for;  // the reason of the resynchronisation under way
  Resynchroniser resync(timings);
  bool refused_said = false;
  std::optional<rt::Clock::time_point> doubted_at;  // when this task first said the doubt
  // Looks at the book's doubt (as last read under the book's lock, which is not held here):
  // asks the feed for a new connection when one is due, and says the doubt, or that the book
  // is known again.
  const auto review = [&]() -> rt::Task<void> {
    const auto now = rt::Clock::now();
    if (const auto reason = resync.due(now, doubt, lost)) {
      bool sent = false;
      {
        auto control = co_await state->l2_control.lock();
        if (*control) sent = (*control)->try_send(ControlCommand{ControlCommand::Resync{*reason}}).has_value();
      }
      if (sent) {
        log().warn("L2: resynchronising with the relay: {}", *reason);
        {
          // Only this task applies the feed's items: the end of the old connection's book
          // cannot have been applied before this.
          auto book = co_await state->l2_book.lock();
          book->resync_requested();
          doubt = book->doubt();
        }
        resync.asked(now);
        asked_for = *reason;
        refused_said = false;
      } else if (!std::exchange(refused_said, true)) {
        log().warn("L2: the relay's book is needed again ({}), but its feed takes no request now", *reason);
      }
    }
    const std::string text = Resynchroniser::status(doubt, lost, asked_for);
    if (text.empty()) {
      // Known again. A line that a depth task (this one or an earlier session's) said is
      // cleared, once the page is shown this source's book.
      const bool shown = !gate || gate->open();
      if (shown && (!said.empty() || state->depth_doubt_said.load())) {
        if (doubted_at) {
          log().info("L2 book: the relay's book again, {} ms after it was last known",
                     std::chrono::duration_cast<std::chrono::milliseconds>(now - *doubted_at).count());
          doubted_at.reset();
        }
        said.clear();
        state->depth_doubt_said.store(false);
        emit_depth_status(events, std::string_view());
      }
      co_return;
    }
    if (text == said) co_return;
    if (said.empty()) {
      log().info("L2 book: not known to be the relay's; no levels until it is ({})", text);
      doubted_at = now;
    }
    said = text;
    state->depth_doubt_said.store(true);
    emit_depth_status(events, text);
  };
  for (;;) {
    auto next = rt::next_event(shutdown, depth_rx, tick);
    auto event = co_await std::move(next);
    switch (event.kind) {
      case rt::EventKind::Shutdown:
        log().info("L2 depth background task shutting down");
        co_return;

      case rt::EventKind::Item: {
        auto book = co_await state->l2_book.lock();
        // The numbers of the relay's other envelopes change the book only when they turn
        // it to another run of the relay's numbering: a busy tape over a still book
        // publishes nothing new.
        const std::uint64_t changes_before = book->update_count;
        const L2Book::Doubt doubt_before = doubt;
        bool rows = false;
        const auto apply = [&](const DepthUpdate& item) {
          rows = rows || item.kind != DepthUpdate::Kind::Numbers;
          book->apply(item);
        };
        apply(*event.item);
        // Take whatever else is queued under the same hold, as long as nothing of higher
        // priority (the shutdown signal) is pending; a tick waits for the queue anyway.
        for (int n = 1; n < kDepthBurst && !rt::shutdown_requested(shutdown); ++n) {
          auto more = depth_rx.try_recv();
          if (!more) break;
          apply(*more);
        }
        doubt = book->doubt();
        lost = book->lost();
        const bool changed = rows || book->update_count != changes_before || doubt != doubt_before;
        book->last_update = rt::Clock::now();
        const std::uint64_t dropped = std::exchange(book->rows_dropped, 0);
        auto numbering = book->take_numbering_changes();
        book.unlock();
        if (doubt != L2Book::Doubt::None || !said.empty() || state->depth_doubt_said.load()) [[unlikely]] {
          auto reviewing = review();
          co_await std::move(reviewing);
        } else {
          (void)resync.due(rt::Clock::now(), doubt, lost);  // known: only the calm is counted
        }
        if (dropped != 0) {
          log().debug("L2 book: {} rows dropped beyond {} a side (those farthest from the top)", dropped,
                      depthwatch::book::BookSide::kMaxRows);
        }
        log_numbering(numbering);
        dirty = dirty || changed;
        break;
      }

      case rt::EventKind::Closed: {
        log().info("L2 depth stream ended");
        auto reporting = report_session_lost(events, state, gate);
        co_await std::move(reporting);
        co_return;
      }

      case rt::EventKind::Tick: {
        if (doubt != L2Book::Doubt::None || !said.empty() || state->depth_doubt_said.load()) {
          // Time passes for a doubt too (a burst of loss no snapshot covered, a pause over),
          // and a line to clear may wait for the page to be shown the book.
          const L2Book::Doubt before = doubt;
          {
            auto book = co_await state->l2_book.lock();
            doubt = book->doubt();
            lost = book->lost();
          }
          auto reviewing = review();
          co_await std::move(reviewing);
          dirty = dirty || doubt != before;
        }
        // Consumed at every tick, so a refresh request is served by the first tick after it.
        const bool force = state->depth_reset.exchange(false);
        if (!force && !dirty) break;
        if (gate && !gate->open()) {
          // Held back (source not reached, or depth paused): whoever opens the gate again
          // asks for the whole book.
          dirty = false;
          break;
        }

        std::uint64_t rows = 0;
        {
          auto depth = co_await state->l2_depth.lock();
          rows = *depth;
        }
        DepthUpdatePayload payload;
        {
          auto book = co_await state->l2_book.lock();
          if (book->snapshot_open) {
            // Half a snapshot is a wrong book: publish once all its rows are in.
            dirty = true;
            break;
          }
          payload = picture_of(*book, static_cast<std::size_t>(rows));
        }
        {
          auto metrics = co_await state->metrics.lock();
          payload.stats = metrics->update(payload.bids, payload.asks, payload.best_bid);
        }
        {
          auto volume = co_await state->day_volume.lock();
          payload.total_volume = *volume;
        }
        {
          auto vwap = co_await state->session_vwap.lock();
          payload.vwap = *vwap;
        }
        if (gate) {
          // Closed since the look above: the next opening publishes in full.
          (void)gate->publish([&] { emit_depth_update(events, payload); });
        } else {
          emit_depth_update(events, payload);
        }
        dirty = false;
        break;
      }
    }
  }
}

rt::Task<void> link_background(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                               std::string protocol, std::string level,
                               rt::QueueReceiver<depthwatch::l2_types::FeedLink> link_rx,
                               rt::ShutdownReceiver shutdown, PublishGatePtr gate) {
  for (;;) {
    auto next = rt::next_event(shutdown, link_rx);
    auto event = co_await std::move(next);
    if (event.kind == rt::EventKind::Shutdown) co_return;
    if (event.kind == rt::EventKind::Closed) {
      // The feed ended on its own: the session is over.
      auto reporting = report_session_lost(events, state, gate);
      co_await std::move(reporting);
      co_return;
    }
    auto& link = *event.item;
    if (link.up) {
      gate->set_live(true, [&] {
        emit_l2_connection_status(events, L2ConnectionStatusPayload{true, symbol, protocol, level});
      });
      state->depth_reset.store(true);  // the book as it stands, at the next tick
      continue;
    }
    std::optional<std::string> active;
    {
      auto held = co_await state->l2_symbol.lock();
      active = *held;
    }
    gate->set_live(false, [&] {
      emit_l2_connection_status(events, L2ConnectionStatusPayload{false, std::move(active), std::nullopt, std::nullopt});
    });
    emit_depth_status(events, link.reason);
  }
}

rt::Task<void> trades_background(EventSinkPtr events, rt::QueueReceiver<depthwatch::l2_types::TradeUpdate> trade_rx,
                                 rt::ShutdownReceiver shutdown, Timings timings) {
  auto executor = co_await asio::this_coro::executor;
  rt::Interval tick(executor, timings.trades_period);
  std::vector<TradeUpdatePayload> batch;
  batch.reserve(64);
  for (;;) {
    auto next = rt::next_event(shutdown, trade_rx, tick);
    auto event = co_await std::move(next);
    switch (event.kind) {
      case rt::EventKind::Shutdown:
      case rt::EventKind::Closed:
        co_return;  // what is still buffered is dropped
      case rt::EventKind::Item: {
        auto& trade = *event.item;
        batch.push_back(TradeUpdatePayload{std::move(trade.time), trade.price, static_cast<double>(trade.size),
                                           std::move(trade.exchange)});
        if (batch.size() >= kTradesBatchLimit) {
          emit_trades_batch(events, batch);
          batch.clear();
        }
        break;
      }
      case rt::EventKind::Tick:
        if (!batch.empty()) {
          emit_trades_batch(events, batch);
          batch.clear();
        }
        break;
    }
  }
}

rt::Task<void> rtvolume_background(CombinedStatePtr state,
                                   rt::QueueReceiver<depthwatch::l2_types::RtVolumeUpdate> volume_rx,
                                   rt::ShutdownReceiver shutdown) {
  for (;;) {
    auto next = rt::next_event(shutdown, volume_rx);
    auto event = co_await std::move(next);
    if (event.kind != rt::EventKind::Item) co_return;
    const auto& update = *event.item;
    if (update.total_volume > 0.0) {
      auto volume = co_await state->day_volume.lock();
      *volume = update.total_volume;
    }
    if (update.vwap > 0.0) {
      auto vwap = co_await state->session_vwap.lock();
      *vwap = update.vwap;
    }
  }
}

rt::Task<void> info_background(EventSinkPtr events, CombinedStatePtr state,
                               rt::QueueReceiver<depthwatch::l2_types::CompanyInfoItem> info_rx,
                               rt::ShutdownReceiver shutdown) {
  for (;;) {
    auto next = rt::next_event(shutdown, info_rx);
    auto event = co_await std::move(next);
    // An item without information means the feed found none: nothing more will come.
    if (event.kind != rt::EventKind::Item || !event.item->has_value()) co_return;
    auto& found = **event.item;
    CompanyInfoData info{std::move(found.long_name), std::move(found.industry), std::move(found.category)};
    {
      auto stored = co_await state->company_info.lock();
      *stored = info;
    }
    emit_company_info(events, info);
  }
}

rt::Task<void> status_background(EventSinkPtr events, rt::QueueReceiver<depthwatch::l2_types::DepthStatusItem> status_rx,
                                 rt::ShutdownReceiver shutdown) {
  for (;;) {
    auto next = rt::next_event(shutdown, status_rx);
    auto event = co_await std::move(next);
    if (event.kind != rt::EventKind::Item) co_return;
    emit_depth_status(events, *event.item);
  }
}

rt::Task<void> luld_background(EventSinkPtr events, CombinedStatePtr state, std::string symbol,
                               rt::QueueReceiver<depthwatch::luld::LuldUpdate> luld_rx,
                               rt::ShutdownReceiver luld_shutdown) {
  bool enabled = false;
  {
    auto settings = co_await state->config.lock();
    enabled = settings->l2.luld_enabled;
  }
  if (enabled) {
    {
      auto connected = co_await state->luld_connected.lock();
      *connected = true;
    }
    emit_luld_connection_status(events, true);
  }
  for (;;) {
    auto next = rt::next_event(luld_shutdown, luld_rx);
    auto event = co_await std::move(next);
    if (event.kind != rt::EventKind::Item) break;
    emit_luld_update(events, LuldUpdatePayload{symbol, event.item->limit_up, event.item->limit_down, std::nullopt});
  }
  {
    auto connected = co_await state->luld_connected.lock();
    *connected = false;
  }
  emit_luld_connection_status(events, false);
}

}  // namespace kestrova2::l2_tasks
