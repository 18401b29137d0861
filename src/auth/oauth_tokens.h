#pragma once
// The OAuth token record of one account and the `TokenStore` interface every token store
// implements (the host's vault, the keychain, the token file).
//
// JSON form (the token file, the keychain items): keys in field order, all six always
// written, absent optional fields as null, `expires_at` as RFC 3339 in UTC with "Z" and a
// fraction only when it is not zero (3, 6 or 9 digits). Reading takes keys in any order,
// skips unknown keys, refuses a key given twice, reads `expires_at` with any offset (a
// space may replace the "T"), and also accepts an array of the six values.
//
// Records are plain values, copied wherever they are handed on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_error.h"
#include "core/json.h"
#include "core/json_write.h"
#include "core/protocol/account.h"
#include "core/result.h"

namespace orlin::auth {

using SysNanos = core::json::SysNanos;

struct OAuthTokens {
  std::string access_token;  // empty: must be refreshed before use
  std::optional<std::string> refresh_token;
  SysNanos expires_at{};
  std::vector<std::string> scopes;
  std::optional<std::string> subject_tenant_id;
  std::optional<std::string> subject_object_id;

  bool operator==(const OAuthTokens&) const = default;

  // expires_at = `now` + expires_in seconds (clamped to the representable range); no subject.
  static OAuthTokens from_expires_in(std::string access_token,
                                     std::optional<std::string> refresh_token,
                                     std::int64_t expires_in, std::vector<std::string> scopes,
                                     SysNanos now);
};

// The current UTC time at nanosecond resolution.
SysNanos utc_now();

// RFC 3339 date-time with any offset ("Z" or ±hh:mm; "T", "t" or a space between date and
// time; any number of fraction digits up to nanoseconds), converted to UTC.
std::optional<SysNanos> parse_rfc3339(std::string_view text);

// Compact JSON of one record.
std::string tokens_to_json(const OAuthTokens& t);
// The token file's layout: an object of accounts, two-space indentation, no final newline.
std::string token_map_to_pretty_json(const std::map<std::string, OAuthTokens>& map);

Result<OAuthTokens, core::json::Error> read_oauth_tokens(const core::json::Value& v);
// One record from JSON text; the error is the reader's text.
Result<OAuthTokens, std::string> parse_tokens_json(std::string_view text);
// The token file's content: one object of account -> record (a later duplicate account
// wins). Text that is empty or only white space reads as no accounts.
Result<std::map<std::string, OAuthTokens>, std::string> parse_token_map(std::string_view text);

// Conversions for the host's vault: the wire record writes expires_at with "+00:00"; an
// expiry that does not parse reads as `now` (expired at once).
core::OAuthTokensWire to_wire(const OAuthTokens& t);
OAuthTokens from_wire(const core::OAuthTokensWire& w, SysNanos now);

// Where OAuth tokens live. Implementations are thread-safe; any task may call them.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The store's current view of the account's record (may be served from memory).
  virtual boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get(
      std::string account) = 0;
  // The record as the durable medium holds it now, past any in-memory copy.
  virtual boost::asio::awaitable<Result<std::optional<OAuthTokens>, AuthError>> get_durable(
      std::string account) = 0;
  // Never fail towards the caller: a store that cannot persist says so on standard error
  // and keeps its in-memory view up to date.
  virtual boost::asio::awaitable<void> put(std::string account, OAuthTokens tokens) = 0;
  virtual boost::asio::awaitable<void> remove(std::string account) = 0;
};

using TokenStorePtr = std::shared_ptr<TokenStore>;

}  // namespace orlin::auth
