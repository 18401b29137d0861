#pragma once
// The mail backend of a Microsoft 365 or Outlook account over Microsoft Graph.
//
// Every request goes through one request core: URLs are the mailbox root ("/v1.0/me", or
// "/v1.0/users/" + the percent-encoded mailbox address) + a path; `send_with_retry` adds the
// immutable-identifier preference and sends up to 4 times on network failures and on 429,
// 500, 502, 503 and 504, waiting 500 ms doubling to at most 60 s (a Retry-After value,
// capped at 60 s, wins). Answers become JSON or a `ProviderError` through one status table,
// with Graph's own error code and message appended.
//
// Paging links (next and delta links, from an answer or from a stored cursor) are followed
// only after `validated_next_link` has held them to the Graph host over https: the bearer
// token of the mailbox goes nowhere else. Every paging loop is bounded and refuses a link it
// has already read.
//
// Identifiers the host sees: "gph/" + the Graph message id; threads are conversations.
// Folders keep the role they have on the server; the role table is rebuilt when a sync
// meets a folder it does not know.
//
// Concurrency: operations take the backend by shared reference and may run at once; the
// guarded fields are locked only to read or replace them, never across a request.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/provider/attachment_cap.h"
#include "core/provider/provider.h"
#include "core/runtime.h"
#include "graph/draft_payload.h"
#include "graph/drafts.h"
#include "graph/stored_threads.h"
#include "graph/subscriptions.h"
#include "rest/graph_http.h"
#include "sending/send_journal.h"

namespace orlin::graph {

inline constexpr std::string_view kGraphServiceRoot = "https://graph.microsoft.com";
inline constexpr std::string_view kDeltaSelect =
    "id,conversationId,subject,bodyPreview,from,isRead,hasAttachments,receivedDateTime,"
    "importance,flag,sentDateTime,categories";
inline constexpr std::string_view kImmutableIdPrefer = "IdType=\"ImmutableId\"";
inline constexpr std::size_t kMaxPagesPerLoop = 1000;
inline constexpr std::string_view kConversationSelect =
    "id,conversationId,subject,from,sender,toRecipients,ccRecipients,bccRecipients,replyTo,"
    "receivedDateTime,sentDateTime,body,internetMessageId,internetMessageHeaders,categories,"
    "isRead,flag,importance,hasAttachments,parentFolderId";
inline constexpr std::string_view kConversationExpand =
    "attachments($select=id,name,contentType,size,isInline,microsoft.graph.fileAttachment/"
    "contentId)";
inline constexpr std::string_view kAttachmentSelectCast =
    "id,name,contentType,size,isInline,microsoft.graph.fileAttachment/contentId";
inline constexpr std::string_view kAttachmentSelectBase = "id,name,contentType,size,isInline";
inline constexpr std::size_t kMaxCategoryPages = 20;
inline constexpr std::size_t kTranslateBatch = 1000;
// The largest raw stream read (an attachment's or a message's source): Graph holds messages
// and attachments of up to 150 MB.
inline constexpr std::uint64_t kMaxStreamBytes = 160ull * 1024 * 1024;
// The largest attachment handed to the host (25 MiB); a larger file is not downloaded.
using core::kAttachmentDownloadCap;

// ---- response judges ----
std::string with_graph_error_detail(std::string prefix, std::string_view body);
Result<core::json::Value, core::ProviderError> parse_json_response(
    const rest::graph::HttpResponse& r);
Result<void, core::ProviderError> check_mutation(const rest::graph::HttpResponse& r);
Result<void, core::ProviderError> check_scoped_mutation(const rest::graph::HttpResponse& r);
core::ProviderError graph_scope_unsupported();
std::optional<std::string> next_link_of(const core::json::Value& v);
rest::graph::HttpRequest attach_immutable_id_prefer(rest::graph::HttpRequest request);
bool is_graph_query_rejected(const core::ProviderError& e);
bool is_invalid_conversation_filter(const core::ProviderError& e);
bool is_projection_rejection(const core::ProviderError& e);
core::ProviderError copy_error(const core::ProviderError& e);

// The mailbox root for a service root and an optional mailbox address; none when the
// address is blank or could stand in the path only as a dot segment.
std::optional<std::string> graph_root_for(std::string_view service_root,
                                          const std::optional<std::string>& mailbox);
// A message id as it may stand in a path: "gph/" dropped, then refused when empty, "." or
// "..", else percent-encoded.
Result<std::string, core::ProviderError> message_path_id(std::string_view id);

// ---- folders ----
struct FolderInfo {
  std::string id;
  std::string display_name;
  std::optional<std::string> parent_id;
  core::FolderRole role;
  bool operator==(const FolderInfo&) const = default;
};
// Folder id -> system role, as the well-known folder paths resolve them.
using SystemFolderIds = std::map<std::string, core::FolderRole>;
// The role of one listed folder: a system role when its id is one of `system`, else from a
// "wellKnownName" when the answer carries one, else custom keyed by its id. The display
// name never decides.
core::FolderRole folder_to_role(const core::json::Value& folder, const SystemFolderIds& system);
std::string folder_path_segment(std::string_view key);
std::optional<std::string> graph_wellknown_folder(std::string_view label);
std::string role_to_well_known(const core::FolderRole& role);
std::string role_label(const core::FolderRole& role);

// ---- reads ----
// The last dot-separated segment of "@odata.type"; empty without one.
std::string graph_attachment_kind(const core::json::Value& attachment);
// An attachment's own bytes, or an attached Outlook item rebuilt as a plain MIME message.
Result<std::vector<std::uint8_t>, core::ProviderError> mime_from_item_attachment(
    const core::json::Value& attachment);

// A search text as it stands between the double quotes of Graph's `$search` phrase: each
// '"' and '\\' preceded by a backslash.
std::string kql_phrase_escape(std::string_view query);

// ---- tasks ----
// The `$batch` request prefix of an account root: the root without the Graph v1.0 service
// root in front ("/me", "/users/<mailbox>"), "/me" when the root does not begin with it or
// nothing follows.
std::string batch_path_prefix(std::string_view root, std::string_view service_root);

// ---- mailbox settings ----
// The rules of a messageRules listing, in order; a listing without a "value" array is
// refused with the answer quoted (at most 200 bytes).
Result<std::vector<core::MailRule>, core::ProviderError> parse_graph_rules(
    const core::json::Value& answer);

// ---- delta sync ----
struct DeltaPassError {
  enum class Case : std::uint8_t { RefetchFailed, QueryRefused, Other };
  Case kind = Case::Other;
  core::ProviderError error;
};
// What re-reading a conversation in a folder told: its newest message there, that none is
// left, or nothing either way (the folder scan gave no answer).
struct ConversationReread {
  enum class Case : std::uint8_t { Found, Gone, Unknown };
  Case kind = Case::Unknown;
  std::optional<core::ThreadHeader> header;  // for Found
};
using ThreadTally = std::map<std::string, std::map<std::string, std::pair<bool, bool>>>;
void fold_delta_item(const core::json::Value& item, std::string_view account_id,
                     std::set<std::string>& known, std::vector<core::ThreadHeader>& added,
                     std::vector<core::ThreadHeader>& changed,
                     std::set<std::string>& removed_conversations);
void tally_delta_message(const core::json::Value& item, ThreadTally& tally);
// The read and flag state of each listed message, by Graph message id; a later element of
// the same message replaces the earlier one.
using ListedStates = std::map<std::string, core::ListedMessageState>;
void note_listed_state(const core::json::Value& item, ListedStates& states);

class GraphBackend final : public core::MailProvider {
 public:
  GraphBackend(core::AccountId account_id, rest::graph::HttpTransportPtr transport,
               std::optional<std::string> mailbox, core::Clock& clock = core::real_clock(),
               std::string service_root = std::string(kGraphServiceRoot));

  void set_sync_window(std::size_t n) { sync_window_ = n == 0 ? 1 : n; }
  std::size_t sync_window() const { return sync_window_; }
  void set_sleeper(rest::graph::SleeperPtr sleeper) { sleeper_ = std::move(sleeper); }
  // The account's own address: a draft may always be sent from it.
  void set_own_address(std::string address) { own_address_ = std::move(address); }
  // Where a delta pass looks up the stored threads of messages deleted for good (none: their
  // conversations are not read again). Set before the backend is shared.
  void set_stored_threads(StoredThreadsPtr threads) { stored_threads_ = std::move(threads); }
  const std::string& root() const { return root_; }

  // ---- request core ----
  core::ProviderOp<rest::graph::HttpResponse> send_with_retry(rest::graph::HttpRequest request);
  core::ProviderOp<core::json::Value> get_json(std::string path);
  core::ProviderOp<core::json::Value> get_scoped(std::string path);
  core::ProviderOp<void> post(std::string path, core::json::Value body);
  core::ProviderOp<void> delete_ok(std::string path);
  Result<std::string, core::ProviderError> validated_next_link(std::string_view link) const;

  // ---- folders ----
  core::ProviderOp<std::vector<FolderInfo>> enumerate_folders();
  // The ids of the system folders, read once per backend from their well-known paths.
  core::ProviderOp<SystemFolderIds> system_folder_ids();
  boost::asio::awaitable<core::FolderRole> folder_role(std::string folder_id);
  // The role of the folder a read message names as its parent, from the table alone: a
  // folder the table does not hold (or no table yet) gives nothing, never a guess.
  std::optional<core::FolderRole> parent_folder_role(const core::json::Value& message);
  // Makes the table know the parent folders the read messages name: when one is neither in
  // it nor known to be unlisted, the folders are enumerated again (once for all of them),
  // the table replaced, and each parent the enumeration does not list (a hidden folder, one
  // deleted since) is known as unlisted until the next scope listing. Fails with the
  // enumeration's error.
  core::ProviderOp<void> learn_parent_folders(const core::json::Value::Array& messages);
  // Names a read message's folder from the table: its role, or that it is in a folder no
  // sync follows; nothing when the message names no parent the table can tell.
  void place_in_folder(core::Message& parsed, const core::json::Value& message);
  std::string folder_messages_root(const std::optional<std::string>& folder) const;
  std::string folder_delta_root_bare(const std::optional<std::string>& folder) const;
  std::string fresh_delta_url(const std::optional<std::string>& folder) const;

  // ---- sync ----
  boost::asio::awaitable<Result<core::SyncBatch, DeltaPassError>> sync_pass(
      std::string start, std::optional<std::string> folder, bool fresh);
  core::ProviderOp<core::SyncBatch> full_page_sync(core::ProviderError refusal,
                                                   std::optional<std::string> folder);
  std::set<std::string> known_threads();

  // ---- reads ----
  // GET of the first of full, selected and bare forms that the shared projection level
  // allows, stepping down on Remote refusals.
  core::ProviderOp<core::json::Value> get_with_step_down(std::array<std::string, 3> forms,
                                                         std::string id,
                                                         bool stop_on_invalid_filter);
  boost::asio::awaitable<core::json::Value> ensure_attachment_metadata(core::json::Value message);
  // One message by its id (`path`, as message_path_id gives it), read as a conversation read
  // gives its messages.
  core::ProviderOp<core::json::Value> read_message_whole(std::string path, std::string id);
  core::ProviderOp<std::vector<core::Message>> fetch_message_by_id_as_thread(std::string id);
  // The message whose id is a thread's key (a message without a conversation), with the
  // fields of a delta item and its folder; nothing when no message has that id.
  core::ProviderOp<std::optional<core::json::Value>> message_keying_thread(std::string key);
  std::uint8_t message_projection_level() const { return message_projection_level_.load(); }
  bool attachment_projection_refused() const { return attachment_projection_refused_.load(); }

  // ---- tasks ----
  core::ProviderOp<void> move_message(std::string message_id, std::string destination);
  core::ProviderOp<void> patch_message(std::string message_id, core::json::Value body);
  core::ProviderOp<core::json::Value> post_json_value(std::string path, core::json::Value body);
  // A POST that creates something on the server: sent again only after a failure that
  // certainly never reached Graph (a connection that was not made, or 429), never after an
  // answer or a failure mid-request that may have created it.
  core::ProviderOp<core::json::Value> post_create(std::string path, core::json::Value body);
  // A creating POST sent as `post_create` sends it; when its outcome is unknown (a 408 or 5xx
  // answer, a failure on the way), `made` looks for the object on the server, and finding it
  // is success. Nothing is posted twice.
  core::ProviderOp<void> create_once(std::string path, core::json::Value body,
                                     std::function<core::ProviderOp<bool>()> made);
  core::ProviderOp<void> send_scoped_mutation(rest::graph::HttpRequest request);
  core::ProviderOp<std::string> resolve_custom_folder_id(std::string name);
  core::ProviderOp<std::string> drafts_folder_id();
  core::ProviderOp<void> empty_deleted_items();

  // ---- drafts ----
  std::optional<BoundDraft> bound_draft(const std::string& draft_id);
  void bind_draft(const std::string& draft_id, BoundDraft binding);
  core::ProviderOp<std::vector<std::string>> draft_ids_by_stamp(std::string draft_id, bool strict);
  core::ProviderOp<std::vector<StampedCopy>> stamped_copies(std::string draft_id, bool strict);
  core::ProviderOp<DraftStampLookup> lookup_draft_by_stamp(std::string draft_id);
  core::ProviderOp<FreshDraftRead> fresh_draft_read(std::string graph_id, std::string draft_id,
                                                    std::string drafts_folder);
  core::ProviderOp<std::vector<core::MessageId>> discard_graph_draft(std::string draft_id);
  core::ProviderOp<void> save_draft(core::mail_task::SaveDraft task);
  core::ProviderOp<void> send_draft(std::string draft_id);
  core::ProviderOp<void> upload_file_attachment(std::string graph_id, FilePart part);
  core::ProviderOp<void> put_upload_chunks(std::string url, std::string bytes);

  // ---- categories and identifiers ----
  core::ProviderOp<std::vector<std::string>> list_categories();
  core::ProviderOp<std::vector<std::string>> get_message_categories(core::MessageId message_id);
  core::ProviderOp<std::vector<std::pair<std::string, std::string>>>
  translate_rest_ids_to_immutable(std::vector<std::string> ids);

  // ---- change subscriptions (the cloud-push side of the account) ----
  std::uint8_t push_kind() const { return kGraphPushKind; }
  // The current time is taken from the backend's clock; `now_ms` is accepted as the push
  // task passes it.
  core::ProviderOp<PushGrant> register_push(PushBootstrap bootstrap,
                                            std::optional<PushGrant> previous, std::int64_t now_ms);
  core::ProviderOp<void> stop_push(PushGrant grant);
  core::ProviderOp<GraphSubscription> subscription_renew(std::string id,
                                                         std::int64_t lifetime_seconds);

  // ---- MailProvider ----
  const core::AccountId& account_id() const override { return account_id_; }
  core::ProviderOp<void> connect() override;
  boost::asio::awaitable<core::SubmissionProbe> probe_submission() override;
  core::ProviderOp<void> refresh_token() override;
  core::ProviderOp<void> disconnect() override;
  core::ProviderOp<std::vector<core::ProviderFolder>> list_folders() override;
  core::ProviderOp<core::MailboxQuota> mailbox_quota() override;
  core::ProviderOp<std::vector<core::SyncScope>> list_sync_scopes() override;
  core::ProviderOp<core::SyncBatch> sync(std::optional<core::SyncCursor> cursor) override;
  bool take_page_capped() override;
  // The states the last pass listed, for the threads in which it listed a message carrying
  // a category: the categories are the messages' labels, so that a thread whose stored
  // messages lack one is fetched rather than settled as a read or star change.
  core::ProviderOp<std::vector<core::MessageState>> message_states(
      std::vector<core::ThreadId> thread_ids) override;
  core::ProviderOp<std::vector<core::Message>> fetch_thread_messages(
      core::ThreadId thread_id) override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_attachment(core::MessageId message_id,
                                                               std::string attachment_id) override;
  core::ProviderOp<void> execute_task(core::MailTask task) override;
  core::ProviderOp<std::vector<core::ThreadHeader>> search(std::string query) override;
  core::ProviderOp<void> set_signature(std::string identity, std::string signature_html) override;
  core::ProviderOp<std::vector<core::SendAsIdentity>> list_send_as_identities() override;
  core::ProviderOp<std::vector<std::uint8_t>> fetch_raw_message(
      core::MessageId message_id) override;
  core::ProviderOp<core::LabelCatalog> list_label_catalog() override;
  core::ProviderOp<std::optional<std::vector<core::MessageIdChange>>> migrate_ids(
      std::vector<core::MessageId> ids) override;
  core::ProviderOp<std::vector<core::MessageId>> discard_draft(std::string draft_id) override;
  core::ProviderOp<std::vector<core::MailRule>> list_rules() override;
  core::ProviderOp<core::CreatedRule> create_rule(core::MailRule rule) override;
  core::ProviderOp<void> delete_rule(std::string rule_id) override;
  core::ProviderOp<core::OutOfOffice> get_out_of_office() override;
  core::ProviderOp<void> set_out_of_office(core::OutOfOffice out_of_office) override;

 private:
  core::ProviderOp<void> post_inline_attachment(std::string graph_id, FilePart part);
  core::ProviderOp<void> put_one_upload_chunk(std::string url, std::string chunk,
                                              std::uint64_t start, std::uint64_t end,
                                              std::uint64_t total);
  core::ProviderOp<bool> confirmed_stamped_draft(std::string graph_id, std::string draft_id);
  core::ProviderOp<std::string> create_draft_copy(std::string draft_id, core::json::Value message,
                                                  std::string save_mark);
  std::string next_save_mark();
  boost::asio::awaitable<void> retire_stamped_copies(std::string draft_id,
                                                     std::vector<std::string> ids);
  core::ProviderOp<bool> found_copy_is_complete(std::string graph_id);
  core::ProviderOp<sending::SendJournalPtr> claim_send_journal(std::string draft_id);
  boost::asio::awaitable<std::pair<GraphSendOutcome, std::optional<core::ProviderError>>>
  post_send_once(std::string graph_id);
  boost::asio::awaitable<void> settle_graph_journal(sending::SendJournalPtr journal,
                                                    std::string draft_id, std::string graph_id,
                                                    GraphSendOutcome outcome);
  core::ProviderOp<rest::graph::HttpResponse> send_create_once(rest::graph::HttpRequest request);
  core::ProviderOp<std::vector<std::string>> deleted_items_message_ids();
  core::ProviderOp<std::size_t> delete_messages_batch(std::vector<std::string> ids);
  core::ProviderOp<void> add_category(core::MessageId id, core::FolderRole label);
  core::ProviderOp<void> remove_category(core::MessageId id, core::FolderRole label);
  core::ProviderOp<void> rename_or_delete_folder(std::string key,
                                                 std::optional<std::string> new_name);
  core::ProviderOp<ConversationReread> reread_conversation(std::string key,
                                                           std::optional<std::string> folder);
  core::ProviderOp<GraphSubscription> ensure_subscription(std::string callback,
                                                          std::string client_state);
  core::Instant wall_now() const;
  void store_roles(const std::vector<FolderInfo>& folders, bool replace);

  core::AccountId account_id_;
  std::string service_root_;
  std::string root_;  // empty when the mailbox address cannot be addressed
  std::optional<std::string> mailbox_;
  rest::graph::RetryPolicy retry_;
  rest::graph::HttpTransportPtr transport_;
  rest::graph::SleeperPtr sleeper_;
  core::Clock& clock_;
  std::size_t sync_window_ = 200;

  std::mutex threads_mutex_;
  std::set<std::string> known_threads_;  // guarded by threads_mutex_
  // A pass stopped at its page cap since take_page_capped last asked. Guarded by
  // threads_mutex_.
  bool page_capped_ = false;
  // What message_states answers from: the last pass's listed states by thread identifier.
  // Guarded by threads_mutex_.
  std::map<std::string, std::vector<core::MessageState>> pass_states_;
  std::mutex roles_mutex_;
  std::optional<std::map<std::string, core::FolderRole>> folder_roles_;  // guarded by roles_mutex_
  std::optional<SystemFolderIds> system_folders_;                        // guarded by roles_mutex_
  // Parent folders read messages named that the last enumeration did not list. Guarded by
  // roles_mutex_; emptied by each scope listing.
  std::set<std::string> unlisted_folders_;
  std::mutex drafts_mutex_;
  std::map<std::string, BoundDraft> bound_drafts_;  // guarded by drafts_mutex_
  std::optional<std::string> own_address_;
  StoredThreadsPtr stored_threads_;
  core::OsRandom save_nonces_;
  std::atomic<std::uint8_t> message_projection_level_{0};
  std::atomic<bool> attachment_projection_refused_{false};
};

}  // namespace orlin::graph
