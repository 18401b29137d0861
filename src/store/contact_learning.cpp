#include "store/contact_learning.h"

#include <chrono>
#include <set>
#include <string>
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
  if (!TRY(sq(st->step()))) return std::optional<std::string>{};
  auto email = TRY(sq(st->get_opt_text(0)));
  if (!email) return std::optional<std::string>{};
  return core::normalize_email(*email);
}

}  // namespace

StoreResult<bool> learn_contacts_from_message_tx(Connection& conn, const core::Message& message) {
  const auto own = TRY(own_address(conn, message.account_id.text));
  const std::int64_t at_ms =
      std::chrono::floor<std::chrono::milliseconds>(message.date).time_since_epoch().count();

  std::vector<const core::EmailAddress*> candidates{&message.from};
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    for (const auto& a : *list) candidates.push_back(&a);
  }
  if (message.reply_to) candidates.push_back(&*message.reply_to);

  bool changed = false;
  std::set<std::string> handled;
  for (const auto* candidate : candidates) {
    auto address = core::normalize_email(candidate->email);
    if (!address || address == own || !handled.insert(*address).second) continue;
    auto contact = core::contact_from_learned_address(message.account_id, *candidate, at_ms);
    if (!contact) continue;
    if (TRY(upsert_contact_tx(conn, *contact))) changed = true;
  }
  return changed;
}

}  // namespace orlin::store
