/*
 * Supplies the answers a mail back end gives for operations it does not override. They come in
 * three forms: a neutral value such as an empty list or false, a successful answer that says the
 * feature is unavailable, or a failed result carrying an Unsupported error. Only the folder tree
 * asks further, by forwarding to the sync scopes. No member data is read or changed, so these
 * bodies need no locking and no particular call order.
 */
#include "core/provider/provider.h"

#include <utility>

namespace orlin::core {
namespace {

// The texts of the defaults that refuse, sent to the host behind the Unsupported prefix.
// The rules and out-of-office texts name the opt-in scope, so that the host can tell the
// user what to grant.
constexpr std::string_view kListRules =
    "server rules are not supported by this provider (needs the opt-in mailbox-settings scope "
    "on Gmail/Graph)";
constexpr std::string_view kCreateRule =
    "creating server rules is not supported by this provider (needs the opt-in "
    "mailbox-settings scope on Gmail/Graph)";
constexpr std::string_view kDeleteRule =
    "deleting server rules is not supported by this provider (needs the opt-in "
    "mailbox-settings scope on Gmail/Graph)";
constexpr std::string_view kGetOutOfOffice =
    "out-of-office is not supported by this provider (needs the opt-in mailbox-settings scope "
    "on Gmail/Graph)";
constexpr std::string_view kSetOutOfOffice =
    "setting out-of-office is not supported by this provider (needs the opt-in "
    "mailbox-settings scope on Gmail/Graph)";
constexpr std::string_view kSetSignature =
    "server-side signatures are not supported by this provider (Gmail only, behind the opt-in "
    "gmail.settings.basic scope)";

// Copies the constant text into a string for the error. The two refusals that quote an identifier
// build their text themselves.
ProviderError unsupported(std::string_view text) {
  return ProviderError::unsupported(std::string(text));
}

}  // namespace

boost::asio::awaitable<SubmissionProbe> MailProvider::probe_submission() {
  // Inconclusive and not Failed, because no server was contacted and nothing is known about
  // submission.
  co_return submission_probe::Inconclusive{
      "this backend does not implement an outbound-submission probe"};
}

ProviderOp<MailboxQuota> MailProvider::mailbox_quota() {
  // An answer, not a failure: callers that log quota failures stay quiet.
  co_return MailboxQuota(
      mailbox_quota::Unavailable{"this backend does not implement a mailbox-quota read"});
}

ProviderOp<std::vector<SyncScope>> MailProvider::list_folder_tree() {
  // The call is virtual, so the back end's own scopes become the tree, and its error passes
  // through unchanged.
  co_return co_await list_sync_scopes();
}

ProviderOp<PushOutcome> MailProvider::wait_for_push(std::chrono::milliseconds /*max_wait*/) {
  // Completes without waiting, so a caller that ignored this answer and asked again would spin.
  co_return PushOutcome::Unsupported;
}

void MailProvider::interrupt_push() {}

void MailProvider::index_rows_stored(const SyncIndexRows&) {}

boost::asio::awaitable<void> MailProvider::sync_ahead(SyncCursor) { co_return; }

ProviderOp<std::optional<std::vector<MessageIdChange>>> MailProvider::migrate_ids(
    std::vector<MessageId> /*ids*/) {
  // A successful result holding no list, which is different from holding an empty one: none says
  // that no migration applies.
  co_return std::optional<std::vector<MessageIdChange>>{};
}

std::vector<std::string> MailProvider::take_send_warnings() { return {}; }

std::vector<std::string> MailProvider::take_search_skips() { return {}; }

bool MailProvider::take_page_capped() { return false; }

ProviderOp<std::vector<MessageId>> MailProvider::discard_draft(std::string draft_id) {
  co_return fail(ProviderError::unsupported(
      "this mail backend cannot discard drafts \u2014 draft '" + draft_id + "' was not deleted"));
}

ProviderOp<std::vector<SendAsIdentity>> MailProvider::list_send_as_identities() {
  // Succeeds with nothing to offer, whereas the rule operations below fail.
  co_return std::vector<SendAsIdentity>{};
}

ProviderOp<std::vector<MailRule>> MailProvider::list_rules() {
  co_return fail(unsupported(kListRules));
}

ProviderOp<CreatedRule> MailProvider::create_rule(MailRule /*rule*/) {
  co_return fail(unsupported(kCreateRule));
}

ProviderOp<void> MailProvider::delete_rule(std::string /*rule_id*/) {
  co_return fail(unsupported(kDeleteRule));
}

ProviderOp<OutOfOffice> MailProvider::get_out_of_office() {
  co_return fail(unsupported(kGetOutOfOffice));
}

ProviderOp<void> MailProvider::set_out_of_office(OutOfOffice /*out_of_office*/) {
  co_return fail(unsupported(kSetOutOfOffice));
}

ProviderOp<void> MailProvider::set_signature(std::string /*identity*/,
                                             std::string /*signature_html*/) {
  co_return fail(unsupported(kSetSignature));
}

bool MailProvider::raw_cancel_requires_reconnect() const { return false; }

ProviderOp<std::vector<std::uint8_t>> MailProvider::fetch_raw_message(MessageId message_id) {
  co_return fail(ProviderError::unsupported(
      "this mail backend cannot export the raw source of message '" + message_id.text + "'"));
}

ProviderOp<LabelCatalog> MailProvider::list_label_catalog() {
  co_return LabelCatalog{LabelCatalogKind::None, {}};
}

ProviderOp<std::vector<MessageState>> MailProvider::message_states(
    std::vector<ThreadId> /*thread_ids*/) {
  // Fails instead of returning an empty list, because leaving a thread out already means that it
  // could not be answered for in full.
  co_return fail(unsupported("this mail backend keeps no per-message state"));
}

}  // namespace orlin::core
