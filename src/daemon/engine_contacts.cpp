// Contact commands (any account id; not checked against the registry).
#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

// Picks one store call from the filters given: email with account is an exact lookup, email alone
// a search across accounts, then a non-empty prefix, then an account's full list, and finally an
// unfiltered search. An email therefore outranks a prefix sent with it.
Engine::Handler::Effect Engine::Handler::operator()(cc::QueryContacts c) {
  std::optional<std::string> account;
  if (c.account_id) account = std::move(c.account_id->text);
  // The first row of the table that matches decides the one store call.
  auto found = co_await e.writer_.with_store(
      [account = std::move(account), prefix = std::move(c.prefix), email = std::move(c.email),
       limit = c.limit](MailStore& s) -> StoreResult<std::vector<core::Contact>> {
        if (email && account) {
          auto one = s.get_contact_by_email(*account, core::ascii_lower(*email));
          if (!one) return fail(std::move(one).error());
          std::vector<core::Contact> list;
          if (*one) list.push_back(std::move(**one));
          return list;
        }
        if (email) return s.search_contacts(std::nullopt, *email, limit);
        // An empty prefix counts as none, so with an account given the request falls through to
        // that account's list.
        if (prefix && !prefix->empty()) return s.search_contacts(account, *prefix, limit);
        if (account) return s.list_contacts(*account, limit);
        return s.search_contacts(std::nullopt, "", limit);
      });
  if (!found) {
    refuse(sink, c.request_id, "query_contacts: " + found.error().display());
    co_return fx::Handled{};
  }
  sink.emit(ev::Contacts{c.request_id, std::move(*found)});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::UpsertContact c) {
  // Checked before the store is asked for, so an incomplete request never waits for the lock.
  if (is_blank(c.contact.contact_id) || is_blank(c.contact.account_id.text)) {
    refuse(sink, c.request_id, "upsert_contact: contact_id and account_id are required");
    co_return fx::Handled{};
  }
  // The write and the drain share one hold of the lock: no other writer's change is
  // reported under this request, and none is lost.
  auto drained = co_await e.writer_.with_store(
      [contact = std::move(c.contact)](MailStore& s) -> StoreResult<std::vector<std::string>> {
        auto written = s.upsert_contact(contact);
        if (!written) return fail(std::move(written).error());
        // Reached only after a successful write. When the write fails, the pending changes stay
        // undrained for a later call to report.
        return s.drain_contacts_changed();
      });
  if (!drained) {
    refuse(sink, c.request_id, "upsert_contact: " + drained.error().display());
    co_return fx::Handled{};
  }
  // The request is answered first, then the change notice goes out.
  succeed(sink, c.request_id);
  engine::emit_contacts_changed(sink, std::move(*drained));
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::DeleteContact c) {
  if (is_blank(c.contact_id) || is_blank(c.account_id.text)) {
    refuse(sink, c.request_id, "delete_contact: contact_id and account_id are required");
    co_return fx::Handled{};
  }
  // Three outcomes come back: a store error, an empty optional when no row matched, or the drained
  // changes. Without the inner optional, a missing contact would look like a deletion with nothing
  // to report.
  auto drained = co_await e.writer_.with_store(
      [account = c.account_id.text, contact = c.contact_id](
          MailStore& s) -> StoreResult<std::optional<std::vector<std::string>>> {
        auto deleted = s.delete_contact(account, contact);
        if (!deleted) return fail(std::move(deleted).error());
        // Nothing was deleted, so pending changes are left for the writer that caused them.
        if (!*deleted) return std::optional<std::vector<std::string>>();
        return std::optional(s.drain_contacts_changed());
      });
  if (!drained) {
    refuse(sink, c.request_id, "delete_contact: " + drained.error().display());
  } else if (!*drained) {
    refuse(sink, c.request_id, "delete_contact: no contact with that id in this account");
  } else {
    succeed(sink, c.request_id);
    engine::emit_contacts_changed(sink, std::move(**drained));
  }
  co_return fx::Handled{};
}

}  // namespace orlin::daemon
