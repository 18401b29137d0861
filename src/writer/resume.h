#pragma once
// Resuming the accounts already in the store when the daemon starts, or when an account's
// task is started again.
//
// The host keeps the credentials, so an account's full configuration cannot be rebuilt
// from the store: `config_placeholder` turns its stored summary into a stand-by
// configuration (identifier, address, display name; no servers, no secrets) that the
// account task runs on until the host's next `add_account`. `load_resume_cursors` reads the
// account's stored sync cursors so that every mailbox continues from its stored position;
// it never fails and never changes the store: a store failure is reported on standard error
// and the mailbox concerned starts over.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/protocol/account.h"
#include "core/provider/cursor.h"
#include "store/store.h"

namespace orlin::writer {

// The mailboxes tried when an account has no stored cursor (or they cannot be listed).
inline constexpr std::string_view kDefaultResumeMailboxes[] = {"INBOX", "Sent"};

// The two store reads of a resume, one store call each (the store writer in the daemon).
class CursorReader {
 public:
  virtual ~CursorReader() = default;
  // The account's mailboxes with a stored sync cursor, internal keys left out.
  virtual boost::asio::awaitable<store::StoreResult<std::vector<std::string>>>
  list_cursor_mailboxes(std::string account_id) = 0;
  // The stored cursor of one mailbox; none without a row; an error also when it cannot be
  // read back.
  virtual boost::asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>> load_cursor(
      std::string account_id, std::string mailbox) = 0;
};

// The stand-by configuration of a stored account: always IMAP-shaped with empty servers
// (security "none", port 0), no OAuth descriptor, no delegated mailbox, no trust settings.
core::AccountConfig config_placeholder(const core::AccountSummary& summary);

// The cursors to resume from, in the order the store lists the mailboxes (or INBOX, Sent).
// One store call at a time; `reader` must outlive the call.
boost::asio::awaitable<std::vector<core::SyncCursor>> load_resume_cursors(CursorReader& reader,
                                                                          std::string account_id);

}  // namespace orlin::writer
