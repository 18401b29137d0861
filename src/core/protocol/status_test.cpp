/*
 * Pins the exact text and decisions of the status records through tables of cases. Written forms
 * are compared as whole strings, so key order, spacing and the choice between null and a missing
 * key all count. Further tests cover the probe verdict, the kind and target of queued tasks, and
 * the readers of the three command enumerations including their error texts. Each table loop names
 * its row through SCOPED_TRACE and uses EXPECT, so one failing row does not hide the others.
 */
#include "core/protocol/status.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace orlin::core {
namespace {

// Sets just the id and the address. The display name is left alone, which is why the "added" and
// "updated" rows expect "display_name":null.
AccountSummary summary() {
  AccountSummary s;
  s.account_id = AccountId{"a1"};
  s.email = "ann@x.example";
  return s;
}

// A change to a key, its position or its optional handling in a record writer must be matched
// here, since the comparison is on text and not on parsed JSON.
TEST(StatusRecords, WrittenForms) {
  // The negative op_id shows that the sign survives, and the different times 1000 and 2000 would
  // expose swapped fields. The closing {} is an absent error, so the expected text ends after
  // "recipients".
  ScheduledSendInfo send{-7,   AccountId{"a1"}, "d1", 1000, 2000, ScheduledSendState::NotSent,
                         "Hi", {"b@x", "c@x"},  {}};
  // Copied from send so that the two rows differ only in state and error.
  ScheduledSendInfo failed_send = send;
  failed_send.state = ScheduledSendState::Uncertain;
  failed_send.error = "[send-uncertain] timed out";

  // The size is the largest 64-bit unsigned value, too big for a signed integer and not exact in a
  // double, so it shows that all digits are kept. The date of -1 checks the sign. The two {}
  // entries are the absent subject and sender name, expected as null.
  AttachmentIndexItemWire row{AccountId{"a1"},
                              ThreadId{"t1"},
                              MessageId{"m1"},
                              "att-1",
                              "a.pdf",
                              "application/pdf",
                              18446744073709551615u,
                              {},
                              "s@x",
                              {},
                              -1};
  // The same row with both optional texts set, so the pair covers null and string at the same key
  // positions.
  AttachmentIndexItemWire named_row = row;
  named_row.subject = "Report";
  named_row.from_name = "Sam";

  // written owns its string because to_json returns a temporary; expected can be a view because it
  // points at a literal.
  struct Case {
    std::string_view name;
    std::string written;
    std::string_view expected;
  };
  // The union cases are wrapped in SyncState(...) or AccountLifecycleState(...) to reach the
  // overloads that take the variant. Three progress rows cover write_f32: 0.1f must give 0.1
  // without the extra digits of a widened float, 1.0f must keep its ".0", and NaN must become
  // null. Records with an optional field appear both with and without it, and the enumeration rows
  // expect a bare quoted name.
  const Case cases[] = {
      {"connecting", to_json(SyncState(sync_state::Connecting{})), R"({"state":"connecting"})"},
      {"idle", to_json(SyncState(sync_state::Idle{})), R"({"state":"idle"})"},
      {"offline", to_json(SyncState(sync_state::Offline{})), R"({"state":"offline"})"},
      {"syncing without progress", to_json(SyncState(sync_state::Syncing{})),
       R"({"state":"syncing","progress":null})"},
      {"syncing at 0.1", to_json(SyncState(sync_state::Syncing{0.1f})),
       R"({"state":"syncing","progress":0.1})"},
      {"syncing at 1", to_json(SyncState(sync_state::Syncing{1.0f})),
       R"({"state":"syncing","progress":1.0})"},
      {"syncing, not finite",
       to_json(SyncState(sync_state::Syncing{std::numeric_limits<float>::quiet_NaN()})),
       R"({"state":"syncing","progress":null})"},
      {"error", to_json(SyncState(sync_state::Error{"boom"})),
       R"({"state":"error","message":"boom"})"},
      {"auth_required", to_json(SyncState(sync_state::AuthRequired{"sign in"})),
       R"({"state":"auth_required","message":"sign in"})"},
      {"folder_error counts folders", to_json(SyncState(sync_state::FolderError{"f", 3})),
       R"({"state":"folder_error","message":"f","failed_folders":3})"},
      {"added", to_json(AccountLifecycleState(account_lifecycle::Added{summary()})),
       R"({"state":"added","summary":{"account_id":"a1","email":"ann@x.example","display_name":null}})"},
      {"updated", to_json(AccountLifecycleState(account_lifecycle::Updated{summary()})),
       R"({"state":"updated","summary":{"account_id":"a1","email":"ann@x.example","display_name":null}})"},
      {"removed", to_json(AccountLifecycleState(account_lifecycle::Removed{})),
       R"({"state":"removed"})"},
      {"ok leg", to_json(ProbeLeg{ProbeLegKind::Incoming, probe_leg_status::Ok{}}),
       R"({"leg":"incoming","status":"ok"})"},
      {"not applicable leg",
       to_json(ProbeLeg{ProbeLegKind::Outgoing, probe_leg_status::NotApplicable{"api"}}),
       R"({"leg":"outgoing","status":"not_applicable","reason":"api"})"},
      {"failed leg",
       to_json(ProbeLeg{ProbeLegKind::Outgoing,
                        probe_leg_status::Failed{ProbeFailure::Timeout, "no answer"}}),
       R"({"leg":"outgoing","status":"failed","kind":"timeout","detail":"no answer"})"},
      {"inconclusive leg",
       to_json(ProbeLeg{ProbeLegKind::Incoming, probe_leg_status::Inconclusive{"?"}}),
       R"({"leg":"incoming","status":"inconclusive","detail":"?"})"},
      {"scheduled send without error", to_json(send),
       R"({"op_id":-7,"account_id":"a1","draft_id":"d1","send_at_ms":1000,"confirm_expires_ms":2000,"state":"not_sent","subject":"Hi","recipients":["b@x","c@x"]})"},
      {"scheduled send with error", to_json(failed_send),
       R"({"op_id":-7,"account_id":"a1","draft_id":"d1","send_at_ms":1000,"confirm_expires_ms":2000,"state":"uncertain","subject":"Hi","recipients":["b@x","c@x"],"error":"[send-uncertain] timed out"})"},
      {"payload without identity",
       to_json(
           ScheduledSendPayload{AccountId{"a1"}, "d1", "raw", {}, 5, ScheduledSendState::Sending}),
       R"({"account_id":"a1","draft_id":"d1","rfc822":"raw","send_at_ms":5,"state":"sending"})"},
      {"payload with identity",
       to_json(ScheduledSendPayload{AccountId{"a1"}, "d1", "raw", "me@x", 5,
                                    ScheduledSendState::Scheduled}),
       R"({"account_id":"a1","draft_id":"d1","rfc822":"raw","from_identity":"me@x","send_at_ms":5,"state":"scheduled"})"},
      {"snoozed item", to_json(SnoozedItem{MessageId{"m1"}, 99}),
       R"({"message_id":"m1","wake_ms":99})"},
      {"failure without message",
       to_json(OfflineOpFailure{
           -2, AccountId{"a1"}, OfflineOpKind::Unknown, {}, OfflineOpStatus::Dead, "gone"}),
       R"({"op_id":-2,"account_id":"a1","kind":"unknown","status":"dead","error":"gone"})"},
      {"failure with message",
       to_json(OfflineOpFailure{4, AccountId{"a1"}, OfflineOpKind::RemoveLabel, MessageId{"m1"},
                                OfflineOpStatus::Failed, "e"}),
       R"({"op_id":4,"account_id":"a1","kind":"remove_label","message_id":"m1","status":"failed","error":"e"})"},
      {"resend preview", to_json(ResendPreview{"ab12", {"a@x"}, {"b@x"}, {}, {}, "S", "<id@x>"}),
       R"({"digest":"ab12","from":["a@x"],"to":["b@x"],"cc":[],"bcc":[],"subject":"S","message_id_header":"<id@x>"})"},
      {"index row with nulls", to_json(row),
       R"({"account_id":"a1","thread_id":"t1","message_id":"m1","attachment_id":"att-1","filename":"a.pdf","mime_type":"application/pdf","size_bytes":18446744073709551615,"subject":null,"from_email":"s@x","from_name":null,"date_ms":-1})"},
      {"index row with texts", to_json(named_row),
       R"({"account_id":"a1","thread_id":"t1","message_id":"m1","attachment_id":"att-1","filename":"a.pdf","mime_type":"application/pdf","size_bytes":18446744073709551615,"subject":"Report","from_email":"s@x","from_name":"Sam","date_ms":-1})"},
      {"push state", to_json(PushState::Unavailable), R"("unavailable")"},
      {"capability", to_json(ProviderCapability::Contacts), R"("contacts")"},
      {"capability state", to_json(CapabilityState::NotConnected), R"("not_connected")"},
      {"import phase", to_json(ImportPhaseWire::Detecting), R"("detecting")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// Covers the leg wording first and then the verdict built from it.
TEST(StatusRecords, ProbeVerdict) {
  const ProbeLeg in_ok{ProbeLegKind::Incoming, probe_leg_status::Ok{}};
  const ProbeLeg out_na{ProbeLegKind::Outgoing, probe_leg_status::NotApplicable{"via API"}};
  // The failure kinds here and in out_failed are set, yet no expected text mentions them: only the
  // detail reaches the summary line.
  const ProbeLeg in_failed{ProbeLegKind::Incoming,
                           probe_leg_status::Failed{ProbeFailure::Auth, "login refused"}};
  const ProbeLeg out_failed{ProbeLegKind::Outgoing,
                            probe_leg_status::Failed{ProbeFailure::Tls, "handshake failed"}};
  // Inconclusive must count against the account just as Failed does; the two-leg row below relies
  // on this.
  const ProbeLeg out_unsure{ProbeLegKind::Outgoing, probe_leg_status::Inconclusive{"no probe"}};

  // Ok and NotApplicable lines are checked directly because account_probe_verdict leaves such legs
  // out of its error, so the table below cannot show them.
  EXPECT_EQ(in_ok.summary_line(), "Incoming mail (IMAP): verified");
  EXPECT_EQ(out_na.summary_line(), "Outgoing mail (SMTP): via API");

  struct Case {
    std::string_view name;
    std::vector<ProbeLeg> legs;
    ProbeVerdict expected;
  };
  // The last row traces the joining: the first bad leg is added without a separator, the second
  // after "; ". In the row before it the ok leg leaves no trace in the error.
  const Case cases[] = {
      {"no legs", {}, {false, "the account was not probed \u2014 no result to report"}},
      {"ok and not applicable", {in_ok, out_na}, {true, std::nullopt}},
      {"one failing leg", {in_ok, out_failed}, {false, "Outgoing mail (SMTP): handshake failed"}},
      {"two failing legs in leg order",
       {in_failed, out_unsure},
       {false, "Incoming mail (IMAP): login refused; Outgoing mail (SMTP): no probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector converts to the span parameter. Equality covers both members, so an ok verdict
    // must carry nullopt and not an empty string.
    EXPECT_EQ(account_probe_verdict(c.legs), c.expected);
  }
}

// Runs both task functions on the same tasks, because a failed operation is reported with a kind
// and a target that have to agree.
TEST(StatusRecords, OfflineOpTargetAndKind) {
  using namespace mail_task;
  struct Case {
    std::string_view name;
    MailTask task;
    std::optional<MessageId> target;
    OfflineOpKind kind;
  };
  // The six message-level tasks use different ids, m1 to m6, so a mixed-up row would show. The
  // last three have no target message: the "d1" of SaveDraft and the "k" of DeleteFolder must not
  // come back as one, and their kind is Unknown. A new message-level task needs a row here.
  const Case cases[] = {
      {"set_unread", SetUnread{MessageId{"m1"}, true}, MessageId{"m1"}, OfflineOpKind::SetUnread},
      {"set_starred", SetStarred{MessageId{"m2"}, true}, MessageId{"m2"},
       OfflineOpKind::SetStarred},
      {"add_label", AddLabel{MessageId{"m3"}, FolderRole::custom("x")}, MessageId{"m3"},
       OfflineOpKind::AddLabel},
      {"remove_label", RemoveLabel{MessageId{"m4"}, FolderRole::Kind::Spam}, MessageId{"m4"},
       OfflineOpKind::RemoveLabel},
      {"archive", Archive{MessageId{"m5"}}, MessageId{"m5"}, OfflineOpKind::Archive},
      {"move", Move{MessageId{"m6"}, FolderRole::Kind::Trash, {}}, MessageId{"m6"},
       OfflineOpKind::Move},
      {"save_draft", SaveDraft{"d1", "raw", {}}, std::nullopt, OfflineOpKind::Unknown},
      {"empty_trash", EmptyTrash{}, std::nullopt, OfflineOpKind::Unknown},
      {"delete_folder", DeleteFolder{"k"}, std::nullopt, OfflineOpKind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offline_op_target(c.task), c.target);
    EXPECT_EQ(offline_op_kind(c.task), c.kind);
  }
}

TEST(StatusRecords, CommandEnumerationReaders) {
  // Generic because each reader returns a Result of a different enumeration. A value that was read
  // is turned back into its name by the matching wire_name, so an accepted row checks the round
  // trip. The "ok " and "err " prefixes keep a name from being mistaken for an error text.
  auto render = [](const auto& r) -> std::string {
    if (!r) return "err " + r.error().text();
    return "ok " + std::string(wire_name(*r));
  };
  struct Case {
    std::string_view json;
    std::string_view expected;
  };
  // The rows go through the accepted shapes first: a bare name, then a one-key object with null or
  // {} as payload. The refused ones follow: a name in the wrong case, an object with no key, one
  // with two keys, and a number. Two valid names in one object are still an error, as neither
  // would have precedence.
  constexpr Case kResolution[] = {
      {R"("delivered")", "ok delivered"},
      {R"({"resend":null})", "ok resend"},
      {R"({"resend":{}})", "ok resend"},
      {R"("Resend")", "err unknown variant `Resend`, expected `delivered` or `resend`"},
      {R"({})", "err invalid value: map, expected map with a single key"},
      {R"({"resend":null,"delivered":null})",
       "err invalid value: map, expected map with a single key"},
      {"1", "err invalid type: integer `1`, expected string or map"},
  };
  // read_json_text gets the reader as an argument, so the same call serves the other two
  // enumerations below.
  for (const auto& c : kResolution) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render(read_json_text(c.json, read_send_resolution)), c.expected);
  }
  // A shorter set for the second reader: an accepted name, an unknown one and a wrong JSON type.
  // It shows that the reader uses its own table, since the error lists `attachment` and `inline`.
  constexpr Case kOthers[] = {
      {R"("inline")", "ok inline"},
      {R"("pdf")", "err unknown variant `pdf`, expected `attachment` or `inline`"},
      {"true", "err invalid type: boolean `true`, expected string or map"},
  };
  for (const auto& c : kOthers) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(render(read_json_text(c.json, read_attachment_part_kind)), c.expected);
  }
  // The third reader gets one accepted and one refused name. The refused one also fixes the order
  // in which the error lists the names, which is the order of the table.
  EXPECT_EQ(render(read_json_text(R"("subscription_removed")", read_push_lifecycle_event)),
            "ok subscription_removed");
  EXPECT_EQ(render(read_json_text(R"("expired")", read_push_lifecycle_event)),
            "err unknown variant `expired`, expected `reauthorization_required` or "
            "`subscription_removed`");
}

}  // namespace
}  // namespace orlin::core
