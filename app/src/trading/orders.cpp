// Order entry, symbol search, quotes, short locates and the trading-state query.
#include "app/src/trading/commands.h"

#include "app/src/trading/control.h"
#include "core/src/debug.h"
#include "core/src/diag.h"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kestrova2::trading_cmds {

namespace {

namespace kc = kestrova_core;
namespace kt = kestrova_core::types;
using detail::emit;

// Every refusal in these commands goes out through here, as the error side of a CommandResult.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A broker call's outcome as the command's: the value, the Error's text, or the join error.
template <class T, class F>
CommandResult answer(const rt::JoinResult<broker::Result<T>>& joined, F&& value) {
  // Two layers are checked in this order: first whether the blocking task itself finished (a join
  // error), then the broker's own Result. Only when both hold is the value handed to `value`.
  if (!joined) return fail(detail::join_error(joined.error()));
  if (!*joined) return fail(joined->error().to_string());
  return value(**joined);
}

// A linear scan that compares bytes exactly against a key the callers have already upper-cased.
// The first instrument with that symbol wins, and instruments without a symbol are skipped. The
// pointer points into `s`, so it is used only while `s` stays unchanged, as the callers do under
// the trading-state lock.
const kt::Instrument* instrument_for(const kc::state::AppState& s, std::string_view upper) {
  for (const auto& i : s.instruments) {
    if (i.symbol && *i.symbol == upper) return &i;
  }
  return nullptr;
}

// Gives nullopt both when no instrument matches and when the matching instrument carries no id.
std::optional<std::string> instrument_id_for(const kc::state::AppState& s, std::string_view upper) {
  const auto* i = instrument_for(s, upper);
  return i ? i->id : std::nullopt;
}

// Rejects zero, negatives, infinities and NaN. Fractions such as 0.5 pass.
bool invalid_quantity(double q) { return !std::isfinite(q) || !(q > 0.0); }
// No instrument traded here is priced anywhere near a billion: a larger price is a typo
// or an overflow, never an order.
constexpr double kMaxPrice = 1e9;
// The bound is exclusive: 999999999.99 passes and 1e9 itself is refused, as are zero, negatives
// and non-finite values.
bool invalid_price(double p) { return !std::isfinite(p) || !(p > 0.0) || p >= kMaxPrice; }

// Only a–z are folded. Every other byte, including each byte of a UTF-8 sequence, must match
// exactly. For example, "sell" equals "SELL", while "Sel" and "SELL" differ at once by size.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i];
    auto y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The order entry's words, read once into the order request's enums: the side in any
// letter case, order types and times in force (those the order bar and the order settings
// offer) exactly as written.
std::optional<broker::Side> read_side(std::string_view word) {
  // Each known side's name is compared without regard to ASCII case, so "buy", "Buy" and "BUY" all
  // read as Buy.
  for (const auto side : {broker::Side::Buy, broker::Side::Sell}) {
    if (equals_ignoring_ascii_case(word, broker::side_name(side))) return side;
  }
  return std::nullopt;
}

std::optional<broker::OrderType> read_order_type(std::string_view word) {
  using T = broker::OrderType;
  // The comparison is exact and case-sensitive. A word in any other case, or a type outside these
  // four, reads as nullopt and is refused later in place_order.
  for (const auto type : {T::Market, T::Limit, T::StopMarket, T::StopLimit}) {
    if (word == broker::order_type_name(type)) return type;
  }
  return std::nullopt;
}

std::optional<broker::TimeInForce> read_time_in_force(std::string_view word) {
  using T = broker::TimeInForce;
  // Only these four times in force are accepted, spelled exactly as time_in_force_name gives them.
  for (const auto tif : {T::Day, T::Gtc, T::Gtx, T::Ioc}) {
    if (word == broker::time_in_force_name(tif)) return tif;
  }
  return std::nullopt;
}

// A symbol names an instrument: something to name, and nothing that would break a line or
// a field on its way to the broker (C0 and C1 control characters, DEL).
bool invalid_symbol(std::string_view symbol) {
  // An empty symbol names nothing and is refused.
  if (symbol.empty()) return true;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const auto byte = static_cast<unsigned char>(symbol[i]);
    // C0 controls (0x00–0x1F) and DEL are refused as single bytes.
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls U+0080–U+009F are encoded in UTF-8 as 0xC2 followed by 0x80–0x9F. For example,
    // "AB\xC2\x85" is refused, while "\xC2\xA0" (a no-break space) passes. A 0xC2 in the last
    // position has no following byte to test and is not refused here.
    if (byte == 0xC2 && i + 1 < symbol.size() && static_cast<unsigned char>(symbol[i + 1]) < 0xA0) return true;
  }
  return false;
}

// The refusal of an order's prices, when the order type uses them: the limit price of
// limit orders, the stop price of stop orders.
std::optional<std::string> price_fault(std::optional<broker::OrderType> order_type, std::optional<double> price,
                                       std::optional<double> stop) {
  using T = broker::OrderType;
  // An unknown type (nullopt) compares unequal to every enum value, so it uses neither price and
  // passes this check. A price that is absent is never refused here; only a present, invalid value
  // is.
  const bool uses_limit = order_type == T::Limit || order_type == T::StopLimit;
  const bool uses_stop = order_type == T::StopMarket || order_type == T::StopLimit;
  if (uses_stop && stop && invalid_price(*stop)) return fmt::format("Invalid stop price: {}", *stop);
  if (uses_limit && price && invalid_price(*price)) return fmt::format("Invalid limit price: {}", *price);
  return std::nullopt;
}

// Runs one broker call that answers a confirmation text.
template <class F>
rt::Task<CommandResult> text_call(F call) {
  // The call runs on a blocking thread. Its text becomes a JSON string, and failures become the
  // join error's text or the broker Error's text.
  auto pending = rt::run_blocking(std::move(call));
  auto joined = co_await std::move(pending);
  co_return answer<std::string>(joined, [](const std::string& text) { return Json(text); });
}

// Runs one broker call that answers nothing.
template <class F>
rt::Task<CommandResult> void_call(F call) {
  // Fails as text_call does, but answers JSON null on success.
  auto pending = rt::run_blocking(std::move(call));
  auto joined = co_await std::move(pending);
  if (!joined) co_return fail(detail::join_error(joined.error()));
  if (!*joined) co_return fail(joined->error().to_string());
  co_return nullptr;
}

}  // namespace

// ---- orders ------------------------------------------------------------------------------

namespace {

// The refusal of a request a command would send once the program's end has closed the
// session to them.
constexpr std::string_view kEnding = "Not sent: the program is ending";

}  // namespace

// The order of steps is: claim a send under way, validate the words and numbers, enrich the
// request from the trading state, get a broker handle, refuse an unreadable side or type, then
// place the order on a blocking thread.
rt::Task<CommandResult> place_order(CommandEnv env, PlaceOrderArgs args) {
  auto state = env.state;
  // Counted before anything is awaited: the program's end waits for the order from here on.
  const auto sending = detail::SendUnderWay::begin(state->trading_session);
  // Refusing here, before any await, means nothing is validated or sent once the session has
  // closed to new requests.
  if (!sending) co_return fail(std::string(kEnding));
  const std::string symbol = std::move(args.symbol);
  const std::string side_word = std::move(args.side);
  const std::string order_type = std::move(args.order_type);
  const double quantity = args.quantity;
  const std::optional<double> price = args.price;
  const std::optional<double> stop = args.stop_price;
  const std::string tif = std::move(args.tif);

  kc::debug::log(fmt::format("[order] place_order: symbol={} side={} type={} qty={} price={} stop={} tif={}", symbol,
                             side_word, order_type, quantity, kc::diag::form(price), kc::diag::form(stop), tif));
  // Nothing outside these bounds may reach any broker.
  if (invalid_symbol(symbol)) co_return fail(fmt::format("Invalid symbol: {}", kc::diag::text(symbol)));
  if (invalid_quantity(quantity)) co_return fail(fmt::format("Invalid quantity: {}", quantity));
  const auto side = read_side(side_word);
  const auto type = read_order_type(order_type);
  const auto time_in_force = read_time_in_force(tif);
  // Refusals come in this order: symbol, quantity, prices, then time in force. A bad limit price
  // is therefore reported before a bad time in force.
  if (auto fault = price_fault(type, price, stop)) co_return fail(std::move(*fault));
  if (!time_in_force) co_return fail(fmt::format("Invalid time in force: {}", kc::diag::text(tif)));

  // The Buy and Market fallbacks only fill the struct. A missing side or type is refused below,
  // before the call, so neither fallback is ever sent.
  broker::OrderRequest request{symbol, side.value_or(broker::Side::Buy), type.value_or(broker::OrderType::Market),
                               quantity, price, stop, *time_in_force, std::nullopt, std::nullopt};
  {
    const std::string upper = to_upper(symbol);
    auto trading = co_await state->trading_state.lock();
    // Without a trading state, the order still goes out, but without an instrument id or a
    // position effect.
    if (*trading) {
      request.instrument_id = instrument_id_for(**trading, upper);
      const auto& positions = (*trading)->positions;
      // Only the first position with this symbol is considered.
      const auto first = std::find_if(positions.begin(), positions.end(),
                                      [&](const kt::Position& p) { return p.symbol && *p.symbol == upper; });
      // An order against the position's sign is marked Closing. For example, long 100 with Sell
      // gives Closing, and short −50 with Buy gives Closing. A position of 0, or one without a
      // quantity, leaves the effect unset.
      if (side && first != positions.end() && first->quantity) {
        const double q = *first->quantity;
        if ((q > 0 && *side == broker::Side::Sell) || (q < 0 && *side == broker::Side::Buy)) {
          request.position_effect = broker::PositionEffect::Closing;
        }
      }
    }
  }
  // The handle is taken only after the trading-state lock has been released at the end of the
  // block above.
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  // Refused after the connection check, as the broker refused them before the order
  // entry read these words itself.
  if (!side) co_return fail(kc::error::Error::ConfigError(fmt::format("Unsupported side: {}", side_word)).to_string());
  if (!type) {
    co_return fail(kc::error::Error::ConfigError(fmt::format("Unsupported order type: {}", order_type)).to_string());
  }

  // `sending` goes with the call to the blocking thread, where OnThisThread is in place for
  // exactly the duration of place_order.
  auto call = [handle, request = std::move(request), sending] {
    const detail::SendUnderWay::OnThisThread on_this_thread(sending);
    return handle->place_order(request);
  };
  auto pending = text_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}

// Runs as place_order does: claim a send, get the handle, then resolve the account and the
// broker's name for the order before cancelling.
rt::Task<CommandResult> cancel_order(CommandEnv env, CancelOrderArgs args) {
  auto state = env.state;
  const auto sending = detail::SendUnderWay::begin(state->trading_session);
  if (!sending) co_return fail(std::string(kEnding));
  std::string chain = std::move(args.order_chain_id);
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  std::optional<std::string> account;
  {
    auto trading = co_await state->trading_state.lock();
    if (*trading) account = (*trading)->current_account_id();
  }
  // The cancel is addressed to the current account of the trading state. Without one, nothing is
  // sent.
  if (!account) co_return fail("No account ID available");
  {
    // An order named here otherwise than its broker names it (an id the gateway handed out
    // again) is cancelled by the broker's name.
    auto logger = co_await state->order_logger.lock();
    // Without an order logger, the id is sent exactly as the caller gave it.
    if (*logger) chain = (*logger)->name_at_broker(chain);
  }
  auto call = [handle, account = *account, chain, sending] {
    const detail::SendUnderWay::OnThisThread on_this_thread(sending);
    return handle->cancel_order(account, chain);
  };
  auto pending = text_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}

// Passes the position code and symbol to the broker unchecked. Unlike the other order commands, it
// claims no send under way, so it is not refused when the program is ending.
rt::Task<CommandResult> close_position(CommandEnv env, ClosePositionArgs args) {
  const std::string code = std::move(args.position_code);
  const std::string symbol = std::move(args.symbol);
  auto pending_copy = detail::copy_handle(*env.state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  auto call = [handle, code, symbol] { return handle->close_position(code, symbol); };
  auto pending = text_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}

// Closes all or part of the position matched by symbol or by position code. The side and size are
// derived from the position's signed quantity.
rt::Task<CommandResult> close_symbol_position(CommandEnv env, CloseSymbolPositionArgs args) {
  auto state = env.state;
  const auto sending = detail::SendUnderWay::begin(state->trading_session);
  if (!sending) co_return fail(std::string(kEnding));
  const std::string symbol = std::move(args.symbol);
  const double fraction = args.fraction;
  const std::optional<double> price = args.price;
  if (invalid_symbol(symbol)) co_return fail(fmt::format("Invalid symbol: {}", kc::diag::text(symbol)));
  // Above 1 closes the whole position; nothing at or below 0 is a part of it.
  if (!std::isfinite(fraction) || !(fraction > 0.0)) co_return fail(fmt::format("Invalid fraction: {}", fraction));
  if (price && invalid_price(*price)) co_return fail(fmt::format("Invalid limit price: {}", *price));
  const std::string upper = to_upper(symbol);

  double q = 0.0;
  {
    auto trading = co_await state->trading_state.lock();
    // With no trading state there is no position to find, so the answer is the same "Not
    // connected" as with no handle.
    if (!*trading) co_return fail("Not connected");
    const auto& positions = (*trading)->positions;
    const auto found = std::find_if(positions.begin(), positions.end(), [&](const kt::Position& p) {
      return (p.symbol && *p.symbol == upper) ||
             (p.positionKey && p.positionKey->positionCode && *p.positionKey->positionCode == upper);
    });
    if (found == positions.end()) co_return fail(fmt::format("No position found for {}", symbol));
    // A position without a quantity counts as 0 and is refused on the next lines.
    q = found->quantity.value_or(0.0);
    if (!std::isfinite(q)) co_return fail(fmt::format("Position for {} has no valid quantity", symbol));
    if (q == 0.0) co_return fail(fmt::format("Position for {} has zero quantity", symbol));
  }
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  std::optional<std::string> instrument_id;
  {
    // The state is locked again after the handle's await, to fetch the instrument id for the
    // request.
    auto trading = co_await state->trading_state.lock();
    if (*trading) instrument_id = instrument_id_for(**trading, upper);
  }

  // A long position is closed by selling and a short one by buying.
  const auto side = q > 0 ? broker::Side::Sell : broker::Side::Buy;
  const double a = std::fabs(q);
  double n = a;
  // A partial close rounds up and is kept between 1 and the whole position. For example, −7 at 0.5
  // gives ceil(3.5) = 4 to buy, and 7 at 0.01 gives 1. For a position of 0.5, min(1, 0.5) sends
  // 0.5.
  if (!(fraction >= 1.0)) {
    const double wanted = std::ceil(fraction * a);
    n = std::min(std::isnan(wanted) ? 1.0 : std::max(wanted, 1.0), a);
  }
  if (invalid_quantity(n)) co_return fail(fmt::format("Invalid quantity: {}", n));
  // With a price, the order is a Day limit order; without one, it is a Day market order. It is
  // always marked Closing and has no stop.
  broker::OrderRequest request{upper,
                               side,
                               price ? broker::OrderType::Limit : broker::OrderType::Market,
                               n,
                               price,
                               std::nullopt,
                               broker::TimeInForce::Day,
                               broker::PositionEffect::Closing,
                               std::move(instrument_id)};

  auto call = [handle, request = std::move(request), sending] {
    const detail::SendUnderWay::OnThisThread on_this_thread(sending);
    return handle->place_order(request);
  };
  auto pending = text_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}

// ---- symbols and quotes ----------------------------------------------------------------------

namespace {
// Every answer has the same three keys. Borrow status is null when unknown, while a missing
// description or symbol becomes an empty string.
Json search_result(const std::optional<std::string>& symbol, const std::optional<std::string>& description,
                   const std::optional<std::string>& borrow) {
  Json j = Json::object();
  j["borrow_status"] = borrow ? Json(*borrow) : Json(nullptr);
  j["description"] = description.value_or("");
  j["symbol"] = symbol.value_or("");
  return j;
}

Json from_instrument(const kt::Instrument& i) {
  return search_result(i.symbol, i.description, borrow_status_from(i.additionalFields));
}
}  // namespace

// Answers from four sources, in order: an exact local symbol, the first local symbol starting with
// the query, the broker's suggestions, then the broker's instrument info. Null means none of them
// knew the query.
rt::Task<CommandResult> search_symbol(CommandEnv env, SearchSymbolArgs args) {
  auto state = env.state;
  const std::string q = to_upper(args.query);
  {
    auto trading = co_await state->trading_state.lock();
    if (*trading) {
      const auto& list = (*trading)->instruments;
      // The exact match is tried first, so a query of "A" returns "A" even when "AA" is listed
      // earlier.
      if (const auto* exact = instrument_for(**trading, q)) co_return from_instrument(*exact);
      for (const auto& i : list) {
        // Stored symbols are upper-cased before the prefix test. An empty query matches the first
        // instrument that has a symbol.
        if (i.symbol && to_upper(*i.symbol).starts_with(q)) co_return from_instrument(i);
      }
    }
  }
  auto pending_copy = detail::copy_handle(*state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");

  auto search = [handle, q] { return handle->search_symbol(q); };
  auto pending_search = rt::run_blocking(std::move(search));
  auto found = co_await std::move(pending_search);
  if (!found) co_return fail(detail::join_error(found.error()));
  // A failed search by the broker is treated like an empty one: it falls through to the instrument
  // info lookup.
  if (*found && !(*found)->empty()) {
    const auto& list = **found;
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const kt::SymbolSuggest& s) { return s.symbol && *s.symbol == q; });
    // An exact symbol among the suggestions is preferred; otherwise the broker's first suggestion
    // is used.
    const auto& pick = it != list.end() ? *it : list.front();
    // Suggestions carry no borrow status, so it is null here.
    co_return search_result(pick.symbol, pick.description, std::nullopt);
  }

  auto info = [handle, q] { return handle->get_instrument_info(q); };
  auto pending_info = rt::run_blocking(std::move(info));
  auto instrument = co_await std::move(pending_info);
  if (!instrument) co_return fail(detail::join_error(instrument.error()));
  // A falsy answer from get_instrument_info gives null, not a failure.
  if (!*instrument) co_return nullptr;
  co_return from_instrument(**instrument);
}

rt::Task<CommandResult> subscribe_quotes(CommandEnv env, SubscribeQuotesArgs args) {
  auto symbols = std::move(args.symbols);
  auto pending_copy = detail::copy_handle(*env.state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  auto call = [handle, symbols = std::move(symbols)] { return handle->subscribe_quotes(symbols); };
  auto pending = rt::run_blocking(std::move(call));
  auto joined = co_await std::move(pending);
  if (!joined) co_return fail(detail::join_error(joined.error()));
  // Unlike the other calls, a broker error here is prefixed with "Subscribe failed".
  if (!*joined) co_return fail(fmt::format("Subscribe failed: {}", joined->error().to_string()));
  co_return nullptr;
}

// ---- short locates ---------------------------------------------------------------------------

rt::Task<CommandResult> get_short_locate_destinations(CommandEnv env) {
  detail::log().info("[cmd] get_short_locate_destinations ENTER");
  std::vector<std::string> list;
  // With no trading state, the list is empty and the empty list is still emitted and returned.
  auto trading = co_await env.state->trading_state.lock();
  if (*trading) list = (*trading)->short_locate_destinations;
  detail::log().info("[cmd] get_short_locate_destinations -> {} items: {}", list.size(), kc::diag::form(list));
  emit(env.events, "short-locate-destinations", Json(list));
  // The event is emitted while the lock is still held. The lock is released before returning.
  trading.unlock();
  co_return Json(list);
}

rt::Task<CommandResult> get_short_locate_requests(CommandEnv env) {
  detail::log().info("[cmd] get_short_locate_requests ENTER");
  std::vector<kt::ShortLocateRequest> list;
  auto trading = co_await env.state->trading_state.lock();
  if (*trading) list = (*trading)->short_locate_requests;
  detail::log().info("[cmd] get_short_locate_requests -> {} items", list.size());
  Json out = Json::array();
  // Each request is emitted as its own "short-locate-update" event and is also collected into the
  // answer array.
  for (const auto& request : list) {
    Json one = kt::to_json(request);
    emit(env.events, "short-locate-update", one);
    out.push_back(std::move(one));
  }
  trading.unlock();
  co_return out;
}

rt::Task<CommandResult> request_short_locate(CommandEnv env, RequestShortLocateArgs args) {
  const std::string symbol = to_upper(args.symbol);
  const std::int64_t quantity = args.quantity;
  const std::string destination = std::move(args.destination);
  // Quantities below 1 are refused, so the cast to unsigned below always receives a positive
  // value.
  if (quantity < 1) co_return fail(fmt::format("Invalid quantity: {}", quantity));
  auto pending_copy = detail::copy_handle(*env.state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  auto call = [handle, symbol, quantity, destination] {
    return handle->request_short_locate(symbol, static_cast<std::uint64_t>(quantity), destination);
  };
  auto pending = void_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}

namespace {
// Accept and decline share this path: get the handle, then run `op` on it on a blocking thread.
// The answer is null on success.
template <class F>
rt::Task<CommandResult> locate_answer(CommandEnv env, std::string locate_id, F op) {
  auto pending_copy = detail::copy_handle(*env.state);
  auto handle = co_await std::move(pending_copy);
  if (!handle) co_return fail("Not connected");
  auto call = [handle, locate_id, op] { return op(*handle, locate_id); };
  auto pending = void_call(std::move(call));
  auto result = co_await std::move(pending);
  co_return result;
}
}  // namespace

rt::Task<CommandResult> accept_short_locate(CommandEnv env, ShortLocateIdArgs args) {
  auto pending = locate_answer(std::move(env), std::move(args.locate_id),
                               [](const broker::BrokerHandle& h, const std::string& id) { return h.accept_short_locate(id); });
  auto result = co_await std::move(pending);
  co_return result;
}

rt::Task<CommandResult> decline_short_locate(CommandEnv env, ShortLocateIdArgs args) {
  auto pending = locate_answer(std::move(env), std::move(args.locate_id),
                               [](const broker::BrokerHandle& h, const std::string& id) { return h.decline_short_locate(id); });
  auto result = co_await std::move(pending);
  co_return result;
}

// ---- state query ---------------------------------------------------------------------------

rt::Task<CommandResult> get_trading_state(CommandEnv env) {
  // The connection flag and the state are read under separate locks, one after the other, so each
  // reflects the moment its own lock was held.
  bool connected = false;
  {
    auto flag = co_await env.state->broker_connected.lock();
    connected = *flag;
  }
  std::optional<kc::state::AppState> copy;
  {
    auto trading = co_await env.state->trading_state.lock();
    // The whole state is copied so that the JSON below is built without holding the lock.
    copy = *trading;
  }
  Json j = Json::object();
  std::optional<std::string> account;
  if (copy) account = copy->current_account_id();
  // The account is null when there is no trading state or when the state has no current account.
  j["account"] = account ? Json(*account) : Json(nullptr);
  j["connected"] = connected;
  j["state"] = copy ? copy->to_json() : Json(nullptr);
  co_return j;
}

}  // namespace kestrova2::trading_cmds
