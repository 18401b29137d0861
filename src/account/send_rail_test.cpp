// The confirmed send rail, draft discard, resend jobs and the settling of uncertain sends,
// against a backend-like provider that journals every send and counts deliveries.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/release.h"
#include "account/send_confirmation.h"
#include "account/send_later.h"
#include "account/send_resolve.h"
#include "account/store_send_journal.h"
#include "account/task_execution.h"
#include "account/tasks_test_support.h"

namespace orlin::account {
namespace {

namespace mt = core::mail_task;
using core::MessageId;
using Kind = core::ProviderError::Kind;
using store::FilingState;
using tasks_testing::kAccount;
using tasks_testing::message_text;
using tasks_testing::TasksHarness;
using tasks_testing::token_for;

// Shared by most of the rail tests; token_for(kMsg) makes the confirmation that matches these
// bytes.
const std::string kMsg = message_text("hello");
// Built in execute_unqueued when saved_draft_digests has no entry for the draft and the send
// journal has no record of it either. The text names d1, so it fits only tests that use that id.
const std::string kNoSaved =
    "unsupported by this provider: send_draft refused: draft 'd1' has no saved copy in this "
    "engine session to check against the confirmed content \u2014 nothing was sent; save and "
    "confirm it again";
// The answer when an entry exists but differs from the digest in the token, again only while the
// journal holds no record of the draft.
const std::string kMismatch =
    "unsupported by this provider: send_draft refused: the bytes saved for draft 'd1' are not "
    "the bytes that were confirmed (confirmed-content digest mismatch) \u2014 nothing was sent";
// What the test backend answers for a draft its journal already holds.
const std::string kJournaled =
    "network error: [send-uncertain] draft 'd1' was already handed to the mail server once; it "
    "was not sent again";
// confirmed_send_digest wraps the token parser's message in this refusal, before any saved digest
// is looked up.
const std::string kMalformed =
    "unsupported by this provider: send_draft refused: the intent token's confirmed-content "
    "digest is malformed (expected `<nonce>;sha256=<64 lowercase hex>`) \u2014 nothing was sent";

// The token is parsed before the saved digest is compared, so a bad token gets its own message
// even when the right bytes were saved. In the bad-token cases just one thing is wrong: 63 digits
// is one short, 64 capital A's have the right length but the wrong case, and the empty nonce comes
// with a correct digest.
TEST(ConfirmationGate, NothingIsSentWithoutABoundConfirmation) {
  struct Case {
    const char* name;
    std::optional<std::string> saved;  // bytes saved first in this run
    std::string intent;
    std::string want;
  };
  const std::string digest = send_content_digest(kMsg);
  const Case cases[] = {
      {"no save in this session", std::nullopt, token_for(kMsg), kNoSaved},
      {"other bytes were saved", message_text("other"), token_for(kMsg), kMismatch},
      {"malformed token", kMsg, "n;sha256=xyz", kMalformed},
      {"63-hex digest", kMsg, "n;sha256=" + digest.substr(0, 63), kMalformed},
      {"upper-case digest", kMsg, "n;sha256=" + std::string(64, 'A'), kMalformed},
      {"empty nonce", kMsg, ";sha256=" + digest, kMalformed},
      {"no digest at all", kMsg, "nonce-only",
       "unsupported by this provider: send_draft refused: the confirmation carries no "
       "confirmed-content digest (`;sha256=`), so the bytes to send cannot be bound to what was "
       "confirmed \u2014 nothing was sent; confirm the send again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, so no saved digest or journal record carries over.
    TasksHarness h;
    if (c.saved) {
      ASSERT_EQ(h.save("d1", *c.saved), "ok");
    }
    EXPECT_EQ(h.send("d1", c.intent), c.want);
    EXPECT_TRUE(h.deliveries().empty());
    // No record means that the refusal came before the backend noted an intent to send, so the
    // draft can still be sent after a proper confirmation.
    EXPECT_FALSE(h.record("d1"));
  }
}

// The same refusal is reached by two routes. After the first send the digest is erased, so the
// rail finds no entry, sees the journal record and lets the backend answer. After the new save the
// digest matches again, and the backend still refuses from its journal.
TEST(ConfirmedSend, OneDeliveryAndTheDigestIsSpent) {
  TasksHarness h;
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  EXPECT_EQ(h.send("d1", token_for(kMsg)), "ok");
  EXPECT_EQ(h.deliveries(), (std::vector<std::string>{"d1"}));
  auto rec = h.record("d1");
  ASSERT_TRUE(rec);
  // Filed with no retained bytes is the finished state: the message is in Sent and no copy has to
  // be kept for it.
  EXPECT_EQ(rec->filing_state, FilingState::Filed);
  EXPECT_FALSE(rec->retained_blob_ref);
  EXPECT_EQ(rec->submitted_at_ms, h.start_ms);
  // The same token again: the backend answers from the journal and hands nothing over.
  EXPECT_EQ(h.send("d1", token_for(kMsg)), kJournaled);
  // Saved again, the backend finds the draft journaled and refuses to hand it over twice.
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  EXPECT_NE(h.send("d1", token_for(kMsg)).find("[send-uncertain]"), std::string::npos);
  EXPECT_EQ(h.deliveries().size(), 1u);
}

// Only an accepted send with TaskOrigin::Host takes the draft's schedule away. The steps go
// through a rail refusal, a send by the engine itself, a backend refusal and at last an accepted
// host send, counting the schedules after each.
TEST(ConfirmedSend, ADirectSendWithdrawsTheScheduledSendOnlyOnceItIsAccepted) {
  TasksHarness h;
  SendLaterRequest later;
  later.draft_id = "d1";
  later.rfc822 = kMsg;
  later.intent = token_for(kMsg);
  // Due in one hour and expiring in two, so nothing here is released by the clock and a schedule
  // can only vanish by being withdrawn.
  later.send_at_ms = h.start_ms + 3'600'000;
  later.confirm_expires_ms = h.start_ms + 7'200'000;
  ASSERT_TRUE(enqueue_send_later(*h.queue, kAccount, later));
  auto scheduled = [&] { return scheduled_sends(*h.queue, kAccount).value().size(); };
  // Unlike h.send, this passes TaskOrigin::Host, the origin that makes execute_unqueued check for
  // a send in flight and withdraw the schedule afterwards.
  auto direct = [&] {
    auto r = h.run(h.rt->execute(mt::SendDraft{"d1", token_for(kMsg)}, h.events->sink,
                                 TaskOrigin::Host));
    return r ? std::string("ok") : r.error().text();
  };

  // Refused (nothing saved in this session): the scheduled send stays.
  EXPECT_EQ(direct(), kNoSaved);
  EXPECT_EQ(scheduled(), 1u);
  // The engine's own send of the draft (as a release makes it) never withdraws a schedule.
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  ASSERT_EQ(h.send("d1", token_for(kMsg)), "ok");
  EXPECT_EQ(scheduled(), 1u);
  // Saved and confirmed again, the host's send is refused from the send journal: the
  // scheduled send stays.
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  // The digest matches this time, so the rail goes on to the backend and the refusal comes from
  // there. The schedule is withdrawn only after a successful result, so it is not touched.
  EXPECT_EQ(direct(), kJournaled);
  EXPECT_EQ(scheduled(), 1u);
  EXPECT_EQ(h.deliveries(), (std::vector<std::string>{"d1"}));
  // Accepted from the host: sent once, and the scheduled send is gone.
  ASSERT_EQ(h.save("d2", kMsg), "ok");
  // The token can be reused for d2 because its digest covers the message bytes and not the draft
  // id.
  later.draft_id = "d2";
  ASSERT_TRUE(enqueue_send_later(*h.queue, kAccount, later));
  EXPECT_EQ(scheduled(), 2u);
  auto r = h.run(
      h.rt->execute(mt::SendDraft{"d2", token_for(kMsg)}, h.events->sink, TaskOrigin::Host));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(h.deliveries(), (std::vector<std::string>{"d1", "d2"}));
  auto left = scheduled_sends(*h.queue, kAccount).value();
  ASSERT_EQ(left.size(), 1u);
  // Withdrawal goes by draft id: the schedule of d1 remains although d1 itself was delivered by
  // the engine's send.
  EXPECT_EQ(left[0].draft_id, "d1");
}

// The host saved an edit while the draft's scheduled send waited, and the scheduled send
// went before the host's send of the edit. That send is answered from the send journal,
// not with a request to save again (a save whose copy the answer after it would discard),
// whether the scheduled send went out or lost its session on the way; nothing goes twice.
TEST(ConfirmedSend, AHostSendAfterTheScheduledSendWentIsAnsweredFromTheJournal) {
  // Its digest differs from that of kMsg, which is what the scheduled send carries, so the host's
  // later token cannot match the bytes that went out.
  const std::string edited = message_text("hello, edited");
  struct Case {
    const char* name;
    bool lost_session;
    sending::SendRecordState state;
  };
  const Case cases[] = {
      {"the scheduled send went out", false, sending::SendRecordState::Filed},
      {"the scheduled send lost its session", true, sending::SendRecordState::Submitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TasksHarness h;
    SendLaterRequest later;
    later.draft_id = "d1";
    later.rfc822 = kMsg;
    later.intent = token_for(kMsg);
    // Due at the harness's current time, so the release below picks it up without the clock being
    // moved.
    later.send_at_ms = h.start_ms;
    later.confirm_expires_ms = h.start_ms + 3'600'000;
    ASSERT_TRUE(enqueue_send_later(*h.queue, kAccount, later));
    ASSERT_EQ(h.save("d1", edited), "ok");
    // With the flag set the session is lost after the message was handed over, so the record stops
    // at Submitted instead of reaching Filed.
    h.provider->drop_after_handover = c.lost_session;
    h.run(release_schedules(*h.rt, h.events->sink, true));
    ASSERT_EQ(h.deliveries(), (std::vector<std::string>{"d1"}));
    auto rec = h.record("d1");
    ASSERT_TRUE(rec);
    EXPECT_EQ(send_record_state(*rec), c.state);

    auto r = h.run(
        h.rt->execute(mt::SendDraft{"d1", token_for(edited)}, h.events->sink, TaskOrigin::Host));
    ASSERT_FALSE(r);
    // The rail consults the journal both when the digest entry is missing and when it differs, so
    // the host gets this answer in either case and not kNoSaved or kMismatch.
    EXPECT_EQ(r.error().text(), kJournaled);
    EXPECT_EQ(h.deliveries().size(), 1u);
  }
}

// A save erases the draft's digest before it contacts the server and writes it back only after
// success. The failed second save therefore also voids the first one, since it is no longer
// certain which bytes the server holds.
TEST(ConfirmedSend, AFailedSaveLeavesNothingToSend) {
  TasksHarness h;
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  h.fake->fail_next("execute_task", Kind::Network, "offline");
  EXPECT_EQ(h.save("d1", kMsg), "network error: offline");
  EXPECT_EQ(h.send("d1", token_for(kMsg)), kNoSaved);
  EXPECT_TRUE(h.deliveries().empty());
  // After a restart every draft must be saved again.
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  // The digests live in the runtime's memory and not in the store, so a new runtime starts with
  // none.
  h.restart();
  EXPECT_EQ(h.send("d1", token_for(kMsg)), kNoSaved);
}

// When the connection drops after the hand-over, delivery can be neither confirmed nor ruled out.
// The rail reconnects for later work but does not retry, and the record then blocks a second send
// as well as the removal of the draft.
TEST(ConfirmedSend, ALostSessionIsUncertainAndNeverResent) {
  TasksHarness h;
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  h.provider->drop_after_handover = true;
  const std::string first = h.send("d1", token_for(kMsg));
  EXPECT_EQ(first,
            "network error: [send-uncertain] the message was handed to the outgoing mail server and "
            "the mailbox connection then dropped, so it may already have been delivered \u2014 "
            "check Sent before resending. Orlin will NOT resend it automatically (authentication "
            "failed or token expired: not connected)");
  EXPECT_EQ(h.fake->calls("connect"), 1u);  // reconnected, not resent
  EXPECT_EQ(h.deliveries().size(), 1u);
  auto rec = h.record("d1");
  ASSERT_TRUE(rec);
  // Submitted says that the hand-over was begun and no acceptance was recorded; this is the state
  // the SendResolution tests start from.
  EXPECT_EQ(send_record_state(*rec), sending::SendRecordState::Submitted);
  // The digest entry is kept, but the backend refuses a second hand-over.
  EXPECT_NE(h.send("d1", token_for(kMsg)).find("[send-uncertain]"), std::string::npos);
  // Its Drafts copy is kept too.
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}),
            "unsupported by this provider: discard_draft refused: a send of this draft is in "
            "progress or its delivery is unconfirmed, so its Drafts copy is kept (check Sent first) "
            "\u2014 nothing was deleted");
  // The gate refuses before the provider is asked, so the Drafts copy cannot be lost on the way.
  EXPECT_EQ(h.fake->calls("discard_draft"), 0u);
  EXPECT_EQ(h.deliveries().size(), 1u);
}

// Without a store the rail skips its resend and journal checks, and the saved digest matches, so
// the send gets past the rail. It is then refused further on for want of a journal.
TEST(ConfirmedSend, ASendWithoutAJournalIsRefused) {
  TasksHarness h(TasksHarness::Store::None);
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  EXPECT_EQ(h.send("d1", token_for(kMsg)),
            "unsupported by this provider: " + std::string(kNoJournalRefusal));
  EXPECT_TRUE(h.deliveries().empty());
}

// Tasks other than saving or sending a draft fall through to the last line of execute_unqueued,
// with no checks of the rail's own. The planned failure is used up by the first call, so the
// second succeeds.
TEST(ConfirmedSend, PassThroughTasksReturnTheServersAnswer) {
  TasksHarness h;
  h.fake->fail_next("execute_task", Kind::Unsupported, "no trash");
  EXPECT_EQ(h.exec(mt::EmptyTrash{}), "unsupported by this provider: no trash");
  EXPECT_EQ(h.exec(mt::EmptyTrash{}), "ok");
}

// Two columns of the send record decide. Unfiled without retained bytes means the outcome is
// unknown; unfiled or failed filing with retained bytes means the Drafts copy is the only one
// left. Both block the discard, while a filed send or no record at all allows it. A record of
// another account blocks it even when filed.
TEST(DraftDiscard, TheGateFollowsTheSendRecord) {
  struct Case {
    const char* name;
    std::optional<store::SendSubmissionRecord> record;
    std::string want;  // "ok" or the refusal's reason
  };
  // The empty header and the time 5 repeat the values in the INSERT below, so that the record read
  // back can be compared as a whole.
  auto rec = [](FilingState f, std::optional<std::string> retained, std::string account = kAccount) {
    return store::SendSubmissionRecord{"d1", std::move(account), "", 5, f, std::nullopt,
                                       std::move(retained)};
  };
  const Case cases[] = {
      {"never sent", std::nullopt, "ok"},
      {"finished send", rec(FilingState::Filed, std::nullopt), "ok"},
      {"filed, bytes retained", rec(FilingState::Filed, "imap-drafts:d1"), "ok"},
      {"uncertain", rec(FilingState::Unfiled, std::nullopt),
       "a send of this draft is in progress or its delivery is unconfirmed, so its Drafts copy is "
       "kept (check Sent first)"},
      {"accepted, unfiled", rec(FilingState::Unfiled, "imap-drafts:d1"),
       "this draft was sent and its Drafts copy is the only copy of the sent message until it is "
       "filed in Sent"},
      {"filing failed", rec(FilingState::FilingFailed, "imap-drafts:d1"),
       "this draft was sent and its Drafts copy is the only copy of the sent message until it is "
       "filed in Sent"},
      {"another account", rec(FilingState::Filed, std::nullopt, "other"),
       "draft 'd1' has a send record under another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TasksHarness h;
    if (c.record) {
      // Written straight into the database file, which sets up each state without running the
      // sends that would lead to it.
      auto conn = store::testing::raw_open(h.dir.file("mail.db"), &h.key);
      store::testing::exec(
          conn, fmt::format("INSERT INTO send_submission(draft_id, account_id, message_id_header, "
                            "submitted_at_ms, filing_state, sent_append_ref, retained_blob_ref) "
                            "VALUES ('d1', '{}', '', 5, '{}', NULL, {})",
                            c.record->account_id, store::filing_state_text(c.record->filing_state),
                            c.record->retained_blob_ref ? "'" + *c.record->retained_blob_ref + "'"
                                                        : std::string("NULL")));
    }
    h.fake->answer("discard_draft", std::vector<MessageId>{});
    const std::string got = h.exec(mt::DiscardDraft{"d1"});
    if (c.want == "ok") {
      EXPECT_EQ(got, "ok");
      EXPECT_EQ(h.fake->calls("discard_draft"), 1u);
      auto after = h.record("d1");
      if (after) EXPECT_FALSE(after->retained_blob_ref);  // purged after the discard
    } else {
      EXPECT_EQ(got, "unsupported by this provider: discard_draft refused: " + c.want +
                         " \u2014 nothing was deleted");
      EXPECT_EQ(h.fake->calls("discard_draft"), 0u);
      // A refused discard must leave every column of the record as it was, including the name of
      // the retained bytes.
      EXPECT_EQ(h.record("d1"), c.record);
    }
  }
}

// Removing a draft voids its saved digest, so an old confirmation cannot send it afterwards. A
// lost connection is answered by one reconnect and one retry: two discard calls and one connect.
TEST(DraftDiscard, DropsTheDigestAndReconnectsOnce) {
  TasksHarness h;
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  h.fake->fail_next("discard_draft", Kind::Auth, "not connected");
  h.fake->answer("discard_draft", std::vector<MessageId>{});
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}), "ok");
  EXPECT_EQ(h.fake->calls("connect"), 1u);
  EXPECT_EQ(h.fake->calls("discard_draft"), 2u);
  EXPECT_EQ(h.send("d1", token_for(kMsg)), kNoSaved);
  // A second loss is the answer.
  h.fake->fail_next("discard_draft", Kind::Auth, "not connected");
  // The first failure is spent on the reconnect and the second is returned, which is why the
  // expected text is the second one.
  h.fake->fail_next("discard_draft", Kind::Auth, "not connected again");
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d2"}),
            "authentication failed or token expired: not connected again");
  // Without a store there is nothing to check against.
  TasksHarness bare(TasksHarness::Store::None);
  EXPECT_EQ(bare.exec(mt::DiscardDraft{"d1"}),
            "unsupported by this provider: discard_draft refused: this engine has no send journal "
            "to check the draft against \u2014 nothing was deleted");
}

// Follows two drafts through the journal. d1 goes from intent to accepted, filed and purged; d2
// stays at intent and is released. Between the steps, calls made out of order must fail and change
// nothing.
TEST(StoreJournal, RecordsAndListsWhatBackendsWrite) {
  TasksHarness h;
  auto journal = h.rt->send_journal();
  ASSERT_TRUE(journal);
  EXPECT_FALSE(h.run(journal->lookup("d1")).value());
  EXPECT_FALSE(h.run(journal->record_intent("d2", std::nullopt)).value());
  // Gives the two records different times. pending() lists d2 before d1 further down, so its order
  // is not that of the draft ids.
  h.clock.advance(std::chrono::milliseconds(5));
  // An empty result means that no record existed before. The second call for d1 gets the earlier
  // state back instead, and pending() later still shows <m@x>, so the first header is kept.
  EXPECT_FALSE(h.run(journal->record_intent("d1", std::string("<m@x>"))).value());
  EXPECT_EQ(h.run(journal->record_intent("d1", std::string("<other@x>"))).value(),
            sending::SendRecordState::Submitted);
  ASSERT_TRUE(h.run(journal->accepted("d1", "imap-drafts:d1")));
  // A name made only of spaces counts as none. The failed call leaves d2 at Submitted, which is
  // how pending() reports it.
  auto blank = h.run(journal->accepted("d2", "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(),
            "schema error (version/layout mismatch): mark_submission_accepted d2: the retained "
            "bytes must be named");
  // Releasing a record would let the draft be sent again, so it is allowed only while no
  // acceptance is on record, as with d2 at the end.
  auto release = h.run(journal->release("d1"));
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(),
            "conflict: send_submission draft d1 was accepted by the mail server; an accepted send is "
            "never released for another submission");
  // The retained bytes may be dropped only once the message is filed; before that they are the
  // copy that Sent still lacks.
  auto early = h.run(journal->draft_purged("d1"));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(),
            "conflict: send_submission draft d1 is unfiled; only a filed send may drop its retained "
            "bytes");
  auto pending = h.run(journal->pending()).value();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0],
            (sending::PendingSend{"d2", std::nullopt, sending::SendRecordState::Submitted}));
  EXPECT_EQ(pending[1], (sending::PendingSend{"d1", "<m@x>", sending::SendRecordState::Accepted}));
  ASSERT_TRUE(h.run(journal->filed("d1", std::string("Sent"))));
  EXPECT_EQ(h.run(journal->lookup("d1")).value(), sending::SendRecordState::FiledRetained);
  ASSERT_TRUE(h.run(journal->draft_purged("d1")));
  ASSERT_TRUE(h.run(journal->release("d2")));
  EXPECT_TRUE(h.run(journal->pending()).value().empty());
  auto missing = h.run(journal->filed("nope", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "not found: send_submission draft nope");

  // Another account's journal sees the record as foreign.
  StoreSendJournal other("other", *h.writer, h.clock);
  // The record is reported as an error and not as absent, since "absent" would read as a draft
  // that was never sent.
  auto foreign = h.run(other.lookup("d1"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "draft d1 has a send record under another account");
  auto stolen = h.run(other.record_intent("d1", std::nullopt));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error(),
            "conflict: send_submission draft d1 belongs to account acct; refusing to record a send "
            "of it for account other");
  EXPECT_FALSE(TasksHarness(TasksHarness::Store::None).rt->send_journal());
}

// The uncertain send of "d1" (handed over, then the session dropped), with its saved copy.
void make_uncertain(TasksHarness& h, const std::string& message) {
  // An ASSERT in a void helper leaves only the helper, and the calling test runs on, so a failed
  // setup can bring further failures after it.
  ASSERT_EQ(h.save("d1", message), "ok");
  // The drop hits one send only: AReplacementIsCheckedAgainstItsJob sends successfully later on
  // the same harness without clearing the flag.
  h.provider->drop_after_handover = true;
  ASSERT_NE(h.send("d1", token_for(message)).find("[send-uncertain]"), std::string::npos);
}

// Covers what the user is shown before deciding about an uncertain send, and the refusals that
// must leave its record untouched.
TEST(SendResolution, PreviewAndRefusals) {
  TasksHarness h;
  // Has an address with a name, one without and one with an empty quoted name; the last must be
  // shown like the one without.
  const std::string msg =
      "From: Me <me@example.org>\r\nTo: Bob <bob@example.org>, carol@example.org\r\n"
      "Cc: \"\" <dan@example.org>\r\nSubject: Plans\r\nMessage-ID: <p@x>\r\n\r\nHi\r\n";
  auto preview = [&](std::string draft) {
    return h.run(h.writer->with_store([draft](store::MailStore& s) {
      return preview_send_submission(s, kAccount, draft);
    }));
  };
  // With no record there is nothing to settle, so the preview is an error and not an empty one.
  auto none = preview("d1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No uncertain send record. Nothing was sent.");
  make_uncertain(h, msg);
  auto p = preview("d1");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->digest, send_content_digest(msg));
  EXPECT_EQ(p->from, (std::vector<std::string>{"me@example.org (Me)"}));
  EXPECT_EQ(p->to, (std::vector<std::string>{"bob@example.org (Bob)", "carol@example.org"}));
  EXPECT_EQ(p->cc, (std::vector<std::string>{"dan@example.org"}));
  EXPECT_TRUE(p->bcc.empty());
  EXPECT_EQ(p->subject, "Plans");
  // Differs from the <p@x> header inside the message; the preview shows the id under which the
  // send was made.
  EXPECT_EQ(p->message_id_header, "<d1@example.org>");

  struct Case {
    const char* name;
    std::string draft;
    core::SendResolution action;
    std::optional<std::string> intent;
    bool running;
    std::string want;
  };
  // The pairs of inputs also fix the order of the checks. The case without an intent has the
  // account stopped too, yet the missing confirmation is reported first. A blank draft id is
  // refused, but " d1" is looked up with its space and not trimmed.
  const Case cases[] = {
      {"blank draft id", "  ", core::SendResolution::Delivered, std::nullopt, true,
       "resolve_send_submission requires a draft id \u2014 nothing was changed"},
      {"untrimmed id is looked up as given", " d1", core::SendResolution::Delivered, std::nullopt,
       true, "no send record for draft ' d1' \u2014 nothing was sent"},
      {"resend without intent", "d1", core::SendResolution::Resend, std::nullopt, false,
       "resend of draft 'd1' requires the send confirmation \u2014 nothing was sent, and the "
       "delivery-uncertain record was kept"},
      {"resend with a blank intent", "d1", core::SendResolution::Resend, " ", true,
       "resend of draft 'd1' requires the send confirmation \u2014 nothing was sent, and the "
       "delivery-uncertain record was kept"},
      {"account not running", "d1", core::SendResolution::Resend, token_for(msg), false,
       "resend of draft 'd1' was not started: the account is not running. Nothing was sent, and "
       "the delivery-uncertain record was kept"},
      {"token without digest", "d1", core::SendResolution::Resend, "nonce", true,
       "The saved-copy digest does not match the confirmation. Nothing was sent and the record was "
       "kept."},
      {"token of other bytes", "d1", core::SendResolution::Resend, token_for("x"), true,
       "The saved-copy digest does not match the confirmation. Nothing was sent and the record was "
       "kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.run(h.writer->with_store([&c, now = h.start_ms](store::MailStore& s) {
      return resolve_send_submission(s, kAccount, c.draft, c.action, c.intent, c.running, now);
    }));
    EXPECT_EQ(r, ResolveSend(resolve_send::Refused{c.want}));
  }
  auto rec = h.record("d1");
  ASSERT_TRUE(rec);
  // All the cases share one harness, so a single refusal that changed the record would show here.
  EXPECT_EQ(send_record_state(*rec), sending::SendRecordState::Submitted);
}

// The first message has no recipient header at all and the second names a recipient that is not an
// address. The harness accepted both sends, so it is the preview that has to stop a resend to
// nobody.
TEST(SendResolution, SavedCopyWithoutValidRecipients) {
  for (const std::string& msg : {std::string("From: a@x\r\nSubject: s\r\n\r\nb\r\n"),
                                std::string("From: a@x\r\nTo: nobody\r\n\r\nb\r\n")}) {
    TasksHarness h;
    make_uncertain(h, msg);
    auto p = h.run(h.writer->with_store(
        [](store::MailStore& s) { return preview_send_submission(s, kAccount, "d1"); }));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(),
              "The saved copy has no valid recipients. Nothing was sent and the record was kept. "
              "Check Sent, then send from Drafts.");
  }
}

// Marking the send as delivered moves the record to Filed, as if the server had confirmed it. A
// second attempt is refused because only an unknown outcome can be settled.
TEST(SendResolution, DeliveredSettlesTheRecordOnce) {
  TasksHarness h;
  make_uncertain(h, kMsg);
  auto resolve = [&] {
    return h.run(h.writer->with_store([now = h.start_ms](store::MailStore& s) {
      return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Delivered,
                                     std::nullopt, true, now);
    }));
  };
  EXPECT_EQ(resolve(), ResolveSend(resolve_send::Delivered{}));
  EXPECT_EQ(send_record_state(*h.record("d1")), sending::SendRecordState::Filed);
  EXPECT_EQ(resolve(),
            ResolveSend(resolve_send::Refused{
                "draft 'd1' is already marked delivered; only an outcome-unknown send can be marked "
                "delivered or resent \u2014 nothing was sent"}));
  // The gate now lets the discard through, so the answer comes from the provider, for which no
  // discard result was prepared here.
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}), "unsupported by this provider: this mail backend cannot "
                                            "discard drafts \u2014 draft 'd1' was not deleted");
}

// Follows a resend from the user's decision to the clean-up: the job is stored, a new runtime
// picks it up, the replacement is sent under its own draft id, and the old record and draft are
// removed.
TEST(SendResolution, AConfirmedResendSendsTheKeptBytesOnceAndCleansUp) {
  TasksHarness h;
  make_uncertain(h, kMsg);
  // The spaces around the token must be trimmed before it is stored, since prepare_resend later
  // compares the job's intent with the sent one character by character.
  const std::string token = "  " + token_for(kMsg, "again") + " ";
  auto resolved = h.run(h.writer->with_store([&](store::MailStore& s) {
    return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Resend, token, true,
                                   h.start_ms);
  }));
  auto* resend = std::get_if<resolve_send::Resend>(&resolved);
  ASSERT_NE(resend, nullptr);
  EXPECT_TRUE(resend->draft_id.starts_with("resend-"));
  // Seven characters of prefix and 64 after it.
  EXPECT_EQ(resend->draft_id.size(), 7u + 64u);
  EXPECT_EQ(resend->intent, token_for(kMsg, "again"));
  // The same confirmation gives the same replacement (and a second job is refused).
  auto again = h.run(h.writer->with_store([&](store::MailStore& s) {
    return preview_send_submission(s, kAccount, "d1");
  }));
  // While a job is open the original cannot be previewed again, which keeps a second replacement
  // from being confirmed beside the first.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "A confirmed replacement is already queued. Nothing more was sent.");

  // The account task starts again with the job and sends it through the rail.
  h.restart();
  ASSERT_EQ(h.rt->resend_jobs.size(), 1u);
  // The replaced draft's removal is queued as a chain of its own and replayed right after
  // the send.
  h.fake->answer("discard_draft", std::vector<MessageId>{});
  // No save comes first, although the restart cleared the digests. prepare_resend finds the job,
  // saves its kept bytes under the new draft id and records their digest, and then the ordinary
  // check passes.
  EXPECT_EQ(h.send(resend->draft_id, resend->intent), "ok");
  EXPECT_EQ(h.deliveries(), (std::vector<std::string>{"d1", resend->draft_id}));
  // The replacement took over the journal identity and its job is finished.
  EXPECT_FALSE(h.record("d1"));
  EXPECT_EQ(h.record(resend->draft_id)->filing_state, FilingState::Filed);
  auto open = h.run(h.writer->with_store(
      [](store::MailStore& s) { return s.pending_resends(kAccount); }));
  EXPECT_TRUE(open.value().empty());
  std::vector<std::string> discarded;
  for (const auto& call : h.fake->call_log()) {
    if (call.op == "discard_draft") discarded.push_back(call.arg);
  }
  // Only the original draft is removed, and only once; the replacement must not be discarded by
  // its own clean-up.
  EXPECT_EQ(discarded, (std::vector<std::string>{"d1"}));
  EXPECT_TRUE(h.live_rows().empty());
  EXPECT_TRUE(h.queue->list_surfaced(kAccount).value().empty());
  // Sending the replacement again is refused: its job is closed and its digest spent.
  EXPECT_NE(h.send(resend->draft_id, resend->intent), "ok");
  // With the job closed prepare_resend does nothing, and with the digest spent the rail finds the
  // replacement's record in the journal, so the backend answers without a hand-over.
  EXPECT_EQ(h.deliveries().size(), 2u);
}

// prepare_resend checks the age of the confirmation, then the token, then whether the original's
// record is still the one the job was made from. A failure at any of them closes the job, so a
// later attempt needs a new confirmation.
TEST(SendResolution, AReplacementIsCheckedAgainstItsJob) {
  struct Case {
    const char* name;
    std::int64_t advance_ms;
    bool wrong_token;
    bool filed_meanwhile;
    std::string want;
  };
  // 86,400,000 ms is 24 x 60 x 60 x 1000. The limit is exclusive: a confirmation that is exactly
  // one day old has expired.
  const Case cases[] = {
      {"expired at exactly 24 h", 86'400'000, false, false,
       "Resend confirmation expired or its time is unavailable; needs re-confirmation. Nothing was "
       "sent."},
      {"another token", 0, true, false, "replacement confirmation mismatch; record kept"},
      {"original changed", 0, false, true,
       "Original send changed; replacement cancelled. Check Sent before confirming again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TasksHarness h;
    make_uncertain(h, kMsg);
    auto resolved = h.run(h.writer->with_store([&](store::MailStore& s) {
      return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Resend,
                                     token_for(kMsg), true, h.start_ms);
    }));
    auto resend = std::get<resolve_send::Resend>(resolved);
    if (c.filed_meanwhile) {
      // Filing the original changes its record, so it no longer equals the copy kept in the job.
      // Going on could then send a second copy of a message known to have arrived.
      ASSERT_TRUE(h.run(h.writer->with_store(
          [](store::MailStore& s) { return s.mark_filed("d1", std::nullopt); })));
    }
    h.clock.advance(std::chrono::milliseconds(c.advance_ms));
    // The wrong token carries the right digest and only another nonce. It therefore fails on the
    // comparison with the job's stored intent and not on the bytes.
    const std::string intent = c.wrong_token ? token_for(kMsg, "other") : resend.intent;
    EXPECT_EQ(h.send(resend.draft_id, intent), "unsupported by this provider: " + c.want);
    // The one delivery is the original hand-over made by make_uncertain.
    EXPECT_EQ(h.deliveries().size(), 1u);
    // The job is closed with the reason.
    auto open = h.run(h.writer->with_store(
        [](store::MailStore& s) { return s.pending_resends(kAccount); }));
    EXPECT_TRUE(open.value().empty());
  }
  // One millisecond short of 24 h is still valid.
  TasksHarness h;
  make_uncertain(h, kMsg);
  auto resolved = h.run(h.writer->with_store([&](store::MailStore& s) {
    return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Resend,
                                   token_for(kMsg), true, h.start_ms);
  }));
  auto resend = std::get<resolve_send::Resend>(resolved);
  h.clock.advance(std::chrono::milliseconds(86'399'999));
  EXPECT_EQ(h.send(resend.draft_id, resend.intent), "ok");
  // The original hand-over and the replacement make two.
  EXPECT_EQ(h.deliveries().size(), 2u);
}

// A resend job lives in the store, so closing one without a store has to fail; a silent success
// would hide that nothing was recorded. With a store, an unknown replacement is reported as not
// found.
TEST(ResendJobs, WithoutAStoreNothingCanBeClosed) {
  TasksHarness h(TasksHarness::Store::None);
  auto f = h.run(h.rt->finish_resend("d1"));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "local store error: resend requires durable storage");
  auto r = h.run(h.rt->refuse_resend("d1", "why"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local store error: resend requires durable storage");
  TasksHarness real;
  auto gone = real.run(real.rt->finish_resend("d1"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "local store error: not found: replacement d1");
}

}  // namespace
}  // namespace orlin::account

namespace orlin::account {
namespace {

// When an account gets a new id, an open resend job has to move along with the send record it
// refers to, or the confirmed replacement could never be sent or closed.
TEST(SendResolution, ARekeyedAccountKeepsItsReplacementSendable) {
  tasks_testing::TasksHarness h;
  ASSERT_EQ(h.save("d1", kMsg), "ok");
  h.provider->drop_after_handover = true;
  ASSERT_NE(h.send("d1", token_for(kMsg)).find("[send-uncertain]"), std::string::npos);
  auto resolved = h.run(h.writer->with_store([now = h.start_ms](store::MailStore& s) {
    return resolve_send_submission(s, kAccount, "d1", core::SendResolution::Resend,
                                   token_for(kMsg), true, now);
  }));
  auto resend = std::get<resolve_send::Resend>(resolved);
  auto moved = h.run(h.writer->with_store([](store::MailStore& s) -> store::StoreResult<void> {
    // The new account is created first, so that the rows have somewhere to go. TRY returns at the
    // first error, and the assertion after the block reports it.
    TRY(s.upsert_account({"acct2", "me@example.org", std::nullopt, 2}));
    TRY(s.rekey_account(kAccount, "acct2"));
    return {};
  }));
  ASSERT_TRUE(moved) << moved.error().display();
  auto jobs = h.run(h.writer->with_store(
      [](store::MailStore& s) { return s.pending_resends("acct2"); })).value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].source.account_id, "acct2");
  // Both sides must have been renamed alike. prepare_resend compares the original's record with
  // the job's source, and a leftover old account id in one of them would cancel the replacement as
  // changed.
  EXPECT_EQ(jobs[0].source, h.record("d1").value());
  // The store accepts the replacement's intent for the new account, and the job closes.
  auto recorded = h.run(h.writer->with_store([&](store::MailStore& s) {
    return s.record_send_intent(
        store::SendSubmissionRecord{resend.draft_id, "acct2", "", h.start_ms,
                                    store::FilingState::Unfiled, std::nullopt, std::nullopt});
  }));
  ASSERT_TRUE(recorded) << recorded.error().display();
  // Fresh means that no record existed for the replacement's draft id, so this intent is the
  // first.
  EXPECT_TRUE(recorded->is_fresh());
  auto finished = h.run(h.writer->with_store([&](store::MailStore& s) {
    return s.finish_resend("acct2", resend.draft_id);
  }));
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace orlin::account

namespace orlin::account {
namespace {

// After a discard the provider names the removed messages, and their rows must go from the local
// store as well. A thread left empty goes with them, while one that still has messages is kept and
// reported as updated.
TEST(DraftDiscard, RemovesTheLocalRowsAndReportsTheChange) {
  tasks_testing::TasksHarness h;
  {
    auto conn = store::testing::raw_open(h.file("mail.db"), &h.key);
    // t-gone holds only the draft dm1. t-kept holds the draft dm2 and the received message km3, so
    // it outlives its draft. The inner braces end this connection's scope before the runtime does
    // its work.
    store::testing::exec(conn, R"sql(
INSERT INTO thread VALUES ('t-gone', 'acct', 'Draft', 'd', '[]', 1, 1, 0, '["drafts"]', 'drafts', 5000, 'normal');
INSERT INTO thread VALUES ('t-kept', 'acct', 'Thread', 't', '[]', 1, 2, 0, '["inbox"]', 'inbox', 6000, 'normal');
INSERT INTO message(message_id, thread_id, account_id, subject, from_json, to_json, cc_json, bcc_json, date_ms, body_text, inline_attach_json, attach_json, labels_json, is_read, is_starred, importance)
  VALUES ('dm1', 't-gone', 'acct', 'Draft', '{"display_name":null,"email":"me@example.org"}', '[]', '[]', '[]', 5000, 'x', '[]', '[]', '["drafts"]', 1, 0, 'normal'),
         ('dm2', 't-kept', 'acct', 'Re', '{"display_name":null,"email":"me@example.org"}', '[]', '[]', '[]', 6000, 'y', '[]', '[]', '["drafts"]', 1, 0, 'normal'),
         ('km3', 't-kept', 'acct', 'Thread', '{"display_name":null,"email":"ann@example.org"}', '[]', '[]', '[]', 5500, 'z', '[]', '[]', '["inbox"]', 0, 0, 'normal');
)sql");
  }
  // Before any sync there is no cursor: the rows go, but no delta is reported.
  h.fake->answer("discard_draft", std::vector<MessageId>{MessageId{"dm1"}});
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d1"}), "ok");
  for (const auto& e : h.take_events()) EXPECT_FALSE(std::holds_alternative<core::engine_event::Delta>(e));
  {
    auto conn = store::testing::raw_open(h.file("mail.db"), &h.key);
    // dm1 was the only message of t-gone, so the thread row went with it.
    EXPECT_EQ(store::testing::query_column(conn, "SELECT thread_id FROM thread ORDER BY thread_id"),
              (std::vector<std::string>{"t-kept"}));
  }
  // With a cursor, the changed and removed threads reach the host with it.
  const core::SyncCursor cursor = core::sync_cursor::Imap{"INBOX", 7, 42, std::nullopt, std::nullopt};
  // From here on the runtime has a cursor to attach, which is what lets the next discard be
  // reported as a delta.
  h.rt->cursor_template = cursor;
  h.fake->answer("discard_draft", std::vector<MessageId>{MessageId{"dm2"}});
  EXPECT_EQ(h.exec(mt::DiscardDraft{"d2"}), "ok");
  std::vector<core::engine_event::Delta> deltas;
  for (auto& e : h.take_events()) {
    if (auto* d = std::get_if<core::engine_event::Delta>(&e)) deltas.push_back(std::move(*d));
  }
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_TRUE(deltas[0].added.empty());
  // Removing dm2 leaves km3 in t-kept, so the thread counts as updated and the removed list stays
  // empty.
  ASSERT_EQ(deltas[0].updated.size(), 1u);
  EXPECT_EQ(deltas[0].updated[0].thread_id.text, "t-kept");
  EXPECT_TRUE(deltas[0].removed.empty());
  EXPECT_EQ(deltas[0].cursor, cursor);
  auto conn = store::testing::raw_open(h.file("mail.db"), &h.key);
  // Both drafts are gone from the message table, and the received message in the shared thread was
  // not touched.
  EXPECT_EQ(store::testing::query_column(conn, "SELECT message_id FROM message ORDER BY message_id"),
            (std::vector<std::string>{"km3"}));
}

}  // namespace
}  // namespace orlin::account
