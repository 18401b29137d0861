#pragma once
// The interface of one mail account's server back end.
//
// Every account task owns exactly one provider for the life of the task (through
// `MailProviderPtr`) and drives all server work through it: connecting, folder discovery,
// sync passes, content fetches, mail tasks, push waits, server rules, out-of-office,
// signatures and label catalogues. Implementations are `final` and `override` what they
// support; the operations with a body here are defaults an implementation may keep, each
// answering exactly as documented at the operation.
//
// Results. Asynchronous operations are coroutines completing with a value or a
// `ProviderError`; `probe_submission` never fails. The five synchronous ones
// (`account_id`, `interrupt_push`, `take_send_warnings`, `take_search_skips`,
// `raw_cancel_requires_reconnect`) return at once and never wait for the server.
//
// Concurrency. Several operations of one provider may be in flight at once (parallel
// `fetch_thread_messages`; `interrupt_push` while `wait_for_push` is pending), so an
// implementation guards its own shared state (session, wake-up notifier, collected send
// warnings). Arguments are taken by value: a coroutine owns what it works on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/provider/cursor.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/result.h"
#include "core/rules/mail_rule.h"
#include "core/settings/out_of_office.h"

namespace orlin::core {

// What an asynchronous provider operation completes with.
template <class T>
using ProviderOp = boost::asio::awaitable<Result<T, ProviderError>>;

// The outcome of checking outgoing submission for an account probe; the probe reports
// each case as the probe leg status of the same name.
namespace submission_probe {
struct Ok {
  bool operator==(const Ok&) const = default;
};
// The account has no separate outgoing server to check.
struct NotApplicable {
  std::string reason;
  bool operator==(const NotApplicable&) const = default;
};
struct Failed {
  std::string detail;
  ProbeFailure kind = ProbeFailure::Connect;
  bool operator==(const Failed&) const = default;
};
// The check reached no verdict.
struct Inconclusive {
  std::string detail;
  bool operator==(const Inconclusive&) const = default;
};
}  // namespace submission_probe

using SubmissionProbe = std::variant<submission_probe::Ok, submission_probe::NotApplicable,
                                     submission_probe::Failed, submission_probe::Inconclusive>;

// The outcome of one push wait. Changed starts a sync at once; Quiet (a time-out or a
// wake-up) counts towards the quiet waits after which a sync is forced; Unsupported tells
// the caller not to wait on this provider again.
enum class PushOutcome : std::uint8_t { Changed, Quiet, Unsupported };

// One folder or label of the account with its role.
struct ProviderFolder {
  std::string name;
  FolderRole role;

  bool operator==(const ProviderFolder&) const = default;
};

// One stored message identifier and the identifier the provider uses for it now.
struct MessageIdChange {
  MessageId old_id;
  MessageId new_id;

  bool operator==(const MessageIdChange&) const = default;
};

// What a provider last saw of one message on the server: the parts of a message that a
// flag change or a move touches, without its content.
struct MessageState {
  MessageId message_id;
  ThreadId thread_id;
  std::vector<FolderRole> labels;
  bool is_read = false;
  bool is_starred = false;

  bool operator==(const MessageState&) const = default;
};

// A rule as the server stored it, with what its translation could only approximate.
// `lossy` is true exactly when there are warnings.
struct CreatedRule {
  MailRule rule;
  std::vector<std::string> warnings;
  bool lossy = false;

  bool operator==(const CreatedRule&) const = default;
};

class MailProvider {
 public:
  MailProvider() = default;
  MailProvider(const MailProvider&) = delete;
  MailProvider& operator=(const MailProvider&) = delete;
  virtual ~MailProvider() = default;

  // 1. The account served; constant for the provider's life.
  virtual const AccountId& account_id() const = 0;
  // 2. Opens and authenticates the server session.
  virtual ProviderOp<void> connect() = 0;
  // 3. Checks that mail can be submitted for the account (the probe's outgoing leg).
  // Default: Inconclusive, "this backend does not implement an outbound-submission probe".
  virtual boost::asio::awaitable<SubmissionProbe> probe_submission();
  // 4. Obtains a fresh access token now, replacing the current one.
  virtual ProviderOp<void> refresh_token() = 0;
  // 5. Closes the server session.
  virtual ProviderOp<void> disconnect() = 0;
  // 6. Every folder or label of the account with its role.
  virtual ProviderOp<std::vector<ProviderFolder>> list_folders() = 0;
  // 7. The storage quota, or why it is not available. Default: succeeds with the quota
  // "unavailable", reason "this backend does not implement a mailbox-quota read".
  virtual ProviderOp<MailboxQuota> mailbox_quota();
  // 8. The scopes one sync cycle walks.
  virtual ProviderOp<std::vector<SyncScope>> list_sync_scopes() = 0;
  // 9. The folder tree to show and store. Default: whatever list_sync_scopes completes
  // with, error included.
  virtual ProviderOp<std::vector<SyncScope>> list_folder_tree();
  // 10. Waits at most `max_wait` for a change notification. Default: Unsupported at once.
  virtual ProviderOp<PushOutcome> wait_for_push(std::chrono::milliseconds max_wait);
  // 11. Ends a pending wait_for_push early; never blocks. Default: nothing.
  virtual void interrupt_push();
  // 12. Maps stored message identifiers to the provider's current ones as (old, new)
  // pairs; none means no migration applies. Default: none at once, never an error.
  virtual ProviderOp<std::optional<std::vector<MessageIdChange>>> migrate_ids(
      std::vector<MessageId> ids);
  // 13. One pass of the cursor's scope (none: from scratch). A cursor that can no longer be
  // used fails with CursorInvalid; the caller then drops it and starts the scope again.
  virtual ProviderOp<SyncBatch> sync(std::optional<SyncCursor> cursor) = 0;
  // Beside 13: hands over and clears whether a pass since the last call stopped at one of the
  // provider's page caps (a listing that kept handing further pages) instead of at the end
  // of what it had to read. The caller paces such passes like failed ones. Default: false.
  virtual bool take_page_capped();
  // 14. The full messages of one thread.
  virtual ProviderOp<std::vector<Message>> fetch_thread_messages(ThreadId thread_id) = 0;
  // 15. The bytes of one attachment of one message.
  virtual ProviderOp<std::vector<std::uint8_t>> fetch_attachment(MessageId message_id,
                                                                 std::string attachment_id) = 0;
  // 16. Carries out one mail task on the server.
  virtual ProviderOp<void> execute_task(MailTask task) = 0;
  // 17. Hands over and clears the warnings of the last send. Default: none.
  virtual std::vector<std::string> take_send_warnings();
  // 18. Deletes a draft's copies on the server; the identifiers of the copies deleted.
  // Default: Unsupported, "this mail backend cannot discard drafts — draft '<id>' was not
  // deleted".
  virtual ProviderOp<std::vector<MessageId>> discard_draft(std::string draft_id);
  // 19. A server-side search: the matching threads.
  virtual ProviderOp<std::vector<ThreadHeader>> search(std::string query) = 0;
  // Beside 19: hands over and clears what the last successful search left out, one text per
  // folder it could not search, naming that folder. Default: none.
  virtual std::vector<std::string> take_search_skips();
  // 20. The addresses the account may send as. Default: none.
  virtual ProviderOp<std::vector<SendAsIdentity>> list_send_as_identities();
  // 21-23. Server-side rules. Defaults: Unsupported, each with its own text; create_rule
  // discards the rule it was given.
  virtual ProviderOp<std::vector<MailRule>> list_rules();
  virtual ProviderOp<CreatedRule> create_rule(MailRule rule);
  virtual ProviderOp<void> delete_rule(std::string rule_id);
  // 24-25. The automatic reply. Defaults: Unsupported, each with its own text.
  virtual ProviderOp<OutOfOffice> get_out_of_office();
  virtual ProviderOp<void> set_out_of_office(OutOfOffice out_of_office);
  // 26. Stores the signature of one sending identity. Default: Unsupported.
  virtual ProviderOp<void> set_signature(std::string identity, std::string signature_html);
  // 27. Whether abandoning an unfinished fetch_raw_message leaves the session unusable (the
  // caller then reconnects). Default: false.
  virtual bool raw_cancel_requires_reconnect() const;
  // 28. The raw RFC 822 source of one message. Default: Unsupported, "this mail backend
  // cannot export the raw source of message '<id>'".
  virtual ProviderOp<std::vector<std::uint8_t>> fetch_raw_message(MessageId message_id);
  // 29. The account's user labels or categories. Default: kind "none", no labels.
  virtual ProviderOp<LabelCatalog> list_label_catalog();
  // 30. The state of every message of the listed threads as the provider holds it from its
  // last sync pass, without asking the server, with the identifiers `fetch_thread_messages`
  // gives: lets a flag change reach each stored message without fetching the bodies again.
  // A thread it cannot answer for in full is left out. Default: Unsupported, "this mail
  // backend keeps no per-message state".
  virtual ProviderOp<std::vector<MessageState>> message_states(std::vector<ThreadId> thread_ids);
  // 31. The index rows a batch of `sync` carried (SyncBatch::index_rows) are committed with
  // it; rows never acknowledged are handed over again with a later batch. Default: nothing.
  virtual void index_rows_stored(const SyncIndexRows& rows);
  // 32. May take the pass of `cursor` now, while the caller stores the batch that ended on
  // it, and keep it for the `sync` of that cursor that comes next, which then answers with it
  // when nothing the provider knows has changed meanwhile (and passes again otherwise).
  // Never fails: a failure is met by that `sync`. Default: nothing.
  virtual boost::asio::awaitable<void> sync_ahead(SyncCursor cursor);
};

using MailProviderPtr = std::shared_ptr<MailProvider>;

}  // namespace orlin::core
