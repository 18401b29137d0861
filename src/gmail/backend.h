#pragma once
// The mail backend of a Gmail account over the Gmail REST API.
//
// Every request goes through one request core: URL = the mailbox's API base + a path that
// begins with "/"; the retry loop `send_with_retry` sends a retryable request up to 4
// times with waits of 500 ms doubling to at most 60 s (a Retry-After value, capped at
// 60 s, wins), a send-class URL exactly once, and a POST that creates a resource (a
// draft, a label, a filter) never again after a failure that may have reached Gmail; the
// answer becomes JSON or a `ProviderError`.
//
// Addressing: "https://gmail.googleapis.com/gmail/v1/users/" + "me", or a delegated
// mailbox address. A delegated address that is blank, or that could not stand as one path
// segment, refuses every request before anything is sent.
//
// Identifiers the host sees: "gml/" + the Gmail message or thread id. Every id placed in a
// URL path is percent-encoded, so an id can never add a segment or a query.
//
// Sync: one scope ("INBOX", "All Mail") for the whole mailbox; a full pass lists the newest
// chunk of threads, later passes read the history since the cursor and one more chunk of
// older threads while a backfill is under way. When Gmail no longer knows the cursor's
// history position the pass fails with CursorInvalid: the account task then drops the
// cursor, runs the full pass and, once the listing is complete, removes the stored threads
// it did not list again (threads deleted during the gap).
//
// Concurrency: operations take the backend by shared reference and may run at once; the
// three guarded fields (draft bindings, label cache, backfill stall record) are locked only
// to read or replace them, never across a request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/provider/provider.h"
#include "core/runtime.h"
#include "gmail/drafts.h"
#include "gmail/labels.h"
#include "gmail/watch.h"
#include "rest/gmail_http.h"

namespace orlin::gmail {

inline constexpr std::string_view kGmailApiHost = "gmail.googleapis.com";
inline constexpr std::string_view kBlankMailboxText =
    "Gmail delegated mailbox address is set but empty \u2014 refusing all requests (fail-closed; "
    "would otherwise hit users/ or invent me)";
inline constexpr std::string_view kScopeUnsupportedText =
    "this Gmail settings capability needs the opt-in `gmail.settings.basic` scope \u2014 "
    "re-consent "
    "for this account to enable it (fail-closed; the call was refused)";

core::ProviderError gmail_empty_delegated_mailbox();
core::ProviderError gmail_scope_unsupported();

// "me" without an address; the trimmed address; the blank-mailbox refusal when it is
// empty after trimming or could only stand in the path as a dot segment.
Result<std::string, core::ProviderError> resolve_gmail_user_segment(
    const std::optional<std::string>& address);
Result<std::string, core::ProviderError> gmail_api_base_for(
    const std::optional<std::string>& address, std::string_view host = kGmailApiHost);

// The URL (cut at '?') ends with "/drafts/send" or "/messages/send".
bool is_gmail_send_url(std::string_view url);
// A POST to a collection that makes a new resource each time it is carried out.
bool creates_resource(const rest::gmail::HttpRequest& request);

// Answer translation.
Result<core::json::Value, core::ProviderError> parse_json_response(rest::gmail::HttpResponse r);
std::optional<std::string> gmail_error_reason(std::string_view body);
struct Gmail403Kind {
  enum class Case : std::uint8_t { MissingScope, QuotaOrRate, Other };
  Case kind = Case::Other;
  std::string reason;
  bool operator==(const Gmail403Kind&) const = default;
};
Gmail403Kind classify_gmail_403(std::string_view body);
Result<void, core::ProviderError> check_gmail_mutation(const rest::gmail::HttpResponse& r);

class GmailBackend final : public core::MailProvider {
 public:
  // Never fails; a blank delegated address leaves the API base empty and every request is
  // refused later. `clock` gives the current UTC time for Retry-After dates.
  GmailBackend(core::AccountId account_id, rest::gmail::HttpTransportPtr transport,
               std::optional<std::string> delegated_mailbox,
               core::Clock& clock = core::real_clock(),
               std::string api_host = std::string(kGmailApiHost));

  // Set once before first use.
  void set_thread_chunk(std::uint64_t n) { thread_chunk_ = n == 0 ? 1 : n; }
  std::uint64_t thread_chunk() const { return thread_chunk_; }
  void set_sleeper(rest::gmail::SleeperPtr sleeper) { sleeper_ = std::move(sleeper); }
  const std::string& api_base() const { return api_base_; }

  // ---- request core ----
  Result<void, core::ProviderError> ensure_mailbox_routable() const;
  core::ProviderOp<rest::gmail::HttpResponse> send_with_retry(rest::gmail::HttpRequest request);
  core::ProviderOp<core::json::Value> get_json(std::string path);
  // As get_json, for an answer that carries a whole message (or attachment) in raw form:
  // its ceiling fits the largest message Gmail accepts.
  core::ProviderOp<core::json::Value> get_raw_json(std::string path);
  // One base64url field of such an answer ({"raw"}, {"message", "raw"}, {"data"}), decoded
  // as the answer arrives, so the read never holds the answer's text: Gmail's largest
  // message is the most it decodes. Status failures and an answer that is not JSON fail as
  // get_json's do; a missing or undecodable field is the caller's to word.
  struct RawField {
    enum class State : std::uint8_t { Decoded, Missing, Invalid };
    State state = State::Missing;
    std::string bytes;
  };
  core::ProviderOp<RawField> get_raw_field(std::string path, std::vector<std::string> field);
  core::ProviderOp<core::json::Value> get_scoped(std::string path);
  core::ProviderOp<core::json::Value> send_scoped(rest::gmail::HttpRequest request);
  core::ProviderOp<core::json::Value> post_json(std::string path, core::json::Value body);
  core::ProviderOp<void> post_ok(std::string path, core::json::Value body);
  core::ProviderOp<void> delete_ok(std::string path);
  // A POST that makes a new resource each time Gmail carries it out (a draft, a label, a
  // filter). After an answer that leaves open whether it was carried out (a 5xx or 429, a
  // failure once the request was written), `find` looks for what it may have made before it
  // is posted again; what `find` gives (the resource as JSON) ends the call as the answer.
  // `Scope::Settings`: a 403 is the settings-scope refusal, as for send_scoped.
  using FoundResource = core::ProviderOp<std::optional<core::json::Value>>;
  enum class Scope : bool { Mail, Settings };
  core::ProviderOp<core::json::Value> create_resource(std::string path, core::json::Value body,
                                                      std::function<FoundResource()> find,
                                                      Scope scope = Scope::Mail);

  // ---- labels ----
  std::optional<std::string> cached_label_id(std::string_view id_or_name);
  core::ProviderOp<void> refresh_label_name_map();
  core::ProviderOp<std::string> resolve_label_id(std::string label);
  bool has_label_cache();

  // ---- sync ----
  core::ProviderOp<core::SyncBatch> sync_full();
  core::ProviderOp<core::SyncBatch> sync_incremental(std::uint64_t history_id,
                                                     std::optional<std::string> backfill);
  // The listing ones add the states of the listed threads' messages to `states` when given.
  core::ProviderOp<std::optional<std::string>> drain_backfill_chunk(
      std::string token, std::vector<core::ThreadHeader>* headers,
      const std::vector<core::ThreadId>* removed,
      std::vector<core::ListedMessageState>* states = nullptr);
  core::ProviderOp<std::optional<std::string>> list_threads_chunk(
      std::optional<std::string> token, std::vector<core::ThreadHeader>* headers,
      std::vector<core::ListedMessageState>* states = nullptr);
  core::ProviderOp<std::size_t> hydrate_thread_list_into(
      core::json::Value answer, std::vector<core::ThreadHeader>* headers,
      std::vector<core::ListedMessageState>* states = nullptr);
  // The backfill stall record (token, consecutive failures), for tests.
  std::optional<std::pair<std::string, std::uint32_t>> backfill_stall();

  // ---- mail tasks ----
  // POST /messages/{id}/modify with both keys of the label delta always present.
  core::ProviderOp<void> modify_labels(std::string message_id, std::vector<std::string> add,
                                       std::vector<std::string> remove);
  // The label id to add or remove for a role; Archive and All have none.
  core::ProviderOp<std::string> resolve_modify_label(core::FolderRole role);

  // ---- drafts and sends ----
  // The Gmail drafts whose stamp is `draft_id`. Strict: a listing answered 404 is an
  // error (nothing may be taken as gone); otherwise it ends the listing.
  enum class Strictness : bool { Lenient, Strict };
  core::ProviderOp<std::vector<StampedDraft>> stamped_drafts(std::string draft_id,
                                                             Strictness strictness);
  // The one Gmail draft stamped `draft_id`, bound to it; more than one is refused.
  core::ProviderOp<std::string> relocate_saved_draft(std::string draft_id);
  core::ProviderOp<std::vector<core::MessageId>> discard_gmail_draft(std::string draft_id);
  // The Gmail draft id bound to an engine draft id, if any.
  std::optional<std::string> bound_draft(const std::string& draft_id);

  // ---- reads ----
  // Fetches the text bodies Gmail keeps apart (up to 10 MiB each) into the thread answer;
  // one completeness flag per element of "messages".
  core::ProviderOp<std::vector<bool>> resolve_external_text_bodies(core::json::Value* thread);

  // ---- mailbox watch ----
  core::ProviderOp<std::pair<std::uint64_t, std::int64_t>> watch_start(WatchRequest request);
  core::ProviderOp<void> watch_stop();
  // Cloud push: a fresh watch of the whole mailbox on the relay's topic; `previous` is not
  // read, since every registration starts a new watch.
  core::ProviderOp<PushGrant> register_push(PushBootstrap bootstrap,
                                            std::optional<PushGrant> previous, std::int64_t now_ms);
  // Ends every watch of the mailbox, whatever grant is given.
  core::ProviderOp<void> stop_push(PushGrant grant);

  // ---- MailProvider ----
  const core::AccountId& account_id() const override { return account_id_; }
  core::ProviderOp<void> connect() override;
  boost::asio::awaitable<core::SubmissionProbe> probe_submission() override;
  core::ProviderOp<void> refresh_token() override;
  core::ProviderOp<void> disconnect() override;
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override;
  core::ProviderOp<core::MailboxQuota> mailbox_quota() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_folder_tree() override;
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override;
  bool take_page_capped() override;
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(
      core::ThreadId thread_id) override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                               std::string attachment_id) override;
  core::ProviderOp<void> execute_task(core::MailTask task) override;
  core::ProviderOp<std::vector<core::MessageId>> discard_draft(std::string draft_id) override;
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override;
  core::ProviderOp<std::vector<core::SendAsIdentity>> list_send_as_identities() override;
  core::ProviderOp<std::vector<core::MailRule>> list_rules() override;
  core::ProviderOp<core::CreatedRule> create_rule(core::MailRule rule) override;
  core::ProviderOp<void> delete_rule(std::string rule_id) override;
  core::ProviderOp<core::OutOfOffice> get_out_of_office() override;
  core::ProviderOp<void> set_out_of_office(core::OutOfOffice out_of_office) override;
  core::ProviderOp<void> set_signature(std::string identity, std::string signature_html) override;
  bool raw_cancel_requires_reconnect() const override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_raw_message(
      core::MessageId message_id) override;
  core::ProviderOp<core::LabelCatalog> list_label_catalog() override;

 private:
  core::ProviderOp<core::json::Value> thread_metadata(std::string thread_id);
  core::ProviderOp<void> move_message(std::string message_id, core::FolderRole to,
                                      std::optional<core::FolderRole> from);
  core::ProviderOp<void> empty_trash();
  core::ProviderOp<void> create_label(std::string name, std::optional<std::string> parent);
  core::ProviderOp<void> rename_label(std::string key, std::string new_name);
  core::ProviderOp<void> delete_label(std::string key);
  core::ProviderOp<void> save_draft(core::mail_task::SaveDraft task);
  core::ProviderOp<void> send_draft(core::mail_task::SendDraft task);
  core::ProviderOp<std::string> confirmed_draft_bytes(std::string gmail_id);
  void forget_draft(const std::string& draft_id);
  void bind_draft(const std::string& draft_id, const std::string& gmail_id);
  void drop_label_cache();
  core::ProviderOp<std::vector<core::SendAsIdentity>> fallback_identity();

  core::AccountId account_id_;
  std::string api_base_;
  std::optional<std::string> delegated_mailbox_;
  rest::gmail::RetryPolicy retry_policy_;
  rest::gmail::HttpTransportPtr transport_;
  rest::gmail::SleeperPtr sleeper_;
  core::Clock& clock_;
  std::uint64_t thread_chunk_ = 200;

  std::mutex mutex_;
  std::map<std::string, std::string> draft_ids_;                         // guarded by mutex_
  std::optional<LabelCache> label_cache_;                                // guarded by mutex_
  std::optional<std::pair<std::string, std::uint32_t>> backfill_stall_;  // guarded by mutex_
  // A history listing stopped at its page cap since take_page_capped last asked.
  bool page_capped_ = false;  // guarded by mutex_
};

// One history record's changed threads: "messagesAdded" into `added`, "labelsAdded" and
// "labelsRemoved" into `labelled`, "messagesDeleted" into `emptied`.
void collect_history_record(const core::json::Value& record, std::set<std::string>& added,
                            std::set<std::string>& labelled, std::set<std::string>& emptied);
// The trimmed, non-empty ids of a record's deleted messages.
void collect_deleted_message_ids(const core::json::Value& record, std::set<std::string>& deleted);

// The label deltas of the flag tasks: (add, remove).
using LabelDelta = std::pair<std::vector<std::string>, std::vector<std::string>>;
LabelDelta unread_label_delta(bool unread);
LabelDelta starred_label_delta(bool starred);

// The bytes of the `ordinal`-th message attached to a raw message (counted from 0, in
// document order, embedded messages' own parts not counted), as they stand in the source.
std::optional<std::string> attached_message_bytes(std::string_view raw, std::uint64_t ordinal);

// The filters of GET /settings/filters as rules (lossy: one user label, no query).
Result<std::vector<core::MailRule>, core::ProviderError> parse_gmail_filters(
    core::json::Value listing);

}  // namespace orlin::gmail
