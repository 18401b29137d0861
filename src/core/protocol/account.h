#pragma once
// A mail account as the host describes it, the OAuth tokens that travel between host and
// daemon, and the short account summary the daemon reports back.
//
// `AccountConfig` (with `ServerConfig`, `TransportSecurity`, `OAuthDescriptor`,
// `OAuthProvider`) is only read, from the `config` of host commands; `AccountSummary` is
// only written; `OAuthTokensWire` both ways. Readers take a parsed value in object form
// (keys in any order, unknown keys skipped, a key given twice refused, null for an optional
// field meaning absent) or in array form (values in declaration order; which trailing
// values may be left off is noted per record). They yield a whole record or the JSON
// reader's error text, never a partial one, and judge types only: an empty host, port 0 or
// an expiry that is not a date-time are the consumers' to refuse. Writers never fail.
//
// Passwords, client secrets and tokens are `Secret`s: the `diagnostic` forms below show
// them as <redacted>, and only the token writer (the host's own vault) emits them.
// Plain values: copied freely, no locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/protocol/secret.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

// Bare JSON strings "tls" (TLS from the first byte), "starttls", "none" (no encryption;
// the IMAP and SMTP clients refuse it unless plain text is explicitly allowed).
enum class TransportSecurity : std::uint8_t { Tls, Starttls, None };
// Bare JSON strings "google" (a Gmail account), "m365" (a Microsoft 365 account).
enum class OAuthProvider : std::uint8_t { Google, M365 };

std::string_view wire_name(TransportSecurity v);
std::string_view wire_name(OAuthProvider v);

struct ServerConfig {
  std::string host;
  std::uint16_t port = 0;
  TransportSecurity security = TransportSecurity::Tls;
  std::string username;
  Secret password;

  bool operator==(const ServerConfig&) const = default;
};

// How an OAuth account obtains its tokens, tagged by "mode".
namespace oauth_descriptor {
// The host platform signs the user in and hands out access tokens on request.
struct PlatformBrokered {
  static constexpr std::string_view kTag = "platform_brokered";
  OAuthProvider provider = OAuthProvider::Google;

  bool operator==(const PlatformBrokered&) const = default;
};
// The daemon runs the sign-in itself with this client registration.
struct Standalone {
  static constexpr std::string_view kTag = "standalone";
  OAuthProvider provider = OAuthProvider::Google;
  std::string client_id;
  std::optional<Secret> client_secret;
  std::optional<std::string> tenant;  // Microsoft directory tenant
  // Absent: the sign-in requests the provider's default scopes. Present, even empty:
  // exactly these.
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> login_hint;

  bool operator==(const Standalone&) const = default;
};
}  // namespace oauth_descriptor

using OAuthDescriptor =
    std::variant<oauth_descriptor::PlatformBrokered, oauth_descriptor::Standalone>;

OAuthProvider provider_of(const OAuthDescriptor& d);

// What the daemon reports about an account.
struct AccountSummary {
  AccountId account_id;
  std::string email;
  std::optional<std::string> display_name;         // null when absent
  std::vector<SendAsIdentity> send_as_identities;  // left out when empty
  MailboxKind kind = MailboxKind::Primary;         // left out when Primary
  std::optional<std::int64_t> last_synced_at_ms;   // left out when absent (never synced)

  bool operator==(const AccountSummary&) const = default;
};

struct AccountConfig {
  AccountId account_id;
  std::string email;
  std::optional<std::string> display_name;
  ServerConfig imap;
  ServerConfig smtp;  // required even with `oauth`; used only for accounts without it
  // Present: a Gmail or Microsoft 365 account over the provider's REST interface.
  std::optional<OAuthDescriptor> oauth;
  // A delegated (Gmail) or shared (Microsoft 365) mailbox opened instead of the user's own.
  std::optional<std::string> mailbox_address;
  // The account's TLS trust settings, uninterpreted here (never JSON null).
  std::optional<json::Value> trust;

  // The summary of a freshly configured account: no identities, never synced, "shared"
  // when a mailbox address is set and "primary" otherwise (never "delegated").
  AccountSummary summary() const;

  bool operator==(const AccountConfig&) const = default;
};

struct OAuthTokensWire {
  Secret access_token;
  std::optional<Secret> refresh_token;  // left out when absent
  // RFC 3339; see format_token_expiry for the form the daemon writes. Not checked here.
  std::string expires_at;
  std::vector<std::string> scopes;               // left out when empty
  std::optional<std::string> subject_tenant_id;  // left out when absent
  std::optional<std::string> subject_object_id;  // left out when absent

  bool operator==(const OAuthTokensWire&) const = default;
};

// An expiry instant as the daemon writes it: UTC, offset "+00:00", 0, 3, 6 or 9 fraction
// digits as the value needs ("2024-05-01T09:30:00.250+00:00").
std::string format_token_expiry(json::SysNanos t);

// ---- writers ----
void write_json(json::Writer& w, TransportSecurity v);
void write_json(json::Writer& w, OAuthProvider v);
void write_json(json::Writer& w, const AccountSummary& v);
void write_json(json::Writer& w, const OAuthTokensWire& v);

// ---- readers ----
// Array form: the first five values (display_name may be null, not left off); oauth,
// mailbox_address and trust may be left off the end.
Result<AccountConfig, json::Error> read_account_config(const json::Value& v);
// All five values, in object and array form alike.
Result<ServerConfig, json::Error> read_server_config(const json::Value& v);
// "mode" anywhere among the keys (keys of the other case ignored) or first in an array;
// "standalone" needs provider and client_id, the rest may be left off the end.
Result<OAuthDescriptor, json::Error> read_oauth_descriptor(const json::Value& v);
// Array form: access_token, refresh_token (may be null) and expires_at at least.
Result<OAuthTokensWire, json::Error> read_oauth_tokens_wire(const json::Value& v);
Result<TransportSecurity, json::Error> read_transport_security(const json::Value& v);
Result<OAuthProvider, json::Error> read_oauth_provider(const json::Value& v);

// ---- debug forms, secrets redacted ----
// e.g. `ServerConfig { host: "imap.x", port: 993, security: Tls, username: "u",
// password: <redacted> }`. For diagnostics only; nothing parses them.
std::string diagnostic(const ServerConfig& v);
std::string diagnostic(const OAuthDescriptor& v);
std::string diagnostic(const AccountConfig& v);
std::string diagnostic(const OAuthTokensWire& v);

}  // namespace orlin::core
