/*
 * Turns parsed JSON into account, server, OAuth and token records, writes summaries and tokens
 * back as JSON, and renders records as debug text with secrets hidden. Each record reader pairs a
 * field table with a callback that switches on the field's position in that table, and nested
 * records go through their own readers. The first error ends the whole read, so a half-filled
 * record is dropped rather than returned. The name tables serve reading and writing alike and are
 * tied to the enums by position.
 */
#include "core/protocol/account.h"

#include <fmt/format.h>

#include <array>

#include "core/json_fields.h"
#include "core/record_io.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Indexed by the enumerator's numeric value, so the order must follow TransportSecurity: Starttls
// is 1 and finds "starttls" here and "Starttls" in the debug table. Reordering only one side would
// silently change what is read and written.
constexpr std::array<std::string_view, 3> kSecurityNames = {"tls", "starttls", "none"};
constexpr std::array<std::string_view, 3> kSecurityDebug = {"Tls", "Starttls", "None"};
// In the order of OAuthProvider, as is the debug table after it.
constexpr std::array<std::string_view, 2> kProviderNames = {"google", "m365"};
constexpr std::array<std::string_view, 2> kProviderDebug = {"Google", "M365"};
// The position of a tag here is the index that read_oauth_descriptor branches on: 0 is the
// brokered form, 1 the standalone one.
constexpr std::array<std::string_view, 2> kModeNames = {oauth_descriptor::PlatformBrokered::kTag,
                                                        oauth_descriptor::Standalone::kTag};

// Optional: may be missing from an object, but an array must still hold its slot.
// Defaulted: may also be left off the end of an array.
constexpr std::array<FieldSpec, 8> kAccountConfigFields = {{
    {"account_id", Presence::Required},
    {"email", Presence::Required},
    {"display_name", Presence::Optional},
    {"imap", Presence::Required},
    {"smtp", Presence::Required},
    {"oauth", Presence::Defaulted},
    {"mailbox_address", Presence::Defaulted},
    {"trust", Presence::Defaulted},
}};

// The positions are the case numbers in read_server_config, and the order of values in array form.
// A new entry needs its own case, or it would fall into the default branch and overwrite the
// password.
constexpr std::array<FieldSpec, 5> kServerConfigFields = {{
    {"host", Presence::Required},
    {"port", Presence::Required},
    {"security", Presence::Required},
    {"username", Presence::Required},
    {"password", Presence::Required},
}};

constexpr std::array<FieldSpec, 1> kBrokeredFields = {{{"provider", Presence::Required}}};

// Positions count without the mode tag, which is taken off first: in ["standalone","google","c"]
// the provider is 0 and client_id is 1.
constexpr std::array<FieldSpec, 6> kStandaloneFields = {{
    {"provider", Presence::Required},
    {"client_id", Presence::Required},
    {"client_secret", Presence::Defaulted},
    {"tenant", Presence::Defaulted},
    {"scopes", Presence::Defaulted},
    {"login_hint", Presence::Defaulted},
}};

// refresh_token is Optional and not Defaulted because the required expires_at follows it: an array
// has to hold its slot, as in ["at",null,"x"].
constexpr std::array<FieldSpec, 6> kTokensFields = {{
    {"access_token", Presence::Required},
    {"refresh_token", Presence::Optional},
    {"expires_at", Presence::Required},
    {"scopes", Presence::Defaulted},
    {"subject_tenant_id", Presence::Defaulted},
    {"subject_object_id", Presence::Defaulted},
}};

Result<Secret, Error> read_secret(const Value& v) { return Secret(TRY(json::read_string(v))); }

// Null gives an empty optional; an empty string still gives a present secret.
Result<std::optional<Secret>, Error> read_optional_secret(const Value& v) {
  return json::read_optional<Secret>(v, read_secret);
}

// Shows only whether a secret is there, not its text or length.
std::string debug_secret(const std::optional<Secret>& s) { return s ? "Some(<redacted>)" : "None"; }

// Renders a list as ["a", "b"], and an empty one as []. The separator goes before each item but
// the first.
std::string debug_texts(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += json::quote_debug(list[i]);
  }
  return out + "]";
}

}  // namespace

// The value must be one of the declared enumerators, as the table lookup does no range check.
std::string_view wire_name(TransportSecurity v) {
  return kSecurityNames[static_cast<std::size_t>(v)];
}
std::string_view wire_name(OAuthProvider v) { return kProviderNames[static_cast<std::size_t>(v)]; }

// Compiles only while each alternative has a provider member, so a new mode has to bring one as
// well.
OAuthProvider provider_of(const OAuthDescriptor& d) {
  return std::visit([](const auto& c) { return c.provider; }, d);
}

AccountSummary AccountConfig::summary() const {
  AccountSummary s;
  s.account_id = account_id;
  s.email = email;
  s.display_name = display_name;
  // Presence alone decides: a mailbox address that is set but empty also makes the account shared.
  s.kind = mailbox_address ? MailboxKind::Shared : MailboxKind::Primary;
  return s;
}

std::string format_token_expiry(json::SysNanos t) {
  std::string out = json::format_rfc3339_auto(t);
  out.pop_back();  // the 'Z'
  out += "+00:00";
  return out;
}

// ---- writers ----

void write_json(json::Writer& w, TransportSecurity v) { w.value(wire_name(v)); }
void write_json(json::Writer& w, OAuthProvider v) { w.value(wire_name(v)); }

// The order of the calls is the order of the keys in the output. display_name is the one optional
// value written as null; the others are left out, so a fresh primary account yields just three
// keys.
void write_json(json::Writer& w, const AccountSummary& v) {
  w.begin_object();
  wire::put(w, "account_id", v.account_id);
  w.field("email", v.email);
  w.field_or_null("display_name", v.display_name);
  if (!v.send_as_identities.empty()) wire::put(w, "send_as_identities", v.send_as_identities);
  if (v.kind != MailboxKind::Primary) wire::put(w, "kind", v.kind);
  w.field_if("last_synced_at_ms", v.last_synced_at_ms);
  w.end_object();
}

// Secret text is exposed here and nowhere else in these functions, so the output holds live tokens
// and must not be logged.
void write_json(json::Writer& w, const OAuthTokensWire& v) {
  w.begin_object();
  w.field("access_token", v.access_token.expose());
  // Written by hand because field_if would pass on the Secret itself, not its exposed text.
  if (v.refresh_token) w.field("refresh_token", v.refresh_token->expose());
  w.field("expires_at", v.expires_at);
  // Leaving out an empty list loses nothing on the way back: the reader gives an empty list for a
  // missing key.
  if (!v.scopes.empty()) wire::put_texts(w, "scopes", v.scopes);
  w.field_if("subject_tenant_id", v.subject_tenant_id);
  w.field_if("subject_object_id", v.subject_object_id);
  w.end_object();
}

// ---- readers ----

Result<TransportSecurity, Error> read_transport_security(const Value& v) {
  // The matched name's position becomes the enumerator. Matching is exact, so "STARTTLS" is
  // refused.
  return wire::read_unit_enum<TransportSecurity>(v, kSecurityNames);
}

Result<OAuthProvider, Error> read_oauth_provider(const Value& v) {
  return wire::read_unit_enum<OAuthProvider>(v, kProviderNames);
}

Result<ServerConfig, Error> read_server_config(const Value& v) {
  ServerConfig out;
  // The callback gets each field's table position along with its value, which lets object and
  // array form share one switch. It fills `out` by reference and is only used during this call.
  TRY(json::read_record(v, "struct ServerConfig", kServerConfigFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.host = TRY(json::read_string(f));
                              break;
                            case 1:
                              // Takes whole numbers from 0 to 65535; 65536, -1, 993.5 and the
                              // string "587" are errors.
                              out.port = TRY(wire::read_u16(f));
                              break;
                            case 2:
                              out.security = TRY(read_transport_security(f));
                              break;
                            case 3:
                              out.username = TRY(json::read_string(f));
                              break;
                            default:
                              out.password = TRY(read_secret(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<OAuthDescriptor, Error> read_oauth_descriptor(const Value& v) {
  // The mode has to be known before the other fields can be judged, as each mode has its own
  // table. The tag may stand last in an object, so it is looked up first and the remaining content
  // is read afterwards.
  auto content =
      TRY(json::read_tagged(v, "mode", "internally tagged enum OAuthDescriptor", kModeNames));
  if (content.index == 0) {
    oauth_descriptor::PlatformBrokered out;
    // The table has a single entry, so the callback needs no position.
    TRY(wire::read_case_fields(content, "struct variant OAuthDescriptor::PlatformBrokered",
                               kBrokeredFields,
                               [&out](std::size_t, const Value& f) -> Result<void, Error> {
                                 out.provider = TRY(read_oauth_provider(f));
                                 return {};
                               }));
    return OAuthDescriptor(std::move(out));
  }
  oauth_descriptor::Standalone out;
  TRY(wire::read_case_fields(
      content, "struct variant OAuthDescriptor::Standalone", kStandaloneFields,
      [&out](std::size_t i, const Value& f) -> Result<void, Error> {
        switch (i) {
          case 0:
            out.provider = TRY(read_oauth_provider(f));
            break;
          case 1:
            out.client_id = TRY(json::read_string(f));
            break;
          case 2:
            out.client_secret = TRY(read_optional_secret(f));
            break;
          case 3:
            out.tenant = TRY(wire::read_optional_string(f));
            break;
          case 4:
            // Null or a missing key leaves scopes absent, while [] gives a present, empty list.
            // The two mean different things to the sign-in, so they must not be merged.
            out.scopes =
                TRY(json::read_optional<std::vector<std::string>>(f, json::read_string_seq));
            break;
          default:
            out.login_hint = TRY(wire::read_optional_string(f));
            break;
        }
        return {};
      }));
  return OAuthDescriptor(std::move(out));
}

Result<AccountConfig, Error> read_account_config(const Value& v) {
  AccountConfig out;
  // The server and OAuth readers called below return their own error text unchanged; it does not
  // say whether imap or smtp was at fault.
  TRY(json::read_record(v, "struct AccountConfig", kAccountConfigFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.account_id = TRY(read_text_id<AccountId>(f));
                              break;
                            case 1:
                              out.email = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.display_name = TRY(wire::read_optional_string(f));
                              break;
                            case 3:
                              out.imap = TRY(read_server_config(f));
                              break;
                            case 4:
                              out.smtp = TRY(read_server_config(f));
                              break;
                            case 5:
                              // A null descriptor means no OAuth; any other value must be a
                              // complete descriptor, or the whole account is refused.
                              out.oauth = TRY(
                                  json::read_optional<OAuthDescriptor>(f, read_oauth_descriptor));
                              break;
                            case 6:
                              out.mailbox_address = TRY(wire::read_optional_string(f));
                              break;
                            default:
                              // Kept whole and unread: the engine reads it as the account's trust
                              // record.
                              if (!f.is_null()) out.trust = f;
                              break;
                          }
                          return {};
                        }));
  return out;
}

Result<OAuthTokensWire, Error> read_oauth_tokens_wire(const Value& v) {
  OAuthTokensWire out;
  TRY(json::read_record(v, "struct OAuthTokensWire", kTokensFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          switch (i) {
                            case 0:
                              out.access_token = TRY(read_secret(f));
                              break;
                            case 1:
                              out.refresh_token = TRY(read_optional_secret(f));
                              break;
                            case 2:
                              out.expires_at = TRY(json::read_string(f));
                              break;
                            case 3:
                              // A missing key gives the empty list; null is refused.
                              out.scopes = TRY(json::read_string_seq(f));
                              break;
                            case 4:
                              out.subject_tenant_id = TRY(wire::read_optional_string(f));
                              break;
                            default:
                              out.subject_object_id = TRY(wire::read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

// ---- debug forms ----

std::string diagnostic(const ServerConfig& v) {
  // Doubled braces are fmt's way to print a single one. The password is a fixed word in the format
  // string and is not passed as an argument at all.
  return fmt::format(
      "ServerConfig {{ host: {}, port: {}, security: {}, username: {}, password: <redacted> }}",
      json::quote_debug(v.host), v.port, kSecurityDebug[static_cast<std::size_t>(v.security)],
      json::quote_debug(v.username));
}

std::string diagnostic(const OAuthDescriptor& v) {
  // One overload per alternative, picked by std::visit; a new alternative without an overload
  // fails to compile.
  struct {
    std::string operator()(const oauth_descriptor::PlatformBrokered& b) const {
      return fmt::format("PlatformBrokered {{ provider: {} }}",
                         kProviderDebug[static_cast<std::size_t>(b.provider)]);
    }
    std::string operator()(const oauth_descriptor::Standalone& s) const {
      return fmt::format(
          "Standalone {{ provider: {}, client_id: {}, client_secret: {}, tenant: {}, scopes: {}, "
          "login_hint: {} }}",
          kProviderDebug[static_cast<std::size_t>(s.provider)], json::quote_debug(s.client_id),
          debug_secret(s.client_secret), wire::debug_optional_text(s.tenant),
          s.scopes ? "Some(" + debug_texts(*s.scopes) + ")" : std::string("None"),
          wire::debug_optional_text(s.login_hint));
    }
  } render;
  return std::visit(render, v);
}

// The nested records go through their own diagnostic forms, so their redaction holds here too.
std::string diagnostic(const AccountConfig& v) {
  return fmt::format(
      "AccountConfig {{ account_id: {}, email: {}, display_name: {}, imap: {}, smtp: {}, "
      "oauth: {}, mailbox_address: {}, trust: {} }}",
      json::quote_debug(v.account_id.text), json::quote_debug(v.email),
      wire::debug_optional_text(v.display_name), diagnostic(v.imap), diagnostic(v.smtp),
      v.oauth ? "Some(" + diagnostic(*v.oauth) + ")" : std::string("None"),
      wire::debug_optional_text(v.mailbox_address),
      // The trust record holds certificates and proxy settings, which may carry proxy
      // credentials: only whether it is there.
      v.trust ? "Some(..)" : "None");
}

// The expiry, scopes and subject ids are shown as they are; only the two tokens are hidden.
std::string diagnostic(const OAuthTokensWire& v) {
  return fmt::format(
      "OAuthTokensWire {{ access_token: <redacted>, refresh_token: {}, expires_at: {}, "
      "scopes: {}, subject_tenant_id: {}, subject_object_id: {} }}",
      debug_secret(v.refresh_token), json::quote_debug(v.expires_at), debug_texts(v.scopes),
      wire::debug_optional_text(v.subject_tenant_id),
      wire::debug_optional_text(v.subject_object_id));
}

}  // namespace orlin::core
