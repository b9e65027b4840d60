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

}  // namespace

// ---- Resynchroniser -------------------------------------------------------------------------

Resynchroniser::Resynchroniser(const Timings& timings) : timings_(timings) {}

void Resynchroniser::reached(Clock::time_point now) {
  link_ = Link::Up;
  up_at_ = now;
}

void Resynchroniser::failed(Clock::time_point now, Clock::duration floor) {
  fault();
  link_ = Link::Down;
  ended_at_ = now;
  floor_ = floor;
  end_failed_ = true;
  fetching_.clear();
}

void Resynchroniser::lost(Clock::time_point now, Clock::duration floor) {
  // Lost before its book was known for the calm, or before it came at all: the relay is at
  // fault. A link that was good for a while and drops is the network's, or a relay's restart.
  const bool book_came = up_at_ && known_since_ && *known_since_ >= *up_at_ &&
                         (seen_ == Doubt::None || seen_ == Doubt::Lost);
  if (!book_came || now - *known_since_ < timings_.calm) fault();
  link_ = Link::Down;
  ended_at_ = now;
  floor_ = floor;
  end_failed_ = false;
  fetching_.clear();
}

bool Resynchroniser::greeting_overdue(Clock::time_point now) const {
  return link_ == Link::Up && seen_ == Doubt::Resyncing && up_at_ && now - *up_at_ >= timings_.greeting_within;
}

std::optional<std::string> Resynchroniser::due(Clock::time_point now, Doubt doubt, std::uint64_t lost) {
  if (doubt == Doubt::None) {
    lost_since_.reset();
    fetching_.clear();
    fault_now_ = false;
    if (seen_ != Doubt::None || !known_since_) known_since_ = now;
    // Known long enough: the relay behaves.
    if (now - *known_since_ >= timings_.calm) faults_ = 0;
  } else if (doubt == Doubt::Lost) {
    if (!lost_since_) lost_since_ = now;
  } else if (doubt == Doubt::Renumbered && seen_ != Doubt::Renumbered) {
    // Right after a fetch: its book not known yet, or known for less than `calm`.
    fault_now_ = last_fetch_ && (!known_since_ || *known_since_ < *last_fetch_ || now - *known_since_ < timings_.calm);
  }
  seen_ = doubt;
  if (greeting_overdue(now)) fault_now_ = true;  // the relay did not greet the connection
  const auto at = due_at();
  if (!at || now < *at) return std::nullopt;
  if (link_ == Link::Down) {
    reason_ = end_failed_ ? "a new connection to the relay failed" : "the link to the relay was lost";
  } else if (seen_ == Doubt::Resyncing) {
    reason_ = "the relay's book did not come with the new connection";
  } else {
    reason_ = what(doubt, lost);
  }
  return reason_;
}

std::optional<Resynchroniser::Clock::time_point> Resynchroniser::due_at() const {
  if (link_ == Link::Down) return *ended_at_ + std::max<Clock::duration>(floor_, pause(faults_));
  switch (seen_) {
    case Doubt::Lost: {
      // The loss may still be covered by a snapshot; a link that keeps losing is fetched at a
      // steady pace, not after every loss.
      Clock::time_point at = *lost_since_ + timings_.heal_within;
      if (last_loss_fetch_) at = std::max(at, *last_loss_fetch_ + timings_.loss_spacing);
      if (faults_ != 0 && last_fetch_) at = std::max(at, *last_fetch_ + pause(faults_));
      return at;
    }
    case Doubt::Renumbered: {
      const unsigned faults = faults_ + (fault_now_ ? 1U : 0U);
      if (faults == 0 || !last_fetch_) return Clock::time_point::min();
      return *last_fetch_ + pause(faults);
    }
    case Doubt::Resyncing: {
      if (link_ != Link::Up) break;  // being made
      Clock::time_point at = *up_at_ + timings_.greeting_within;
      if (last_fetch_) at = std::max(at, *last_fetch_ + pause(faults_ + 1));
      return at;
    }
    case Doubt::None: break;
  }
  return std::nullopt;
}

Resynchroniser::Clock::duration Resynchroniser::pause(unsigned faults) const {
  if (faults == 0) return Clock::duration::zero();
  Clock::duration pause = timings_.first_pause;
  for (unsigned n = 1; n < faults && pause < timings_.longest_pause; ++n) pause *= 2;
  return std::min<Clock::duration>(pause, timings_.longest_pause);
}

void Resynchroniser::asked(Clock::time_point now) {
  if (fault_now_ && (seen_ == Doubt::Renumbered || seen_ == Doubt::Resyncing)) fault();
  if (seen_ == Doubt::Lost) last_loss_fetch_ = now;
  reconnecting_ = link_ == Link::Down;
  fetching_ = reconnecting_ ? std::string() : reason_;
  last_fetch_ = now;
  lost_since_.reset();
  fault_now_ = false;
  seen_ = Doubt::Resyncing;
  link_ = Link::Connecting;
}

std::optional<Resynchroniser::Clock::time_point> Resynchroniser::next_try(Clock::time_point now) const {
  const auto at = mark(0).next_try;
  if (!at) return std::nullopt;
  return std::max(*at, now);
}

Resynchroniser::Mark Resynchroniser::mark(std::uint64_t lost) const {
  if (seen_ == Doubt::None) return Mark{};
  if (link_ == Link::Down) return Mark{"the link to the relay was lost", "reconnecting", due_at()};
  if (seen_ == Doubt::Resyncing && link_ == Link::Connecting) {
    // Being made: now, since it was asked for (none asked: the session's first one, now).
    const auto since = last_fetch_.value_or(Clock::time_point::min());
    if (reconnecting_) return Mark{"the link to the relay was lost", "reconnecting", since};
    return Mark{fetching_.empty() ? what(Doubt::Resyncing, 0) : fetching_, "fetching the relay's book", since};
  }
  if (seen_ == Doubt::Resyncing) return Mark{what(Doubt::Resyncing, 0), std::string(), due_at()};
  return Mark{what(seen_, lost), "fetching the relay's book again", due_at()};
}

std::string Resynchroniser::what(Doubt doubt, std::uint64_t lost) {
  switch (doubt) {
    case Doubt::Lost: return fmt::format("{} update{} lost", lost, lost == 1 ? "" : "s");
    case Doubt::Renumbered: return "the relay started its numbering again";
    case Doubt::Resyncing: return "a new connection is bringing the relay's book";
    case Doubt::None: break;
  }
  return std::string();
}

DepthUpdatePayload picture_of(const L2Book& book, std::size_t rows) {
  DepthUpdatePayload payload;
  payload.update_count = book.update_count;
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
                                Timings timings, PublishGatePtr gate, depthwatch::relay::ConnectionTurnsPtr turns) {
  auto executor = co_await asio::this_coro::executor;
  rt::Interval tick(executor, timings.publish_period);
  bool dirty = false;
  // Whether the book is the relay's (as last read under the book's lock, which is not held
  // here), what the status line says of it, and when the next new connection is made.
  L2Book::Doubt doubt = L2Book::Doubt::None;
  std::uint64_t lost = 0;
  std::string said;
  Resynchroniser resync(timings);
  // This task paces the feed's new connections for as long as it runs.
  const std::shared_ptr<void> pacing = turns ? turns->pace() : nullptr;
  bool refused_said = false;
  std::optional<rt::Clock::time_point> doubted_at;  // when this task first said the doubt
  // The last picture published as sure, and the newest published: while the book as it stands
  // is not one to show, the last sure one stays, marked, when it would mix two numberings'
  // levels, and otherwise the newest (a new connection's book is not in yet): the ladder
  // never goes back in time.
  std::optional<DepthUpdatePayload> last_sure;
  std::optional<DepthUpdatePayload> newest;
  bool newest_is_last_sure = false;
  // The mark last published with a picture not sure, and the next try it announced.
  std::optional<BookDoubtPayload> marked;
  std::optional<rt::Clock::time_point> marked_try;
  {
    // A relay feed's book is not known before its connection's first snapshot.
    auto book = co_await state->l2_book.lock();
    doubt = book->doubt();
  }
  // The picture held in place of the book as it stands, if any; and whether it is the last
  // sure one.
  const auto held = [&]() -> std::pair<const DepthUpdatePayload*, bool> {
    if (doubt == L2Book::Doubt::Renumbered && last_sure) return {&*last_sure, true};
    // (Before the first sure book, the rows ahead of the first snapshot are shown as they come.)
    if (doubt == L2Book::Doubt::Resyncing && last_sure && newest) return {&*newest, newest_is_last_sure};
    return {nullptr, false};
  };
  const auto mark_of = [&](rt::Clock::time_point now, std::optional<rt::Clock::time_point>& next) {
    auto said_of = resync.mark(lost);
    BookDoubtPayload mark;
    mark.what = std::move(said_of.what);
    mark.doing = std::move(said_of.doing);
    next = said_of.next_try;
    if (next) {
      mark.next_try_ms = *next <= now ? 0
                                      : static_cast<std::uint64_t>(
                                            std::chrono::ceil<std::chrono::milliseconds>(*next - now).count());
    }
    mark.last_sure = held().second;
    return mark;
  };
  // What the feed told of its connections, for the pacer.
  const auto hear_feed = [&] {
    if (!turns) return;
    for (const auto& report : turns->take_reports()) {
      switch (report.event) {
        case depthwatch::relay::ConnectionTurns::Event::Reached: resync.reached(report.at); break;
        case depthwatch::relay::ConnectionTurns::Event::Failed: resync.failed(report.at, report.floor); break;
        case depthwatch::relay::ConnectionTurns::Event::Lost: resync.lost(report.at, report.floor); break;
      }
    }
  };
  // Looks at the book's doubt and the feed's link: makes a new connection when one is due (a
  // turn for a feed whose link is down, else a request to end the connection it has), and says
  // the doubt on the status line, or that the book is known again.
  const auto review = [&]() -> rt::Task<void> {
    const auto now = rt::Clock::now();
    hear_feed();
    if (const auto reason = resync.due(now, doubt, lost)) {
      if (resync.link_down()) {
        log().info("L2: connecting to the relay again ({})", *reason);
        turns->give_turn();
        resync.asked(now);
      } else {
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
          refused_said = false;
        } else if (!std::exchange(refused_said, true)) {
          log().warn("L2: the relay's book is needed again ({}), but its feed takes no request now", *reason);
        }
      }
    }
    if (doubt == L2Book::Doubt::None) {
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
    // A connection's book on its way (the link came back) is the ladder's to say, and a link
    // that is down the link's; the line says what is wrong with a book, the kind of doubt, not
    // its count.
    if (doubt == L2Book::Doubt::Resyncing && resync.fetching().empty()) co_return;
    const std::string what = doubt == L2Book::Doubt::Resyncing ? resync.fetching()
                             : doubt == L2Book::Doubt::Lost    ? std::string("updates lost")
                                                               : Resynchroniser::what(doubt, lost);
    const std::string text = fmt::format("{} ({})", kDoubtPrefix, what);
    if (text == said) co_return;
    if (said.empty()) {
      log().info("L2 book: not sure to be the relay's, shown marked so ({})", text);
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
        // The numbers of the relay's other envelopes change the book only when they change
        // what is known of it: a busy tape over a still book publishes nothing new.
        const std::uint64_t changes_before = book->update_count;
        const L2Book::Doubt doubt_before = doubt;
        const std::uint64_t lost_before = lost;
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
        const bool changed =
            rows || book->update_count != changes_before || doubt != doubt_before || lost != lost_before;
        book->last_update = rt::Clock::now();
        const std::uint64_t dropped = std::exchange(book->rows_dropped, 0);
        book.unlock();
        if (doubt != L2Book::Doubt::None || !said.empty() || state->depth_doubt_said.load()) [[unlikely]] {
          auto reviewing = review();
          co_await std::move(reviewing);
        } else {
          hear_feed();
          (void)resync.due(rt::Clock::now(), doubt, lost);  // known: only the calm is counted
        }
        if (dropped != 0) {
          log().debug("L2 book: {} rows dropped beyond {} a side (those farthest from the top)", dropped,
                      depthwatch::book::BookSide::kMaxRows);
        }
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
        if (doubt != L2Book::Doubt::None || !said.empty() || state->depth_doubt_said.load() || resync.link_down()) {
          // Time passes for a doubt too (a loss no snapshot covered, a pause over, a link down),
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
        const auto now = rt::Clock::now();
        std::optional<BookDoubtPayload> mark;
        std::optional<rt::Clock::time_point> next_try;
        if (doubt != L2Book::Doubt::None) mark = mark_of(now, next_try);
        // A mark that says something new goes out even over a book that did not change.
        const bool remark = mark && (!marked || marked->what != mark->what || marked->doing != mark->doing ||
                                     marked->last_sure != mark->last_sure || marked_try != next_try);
        if (!force && !dirty && !remark) break;
        const auto [hold, hold_is_last_sure] = held();
        // While the source is not reached, only a book held marked may stay on the ladder, with
        // when the program connects again; paused depth shows nothing new.
        const bool may_show = !gate || gate->open() || (mark && hold && gate->may_show_held());
        if (!may_show) {
          // Held back: whoever opens the gate again asks for the whole book.
          dirty = false;
          break;
        }

        DepthUpdatePayload payload;
        if (hold) {
          // The book as it stands is not one to show: the picture held stays, marked.
          payload = *hold;
        } else {
          std::uint64_t rows = 0;
          {
            auto depth = co_await state->l2_depth.lock();
            rows = *depth;
          }
          {
            auto book = co_await state->l2_book.lock();
            if (book->snapshot_open) {
              // Half a snapshot is a wrong book: publish once all its rows are in.
              dirty = true;
              break;
            }
            if (mark && book->bids.empty() && book->asks.empty()) {
              // Nothing to show yet (a new connection's book has not come): no picture.
              dirty = false;
              break;
            }
            payload = picture_of(*book, static_cast<std::size_t>(rows));
          }
          {
            auto metrics = co_await state->metrics.lock();
            payload.stats = metrics->update(payload.bids, payload.asks, payload.best_bid);
          }
        }
        {
          auto volume = co_await state->day_volume.lock();
          payload.total_volume = *volume;
        }
        {
          auto vwap = co_await state->session_vwap.lock();
          payload.vwap = *vwap;
        }
        payload.sure = !mark;
        payload.doubt = mark;
        bool published = true;
        const auto emit = [&] { emit_depth_update(events, payload); };
        if (gate) {
          // Closed since the look above: the next opening publishes in full.
          published = hold && mark ? gate->publish_held(emit) : gate->publish(emit);
        } else {
          emit();
        }
        if (published) {
          marked = mark;
          marked_try = next_try;
          const bool is_last_sure = !mark || hold_is_last_sure;
          if (!mark) last_sure = payload;
          newest = std::move(payload);
          newest_is_last_sure = is_last_sure;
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
