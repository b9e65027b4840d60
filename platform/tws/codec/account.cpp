// Account: managed accounts, positions, account summary and P&L.
#include "platform/tws/codec.h"
#include "platform/tws/codec/decoders.h"
#include "platform/tws/codec/encoding.h"
#include "platform/tws/protocol.h"
#include "platform/tws/wire.h"

namespace kestrova_platform::tws::codec {

Encoded req_managed_accounts() {
  wire::FieldWriter w;
  w.integer(out::kReqManagedAccts).integer(1);
  return finish(w);
}

Encoded req_positions() {
  wire::FieldWriter w;
  w.integer(out::kReqPositions).integer(1);
  return finish(w);
}

Encoded cancel_positions() {
  wire::FieldWriter w;
  w.integer(out::kCancelPositions).integer(1);
  return finish(w);
}

Encoded req_account_summary(int req_id, std::string_view group, std::string_view tags) {
  wire::FieldWriter w;
  w.integer(out::kReqAccountSummary).integer(1).integer(req_id).text(group).text(tags);
  return finish(w);
}

Encoded cancel_account_summary(int req_id) {
  wire::FieldWriter w;
  w.integer(out::kCancelAccountSummary).integer(1).integer(req_id);
  return finish(w);
}

Encoded req_pnl(int server_version, int req_id, std::string_view account, std::string_view model_code) {
  if (server_version < sv::kPnl) return std::unexpected(unsupported(server_version, "P&L requests", sv::kPnl));
  wire::FieldWriter w;
  w.integer(out::kReqPnl).integer(req_id).text(account).text(model_code);
  return finish(w);
}

Encoded cancel_pnl(int server_version, int req_id) {
  if (server_version < sv::kPnl) return std::unexpected(unsupported(server_version, "P&L requests", sv::kPnl));
  wire::FieldWriter w;
  w.integer(out::kCancelPnl).integer(req_id);
  return finish(w);
}

// A comma-separated list; blanks around an account and empty entries are dropped.
void decode_managed_accounts(FieldCursor& c, int, Message& out) {
  c.skip(1);  // version
  auto& m = out.emplace<ManagedAccounts>();
  const std::string_view list = c.raw();
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto comma = list.find(',', start);
    const auto end = comma == std::string_view::npos ? list.size() : comma;
    auto item = list.substr(start, end - start);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (!item.empty()) m.accounts.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void decode_position(FieldCursor& c, int, Message& out) {
  auto& p = out.emplace<Position>();
  const int version = c.i32();
  c.text(p.account);
  read_contract(c, p.contract, true, version >= 2);
  p.position = c.dbl();
  if (version >= 3) p.avg_cost = c.dbl();
}

void decode_pnl(FieldCursor& c, int sv_, Message& out) {
  auto& p = out.emplace<Pnl>();
  p.req_id = c.i32();
  p.daily_pnl = c.dbl();
  if (sv_ >= sv::kUnrealizedPnl) p.unrealized_pnl = c.dbl();
  if (sv_ >= sv::kRealizedPnl) p.realized_pnl = c.dbl();
}

}  // namespace kestrova_platform::tws::codec
