/*
 * Builds an account's runtime and supplies the naming rules its sync state rests on: which key a
 * cursor is stored under, which mailbox a cursor belongs to, and which role a mailbox name
 * implies. The constructor derives the scope roles from the default mailbox list, and resume_from
 * then files stored cursors under the same keys.
 */
#include "account/account_runtime.h"

#include <type_traits>
#include <variant>

namespace orlin::account {

// The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" and
// "a" with "bc" give different keys.
std::string cursor_key(std::string_view account_id, std::string_view mailbox) {
  std::string key;
  key.reserve(account_id.size() + 1 + mailbox.size());
  key.append(account_id);
  key.push_back('\x1f');
  key.append(mailbox);
  return key;
}

std::string cursor_mailbox(const core::SyncCursor& cursor) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, core::sync_cursor::Imap>) {
          return c.mailbox;
        } else if constexpr (std::is_same_v<C, core::sync_cursor::Graph>) {
          return c.folder ? *c.folder : std::string("INBOX");
        } else {
          // Any cursor kind added to the variant later would also land here and share the INBOX
          // key unless it gets its own branch.
          return std::string("INBOX");
        }
      },
      cursor);
}

// "Sent Items" is lowered to "sent items" and gives Sent, while "Work/Sent" equals no row and
// becomes a custom role.
core::FolderRole well_known_role(std::string_view mailbox) {
  using Kind = core::FolderRole::Kind;
  // ASCII only: a name with other letters never matches a well-known one by case folding.
  std::string lower(mailbox);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Row {
    std::string_view name;
    Kind kind;
  };
  static constexpr Row kRows[] = {
      {"inbox", Kind::Inbox},       {"sent", Kind::Sent},          {"sent mail", Kind::Sent},
      {"sent items", Kind::Sent},   {"drafts", Kind::Drafts},      {"spam", Kind::Spam},
      {"junk", Kind::Spam},         {"junk email", Kind::Spam},    {"trash", Kind::Trash},
      {"deleted items", Kind::Trash}, {"archive", Kind::Archive},
  };
  for (const Row& row : kRows) {
    if (lower == row.name) return core::FolderRole(row.kind);
  }
  // Uses the original name, not the lowered copy, so the custom role keeps its capitals.
  return core::FolderRole::custom(std::string(mailbox));
}

std::map<std::string, core::FolderRole> default_scope_roles(const std::vector<std::string>& names) {
  std::map<std::string, core::FolderRole> roles;
  for (const std::string& name : names) roles.insert_or_assign(name, well_known_role(name));
  return roles;
}

AccountRuntime::AccountRuntime(core::MailProviderPtr p, core::AccountSummary s,
                               OfflineOpQueuePtr queue)
    : provider(std::move(p)), summary(std::move(s)), opqueue(std::move(queue)) {
  // The member initializers have already run, so this maps "INBOX" to Inbox and "Sent" to Sent.
  // Later changes to scope_mailboxes don't update the roles by themselves.
  scope_roles = default_scope_roles(scope_mailboxes);
}

Result<std::unique_ptr<AccountRuntime>, std::string> AccountRuntime::create(
    core::MailProviderPtr provider, core::AccountSummary summary) {
  auto queue = OfflineOpQueue::open_in_memory();
  if (!queue) return fail(std::string(kInMemoryQueueOpenFailed));
  return std::make_unique<AccountRuntime>(std::move(provider), std::move(summary),
                                          std::move(*queue));
}

void AccountRuntime::resume_from(core::SyncCursor cursor) {
  std::string mailbox = cursor_mailbox(cursor);
  // The cursor is copied here because the next line moves it into the template. After several
  // calls the template is the cursor of the last one.
  cursors.set(cursor_key(account_id(), mailbox), cursor);
  cursor_template = std::move(cursor);
  resumed_mailboxes.insert(std::move(mailbox));
}

}  // namespace orlin::account
