/*
 * Builds contacts from provider entries and from mail addresses, compares OAuth scopes, and
 * converts contacts to and from JSON. Both builders derive the identifier from their input alone,
 * so the same input gives the same identifier again; the learned one goes through
 * `normalize_email` first. Scope checks reduce both sides with `canonical_scope` before comparing.
 * Reading is driven by the field table, whose positions the switch in `read_contact` relies on. No
 * state is shared beyond constant tables.
 */
#include "core/contacts.h"

#include <array>

#include "core/text.h"
#include "core/json_fields.h"
#include "core/provider/headers.h"
#include "core/record_io.h"

namespace orlin::core {
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Indexed by the numeric value of `ContactSource`, and cast back from the index when parsing, so
// the order must follow the enum: 0 provider, 1 learned-from-mail, 2 user. Swapping two names
// would silently relabel contacts.
constexpr std::array<std::string_view, 3> kSourceNames = {"provider", "learned-from-mail", "user"};

// The Microsoft Graph resource root; scopes given as full URLs under it are the same
// scopes as their bare names.
constexpr std::string_view kGraphResourcePrefix = "https://graph.microsoft.com/";
// Counts the characters that `canonical_scope` cuts off: 8 for the scheme and slashes, 19 for the
// host, 1 for the final slash.
static_assert(kGraphResourcePrefix.size() == 28);

// The array form must reach `source`: the optional texts before it hold their slots (null
// allowed), only the three integers after it may be left off.
constexpr std::array<FieldSpec, 16> kContactFields = {{
    {"contact_id", Presence::Required},
    {"account_id", Presence::Required},
    {"provider_id", Presence::Optional},
    {"etag", Presence::Optional},
    {"display_name", Presence::Optional},
    {"given_name", Presence::Optional},
    {"family_name", Presence::Optional},
    {"emails", Presence::Optional},
    {"phones", Presence::Optional},
    {"org", Presence::Optional},
    {"title", Presence::Optional},
    {"photo_url", Presence::Optional},
    {"source", Presence::Required},
    {"interaction_count", Presence::Defaulted},
    {"last_interaction_ms", Presence::Defaulted},
    {"updated_at_ms", Presence::Defaulted},
}};

}  // namespace

// The value must be one of the three enumerators, since it is used directly as an array index.
std::string_view wire_name(ContactSource v) { return kSourceNames[static_cast<std::size_t>(v)]; }

std::optional<ContactSource> parse_contact_source(std::string_view text) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == text) return static_cast<ContactSource>(i);
  }
  return std::nullopt;
}

// The at sign is the whole test of form: "@" and "a@@b" are accepted, while "Ann Example" gives
// none.
std::optional<std::string> normalize_email(std::string_view address) {
  const auto trimmed = trim_white_space(address);
  if (trimmed.empty() || trimmed.find('@') == std::string_view::npos) return std::nullopt;
  // Only ASCII folds: two addresses that differ in a non-ASCII letter's case stay apart.
  return ascii_lower(trimmed);
}

// Colons inside the parts stay as they are, so account "acct:1" and id "people/c:9" give
// "p:acct:1:people/c:9". Treat the result as an opaque key; splitting it at colons would not
// reliably recover the parts.
std::string provider_contact_id(const AccountId& account, std::string_view provider_id) {
  std::string out = "p:";
  out += account.text;
  out += ':';
  out += provider_id;
  return out;
}

Contact contact_from_provider(const AccountId& account, const ProviderContact& entry,
                              std::int64_t updated_at_ms) {
  Contact c;
  c.contact_id = provider_contact_id(account, entry.provider_id);
  c.account_id = account;
  c.provider_id = entry.provider_id;
  c.etag = entry.etag;
  c.display_name = entry.display_name;
  c.given_name = entry.given_name;
  c.family_name = entry.family_name;
  c.emails = entry.emails;
  c.phones = entry.phones;
  c.org = entry.org;
  c.title = entry.title;
  c.photo_url = entry.photo_url;
  c.source = ContactSource::Provider;
  c.updated_at_ms = updated_at_ms;
  return c;
}

std::optional<Contact> contact_from_learned_address(const AccountId& account,
                                                    const EmailAddress& address,
                                                    std::int64_t at_ms) {
  auto email = normalize_email(address.email);
  if (!email) return std::nullopt;
  Contact c;
  c.contact_id = "l:" + account.text + ":" + *email;
  c.account_id = account;
  // A name made only of white space leaves the field absent, so it is also left out of the JSON.
  if (address.display_name) {
    const auto name = trim_white_space(*address.display_name);
    if (!name.empty()) c.display_name = std::string(name);
  }
  // The address is moved away here, so the identifier above has to be built before this line.
  c.emails.push_back(std::move(*email));
  c.source = ContactSource::LearnedFromMail;
  // The sighting that produced the contact counts as its first interaction, and both times are set
  // to that moment. Adding up repeated sightings is left to the caller.
  c.interaction_count = 1;
  c.last_interaction_ms = at_ms;
  c.updated_at_ms = at_ms;
  return c;
}

std::string canonical_scope(std::string_view scope) {
  const auto trimmed = trim_white_space(scope);
  std::string lower = ascii_lower(trimmed);
  // Tested on the lower-cased copy, so the prefix matches in any case and the remainder comes out
  // lower-cased. It must precede the "://" test, which Graph URLs would also pass and then keep
  // their prefix. The bare prefix alone yields an empty string.
  if (lower.starts_with(kGraphResourcePrefix)) return lower.substr(kGraphResourcePrefix.size());
  // Other URL scopes (Google's) are case-sensitive paths: compare them exactly.
  if (trimmed.find("://") != std::string_view::npos) return std::string(trimmed);
  return lower;
}

bool oauth_scope_granted(std::span<const std::string> granted, std::string_view wanted) {
  // The wanted scope is reduced once, outside the loop. The comparison is for equality, so
  // "Mail.Read" does not satisfy "Mail.ReadWrite", and an empty grant list gives false.
  const auto want = canonical_scope(wanted);
  for (const auto& g : granted) {
    if (canonical_scope(g) == want) return true;
  }
  return false;
}

void write_json(json::Writer& w, ContactSource v) { w.value(wire_name(v)); }

// Keys go out in the order of `kContactFields`. Absent optional texts are skipped, while the two
// lists and three integers are written even when empty or zero.
void write_json(json::Writer& w, const Contact& v) {
  w.begin_object();
  w.field("contact_id", v.contact_id);
  w.field("account_id", v.account_id.text);
  w.field_if("provider_id", v.provider_id);
  w.field_if("etag", v.etag);
  w.field_if("display_name", v.display_name);
  w.field_if("given_name", v.given_name);
  w.field_if("family_name", v.family_name);
  wire::put_texts(w, "emails", v.emails);
  wire::put_texts(w, "phones", v.phones);
  w.field_if("org", v.org);
  w.field_if("title", v.title);
  w.field_if("photo_url", v.photo_url);
  w.field("source", wire_name(v.source));
  w.field("interaction_count", v.interaction_count);
  w.field("last_interaction_ms", v.last_interaction_ms);
  w.field("updated_at_ms", v.updated_at_ms);
  w.end_object();
}

Result<ContactSource, Error> read_contact_source(const Value& v) {
  auto c = TRY(json::read_enum(v, kSourceNames));
  // The object form may carry a payload, and this refuses one that has content: `{"user":null}`
  // passes as user.
  TRY(json::expect_unit_payload(c.payload));
  return static_cast<ContactSource>(c.index);
}

Result<Contact, Error> read_contact(const Value& v) {
  Contact out;
  // The callback gets a field's position in `kContactFields`, so the case numbers must move
  // together with the table. Fields that are not delivered keep the defaults of `Contact`, and an
  // error returned from the callback ends the read.
  TRY(json::read_record(v, "struct Contact", kContactFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          // JSON null becomes an absent text, the same result as leaving the key
                          // out.
                          auto opt_text = [&f]() {
                            return json::read_optional<std::string>(f, json::read_string);
                          };
                          switch (i) {
                            case 0:
                              out.contact_id = TRY(json::read_string(f));
                              break;
                            case 1:
                              out.account_id.text = TRY(json::read_string(f));
                              break;
                            case 2:
                              out.provider_id = TRY(opt_text());
                              break;
                            case 3:
                              out.etag = TRY(opt_text());
                              break;
                            case 4:
                              out.display_name = TRY(opt_text());
                              break;
                            case 5:
                              out.given_name = TRY(opt_text());
                              break;
                            case 6:
                              out.family_name = TRY(opt_text());
                              break;
                            case 7:
                              // Unlike the optional texts, a list may be left out but not given as
                              // null, which fails as "expected a sequence".
                              out.emails = TRY(json::read_string_seq(f));
                              break;
                            case 8:
                              out.phones = TRY(json::read_string_seq(f));
                              break;
                            case 9:
                              out.org = TRY(opt_text());
                              break;
                            case 10:
                              out.title = TRY(opt_text());
                              break;
                            case 11:
                              out.photo_url = TRY(opt_text());
                              break;
                            case 12:
                              out.source = TRY(read_contact_source(f));
                              break;
                            case 13:
                              // Negative counts are accepted; a fraction such as 1.5 or a number
                              // beyond the 64-bit signed range is an error.
                              out.interaction_count = TRY(json::read_i64(f));
                              break;
                            case 14:
                              out.last_interaction_ms = TRY(json::read_i64(f));
                              break;
                            // Position 15, the last in the table. A field added to the table
                            // without its own case would land here and overwrite the update time.
                            default:
                              out.updated_at_ms = TRY(json::read_i64(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

}  // namespace orlin::core
