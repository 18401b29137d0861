/*
 * Builds what a stored account can run on after a restart: a configuration copied from its
 * summary, and its sync cursors, gathered by listing the mailboxes and then loading them one at a
 * time, with store errors logged instead of passed on.
 */
#include "writer/resume.h"

#include <utility>

#include "core/log.h"

namespace orlin::writer {

core::AccountConfig config_placeholder(const core::AccountSummary& summary) {
  core::AccountConfig config;
  config.account_id = summary.account_id;
  config.email = summary.email;
  config.display_name = summary.display_name;
  core::ServerConfig empty;
  empty.security = core::TransportSecurity::None;
  config.imap = empty;
  config.smtp = empty;
  return config;
}

boost::asio::awaitable<std::vector<core::SyncCursor>> load_resume_cursors(CursorReader& reader,
                                                                          std::string account_id) {
  std::vector<std::string> mailboxes;
  auto listed = co_await reader.list_cursor_mailboxes(account_id);
  if (!listed) {
    log_line(LogComponent::Engined, "cursor enumeration failed for " + account_id + ": " +
                                        listed.error().display() +
                                        "; falling back to default mailbox set");
  } else {
    mailboxes = std::move(*listed);
  }
  // Reached both by a failed listing and by one that succeeded with no entries, so either way the
  // default pair is loaded.
  if (mailboxes.empty())
    mailboxes.assign(std::begin(kDefaultResumeMailboxes), std::end(kDefaultResumeMailboxes));

  std::vector<core::SyncCursor> cursors;
  for (const std::string& mailbox : mailboxes) {
    auto cursor = co_await reader.load_cursor(account_id, mailbox);
    if (!cursor) {
      log_line(LogComponent::Engined, "skipping corrupt cursor for " + account_id + "/" + mailbox +
                                          ": " + cursor.error().display());
      // An unreadable cursor costs only its own mailbox: if INBOX fails and Sent loads, the result
      // holds Sent alone.
      continue;
    }
    // The outer layer was the store error; the inner optional is empty when the mailbox has no
    // row, which is normal and not logged.
    if (*cursor) cursors.push_back(std::move(**cursor));
  }
  co_return cursors;
}

}  // namespace orlin::writer
