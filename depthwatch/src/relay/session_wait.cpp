#include "depthwatch/src/relay/session_wait.h"

#include <variant>

namespace depthwatch::relay {

namespace asio = boost::asio;
namespace rt = kestrova_platform::runtime;

asio::awaitable<SourceNews> take_source_news(FeedSources& sources, FeedRouter& router, spdlog::logger& log,
                                             std::string_view transport, const std::string& symbol,
                                             DepthSender& send_depth) {
  if (sources.shutdown.has_changed() || sources.shutdown.sender_gone()) {
    // A change to false changes nothing.
    co_return stop_requested(sources.shutdown) ? SourceNews::Stop : SourceNews::Handled;
  }
  if (sources.control_open) {
    auto command = sources.control.try_recv();
    if (command) {
      if (const auto* set = std::get_if<l2_types::ControlCommand::SetDepth>(&command->kind)) {
        auto sending = send_depth(set->depth);
        auto sent = co_await std::move(sending);
        if (sent) {
          log.debug("L2 {}: sent set_depth {} for {}", transport, set->depth, symbol);
        } else {
          log.warn("L2 {}: failed to send set_depth: {}", transport, sent.error());
        }
      }
      co_return SourceNews::Handled;
    }
    if (command.error() == rt::QueueError::Closed) {
      log.debug("L2 {}: command channel closed for {}", transport, symbol);
      sources.control_open = false;
      co_return SourceNews::Handled;
    }
  }
  if (router.gate_changed()) {
    auto follow = router.follow_gate();
    co_await std::move(follow);
    co_return SourceNews::Handled;
  }
  co_return SourceNews::None;
}

bool stop_requested(rt::ShutdownReceiver& shutdown) { return shutdown.borrow_and_update() || shutdown.sender_gone(); }

std::string delay_text(std::chrono::milliseconds delay) {
  return delay.count() % 1000 == 0 ? std::to_string(delay.count() / 1000) + "s" : std::to_string(delay.count()) + "ms";
}

asio::awaitable<bool> wait_to_reconnect(rt::ShutdownReceiver& shutdown, FeedRouter& router,
                                        std::chrono::milliseconds delay) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  for (;;) {
    auto gate = router.wait_gate();
    auto race = timer.async_wait(asio::use_awaitable) || shutdown.wait_ready() || std::move(gate);
    auto woke = co_await std::move(race);
    if (woke.index() == 0) co_return true;
    if (woke.index() == 1) co_return false;
    auto follow = router.follow_gate();
    co_await std::move(follow);
  }
}

}  // namespace depthwatch::relay
