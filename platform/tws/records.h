// What the TWS API client sends and receives, as plain records. Optional members are the
// ones the gateway marks as "unset" (an empty field or Java's Double.MAX_VALUE).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kestrova_platform::tws {

using OrderId = std::int32_t;

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct Contract {
  std::int64_t con_id = 0;
  std::string symbol;
  std::string sec_type;
  std::string last_trade_date_or_contract_month;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primary_exchange;
  std::string currency;
  std::string local_symbol;
  std::string trading_class;
  bool include_expired = false;
  std::string sec_id_type;
  std::string sec_id;
  std::string description;  // symbol search answers from server version 176
  std::string issuer_id;

  // The stock contract routed by SMART in US dollars.
  static Contract stock(std::string symbol) {
    Contract c;
    c.symbol = std::move(symbol);
    c.sec_type = "STK";
    c.exchange = "SMART";
    c.currency = "USD";
    return c;
  }
  bool operator==(const Contract&) const = default;
};

// The order fields a client sets. Everything not named here is sent with the gateway's
// default, the way the official clients send a freshly made order.
struct Order {
  std::string action;  // BUY, SELL, SSHORT
  double total_quantity = 0.0;
  std::string order_type;  // MKT, LMT, STP ...
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;  // DAY, GTC, IOC ...
  std::string oca_group;
  std::string account;
  std::string open_close;
  int origin = 0;  // 0 customer, 1 firm
  std::string order_ref;
  bool transmit = true;
  OrderId parent_id = 0;
  bool outside_rth = false;
  bool hidden = false;
  std::string good_after_time;
  std::string good_till_date;
  std::string model_code;
  std::optional<double> cash_qty;
  std::string manual_order_time;  // sent from server version 169
  bool operator==(const Order&) const = default;
};

// An OPEN_ORDER message. The members past `order_state_status` exist so that a field
// shift shows up in tests: they sit after most of the version gates.
struct OpenOrder {
  OrderId order_id = 0;
  Contract contract;
  std::string action;
  double total_quantity = 0.0;
  std::string order_type;
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string oca_group;
  std::string account;
  std::string open_close;
  int origin = 0;
  std::string order_ref;
  std::int64_t client_id = 0;
  std::int64_t perm_id = 0;
  bool outside_rth = false;
  bool hidden = false;
  std::string good_after_time;
  std::string fa_group;
  std::string model_code;
  std::string good_till_date;
  OrderId parent_id = 0;
  std::string algo_strategy;
  std::vector<TagValue> algo_params;
  int condition_count = 0;
  bool what_if = false;
  std::string order_state_status;
  std::string init_margin_before;  // server version 142
  std::string init_margin_after;
  std::optional<double> commission;
  std::string warning_text;
  std::string soft_dollar_tier_name;  // 106
  std::optional<double> cash_qty;     // 111
  bool dont_use_auto_price_for_hedge = false;  // 141
  bool is_oms_container = false;               // 145
  bool discretionary_up_to_limit_price = false;  // 148
  std::optional<bool> use_price_mgmt_algo;     // 151
  std::optional<std::int64_t> duration;        // 158
  std::optional<std::int64_t> post_to_ats;     // 160
  bool auto_cancel_parent = false;             // 162
  std::optional<std::int64_t> min_trade_qty;   // 170
  std::optional<std::int64_t> min_compete_size;
  std::optional<double> compete_against_best_offset;
  std::optional<double> mid_offset_at_whole;
  std::optional<double> mid_offset_at_half;
};

struct OrderStatus {
  OrderId order_id = 0;
  std::string status;
  double filled = 0.0;
  double remaining = 0.0;
  double avg_fill_price = 0.0;
  std::int64_t perm_id = 0;
  OrderId parent_id = 0;
  double last_fill_price = 0.0;
  std::int64_t client_id = 0;
  std::string why_held;
  std::optional<double> mkt_cap_price;  // server version 131
  bool operator==(const OrderStatus&) const = default;
};

struct OpenOrderEnd {};

// A COMPLETED_ORDER message: an order the gateway has finished with today (filled,
// cancelled, rejected). It carries no order id: the permanent id is what ties it to the
// open-order records and statuses of the same order.
struct CompletedOrder {
  Contract contract;
  std::string action;
  double total_quantity = 0.0;
  std::string order_type;
  std::optional<double> lmt_price;
  std::optional<double> aux_price;
  std::string tif;
  std::string account;
  std::string order_ref;
  std::int64_t perm_id = 0;
  std::string order_state_status;  // "Filled", "Cancelled", ...
  std::optional<double> filled_quantity;
  std::int64_t parent_perm_id = 0;
  std::string completed_time;
  std::string completed_status;
  std::optional<double> cash_qty;  // 111
  std::optional<std::int64_t> min_trade_qty;  // 170, as the last fields gated below our maximum
  std::optional<double> mid_offset_at_half;
};

struct CompletedOrdersEnd {};

struct Execution {
  int req_id = -1;
  OrderId order_id = 0;
  Contract contract;
  std::string exec_id;
  std::string time;
  std::string account;
  std::string exchange;
  std::string side;
  double shares = 0.0;
  double price = 0.0;
  std::int64_t perm_id = 0;
  std::int64_t client_id = 0;
  int liquidation = 0;
  double cum_qty = 0.0;
  double avg_price = 0.0;
  std::string order_ref;
  std::string ev_rule;
  double ev_multiplier = 0.0;
  std::string model_code;                  // 103
  std::optional<int> last_liquidity;       // 136
};

struct CommissionReport {
  std::string exec_id;
  double commission = 0.0;
  std::string currency;
  double realized_pnl = 0.0;
  double yield = 0.0;
  std::int64_t yield_redemption_date = 0;
};

struct Position {
  std::string account;
  Contract contract;
  double position = 0.0;
  double avg_cost = 0.0;
  bool operator==(const Position&) const = default;
};

struct PositionEnd {};

struct AccountSummaryRow {
  int req_id = 0;
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool operator==(const AccountSummaryRow&) const = default;
};

struct AccountSummaryEnd {
  int req_id = 0;
};

struct Pnl {
  int req_id = 0;
  double daily_pnl = 0.0;
  std::optional<double> unrealized_pnl;  // server version 129
  std::optional<double> realized_pnl;    // server version 135
  bool operator==(const Pnl&) const = default;
};

struct ContractDescription {
  Contract contract;
  std::vector<std::string> derivative_sec_types;
  bool operator==(const ContractDescription&) const = default;
};

struct SymbolSamples {
  int req_id = 0;
  std::vector<ContractDescription> descriptions;
};

struct ContractDetails {
  Contract contract;
  std::string market_name;
  double min_tick = 0.0;
  std::string order_types;
  std::string valid_exchanges;
  int price_magnifier = 0;
  std::int64_t under_con_id = 0;
  std::string long_name;
  std::string contract_month;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string time_zone_id;
  std::string trading_hours;
  std::string liquid_hours;
  std::string ev_rule;
  double ev_multiplier = 0.0;
  std::vector<TagValue> sec_id_list;
  int agg_group = 0;               // 121
  std::string under_symbol;        // 122
  std::string under_sec_type;
  std::string market_rule_ids;     // 126
  std::string real_expiration_date;  // 134
  std::string stock_type;          // 152
  std::optional<double> min_size;  // 164
  std::optional<double> size_increment;
  std::optional<double> suggested_size_increment;
};

struct ContractData {
  int req_id = -1;
  ContractDetails details;
};

struct ContractDataEnd {
  int req_id = 0;
};

struct NextValidId {
  OrderId order_id = 0;
};

struct ManagedAccounts {
  std::vector<std::string> accounts;
};

// ERR_MSG: an error, warning or notice. Id -1 means the whole connection.
struct ErrorNotice {
  std::int64_t id = -1;
  int code = 0;
  std::string message;
  std::string advanced_order_reject_json;  // server version 166

  // Informational: farm status, warnings and notices that fail nothing.
  bool is_notice() const {
    return id == -1 || (code >= 2100 && code < 2200) || code == 1101 || code == 1102;
  }
  // An error the gateway sends, with id -1 or 0, in answer to a request that carries no id
  // of its own (positions, open orders, completed orders): every such request running
  // fails with it. Warnings and the system's connectivity messages answer no request.
  bool fails_requests_without_id() const {
    const bool warning = (code >= 2100 && code < 2200) || (code >= 1100 && code <= 1102) || code == 1300;
    return (id == -1 || id == 0) && !warning;
  }
  bool operator==(const ErrorNotice&) const = default;
};

struct MarketDepth {
  int req_id = 0;
  int position = 0;
  std::string market_maker;  // L2 rows only
  int operation = 0;         // 0 insert, 1 update, 2 delete
  int side = 0;              // 1 bid, 0 ask
  double price = 0.0;
  double size = 0.0;
  bool is_smart_depth = false;  // server version 146
  bool level2 = false;
};

struct TickByTick {
  int req_id = 0;
  int tick_type = 0;  // 1 Last, 2 AllLast, 3 BidAsk, 4 MidPoint
  std::int64_t time = 0;  // epoch seconds
  double price = 0.0;
  double size = 0.0;
  int attrib_mask = 0;
  std::string exchange;
  std::string special_conditions;
  double bid_price = 0.0;
  double ask_price = 0.0;
  double bid_size = 0.0;
  double ask_size = 0.0;
  double mid_point = 0.0;
};

struct TickPrice {
  int req_id = 0;
  int tick_type = 0;
  double price = 0.0;
  double size = 0.0;
  int attrib_mask = 0;
};

struct TickSize {
  int req_id = 0;
  int tick_type = 0;
  double size = 0.0;
};

struct TickString {
  int req_id = 0;
  int tick_type = 0;
  std::string value;
};

struct TickGeneric {
  int req_id = 0;
  int tick_type = 0;
  double value = 0.0;
};

struct TickReqParams {
  int req_id = 0;
  double min_tick = 0.0;
  std::string bbo_exchange;
  int snapshot_permissions = 0;
};

struct MarketDataType {
  int req_id = 0;
  int type = 0;
};

struct TickSnapshotEnd {
  int req_id = 0;
};

struct CurrentTime {
  std::int64_t time = 0;
};

struct ExecutionDataEnd {
  int req_id = 0;
};

// A message id this client does not read; kept so callers can see it arrived.
struct Unhandled {
  int msg_id = 0;
};

// In place of a message of a listing (positions, open or completed orders) that could not
// be read: the listing then ends as not whole, never as a shorter list.
struct Unreadable {
  int msg_id = 0;
  std::string reason;
};

using Message = std::variant<Unhandled, NextValidId, ManagedAccounts, ErrorNotice, OpenOrder, OrderStatus,
                             OpenOrderEnd, Execution, ExecutionDataEnd, CommissionReport, Position, PositionEnd,
                             AccountSummaryRow, AccountSummaryEnd, Pnl, SymbolSamples, ContractData,
                             ContractDataEnd, MarketDepth, TickByTick, TickPrice, TickSize, TickString, TickGeneric,
                             TickReqParams, MarketDataType, TickSnapshotEnd, CurrentTime, CompletedOrder,
                             CompletedOrdersEnd, Unreadable>;

}  // namespace kestrova_platform::tws
