// The account messages' bodies: ACCOUNTS, ACCOUNT_SWITCHED and ACCOUNT_METRICS.
#include "core/src/dxtrade/push_bodies.h"
#include "core/src/dxtrade/wire_records.h"

#include <array>

namespace kestrova_core::dxtrade::types::bodies {

namespace {

using wire::Record;

constexpr std::array<std::string_view, 6> kAccountMembers = {"id",       "accountCode",     "paperMoney",
                                                             "cashType", "tradeAssetTypes", "currency"};

void read_account(Reader& in, DxTradeAccount& out) {
  // The id may be any value, null included, but must be there.
  in.record(Record{"DxTradeAccount", kAccountMembers, 0b1}, out, [](Reader& r, std::size_t member, DxTradeAccount& a) {
    switch (member) {
      case 0: a.id = r.cursor().value(); return;
      case 1: return r.text(a.accountCode);
      case 2: return r.flag(a.paperMoney);
      case 3: return r.text(a.cashType);
      case 4: return r.text_list(a.tradeAssetTypes);
      default: return r.text(a.currency);
    }
  });
}

constexpr std::array<std::string_view, 2> kAccountsMembers = {"currentAccount", "availableAccounts"};
constexpr std::array<std::string_view, 1> kMetricsMembers = {"allMetrics"};

}  // namespace

DxTradeMessage::Accounts accounts(Reader& in) {
  DxTradeMessage::Accounts out;
  in.record(Record{"AccountsBody", kAccountsMembers}, out, [](Reader& r, std::size_t member, DxTradeMessage::Accounts& a) {
    if (member == 0) {
      a.current.reset();
      if (r.peek() == 'n') return r.skip();
      return read_account(r, a.current.emplace());
    }
    // A list with a default: empty when missing, but null is no list.
    if (r.peek() != '[') r.wrong_kind("a sequence");
    a.accounts.clear();
    r.elements([&a](Reader& item) { read_account(item, a.accounts.emplace_back()); });
  });
  return out;
}

std::string switched_account_id(Reader& in) {
  std::string id;
  if (in.peek() != '{') {
    in.skip();
    return id;
  }
  in.members([&id](Reader& r, std::string_view key) {
    if (key == "accountId" && r.peek() == '"') {
      id = r.cursor().string();
      return;
    }
    if (key == "accountId") id.clear();
    r.skip();
  });
  return id;
}

std::optional<AccountMetrics> account_metrics(Reader& in) {
  std::optional<AccountMetrics> metrics;
  in.record(Record{"AccountMetricsBody", kMetricsMembers}, metrics,
            [](Reader& r, std::size_t, std::optional<AccountMetrics>& m) {
              m.reset();
              if (r.peek() == 'n') return r.skip();
              wire::read(r, m.emplace());
            });
  return metrics;
}

}  // namespace kestrova_core::dxtrade::types::bodies
