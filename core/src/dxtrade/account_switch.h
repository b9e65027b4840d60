// The account switch of a DXtrade web session: the server keeps the current account in
// the session, so every later web API call acts for the account switched to.
#pragma once

#include "core/src/broker/handle.h"
#include "core/src/dxtrade/cookies.h"
#include "core/src/dxtrade/rest.h"

#include <string_view>

namespace kestrova_core::dxtrade::auth {

// POSTs "{base}/api/accounts/switch?accountId={id}" with the switch headers and merges
// the reply's cookies into `jar` (error replies included). A reply with an error status
// is written to standard error and fails: the server kept its account, so the caller must
// keep its own. A 4xx is a refusal with the server's reason ("Switch refused (HTTP 403):
// Account P1002 is suspended for trading"). No reply fails with the client's text.
broker::Result<void> switch_account(const rest::Agent& agent, std::string_view base_url, std::string_view csrf_token,
                                    std::string_view account_id, CookieJar& jar);

}  // namespace kestrova_core::dxtrade::auth
