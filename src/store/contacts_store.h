#pragma once
// The local address book: one row per contact in `contact` and one row per (account,
// address) in `contact_email`, the edge that deduplicates contacts by address and serves
// autocomplete. Contacts come from the provider address books, from addresses learned
// from stored mail (contact_learning.h) and from the user.
//
// Upserting merges: a contact that reaches a stored contact of the same account through
// any of its (normalised) addresses is merged into it under the stored identifier; the
// higher-ranked source wins (learned-from-mail < provider < user); an upsert never drops
// an address or a phone number; the incoming first address becomes the primary one. A name
// learned from a message never replaces the display name of a contact the user edited:
// outside input does not rewrite user data.
//
// The contacts-changed set lives with the store object (`SqliteMailStore`); the
// operations here report whether they changed anything so that the store marks the
// account after its commit.
//
// All functions run on the caller's connection under the store lock. Reading result rows
// of the lists is reported as Sqlite; everything else through the usual conversion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/contacts.h"
#include "store/db.h"
#include "store/store.h"

namespace orlin::store {

inline constexpr std::uint32_t kDefaultContactLimit = 50;

// Reads the 16 contact columns in table order. Unreadable address or phone lists read as
// empty; an unknown source reads as learned-from-mail.
StoreResult<core::Contact> map_contact_row(const Statement& st);

// Inside the caller's open transaction: normalises the addresses (Corrupt "contact upsert
// requires at least one valid email" when none is usable), resolves the identifier through
// the addresses already known for the account, and inserts or merges. Returns whether the
// stored contact changed. Writes nothing after a failure; rolling back earlier statements
// is the caller's.
StoreResult<bool> upsert_contact_tx(Connection& conn, const core::Contact& contact);
// The same in its own transaction; true when the committed contact changed.
StoreResult<bool> upsert_contact(Connection& conn, const core::Contact& contact);

// Upserts of one open transaction merged in memory and written once per contact: `upsert`
// resolves and merges exactly as `upsert_contact_tx` would after the upserts before it
// (reading a contact or an address from the file only the first time the batch meets it),
// and `write` stores every contact touched, in the order of their last upsert, so the
// address rows end as the one-by-one upserts leave them. A bulk store of messages meets the
// same few hundred correspondents thousands of times: this reads and writes each once.
class ContactUpsertBatch {
 public:
  explicit ContactUpsertBatch(Connection& conn) : conn_(conn) {}
  // Whether the contact changed (as upsert_contact_tx reports it); nothing is written yet.
  StoreResult<bool> upsert(const core::Contact& contact);
  // Writes what the upserts merged; the batch is empty again.
  StoreResult<void> write();

 private:
  struct Entry {
    core::Contact contact;
    bool in_file = false;  // a row exists (UPDATE, else INSERT)
    std::uint64_t last_touch = 0;
  };
  StoreResult<std::optional<std::string>> id_for(const std::string& account,
                                                 const std::string& email);
  StoreResult<Entry*> entry_for(const std::string& id);

  Connection& conn_;
  std::uint64_t touches_ = 0;
  std::unordered_map<std::string, std::optional<std::string>> ids_;  // account NUL email
  std::unordered_map<std::string, Entry> entries_;                    // by contact id
  std::unordered_set<std::string> absent_;                            // ids with no row
};

// By identifier alone, whatever its account.
StoreResult<std::optional<core::Contact>> load_contact_by_id_conn(Connection& conn,
                                                                  std::string_view contact_id);
// By one of its addresses within the account (normalised first; none without a query for
// an address that does not normalise).
StoreResult<std::optional<core::Contact>> get_contact_by_email(Connection& conn,
                                                               std::string_view account_id,
                                                               std::string_view email);
// Ranked by interaction count, then last interaction, newest first; limit 0 means 50.
StoreResult<std::vector<core::Contact>> list_contacts(Connection& conn, std::string_view account_id,
                                                      std::uint32_t limit);
// Prefix search over names (ASCII case-insensitive) and addresses, ranked like the list;
// `%`, `_` and `\` in the query match only themselves. A blank query lists the account's
// contacts (every account's without an account).
StoreResult<std::vector<core::Contact>> search_contacts(
    Connection& conn, const std::optional<std::string>& account_id, std::string_view query,
    std::uint32_t limit);
// Deletes the contact and its address rows when it belongs to the account; false (and
// nothing deleted) otherwise.
StoreResult<bool> delete_contact(Connection& conn, std::string_view account_id,
                                 std::string_view contact_id);

}  // namespace orlin::store
