#pragma once
// The address book model: one `Contact` record whatever its source (the provider, an
// address learned from stored mail, or the user), the shapes a provider contacts read
// returns, and the small functions that give contacts stable identities and make
// addresses and OAuth scopes comparable.
//
// Identity rule: a provider contact is "p:<account>:<provider id>", a learned contact
// "l:<account>:<normalised address>", a user contact keeps the host's identifier. Nothing
// is escaped; the prefix tells the kinds apart.
//
// Writing never fails; reading a Contact yields a whole record or the JSON reader's error
// text. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

// Bare JSON strings "provider", "learned-from-mail", "user"; the store's `source` column
// holds the same texts.
enum class ContactSource : std::uint8_t { Provider, LearnedFromMail, User };

std::string_view wire_name(ContactSource v);
// The case whose name `text` is exactly (case-sensitive, no trimming), or none.
std::optional<ContactSource> parse_contact_source(std::string_view text);

struct Contact {
  std::string contact_id;  // unique within the store; see the identity rule
  AccountId account_id;
  std::optional<std::string> provider_id;  // optional texts are left out when absent
  std::optional<std::string> etag;
  std::optional<std::string> display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::vector<std::string> emails;  // always written, [] when empty
  std::vector<std::string> phones;  // always written
  std::optional<std::string> org;
  std::optional<std::string> title;
  std::optional<std::string> photo_url;
  ContactSource source = ContactSource::User;
  std::int64_t interaction_count = 0;
  std::int64_t last_interaction_ms = 0;  // 0: no interaction
  std::int64_t updated_at_ms = 0;

  bool operator==(const Contact&) const = default;
};

// One contact as a provider read delivers it; never JSON.
struct ProviderContact {
  std::string provider_id;
  std::optional<std::string> etag;
  std::optional<std::string> display_name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::optional<std::string> org;
  std::optional<std::string> title;
  std::optional<std::string> photo_url;

  bool operator==(const ProviderContact&) const = default;
};

// The result of one provider contacts read; never JSON.
struct ContactsSyncBatch {
  std::vector<ProviderContact> contacts;  // new or changed since the cursor (all when full)
  std::vector<std::string> removed;       // provider ids deleted since the cursor
  std::optional<std::string> cursor;      // where the next read resumes; opaque
  bool full = false;                      // the read did not resume: `contacts` is everything

  bool operator==(const ContactsSyncBatch&) const = default;
};

// The one form in which addresses are matched and stored: trimmed of Unicode white space,
// ASCII letters lower-cased. None when blank or without an at sign.
std::optional<std::string> normalize_email(std::string_view address);

// "p:" + account + ":" + provider id.
std::string provider_contact_id(const AccountId& account, std::string_view provider_id);

// A provider entry as a contact of the account: source provider, no interactions,
// `updated_at_ms` as given.
Contact contact_from_provider(const AccountId& account, const ProviderContact& entry,
                              std::int64_t updated_at_ms);

// The contact learned from an address seen in the account's mail at `at_ms`, or none when
// the address does not normalise.
std::optional<Contact> contact_from_learned_address(const AccountId& account,
                                                    const EmailAddress& address,
                                                    std::int64_t at_ms);

// The comparison form of an OAuth scope: trimmed; a Microsoft Graph resource URL loses its
// "https://graph.microsoft.com/" prefix and is lower-cased; other URL scopes are kept
// exactly; bare names are lower-cased (ASCII).
std::string canonical_scope(std::string_view scope);
// Whether some granted scope has the wanted scope's canonical form.
bool oauth_scope_granted(std::span<const std::string> granted, std::string_view wanted);

void write_json(json::Writer& w, ContactSource v);
void write_json(json::Writer& w, const Contact& v);

// One of the three names (exact), or the one-key object form {"name":null}.
Result<ContactSource, json::Error> read_contact_source(const json::Value& v);
// Object (`contact_id`, `account_id`, `source` required, in that order of complaint) or
// array of 13 to 16 values in declaration order.
Result<Contact, json::Error> read_contact(const json::Value& v);

}  // namespace orlin::core
