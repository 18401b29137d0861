/*
 * Pins the exact JSON text that to_json gives for EngineEvent values. Whole strings are compared,
 * so key order, nulls and left-out keys all count as part of the format. Small builder functions
 * make sample records, and each has a string constant holding the same record as JSON, so the two
 * must be changed together. The first test walks a table that pairs events with expected text and
 * checks that the table covers the whole variant; the second looks at optional, empty and extreme
 * values. The tests share only constants and builders that return fresh values, so they can run in
 * any order.
 */
#include "core/protocol/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orlin::core {
namespace {

namespace ev = engine_event;

// Small records whose own forms are tested beside them; here they only have to land under
// the right key, in the right place.
ThreadHeader header() {
  // Only the two ids are set, so kHeader also pins the defaults of ThreadHeader. Changing a
  // default, such as the "normal" importance, breaks the delta, thread_headers and search_results
  // goldens together.
  ThreadHeader h;
  h.thread_id = ThreadId{"t1"};
  h.account_id = AccountId{"a1"};
  return h;
}
// Adjacent literals are joined with nothing between them, so each piece has to end with its own
// comma. The unset subject and snippet appear as null, and the default time comes out as the Unix
// epoch.
constexpr std::string_view kHeader =
    R"({"thread_id":"t1","account_id":"a1","subject":null,"snippet":null,"participants":[],)"
    R"("message_count":0,"unread_count":0,"has_attachment":false,"labels":[],)"
    R"("last_message_at":"1970-01-01T00:00:00Z","importance":"normal","starred":false})";

// The empty first member of EmailAddress is an absent display name, which kMessage expects as null
// rather than as an empty string. The messages and message_result goldens both embed this record.
Message message() {
  Message m;
  m.message_id = MessageId{"m1"};
  m.thread_id = ThreadId{"t1"};
  m.account_id = AccountId{"a1"};
  m.from = EmailAddress{{}, "a@x"};
  return m;
}
// In this record an absent text is written as null and an empty list as [], so the reader finds
// the same keys in every message. Contrast kRule, where conditions that are not set have no key at
// all.
constexpr std::string_view kMessage =
    R"({"message_id":"m1","thread_id":"t1","account_id":"a1","subject":null,)"
    R"("from":{"display_name":null,"email":"a@x"},"to":[],"cc":[],"bcc":[],"reply_to":null,)"
    R"("date":"1970-01-01T00:00:00Z","body_html":null,"body_text":null,"inline_attachments":[],)"
    R"("attachments":[],"in_reply_to":null,"message_id_header":null,"list_unsubscribe":null,)"
    R"("list_unsubscribe_post":null,"authentication_results":null,"labels":[],"is_read":false,)"
    R"("is_starred":false,"importance":"normal","body_rev":0})";

// The display name stays unset and shows up as null in kSummary. The account_state, accounts and
// settings goldens all embed this record.
AccountSummary summary() {
  AccountSummary s;
  s.account_id = AccountId{"a1"};
  s.email = "ann@x";
  return s;
}
constexpr std::string_view kSummary = R"({"account_id":"a1","email":"ann@x","display_name":null})";

// The two halves of a rule follow different conventions, and kRule pins both: conditions list only
// what is set, here from, while star and delete are written as false although nothing sets them.
// The rule is also expected as enabled without being told so, which pins that default.
MailRule rule() {
  MailRule r;
  r.id = "r1";
  r.name = "News";
  r.conditions.from = {"news@x"};
  r.actions.mark_read = true;
  return r;
}
constexpr std::string_view kRule =
    R"({"id":"r1","name":"News","enabled":true,"conditions":{"from":["news@x"]},)"
    R"("actions":{"mark_read":true,"star":false,"delete":false}})";

// Start and end are given as text and expected back unchanged, unlike the message date, which is
// formatted on output. The show_as left unset here is written as an empty string, not as null and
// not left out.
CalendarEventWire calendar_event() {
  CalendarEventWire e;
  e.event_id = "e1";
  e.account_id = "c1";
  e.subject = "S";
  e.start = "2024-05-01T09:00:00Z";
  e.end = "2024-05-01T10:00:00Z";
  return e;
}
constexpr std::string_view kCalendarEvent =
    R"({"event_id":"e1","account_id":"c1","subject":"S","start":"2024-05-01T09:00:00Z",)"
    R"("end":"2024-05-01T10:00:00Z","all_day":false,"show_as":"","attendees":[],"sequence":0,)"
    R"("recurrence_unsupported":false,"recurrence_truncated":false})";

// The members are filled by position, so reordering the fields of SearchMeta changes what these
// values mean. 1 lands in hits and 5 in answered_at_ms; the last three are empty and leave no key
// in kMeta.
SearchMeta meta() { return SearchMeta{SearchStatus::Ok, "local", "q", 1, 5, {}, {}, {}}; }
constexpr std::string_view kMeta =
    R"({"status":"ok","source":"local","query":"q","hits":1,"answered_at_ms":5})";

// Joins the pieces into a string that owns its text, so the views need to live only for the
// duration of the call. It adds no separators: commas and closing brackets around an embedded
// record must be in the pieces.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The expected text is an owning string because many rows build it with cat, whose temporary
// result would be gone by the time a view of it was read.
struct Case {
  EngineEvent event;
  std::string expected;
};

// Holds exactly one row for each alternative of EngineEvent, in any order, since the test collects
// variant indexes in a set. A new alternative needs a row here, or the final count in
// OneGoldenPerKind fails. Rows that carry a request id each use a different number, so a mixed-up
// id shows in the comparison.
std::vector<Case> one_of_each_kind() {
  Contact contact;
  contact.contact_id = "c1";
  contact.account_id = AccountId{"a1"};
  contact.emails = {"b@x"};

  // The negative id checks that the sign survives. In the golden, conditions is an empty object
  // but still present, flag and mark_read are written as false, and position appears as 0.
  LocalRule local_rule;
  local_rule.id = -4;
  local_rule.name = "Lists";
  local_rule.actions.archive = true;

  // The core:: prefix names the settings record, as distinct from the event ev::OutOfOffice that
  // wraps it in the table below. The external audience is left alone and expected as "none".
  core::OutOfOffice ooo;
  ooo.enabled = true;
  ooo.subject = "Away";

  // The Secret constructor is explicit, so the token has to be wrapped by hand. The golden holds
  // the real text "at", because this event passes the tokens on to be stored and a redacted form
  // would be useless there. The expiry keeps its "+00:00" offset and is not rewritten to Z.
  OAuthTokensWire tokens;
  tokens.access_token = Secret("at");
  tokens.expires_at = "2024-05-01T09:30:00+00:00";

  // With only a note set, attendees and related_threads must still be written, as empty lists.
  MeetingBriefWire brief;
  brief.note = "n";

  // Events are built by position, and {} stands for an absent or empty member. Some values are
  // chosen with care: 0.5f is exact in binary, so it prints as 0.5 without stray digits. In the
  // authorize URL, \" is a plain quote in the ordinary literal, but in the raw literal the
  // backslash is kept, so that row checks that quotes are escaped while & and / are left as they
  // are. In local_search_results, meta says one hit beside an empty hits list: the two are written
  // independently.
  return {
      {ev::ResendPreview{7, core::ResendPreview{"ab", {"a@x"}, {"b@x"}, {}, {}, "S", "<i@x>"}},
       R"({"event":"resend_preview","request_id":7,"preview":{"digest":"ab","from":["a@x"],"to":["b@x"],"cc":[],"bcc":[],"subject":"S","message_id_header":"<i@x>"}})"},
      {ev::Delta{AccountId{"a1"},
                 {header()},
                 {},
                 {ThreadId{"t2"}},
                 sync_cursor::Imap{"INBOX", 1, 2, {}, {}}},
       cat({R"({"event":"delta","account_id":"a1","added":[)", kHeader,
            R"(],"updated":[],"removed":["t2"],"cursor":{"backend":"imap","mailbox":"INBOX","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null}})"})},
      {ev::SyncStatus{AccountId{"a1"}, sync_state::Syncing{0.5f}},
       R"({"event":"sync_status","account_id":"a1","state":{"state":"syncing","progress":0.5}})"},
      {ev::MailboxQuota{AccountId{"a1"}, mailbox_quota::Reported{10, 100, "STORAGE"}},
       R"({"event":"mailbox_quota","account_id":"a1","quota":{"status":"reported","used_bytes":10,"limit_bytes":100,"resource":"STORAGE"}})"},
      {ev::CalendarSyncStatus{"cal1", CalendarSyncState::Backoff, 1, "network", 2},
       R"({"event":"calendar_sync_status","calendar_account_id":"cal1","state":"backoff","last_ok_ms":1,"error_class":"network","next_retry_ms":2})"},
      {ev::ProviderCapabilityStatus{
           AccountId{"a1"}, ProviderCapability::Contacts, CapabilityState::Error, {}, "auth"},
       R"({"event":"provider_capability_status","account_id":"a1","capability":"contacts","state":"error","error_class":"auth"})"},
      {ev::ThreadHeaders{8, {header()}},
       cat({R"({"event":"thread_headers","request_id":8,"headers":[)", kHeader, "]}"})},
      {ev::Messages{9, {message()}},
       cat({R"({"event":"messages","request_id":9,"messages":[)", kMessage, "]}"})},
      {ev::MessageResult{10, message()},
       cat({R"({"event":"message_result","request_id":10,"message":)", kMessage, "}"})},
      {ev::TaskResult{11, false, "refused"},
       R"({"event":"task_result","request_id":11,"ok":false,"error":"refused"})"},
      {ev::SendWarnings{12, AccountId{"a1"}, {"w1", "w2"}},
       R"({"event":"send_warnings","request_id":12,"account_id":"a1","warnings":["w1","w2"]})"},
      {ev::AccountProbeResult{
           13,
           false,
           "Outgoing mail (SMTP): x",
           {ProbeLeg{ProbeLegKind::Incoming, probe_leg_status::Ok{}},
            ProbeLeg{ProbeLegKind::Outgoing, probe_leg_status::Inconclusive{"x"}}}},
       R"({"event":"account_probe_result","request_id":13,"ok":false,"error":"Outgoing mail (SMTP): x","legs":[{"leg":"incoming","status":"ok"},{"leg":"outgoing","status":"inconclusive","detail":"x"}]})"},
      {ev::SearchResults{14, {header()}, meta()},
       cat({R"({"event":"search_results","request_id":14,"headers":[)", kHeader, R"(],"meta":)",
            kMeta, "}"})},
      {ev::AccountState{AccountId{"a1"}, account_lifecycle::Updated{summary()}},
       cat({R"({"event":"account_state","account_id":"a1","state":{"state":"updated","summary":)",
            kSummary, "}}"})},
      {ev::Accounts{15, {summary()}},
       cat({R"({"event":"accounts","request_id":15,"accounts":[)", kSummary, "]}"})},
      {ev::Settings{16, AccountId{"a1"}, summary(), AccountSettings{}},
       cat({R"({"event":"settings","request_id":16,"account_id":"a1","summary":)", kSummary,
            R"(,"settings":{"auto_archive":false,"out_of_office":{"enabled":false,"external_audience":"none"},"rules_scope_granted":false}})"})},
      {ev::Rules{17, AccountId{"a1"}, {rule()}},
       cat({R"({"event":"rules","request_id":17,"account_id":"a1","rules":[)", kRule, "]}"})},
      {ev::LocalRules{18, AccountId{"a1"}, {local_rule}},
       R"({"event":"local_rules","request_id":18,"account_id":"a1","rules":[{"id":-4,"name":"Lists","enabled":true,"position":0,"conditions":{},"actions":{"flag":false,"mark_read":false,"archive":true}}]})"},
      {ev::LocalRuleError{AccountId{"a1"}, 3, MessageId{"m1"}, "move failed"},
       R"({"event":"local_rule_error","account_id":"a1","rule_id":3,"message_id":"m1","error":"move failed"})"},
      {ev::OutOfOffice{19, AccountId{"a1"}, ooo},
       R"({"event":"out_of_office","request_id":19,"account_id":"a1","out_of_office":{"enabled":true,"external_audience":"none","subject":"Away"}})"},
      {ev::RuleResult{20, true, rule(), true, {"W1"}, {}},
       cat({R"({"event":"rule_result","request_id":20,"ok":true,"rule":)", kRule,
            R"(,"lossy":true,"warnings":["W1"]})"})},
      {ev::TokenRequest{AccountId{"a1"}, 21},
       R"({"event":"token_request","account_id":"a1","request_id":21})"},
      {ev::PushStatus{AccountId{"a1"}, PushState::Renewing, "renewing watch"},
       R"({"event":"push_status","account_id":"a1","state":"renewing","message":"renewing watch"})"},
      {ev::OAuthAuthorizeUrl{22, "https://login.example/?a=1&b=\"2\""},
       R"({"event":"oauth_authorize_url","request_id":22,"url":"https://login.example/?a=1&b=\"2\""})"},
      {ev::PersistOAuthTokens{AccountId{"a1"}, tokens},
       R"({"event":"persist_oauth_tokens","account_id":"a1","tokens":{"access_token":"at","expires_at":"2024-05-01T09:30:00+00:00"}})"},
      {ev::RequestStoredOAuthTokens{AccountId{"a1"}, 23},
       R"({"event":"request_stored_oauth_tokens","account_id":"a1","request_id":23})"},
      {ev::AttachmentResult{
           24, true, "QUJD", 3, {}, "ba78", "text/plain", "att-1", "a.txt", "text/plain", false},
       R"({"event":"attachment_result","request_id":24,"ok":true,"data_base64":"QUJD","size_bytes":3,"sha256":"ba78","detected_mime":"text/plain","attachment_id":"att-1","filename":"a.txt","declared_mime":"text/plain","mime_mismatch":false})"},
      {ev::ImportProgress{25, AccountId{"a1"}, ImportPhaseWire::Done, 10, 10, 8, 1, 1, "x.mbox",
                          500, 500, 0, "1 message failed"},
       R"({"event":"import_progress","request_id":25,"account_id":"a1","phase":"done","messages_done":10,"messages_total":10,"imported":8,"skipped":1,"failed":1,"current_file":"x.mbox","bytes_done":500,"bytes_total":500,"eta_secs":0,"error":"1 message failed"})"},
      {ev::OfflineOpFailed{5, AccountId{"a1"}, OfflineOpKind::Move, MessageId{"m1"},
                           OfflineOpStatus::Failed, "timeout"},
       R"({"event":"offline_op_failed","op_id":5,"account_id":"a1","kind":"move","message_id":"m1","status":"failed","error":"timeout"})"},
      {ev::OfflineOps{26,
                      {OfflineOpFailure{6, AccountId{"a1"}, OfflineOpKind::Archive, MessageId{"m2"},
                                        OfflineOpStatus::Dead, "gone"}}},
       R"({"event":"offline_ops","request_id":26,"ops":[{"op_id":6,"account_id":"a1","kind":"archive","message_id":"m2","status":"dead","error":"gone"}]})"},
      {ev::ScheduledSends{
           27,
           {ScheduledSendInfo{
               1, AccountId{"a1"}, "d1", 2, 3, ScheduledSendState::Scheduled, "S", {}, {}}}},
       R"({"event":"scheduled_sends","request_id":27,"sends":[{"op_id":1,"account_id":"a1","draft_id":"d1","send_at_ms":2,"confirm_expires_ms":3,"state":"scheduled","subject":"S","recipients":[]}]})"},
      {ev::ScheduledSend{28, {}, "no such send"},
       R"({"event":"scheduled_send","request_id":28,"error":"no such send"})"},
      {ev::Snoozed{29, {SnoozedItem{MessageId{"m1"}, 99}}, {}},
       R"({"event":"snoozed","request_id":29,"items":[{"message_id":"m1","wake_ms":99}]})"},
      {ev::LabelCatalog{30, core::LabelCatalog{LabelCatalogKind::Gmail, {{"L1", "Work"}}}, {}},
       R"({"event":"label_catalog","request_id":30,"catalog":{"kind":"gmail","labels":[{"id":"L1","name":"Work"}]}})"},
      {ev::Error{"malformed command: missing field `command`"},
       R"({"event":"error","message":"malformed command: missing field `command`"})"},
      {ev::CalendarEvents{31, {calendar_event()}, {}},
       cat({R"({"event":"calendar_events","request_id":31,"events":[)", kCalendarEvent, "]}"})},
      {ev::CalendarEventResult{32, calendar_event(), "etag changed"},
       cat({R"({"event":"calendar_event_result","request_id":32,"item":)", kCalendarEvent,
            R"(,"error":"etag changed"})"})},
      {ev::MeetingBriefResult{33, brief, {}},
       R"({"event":"meeting_brief_result","request_id":33,"brief":{"attendees":[],"related_threads":[],"note":"n"}})"},
      {ev::CalendarAccounts{34, {CalendarAccountWire{"c1", "caldav", true, {}, "Home"}}},
       R"({"event":"calendar_accounts","request_id":34,"accounts":[{"account_id":"c1","provider":"caldav","write_enabled":true,"display_name":"Home"}]})"},
      {ev::ExportProgress{35, 1, 2, 300},
       R"({"event":"export_progress","request_id":35,"messages_written":1,"messages_total":2,"bytes_written":300})"},
      {ev::ExportFinished{36, false, 1, 300, 1, "disk full"},
       R"({"event":"export_finished","request_id":36,"ok":false,"messages":1,"bytes_written":300,"bodies_missing":1,"reason":"disk full"})"},
      {ev::AttachmentIndexPage{37, true, {}, "c2", {}},
       R"({"event":"attachment_index_page","request_id":37,"ok":true,"items":[],"next_cursor":"c2"})"},
      {ev::Contacts{38, {contact}}, R"({"event":"contacts","request_id":38,"contacts":[{"contact_id":"c1","account_id":"a1","emails":["b@x"],"phones":[],"source":"user","interaction_count":0,"last_interaction_ms":0,"updated_at_ms":0}]})"},
      {ev::ContactsChanged{AccountId{"a1"}}, R"({"event":"contacts_changed","account_id":"a1"})"},
      {ev::StoreWriteProbe{39, true, 12, {}},
       R"({"event":"store_write_probe","request_id":39,"ok":true,"elapsed_ms":12})"},
      {ev::LocalSearchResults{40, meta(), {}},
       cat({R"({"event":"local_search_results","request_id":40,"meta":)", kMeta,
            R"(,"hits":[]})"})},
      {ev::EvidenceResults{41, false, "no such account", {}},
       R"({"event":"evidence_results","request_id":41,"ok":false,"error":"no such account"})"},
      {ev::RawMessageResult{42, true, {}, 3, "QUJD", "provider"},
       R"({"event":"raw_message_result","request_id":42,"ok":true,"size_bytes":3,"data_base64":"QUJD","source":"provider"})"},
      {ev::MessageTimelineResult{
           43,
           true,
           {},
           MessageTimeline{AccountId{"a1"}, MessageId{"m1"}, {}, {}, 4, {}, "unknown", {}, {}}},
       R"({"event":"message_timeline_result","request_id":43,"ok":true,"timeline":{"account_id":"a1","message_id":"m1","message_id_header":null,"subject":null,"answered_at_ms":4,"events":[],"delivery":"unknown","notes":[]}})"},
  };
}

// Uses EXPECT rather than ASSERT throughout, so one run reports every kind that has changed. The
// rfind call with position 0 can match only at the very start, which makes it a prefix test: it
// returns 0 on a match and npos otherwise.
TEST(EngineEvents, OneGoldenPerKind) {
  // Indexes of the variant alternatives met so far. As they are distinct and each is below the
  // variant size, a set as large as the variant means that no alternative was left out.
  std::set<std::size_t> kinds;
  for (const auto& c : one_of_each_kind()) {
    // Adds the event name to any failure in this pass, since the assertions' own line numbers are
    // the same for every row.
    SCOPED_TRACE(std::string(event_name(c.event)));
    EXPECT_EQ(to_json(c.event), c.expected);
    // The tag is the first key and names the case.
    EXPECT_EQ(c.expected.rfind(R"({"event":")" + std::string(event_name(c.event)) + "\"", 0), 0u);
    // insert reports false in second when the index is already there. The final count would also
    // miss a kind after a copied row, but this check points at the row that repeats.
    EXPECT_TRUE(kinds.insert(c.event.index()).second) << "kind listed twice";
  }
  // Every kind of the union has its golden above.
  EXPECT_EQ(kinds.size(), std::variant_size_v<EngineEvent>);
}

// Where a field is left out, written as null, or written although empty.
TEST(EngineEvents, AbsentFieldsAndEmptyLists) {
  // The three change lists are empty yet keep their keys. The absent second member of the Gmail
  // cursor is dropped, whereas the IMAP cursor in the table above writes its absent members as
  // null, so the two backends must not be unified.
  EngineEvent cursor_only = ev::Delta{AccountId{"a1"}, {}, {}, {}, sync_cursor::Gmail{42, {}}};
  // Totals, remaining time and error stay unset and must have no key, while plain counters are
  // written as 0 and the file name as "". The finished import in the first table sets the
  // remaining time to 0 and expects "eta_secs":0, so absent and zero are different answers.
  ev::ImportProgress early;
  early.request_id = 1;
  early.account_id = AccountId{"a1"};
  early.phase = ImportPhaseWire::Parsing;
  early.messages_done = 3;

  // Views are enough for the texts here, because every row uses string literals, which live for
  // the whole program; a row built with cat would need an owning string as in Case.
  struct Trap {
    std::string_view name;
    EngineEvent event;
    std::string_view expected;
  };
  // No single rule covers absent values, so each row pins the choice for its event: task_result
  // writes error as null, while calendar_event_result writes item as null but drops error. Two
  // rows test integer limits. The smallest 64-bit value is spelled as a subtraction because
  // 9223372036854775808 does not fit a signed 64-bit literal before the minus is applied. The
  // largest request id, 18446744073709551615, would be rounded to 18446744073709551616 if it
  // passed through a double.
  const Trap traps[] = {
      {"a successful task_result has four keys, error null", ev::TaskResult{1, true, {}},
       R"({"event":"task_result","request_id":1,"ok":true,"error":null})"},
      {"message_result without a message", ev::MessageResult{2, {}},
       R"({"event":"message_result","request_id":2,"message":null})"},
      {"calendar_event_result without item or error", ev::CalendarEventResult{3, {}, {}},
       R"({"event":"calendar_event_result","request_id":3,"item":null})"},
      {"rule_result without warnings has no warnings key",
       ev::RuleResult{4, false, {}, false, {}, "no"},
       R"({"event":"rule_result","request_id":4,"ok":false,"lossy":false,"error":"no"})"},
      {"a failed attachment_result",
       ev::AttachmentResult{5, false, {}, {}, "not found", {}, {}, {}, {}, {}, {}},
       R"({"event":"attachment_result","request_id":5,"ok":false,"error":"not found"})"},
      {"import_progress before the totals are known", early,
       R"({"event":"import_progress","request_id":1,"account_id":"a1","phase":"parsing","messages_done":3,"imported":0,"skipped":0,"failed":0,"current_file":"","bytes_done":0})"},
      {"evidence_results without an answer", ev::EvidenceResults{6, true, {}, {}},
       R"({"event":"evidence_results","request_id":6,"ok":true})"},
      {"message_timeline_result without an answer", ev::MessageTimelineResult{7, false, "x", {}},
       R"({"event":"message_timeline_result","request_id":7,"ok":false,"error":"x"})"},
      {"negative op_id, no target message",
       ev::OfflineOpFailed{-9223372036854775807 - 1,
                           AccountId{"a1"},
                           OfflineOpKind::Unknown,
                           {},
                           OfflineOpStatus::Dead,
                           "e"},
       R"({"event":"offline_op_failed","op_id":-9223372036854775808,"account_id":"a1","kind":"unknown","status":"dead","error":"e"})"},
      {"delta without changes", cursor_only,
       R"({"event":"delta","account_id":"a1","added":[],"updated":[],"removed":[],"cursor":{"backend":"gmail","history_id":42}})"},
      {"search_results without meta", ev::SearchResults{8, {}, {}},
       R"({"event":"search_results","request_id":8,"headers":[]})"},
      {"syncing without progress keeps the key",
       ev::SyncStatus{AccountId{"a1"}, sync_state::Syncing{}},
       R"({"event":"sync_status","account_id":"a1","state":{"state":"syncing","progress":null}})"},
      {"u64 request ids in full", ev::ExportProgress{18446744073709551615u, 0, 0, 0},
       R"({"event":"export_progress","request_id":18446744073709551615,"messages_written":0,"messages_total":0,"bytes_written":0})"},
  };
  for (const auto& t : traps) {
    // Several rows share an event kind with the first table, so the trace gives the row's
    // description instead of the event name.
    SCOPED_TRACE(t.name);
    EXPECT_EQ(to_json(t.event), t.expected);
  }
}

}  // namespace
}  // namespace orlin::core
