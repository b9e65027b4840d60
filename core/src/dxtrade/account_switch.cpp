/*
 * Sends the account switch and turns its reply into success or an error the trader can read.
 * Cookies from any reply that arrived are merged into the jar first, so the session cookies stay
 * current even when the switch fails.
 */
#include "core/src/dxtrade/account_switch.h"

#include "core/src/dxtrade/convert.h"
#include "core/src/dxtrade/headers.h"
#include "core/src/dxtrade/push_log.h"
#include "platform/http/text.h"

#include <fmt/format.h>

namespace kestrova_core::dxtrade::auth {

broker::Result<void> switch_account(const rest::Agent& agent, std::string_view base_url, std::string_view csrf_token,
                                    std::string_view account_id, CookieJar& jar) {
  const std::string url = fmt::format("{}/api/accounts/switch?accountId={}", base_url,
                                      kestrova_platform::http::percent_encode(account_id));
  auto reply = agent.post(url, switch_headers(base_url, csrf_token, jar.to_header_string()), std::string());
  if (reply) {
    // The body of a success reply is not read; only its cookies are taken.
    jar.merge_from_response(*reply);
    return {};
  }
  const auto& failure = reply.error();
  // With no response at all, the client's failure is converted together with the request URL.
  if (!failure.response) return std::unexpected(rest::to_error(failure, url));
  jar.merge_from_response(*failure.response);
  const int status = failure.response->status;
  const std::string_view body = rest::body_or_empty(*failure.response);
  types::stderr_line("[auth] switch_account got {} for account {}: {}", status, account_id, body);
  // The trader is told the server's reason, not its address and raw body. A 5xx (often a
  // proxy's page) is no answer from the server on the switch.
  const std::string reason = convert::refusal_reason(body);
  // Status 500 and above yields HttpError, any lower status a Refused error; both carry only the
  // status and the extracted reason.
  if (status >= 500) {
    return std::unexpected(
        error::Error::HttpError(fmt::format("the account switch was answered HTTP {}: {}", status, reason)));
  }
  return std::unexpected(error::Error::Refused(fmt::format("Switch refused (HTTP {}): {}", status, reason)));
}

}  // namespace kestrova_core::dxtrade::auth
