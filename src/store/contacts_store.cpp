/*
 * Matches an incoming contact to a stored one by normalised address, merges the two in memory and
 * writes back the full row with a rebuilt set of address rows. There are two write paths:
 * upsert_contact_tx issues its statements at once, while ContactUpsertBatch keeps the merged
 * contacts and address owners in maps until write() is called. Both use upsert_emails, merge,
 * differs and write_address_rows, so a merge rule changed there reaches both, but the INSERT and
 * UPDATE texts exist once per path and have to be changed together. Reads select sixteen columns
 * in one fixed order, which map_contact_row decodes by position.
 */
#include "store/contacts_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/json.h"
#include "core/json_fields.h"
#include "core/json_write.h"
#include "core/text.h"
#include "store/files.h"
#include "store/sql_helpers.h"

namespace orlin::store {

using core::ContactSource;

namespace {

// The order is a contract. map_contact_row reads these columns as indexes 0 to 15, both INSERT
// statements bind ?1 to ?16 in this order, and search_contacts repeats the list with a table
// prefix. A new column has to be added in the same position everywhere.
constexpr std::string_view kContactColumns =
    "contact_id, account_id, provider_id, etag, display_name, given_name, family_name, "
    "emails_json, phones_json, org, title, photo_url, source, interaction_count, "
    "last_interaction_ms, updated_at_ms";

// The tail goes into the SQL text as it is, so callers pass fixed clauses with placeholders and
// bind the values separately.
std::string select_contacts(std::string_view tail) {
  return "SELECT " + std::string(kContactColumns) + " FROM contact " + std::string(tail);
}

int source_rank(ContactSource s) {
  switch (s) {
    case ContactSource::LearnedFromMail:
      return 0;
    case ContactSource::Provider:
      return 1;
    case ContactSource::User:
      return 2;
  }
  // Reached only for a value outside the enumeration, which then ranks lowest, like a learned
  // contact.
  return 0;
}

std::string string_list_json(const std::vector<std::string>& list) {
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& s : list) w.value(s);
  w.end_array();
  return out;
}

// Text that does not parse and JSON that is not a list of strings both give an empty list, so one
// damaged column does not fail the row. The next upsert then merges against that empty list and
// overwrites the damaged text.
std::vector<std::string> string_list(const std::string& text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return {};
  auto list = core::json::read_string_seq(*parsed);
  return list ? std::move(*list) : std::vector<std::string>{};
}

// Reports a failed step or column read as a Sqlite error that keeps only the message. It is
// separate from sq, which the other lookups use, so that unreadable rows get this one kind.
template <class T>
StoreResult<T> read(SqlResult<T>&& r) {
  if (!r) return fail(StoreError::sqlite(r.error().message));
  return std::move(*r);
}

// Stays at the maximum, because adding one there would be signed overflow, which is undefined
// behaviour.
std::int64_t saturating_increment(std::int64_t v) {
  return v == std::numeric_limits<std::int64_t>::max() ? v : v + 1;
}

// Appends the entries of `extra` that `list` does not hold yet, in their order.
void append_missing(std::vector<std::string>& list, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    // The search also covers entries pushed a moment ago, so repeats within `extra` are added
    // once. Repeats already in `list` are left alone.
    if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
}

// Compares the address exactly, so the caller has to pass it in normalised form. An empty optional
// means that the account has no row for it, which is not an error.
StoreResult<std::optional<std::string>> contact_id_for(Connection& conn,
                                                       std::string_view account_id,
                                                       std::string_view email) {
  auto st = TRY(cached_bound(
      conn, "SELECT contact_id FROM contact_email WHERE account_id = ?1 AND email = ?2", account_id,
      email));
  if (!TRY(sq(st->step()))) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(sq(st->get_text(0))));
}

StoreResult<void> write_address_rows(Connection& conn, const std::string& account_id,
                                     const std::string& contact_id,
                                     const std::vector<std::string>& emails) {
  // Position decides the primary address: index 0 gets is_primary 1 and the others 0. On a
  // conflict the row changes owner, so an address held by another contact of the account moves to
  // this one, while that contact's own emails_json is not touched here.
  for (std::size_t i = 0; i < emails.size(); ++i) {
    TRY(execute_cached(conn,
                       "INSERT INTO contact_email(account_id, email, contact_id, is_primary) "
                       "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(account_id, email) DO UPDATE SET "
                       "contact_id = excluded.contact_id, is_primary = excluded.is_primary",
                       account_id, emails[i], contact_id, i == 0));
  }
  return {};
}

// The stored contact with `incoming` merged over it.
core::Contact merge(const core::Contact& stored, const core::Contact& incoming,
                    std::int64_t written_at) {
  // Starting from the stored copy keeps the stored contact_id, whatever identifier the incoming
  // contact carries.
  core::Contact m = stored;
  m.account_id = incoming.account_id;
  // A stored User (2) outranks an incoming Provider (1) and stays; a stored LearnedFromMail (0)
  // gives way to either.
  m.source =
      source_rank(stored.source) > source_rank(incoming.source) ? stored.source : incoming.source;
  if (incoming.source == ContactSource::LearnedFromMail) {
    m.last_interaction_ms = std::max(stored.last_interaction_ms, incoming.last_interaction_ms);
    // Only a strictly newer message counts, and it adds one whatever count it brings. With 1
    // stored at time 100, a message at 200 gives 2; the same message again, or one at 150, gives
    // max(2, 1) = 2. Storing a message twice therefore does not inflate the count.
    m.interaction_count = incoming.last_interaction_ms > stored.last_interaction_ms
                              ? saturating_increment(stored.interaction_count)
                              : std::max(stored.interaction_count, incoming.interaction_count);
  } else {
    m.last_interaction_ms = std::max(stored.last_interaction_ms, incoming.last_interaction_ms);
    // Here the incoming count is taken as a total, not as one more event, so the larger value wins
    // and repeated imports do not add up.
    m.interaction_count = std::max(stored.interaction_count, incoming.interaction_count);
  }
  // A sender's display name is not the user's word for their own contact.
  const bool learned_over_user =
      incoming.source == ContactSource::LearnedFromMail && stored.source == ContactSource::User;
  // Unlike the fields below, an empty display name counts as no name and leaves the stored one in
  // place.
  if (incoming.display_name && !incoming.display_name->empty() && !learned_over_user) {
    m.display_name = incoming.display_name;
  }
  // Absent means "not known" and keeps the stored value, while a present but empty text replaces
  // it. An upsert can therefore blank one of these fields but never reset it to null.
  const auto over = [](std::optional<std::string>& field, const std::optional<std::string>& in) {
    if (in) field = in;
  };
  over(m.given_name, incoming.given_name);
  over(m.family_name, incoming.family_name);
  over(m.org, incoming.org);
  over(m.title, incoming.title);
  over(m.photo_url, incoming.photo_url);
  over(m.provider_id, incoming.provider_id);
  over(m.etag, incoming.etag);
  // Incoming entries go first because write_address_rows makes index 0 the primary address.
  // Incoming {new, a} over stored {a, b} gives {new, a, b}.
  m.emails = incoming.emails;
  append_missing(m.emails, stored.emails);
  m.phones = incoming.phones;
  append_missing(m.phones, stored.phones);
  // Taken as given, not as a maximum, so a merge with an older timestamp moves the value back.
  m.updated_at_ms = written_at;
  return m;
}

// Leaves out updated_at_ms, so a rewrite that only refreshes the time is not reported as a change.
// Lists are compared in order, so a different primary address does count.
bool differs(const core::Contact& a, const core::Contact& b) {
  return a.interaction_count != b.interaction_count ||
         a.last_interaction_ms != b.last_interaction_ms || a.display_name != b.display_name ||
         a.given_name != b.given_name || a.family_name != b.family_name || a.org != b.org ||
         a.title != b.title || a.photo_url != b.photo_url || a.provider_id != b.provider_id ||
         a.etag != b.etag || a.source != b.source || a.emails != b.emails || a.phones != b.phones;
}

// Takes over the statement and steps it to the end. The first step or row that cannot be read
// fails the whole call, and the rows gathered so far are dropped.
StoreResult<std::vector<core::Contact>> read_contacts(Statement st) {
  std::vector<core::Contact> out;
  while (TRY(read(st.step()))) out.push_back(TRY(map_contact_row(st)));
  return out;
}

std::string like_prefix(std::string_view query) {
  std::string out;
  for (char ch : query) {
    // The backslash is the character named in the ESCAPE clauses of search_contacts. The query a_
    // becomes a\_%, where only the final % still acts as a wildcard.
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('%');
  return out;
}

auto map_sql() {
  return [](const SqliteError& e) { return store_error_from(e); };
}

// The normalised addresses a contact is stored under; a contact without one is refused.
StoreResult<std::vector<std::string>> upsert_emails(const core::Contact& contact) {
  std::vector<std::string> emails;
  for (const auto& e : contact.emails) {
    // Unusable addresses are skipped one by one and the order of the rest is kept, so the first
    // usable address ends up as the primary one.
    if (auto n = core::normalize_email(e)) emails.push_back(std::move(*n));
  }
  if (emails.empty()) {
    return fail(StoreError::corrupt("contact upsert requires at least one valid email"));
  }
  return emails;
}

}  // namespace

StoreResult<core::Contact> map_contact_row(const Statement& st) {
  core::Contact c;
  // Indexes follow kContactColumns. The first column that cannot be read ends the function with
  // its error.
  c.contact_id = TRY(read(st.get_text(0)));
  c.account_id = core::AccountId{TRY(read(st.get_text(1)))};
  c.provider_id = TRY(read(st.get_opt_text(2)));
  c.etag = TRY(read(st.get_opt_text(3)));
  c.display_name = TRY(read(st.get_opt_text(4)));
  c.given_name = TRY(read(st.get_opt_text(5)));
  c.family_name = TRY(read(st.get_opt_text(6)));
  c.emails = string_list(TRY(read(st.get_text(7))));
  c.phones = string_list(TRY(read(st.get_text(8))));
  c.org = TRY(read(st.get_opt_text(9)));
  c.title = TRY(read(st.get_opt_text(10)));
  c.photo_url = TRY(read(st.get_opt_text(11)));
  // The fallback has the lowest rank, so in merge the source of the next upsert replaces it.
  c.source = core::parse_contact_source(TRY(read(st.get_text(12))))
                 .value_or(ContactSource::LearnedFromMail);
  c.interaction_count = TRY(read(st.get_int64(13)));
  c.last_interaction_ms = TRY(read(st.get_int64(14)));
  c.updated_at_ms = TRY(read(st.get_int64(15)));
  return c;
}

StoreResult<bool> upsert_contact_tx(Connection& conn, const core::Contact& contact) {
  std::vector<std::string> emails = TRY(upsert_emails(contact));
  const std::string& account = contact.account_id.text;

  // Used only when none of the addresses is known yet. If a row with this identifier exists, the
  // contact still merges into it, even with entirely new addresses.
  std::string id = contact.contact_id;
  // The first known address decides. For {new, a, shared}, with a owned by A and shared by C, the
  // search stops at a and the contact merges into A. C is not merged; it only loses its row for
  // shared when the address rows are written.
  for (const auto& e : emails) {
    if (auto found = TRY(contact_id_for(conn, account, e))) {
      id = std::move(*found);
      break;
    }
  }
  // A timestamp of zero or less stands for "not given" and is replaced by the current time.
  const std::int64_t written_at = contact.updated_at_ms > 0 ? contact.updated_at_ms : now_unix_ms();

  auto stored = TRY(load_contact_by_id_conn(conn, id));
  if (!stored) {
    // A new contact starts with at least one interaction, so an incoming count of 0 is stored as
    // 1.
    TRY(execute_cached(
        conn,
        "INSERT INTO contact(" + std::string(kContactColumns) +
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
        id, account, contact.provider_id, contact.etag, contact.display_name, contact.given_name,
        contact.family_name, string_list_json(emails), string_list_json(contact.phones),
        contact.org, contact.title, contact.photo_url, core::wire_name(contact.source),
        std::max<std::int64_t>(contact.interaction_count, 1), contact.last_interaction_ms,
        written_at));
    TRY(write_address_rows(conn, account, id, emails));
    return true;
  }

  // merge compares addresses as plain text, so it needs the normalised list. With the raw one, a
  // different spelling of a stored address would be added as a second entry.
  core::Contact incoming = contact;
  incoming.emails = std::move(emails);
  const core::Contact merged = merge(*stored, incoming, written_at);
  // Only the return value depends on this. The statements below run either way, which refreshes
  // updated_at_ms and the address rows.
  const bool changed = differs(merged, *stored);
  TRY(execute_cached(
      conn,
      "UPDATE contact SET account_id = ?2, provider_id = ?3, etag = ?4, display_name = ?5, "
      "given_name = ?6, family_name = ?7, emails_json = ?8, phones_json = ?9, org = ?10, "
      "title = ?11, photo_url = ?12, source = ?13, interaction_count = ?14, "
      "last_interaction_ms = ?15, updated_at_ms = ?16 WHERE contact_id = ?1",
      id, merged.account_id.text, merged.provider_id, merged.etag, merged.display_name,
      merged.given_name, merged.family_name, string_list_json(merged.emails),
      string_list_json(merged.phones), merged.org, merged.title, merged.photo_url,
      core::wire_name(merged.source), merged.interaction_count, merged.last_interaction_ms,
      merged.updated_at_ms));
  // Clearing first makes the contact's address rows match merged.emails exactly, with no leftover
  // row that the list does not name.
  TRY(execute_cached(conn, "DELETE FROM contact_email WHERE contact_id = ?1", id));
  TRY(write_address_rows(conn, account, id, merged.emails));
  return changed;
}

StoreResult<std::optional<std::string>> ContactUpsertBatch::id_for(const std::string& account,
                                                                  const std::string& email) {
  std::string key = account;
  // The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
  // "bc" and "ab" with "c". It has to be a char, since appending the literal "\0" would add
  // nothing.
  key += '\0';
  key += email;
  // The cached answer can be "no contact", and it can be newer than the database, because upsert
  // records new owners here before write() stores them. Other code must not change these tables
  // while the batch holds entries, or the cached answers go stale.
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  auto found = TRY(contact_id_for(conn_, account, email));
  ids_.emplace(std::move(key), found);
  return found;
}

// Returns a pointer into entries_, or null when there is no such contact. Inserting into an
// unordered_map does not move its elements, so the pointer stays valid until the entry is erased
// or the map is cleared.
StoreResult<ContactUpsertBatch::Entry*> ContactUpsertBatch::entry_for(const std::string& id) {
  if (auto it = entries_.find(id); it != entries_.end()) return &it->second;
  if (absent_.contains(id)) return static_cast<Entry*>(nullptr);
  auto stored = TRY(load_contact_by_id_conn(conn_, id));
  if (!stored) {
    absent_.insert(id);
    return static_cast<Entry*>(nullptr);
  }
  // last_touch stays 0 here, since loading alone gives write() nothing to store.
  Entry& e = entries_[id];
  e.contact = std::move(*stored);
  e.in_file = true;
  return &e;
}

StoreResult<bool> ContactUpsertBatch::upsert(const core::Contact& contact) {
  std::vector<std::string> emails = TRY(upsert_emails(contact));
  const std::string& account = contact.account_id.text;
  std::string id = contact.contact_id;
  for (const auto& e : emails) {
    if (auto found = TRY(id_for(account, e))) {
      id = std::move(*found);
      break;
    }
  }
  const std::int64_t written_at = contact.updated_at_ms > 0 ? contact.updated_at_ms : now_unix_ms();
  // Does in ids_ what write_address_rows later does in the table: the listed addresses now belong
  // to `id`, whoever held them before. Without it, a later upsert in the batch would find the old
  // owner. `id` is captured by reference, so it has to be final before the first call.
  const auto claim = [&](const std::vector<std::string>& list) {
    for (const auto& e : list) {
      std::string key = account;
      key += '\0';
      key += e;
      ids_[std::move(key)] = id;
    }
  };

  Entry* stored = TRY(entry_for(id));
  if (!stored) {
    // Keeps an identifier from being in both absent_ and entries_.
    absent_.erase(id);
    Entry& e = entries_[id];
    e.contact = contact;
    e.contact.contact_id = id;
    e.contact.emails = emails;
    // The minimum is applied now and not in write(), because later upserts in the batch count on
    // from it: a first message with count 0 becomes 1, and a newer one makes it 2, as with direct
    // upserts.
    e.contact.interaction_count = std::max<std::int64_t>(contact.interaction_count, 1);
    e.contact.updated_at_ms = written_at;
    e.last_touch = ++touches_;
    claim(emails);
    return true;
  }
  core::Contact incoming = contact;
  incoming.emails = std::move(emails);
  core::Contact merged = merge(stored->contact, incoming, written_at);
  // Has to come before the move below, which replaces the old contact and empties `merged`.
  const bool changed = differs(merged, stored->contact);
  stored->contact = std::move(merged);
  stored->last_touch = ++touches_;
  claim(stored->contact.emails);
  return changed;
}

StoreResult<void> ContactUpsertBatch::write() {
  // The map has no useful order, but the order of writing matters, because the last contact to
  // write a shared address owns it. If C was upserted with shared at touch 1 and A took it at
  // touch 2, writing C and then A leaves it with A; the reverse would hand it back to C.
  std::vector<std::pair<std::uint64_t, Entry*>> order;
  for (auto& [id, e] : entries_) {
    if (e.last_touch > 0) order.emplace_back(e.last_touch, &e);
  }
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [touch, e] : order) {
    const core::Contact& c = e->contact;
    if (!e->in_file) {
      TRY(execute_cached(
          conn_,
          "INSERT INTO contact(" + std::string(kContactColumns) +
              ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
          c.contact_id, c.account_id.text, c.provider_id, c.etag, c.display_name, c.given_name,
          c.family_name, string_list_json(c.emails), string_list_json(c.phones), c.org, c.title,
          c.photo_url, core::wire_name(c.source), c.interaction_count, c.last_interaction_ms,
          c.updated_at_ms));
    } else {
      TRY(execute_cached(
          conn_,
          "UPDATE contact SET account_id = ?2, provider_id = ?3, etag = ?4, display_name = ?5, "
          "given_name = ?6, family_name = ?7, emails_json = ?8, phones_json = ?9, org = ?10, "
          "title = ?11, photo_url = ?12, source = ?13, interaction_count = ?14, "
          "last_interaction_ms = ?15, updated_at_ms = ?16 WHERE contact_id = ?1",
          c.contact_id, c.account_id.text, c.provider_id, c.etag, c.display_name, c.given_name,
          c.family_name, string_list_json(c.emails), string_list_json(c.phones), c.org, c.title,
          c.photo_url, core::wire_name(c.source), c.interaction_count, c.last_interaction_ms,
          c.updated_at_ms));
      // Needed only for a contact that already had a row; an inserted one has no earlier address
      // rows to clear.
      TRY(execute_cached(conn_, "DELETE FROM contact_email WHERE contact_id = ?1", c.contact_id));
    }
    TRY(write_address_rows(conn_, c.account_id.text, c.contact_id, c.emails));
  }
  // Reached only after every write succeeded. On a failure the maps and in_file flags still
  // describe the database as it was before write(), which holds again once the caller rolls back.
  ids_.clear();
  entries_.clear();
  absent_.clear();
  touches_ = 0;
  return {};
}

StoreResult<bool> upsert_contact(Connection& conn, const core::Contact& contact) {
  return in_write_transaction(conn, map_sql(), [&] { return upsert_contact_tx(conn, contact); });
}

StoreResult<std::optional<core::Contact>> load_contact_by_id_conn(Connection& conn,
                                                                  std::string_view contact_id) {
  auto st = TRY(cached_bound(conn, select_contacts("WHERE contact_id = ?1"), contact_id));
  if (!TRY(sq(st->step()))) return std::optional<core::Contact>{};
  return std::optional<core::Contact>(TRY(map_contact_row(*st)));
}

StoreResult<std::optional<core::Contact>> get_contact_by_email(Connection& conn,
                                                               std::string_view account_id,
                                                               std::string_view email) {
  auto normalised = core::normalize_email(email);
  if (!normalised) return std::optional<core::Contact>{};
  // Takes two steps, from address to identifier and from identifier to row. An address row that
  // points to no contact gives an empty result, not an error.
  auto id = TRY(contact_id_for(conn, account_id, *normalised));
  if (!id) return std::optional<core::Contact>{};
  return load_contact_by_id_conn(conn, *id);
}

StoreResult<std::vector<core::Contact>> list_contacts(Connection& conn, std::string_view account_id,
                                                      std::uint32_t limit) {
  const std::int64_t n = limit == 0 ? kDefaultContactLimit : limit;
  // Contacts equal in both sort keys come back in no defined order.
  return read_contacts(TRY(prepare_bound(
      conn,
      select_contacts("WHERE account_id = ?1 ORDER BY interaction_count DESC, last_interaction_ms "
                      "DESC LIMIT ?2"),
      account_id, n)));
}

StoreResult<std::vector<core::Contact>> search_contacts(
    Connection& conn, const std::optional<std::string>& account_id, std::string_view query,
    std::uint32_t limit) {
  const std::int64_t n = limit == 0 ? kDefaultContactLimit : limit;
  const auto trimmed = core::trim_white_space(query);
  if (trimmed.empty()) {
    // Passes on the original limit, because list_contacts applies the default for 0 itself.
    if (account_id) return list_contacts(conn, *account_id, limit);
    return read_contacts(TRY(prepare_bound(
        conn, select_contacts("ORDER BY interaction_count DESC, last_interaction_ms DESC LIMIT ?1"),
        n)));
  }
  // The names are folded with lower() in the SQL, so the pattern has to be lower case too. The
  // email column is compared as stored, since addresses are normalised before they are written.
  const std::string pattern = like_prefix(core::ascii_lower(trimmed));
  // The join gives one row per address, so without DISTINCT a contact with three matching
  // addresses would appear three times and use up the limit. LEFT JOIN keeps contacts that have no
  // address row findable by name.
  constexpr std::string_view kSelect =
      "SELECT DISTINCT c.contact_id, c.account_id, c.provider_id, c.etag, c.display_name, "
      "c.given_name, c.family_name, c.emails_json, c.phones_json, c.org, c.title, c.photo_url, "
      "c.source, c.interaction_count, c.last_interaction_ms, c.updated_at_ms FROM contact c LEFT "
      "JOIN contact_email e ON e.contact_id = c.contact_id WHERE ";
  // The parentheses in this WHERE clause matter: AND binds tighter than OR, so without them a
  // match on given name, family name or address would bring in contacts of other accounts.
  if (account_id) {
    return read_contacts(TRY(prepare_bound(
        conn,
        std::string(kSelect) +
            "c.account_id = ?1 AND ( lower(ifnull(c.display_name, '')) LIKE ?2 ESCAPE '\\' OR "
            "lower(ifnull(c.given_name, '')) LIKE ?2 ESCAPE '\\' OR lower(ifnull(c.family_name, "
            "'')) LIKE ?2 ESCAPE '\\' OR e.email LIKE ?2 ESCAPE '\\' ) ORDER BY "
            "c.interaction_count DESC, c.last_interaction_ms DESC LIMIT ?3",
        *account_id, pattern, n)));
  }
  return read_contacts(TRY(prepare_bound(
      conn,
      std::string(kSelect) +
          "lower(ifnull(c.display_name, '')) LIKE ?1 ESCAPE '\\' OR lower(ifnull(c.given_name, "
          "'')) LIKE ?1 ESCAPE '\\' OR lower(ifnull(c.family_name, '')) LIKE ?1 ESCAPE '\\' OR "
          "e.email LIKE ?1 ESCAPE '\\' ORDER BY c.interaction_count DESC, c.last_interaction_ms "
          "DESC LIMIT ?2",
      pattern, n)));
}

StoreResult<bool> delete_contact(Connection& conn, std::string_view account_id,
                                 std::string_view contact_id) {
  // Takes the write lock before the ownership check, so no other connection can change the contact
  // between the check and the deletes. SQLite refuses a nested BEGIN, so the caller must not have
  // a transaction open; in that case this returns before reaching the rollback.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return fail(store_error_from(b.error()));
  // Wrapped in a lambda so that its early returns, including those from TRY, still pass through
  // the rollback below.
  auto body = [&]() -> StoreResult<bool> {
    std::optional<std::string> owner;
    {
      // The inner scope ends this SELECT before the deletes and the COMMIT run.
      auto st = TRY(
          prepare_bound(conn, "SELECT account_id FROM contact WHERE contact_id = ?1", contact_id));
      if (!TRY(sq(st.step()))) return false;
      owner = TRY(sq(st.get_opt_text(0)));
    }
    if (!owner || *owner != account_id) return false;
    // Deleting by identifier alone is enough here, because the check above has tied the contact to
    // the account.
    TRY(execute(conn, "DELETE FROM contact_email WHERE contact_id = ?1", contact_id));
    auto n = TRY(execute(conn, "DELETE FROM contact WHERE contact_id = ?1 AND account_id = ?2",
                         contact_id, account_id));
    // After a successful COMMIT no transaction is open, so the rollback that follows has nothing
    // to undo.
    if (auto c = conn.exec("COMMIT"); !c) return fail(store_error_from(c.error()));
    return n > 0;
  };
  auto r = body();
  // A refusal and every failure leave nothing behind.
  rollback_if_open(conn);
  return r;
}

}  // namespace orlin::store
