/*
 * Turns the addresses of stored messages into learned contacts. Both entry points look up the
 * account's own address, let one shared function pick the addresses worth learning, and hand the
 * contacts to the contact store. The single form upserts one at a time; the batch form collects
 * them and writes at the end.
 */
#include "store/contact_learning.h"

#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/contacts.h"
#include "store/contacts_store.h"
#include "store/sql_helpers.h"

namespace orlin::store {

namespace {

StoreResult<std::optional<std::string>> own_address(Connection& conn,
                                                    const std::string& account_id) {
  auto st =
      TRY(cached_bound(conn, "SELECT email FROM engine_account WHERE account_id = ?1", account_id));
  // A missing account row is no error: without an own address nothing is filtered out.
  if (!TRY(sq(st->step()))) return std::optional<std::string>{};
  auto email = TRY(sq(st->get_opt_text(0)));
  if (!email) return std::optional<std::string>{};
  return core::normalize_email(*email);
}

// The contacts one message teaches, in the order they are learned.
std::vector<core::Contact> learned_contacts(const core::Message& message,
                                            const std::optional<std::string>& own) {
  // Floor rounds towards the past, also for dates before 1970, where a plain cast would round up.
  const std::int64_t at_ms =
      std::chrono::floor<std::chrono::milliseconds>(message.date).time_since_epoch().count();

  // Holds pointers into the message, which must outlive this list.
  std::vector<const core::EmailAddress*> candidates{&message.from};
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& a : *list) candidates.push_back(&a);
  }
  if (message.reply_to) candidates.push_back(&*message.reply_to);

  std::vector<core::Contact> out;
  std::set<std::string> handled;
  for (const auto* candidate : candidates) {
    auto address = core::normalize_email(candidate->email);
    // An absent own address equals no candidate, as the candidate is known to be set by then.
    if (!address || address == own || !handled.insert(*address).second) continue;
    auto contact = core::contact_from_learned_address(message.account_id, *candidate, at_ms);
    if (contact) out.push_back(std::move(*contact));
  }
  return out;
}

}  // namespace

StoreResult<bool> learn_contacts_from_message_tx(Connection& conn, const core::Message& message) {
  const auto own = TRY(own_address(conn, message.account_id.text));
  bool changed = false;
  for (const auto& contact : learned_contacts(message, own)) {
    if (TRY(upsert_contact_tx(conn, contact))) changed = true;
  }
  return changed;
}

StoreResult<bool> learn_contacts_from_messages_tx(Connection& conn,
                                                  const std::vector<const core::Message*>& messages) {
  // Remembers absent own addresses too, so each account is queried once per call.
  std::unordered_map<std::string, std::optional<std::string>> own_by_account;
  ContactUpsertBatch batch(conn);
  bool changed = false;
  for (const core::Message* message : messages) {
    const std::string& account = message->account_id.text;
    auto own = own_by_account.find(account);
    if (own == own_by_account.end()) {
      own = own_by_account.emplace(account, TRY(own_address(conn, account))).first;
    }
    for (const auto& contact : learned_contacts(*message, own->second)) {
      if (TRY(batch.upsert(contact))) changed = true;
    }
  }
  // Collected contacts reach the database here; returning earlier would lose them.
  TRY(batch.write());
  return changed;
}

}  // namespace orlin::store
