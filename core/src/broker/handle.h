// The seam between the broker-neutral core and the broker adapters.
#pragma once

#include "core/src/events.h"
#include "core/src/error.h"
#include "core/src/state.h"
#include "core/src/types.h"
#include "platform/runtime/event_channel.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova_core::broker {

using error::Error;

using EventSender = kestrova_platform::runtime::EventSender<BrokerEvent>;
using EventReceiver = kestrova_platform::runtime::EventReceiver<BrokerEvent>;

template <class T>
using Result = std::expected<T, Error>;

enum class Side { Buy, Sell };
enum class OrderType { Market, Limit, StopMarket, StopLimit };
enum class TimeInForce { Day, Gtc, Gtx, Ioc };
enum class PositionEffect { Opening, Closing };

// "BUY", "MARKET", "GTC", "CLOSING": the words the order entry speaks.
std::string_view side_name(Side side);
std::string_view order_type_name(OrderType type);
std::string_view time_in_force_name(TimeInForce tif);
std::string_view position_effect_name(PositionEffect effect);

// An adapter's words for the values of one of these enums.
template <class Enum>
using WordTable = std::pair<Enum, std::string_view>;

// The word `table` gives `value`; nothing when the table leaves it out (the broker does
// not offer it).
template <class Enum, std::size_t N>
constexpr std::optional<std::string_view> word_for(const WordTable<Enum> (&table)[N], Enum value) {
  for (const auto& [key, word] : table) {
    if (key == value) return word;
  }
  return std::nullopt;
}

// One order as the order entry has read and checked it. Each adapter maps the enums to
// its broker's own words.
struct OrderRequest {
  std::string symbol;
  Side side = Side::Buy;
  OrderType type = OrderType::Market;
  double quantity = 0.0;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  TimeInForce time_in_force = TimeInForce::Day;
  std::optional<PositionEffect> position_effect;  // absent: the broker's default
  std::optional<std::string> instrument_id;
};

// What a broker offers beyond the operations every adapter has, for the callers that act
// differently by it. The defaults describe an adapter that lists what the broker holds,
// whose event channel ends with its connection and that gives no market depth of its own.
struct Capabilities {
  // get_positions and get_orders answer with what the broker holds. An adapter that learns
  // both only from its push channel keeps the empty listing defaults and answers false, so
  // that a refresh does not wipe what the channel delivered.
  bool lists_positions_and_orders = true;
  // The event channel can outlive the link to the broker (its threads keep running after
  // the peer hung up): whoever reads the channel learns of the loss by polling link_alive().
  bool needs_link_probe = false;
  // subscribe_depth and subscribe_timeandsale bring the broker's own depth and trade prints
  // as events. An adapter that keeps their do-nothing defaults answers false: a depth view
  // on its feed would wait for data that never comes.
  bool gives_market_depth = false;

  bool operator==(const Capabilities&) const = default;
};

// Told of every order and cancel an adapter sends, just before it goes out, and of the
// request's own answer: what was sent is on record before the broker's word on it comes,
// and stays on record if that word never comes. Called on the caller's blocking thread.
class SendWatcher {
 public:
  virtual ~SendWatcher() = default;
  // An order as it goes out, with what is known of it before the broker answers: its
  // account, the ids the broker's reports of it will carry that are known already (at least
  // `clientOrderId`), instrument, side, type, quantity, limit price and time in force.
  virtual void order_sending(const types::Order& order) = 0;
  // The answer to that order's request: as the operation returns it.
  virtual void order_answered(const types::Order& order, const Result<std::string>& answer) = 0;
  // A cancel of the account's order `order_chain_id` as it goes out, and its answer.
  virtual void cancel_sending(std::string_view account_id, std::string_view order_chain_id) = 0;
  virtual void cancel_answered(std::string_view account_id, std::string_view order_chain_id,
                               const Result<std::string>& answer) = 0;
};

// What every broker adapter implements. Shared between threads; operations run on
// blocking threads, several at once, so an implementation guards its own state.
class BrokerHandle {
 public:
  BrokerHandle() = default;
  BrokerHandle(const BrokerHandle&) = delete;
  BrokerHandle& operator=(const BrokerHandle&) = delete;
  virtual ~BrokerHandle() = default;

  // Who is told of what this handle sends (the session's order log): an adapter tells it of
  // every order and cancel it places. None by default; a later call replaces the watcher.
  void watch_sends(std::shared_ptr<SendWatcher> watcher) const;

  virtual Result<std::string> place_order(const OrderRequest& order) const = 0;
  virtual Result<std::string> cancel_order(std::string_view account_id, std::string_view order_chain_id) const = 0;
  virtual Result<std::string> close_position(std::string_view position_code, std::string_view symbol) const = 0;
  virtual Result<std::vector<types::SymbolSuggest>> search_symbol(std::string_view query) const = 0;
  virtual Result<types::Instrument> get_instrument_info(std::string_view symbol) const = 0;
  virtual Result<void> switch_account(std::string_view account_id) const = 0;

  // Shared defaults below: an adapter keeps them when its broker offers no such service.
  virtual Result<void> subscribe_quotes(std::span<const std::string> symbols) const;
  virtual Result<void> subscribe_depth(std::span<const std::string> add, std::span<const std::string> remove) const;
  virtual Result<void> subscribe_timeandsale(std::span<const std::string> add,
                                             std::span<const std::string> remove) const;
  virtual Result<std::vector<types::Position>> get_positions() const;
  virtual Result<std::vector<types::Order>> get_orders() const;
  virtual Capabilities capabilities() const;
  // Whether the link to the broker is still up, from an adapter whose capabilities say it
  // needs the probe; nothing from one whose channel ends with its connection.
  virtual std::optional<bool> link_alive() const;
  // The orders the app last knew as working, handed over at connect when the broker's own
  // list of orders could not be read whole: an adapter that acts on an order by an id of
  // its broker's (a cancel) takes that id from here for an order its broker did not
  // describe. Nothing by default.
  virtual void recall_orders(std::span<const types::Order> last_known) const;
  // Whether this connection hears of the order's later states (fills, cancels) by itself.
  // An adapter whose broker tells an order's news only to the client that placed it answers
  // false for another client's order: whoever shows it working must ask for the broker's
  // list to learn its end. True by default.
  virtual bool hears_of(const types::Order& order) const;

  virtual std::string_view broker_name() const = 0;

  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) const;
  virtual Result<void> request_short_locate(std::string_view symbol, std::uint64_t quantity,
                                            std::string_view destination) const;
  virtual Result<void> accept_short_locate(std::string_view locate_id) const;
  virtual Result<void> decline_short_locate(std::string_view locate_id) const;
  virtual void disconnect() const;

 protected:
  // The watcher to tell of a send, if any.
  std::shared_ptr<SendWatcher> send_watcher() const;

 private:
  mutable std::mutex watcher_mutex_;
  mutable std::shared_ptr<SendWatcher> watcher_;
};

// The text of the shared short-locate refusal.
inline constexpr std::string_view kShortLocateNotSupported = "Short locate not supported";

// What a started stream hands back: the events and the main worker thread.
struct StreamStart {
  EventReceiver events;
  std::thread worker;
};

// One-shot starter of an adapter's event stream.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Consumes the streamer: creates the unbounded channel, starts the worker thread(s)
  // holding the senders, and returns the receiver with the main worker's thread.
  virtual Result<StreamStart> start() && = 0;
};

// What an adapter's connect returns.
struct BrokerSession {
  state::AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  // Why the broker's list of orders at connect is not whole (a request that failed, timed
  // out or held a record the client could not read); none when it came back whole. Only a
  // whole list may tell that an order the broker no longer lists has ended.
  std::optional<std::string> order_listing_failure;
  // With `order_listing_failure`: the broker sent no list at all, rather than one that could
  // not be read (a DXtrade server may push none for an account without orders).
  bool order_list_absent = false;
  // How the session differs from what the settings asked for, said in place of
  // "Connected" in its connection status (a client id other than the configured one, and
  // what that means for the orders placed under it); none when it is as asked.
  std::optional<std::string> connected_as;
};

}  // namespace kestrova_core::broker
