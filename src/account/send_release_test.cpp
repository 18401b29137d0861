/*
 * Runs the release operations on the fixture's queue and checks both the returned items and the
 * status each row ends in. Rows arrive in two ways: schedule builds a full envelope through
 * enqueue_send_later, while insert_scheduled takes raw JSON for envelopes with missing or
 * unreadable parts. The scan time is passed in as an argument, so the boundary cases are exact to
 * the millisecond. The last test needs no queue and checks only how error texts are classified.
 */
#include "account/send_release.h"

#include <gtest/gtest.h>

#include "account/queue_test_fixture.h"
#include "account/send_confirmation.h"
#include "account/send_later.h"

namespace orlin::account {
namespace {

using testing::QueueTest;

// The first test spells these bytes out again in its expected save task, so the two have to change
// together.
constexpr std::string_view kMessage = "From: a@x\r\nTo: b@y\r\n\r\nbody\r\n";
// Serves as send time, as scan time and as the base for expiries. Raw envelopes and an expected
// notice repeat it as 2000000000000, so a new value has to be entered there too.
constexpr std::int64_t kSendAt = 2'000'000'000'000;

// Only draft and expiry vary. The digest in the intent is taken over the same bytes that are
// stored as the message.
SendLaterRequest request(std::string draft, std::int64_t expires) {
  SendLaterRequest r;
  r.draft_id = std::move(draft);
  r.rfc822 = std::string(kMessage);
  r.intent = "n;sha256=" + send_content_digest(kMessage);
  r.send_at_ms = kSendAt;
  r.confirm_expires_ms = expires;
  return r;
}

// Drops Send items and keeps the order of the rest, so the number of claimed sends needs its own
// check.
std::vector<std::string> notices(const std::vector<DueSend>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    if (const auto* n = std::get_if<due_send::Notice>(&i)) out.push_back(n->text);
  }
  return out;
}

struct ReleaseTest : QueueTest {
  std::int64_t schedule(std::string draft, std::int64_t expires) {
    return enqueue_send_later(*queue, "a", request(std::move(draft), expires)).value();
  }
  // The first value() opens the store result, the second the optional row, so this works only for
  // a row that still exists.
  std::string status(std::int64_t id) { return queue->get(id).value().value().status; }
};

// One scan over six rows: two are claimed, one is parked and three stay scheduled. The items are
// expected in the order the rows were inserted, which is why they can be checked by index.
TEST_F(ReleaseTest, DueSendsAreClaimedOrParked) {
  const std::int64_t on_time = schedule("d-now", kSendAt);          // expiry == now: sent
  const std::int64_t later = schedule("d-later", kSendAt + 5);       // still valid
  // Due exactly at the scan time but without token_expires_ms, so it gets past the due check and
  // stops at the missing expiry.
  insert_scheduled("a",
                   R"({"schedule":"send_later","not_before_ms":2000000000000,)"
                   R"("task":{"op":"send_draft","draft_id":"d-noexp","intent":"x"}})",
                   "d-noexp", "send_later:d-noexp", kSendAt);
  // Due one millisecond after the scan: 2000000000001 is greater than 2000000000000, so the row is
  // skipped. Its expiry is later still, so only the send time holds it back.
  const std::int64_t future = [&] {
    SendLaterRequest r = request("d-future", kSendAt + 10);
    r.send_at_ms = kSendAt + 1;
    return enqueue_send_later(*queue, "a", r).value();
  }();
  // Not a send, and not readable: both left alone.
  insert_scheduled("a", R"({"schedule":"resurface","not_before_ms":0,"task":{}})", "m",
                   "resurface:m", 0);
  insert_scheduled("a", R"({"schedule":"send_later","task":{}})", "d-bad", "send_later:d-bad", 0);

  auto items = take_due_sends(*queue, "a", kSendAt).value();
  // An ASSERT, because the lines below index into the items.
  ASSERT_EQ(items.size(), 3u);
  const auto* first = std::get_if<due_send::Send>(&items[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->draft_id, "d-now");
  EXPECT_EQ(first->op_id, on_time);
  // In the raw literal \r\n stays as backslash escapes, which is how JSON writes the line ends of
  // kMessage.
  EXPECT_EQ(core::to_json(first->save),
            R"({"op":"save_draft","draft_id":"d-now","rfc822":"From: a@x\r\nTo: b@y\r\n\r\nbody\r\n",)"
            R"("from_identity":null})");
  // The send task holds no message text, only the intent with its digest; the text travels in the
  // save task.
  EXPECT_EQ(core::to_json(first->send), R"({"op":"send_draft","draft_id":"d-now","intent":"n;sha256=)" +
                                            send_content_digest(kMessage) + R"("})");
  EXPECT_TRUE(std::holds_alternative<due_send::Send>(items[1]));
  EXPECT_EQ(notices(items),
            (std::vector<std::string>{"scheduled send of draft 'd-noexp' was NOT sent: it has no "
                                      "confirmation expiry, so it cannot be authorised"}));
  EXPECT_EQ(status(on_time), "send_claimed");
  EXPECT_EQ(status(later), "send_claimed");
  EXPECT_EQ(status(future), "scheduled");
  EXPECT_EQ(rows("a", "awaiting_confirm").size(), 1u);
  EXPECT_EQ(rows("a", "scheduled").size(), 3u);  // future, snooze, unreadable

  // A second scan claims nothing twice.
  EXPECT_TRUE(take_due_sends(*queue, "a", kSendAt).value().empty());
}

TEST_F(ReleaseTest, AnExpiredConfirmationIsParkedWithItsNotice) {
  const std::int64_t id = schedule("d1", kSendAt);
  // One millisecond past the expiry, the counterpart of d-now above, which still goes out at the
  // expiry itself.
  auto items = take_due_sends(*queue, "a", kSendAt + 1).value();
  EXPECT_EQ(notices(items),
            (std::vector<std::string>{"scheduled send of draft 'd1' was NOT sent: the confirmation "
                                      "expired at 2000000000000 before the scheduled time could "
                                      "run. Confirm the message again to send it"}));
  EXPECT_EQ(status(id), "awaiting_confirm");
  // An interrupted send is parked in the same row status but reported as Uncertain; here the scan
  // knows that nothing went out.
  EXPECT_EQ(scheduled_sends(*queue, "a").value().at(0).state, core::ScheduledSendState::NotSent);
}

TEST_F(ReleaseTest, UnreadableStoredTasksAreParkedAfterTheClaim) {
  struct Case {
    const char* name;
    std::string envelope;
    std::string reason;
  };
  // Both envelopes are long due and expire far after the scan, so they pass every check before the
  // claim. The first then fails for its missing save; the second fails on the send task, before
  // its empty save is looked at.
  const Case cases[] = {
      {"no save",
       R"({"schedule":"send_later","not_before_ms":1,"token_expires_ms":9000000000000,)"
       R"("task":{"op":"send_draft","draft_id":"d1","intent":"x"}})",
       "it was stored without the confirmed message"},
      {"unknown task",
       R"({"schedule":"send_later","not_before_ms":1,"token_expires_ms":9000000000000,)"
       R"("task":{"op":"teleport","draft_id":"d1"},"save":{}})",
       "unknown variant `teleport`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = insert_scheduled("a", c.envelope, "d1", "send_later:d1", 1);
    auto items = take_due_sends(*queue, "a", kSendAt).value();
    auto texts = notices(items);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0].starts_with(
        "scheduled send of draft 'd1' was NOT sent: its stored task could not be read ("))
        << texts[0];
    EXPECT_NE(texts[0].find(c.reason), std::string::npos) << texts[0];
    EXPECT_TRUE(texts[0].ends_with("). Confirm the message again to send it"));
    EXPECT_EQ(status(id), "awaiting_confirm");
    // Both cases use the key send_later:d1, so the parked row is dismissed before the next insert.
    ASSERT_TRUE(queue->dismiss(id));
  }
}

// Claiming rows directly, without sending, leaves them as a run that stopped after its claim
// would.
TEST_F(ReleaseTest, ClaimedSendsOfAnInterruptedRunAreQuarantined) {
  const std::int64_t a = schedule("d1", kSendAt);
  const std::int64_t untouched = schedule("d2", kSendAt);
  ASSERT_TRUE(queue->lock()->claim_scheduled(a).value());
  // A claimed row whose envelope cannot be read is named by its target key.
  const std::int64_t bad = insert_scheduled("a", R"({"task":{}})", "d-key", "send_later:d-key", 1);
  // take_due_sends would skip this envelope, since it has no send_later schedule, so the test has
  // to claim the row itself.
  ASSERT_TRUE(queue->lock()->claim_scheduled(bad).value());
  // One the send journal holds as taken by the service ends as a send that returned.
  const std::int64_t went = schedule("d-went", kSendAt);
  ASSERT_TRUE(queue->lock()->claim_scheduled(went).value());
  EXPECT_EQ(claimed_send_drafts(*queue, "a").value(),
            (std::vector<std::string>{"d1", "d-key", "d-went"}));

  // d2 is in the set although its row is only scheduled, to show that a journal entry alone does
  // not finish a row.
  auto items = quarantine_claimed_sends(*queue, "a", {"d-went", "d2"}).value();
  EXPECT_EQ(notices(items),
            (std::vector<std::string>{
                "[send-uncertain] scheduled send of draft 'd1' was interrupted and was NOT sent "
                "again. Check Sent; confirm the message again only if it is not there",
                "[send-uncertain] scheduled send of draft 'd-key' was interrupted and was NOT "
                "sent again. Check Sent; confirm the message again only if it is not there"}));
  EXPECT_EQ(status(a), "awaiting_confirm");
  // A finished row is gone, so the lookup succeeds with an empty optional, and status() could not
  // be used here.
  EXPECT_FALSE(queue->get(went).value());
  // Only a claimed row is settled from the journal.
  EXPECT_EQ(status(untouched), "scheduled");
  EXPECT_EQ(scheduled_sends(*queue, "a").value().at(0).state, core::ScheduledSendState::Uncertain);
  // Never claimed again: the scan sees only the untouched one.
  auto due = take_due_sends(*queue, "a", kSendAt).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(std::get<due_send::Send>(due[0]).op_id, untouched);
  // By now the scan has claimed d2 in account a. Settling account b must leave it claimed, which
  // the next line confirms.
  EXPECT_TRUE(quarantine_claimed_sends(*queue, "b", {}).value().empty());
  EXPECT_EQ(claimed_send_drafts(*queue, "a").value(), std::vector<std::string>{"d2"});
}

TEST_F(ReleaseTest, OnlyAClaimedSendIsPutBack) {
  const std::int64_t id = schedule("d1", kSendAt);
  // The row is still scheduled, so nothing changes and the result is false, not an error.
  EXPECT_FALSE(release_unsent_claim(*queue, id, "why").value());
  ASSERT_TRUE(take_due_sends(*queue, "a", kSendAt).value().size() == 1);
  EXPECT_TRUE(release_unsent_claim(*queue, id, "saving failed").value());
  const auto row = queue->get(id).value().value();
  EXPECT_EQ(row.status, "scheduled");
  // The reason given on release is kept with the row as its last error.
  EXPECT_EQ(row.last_error, "saving failed");
  // Due again while the confirmation holds.
  EXPECT_EQ(take_due_sends(*queue, "a", kSendAt).value().size(), 1u);
}

// The phrase counts anywhere in the text, the prefix only at its very start: "network error:
// pre_transport: x" is false. Matching is case-sensitive, so "Nothing was sent" is false too, and
// an uncertain mark overrides either sign.
TEST(PreTransport, NothingLeftUnlessUncertain) {
  const std::pair<const char*, bool> cases[] = {
      {"pre_transport: dns failed", true},
      {"send_draft refused: ... \u2014 nothing was sent", true},
      {"local store error: x; nothing was sent", true},
      {"network error: pre_transport: x", false},
      {"pre_transport: [send-uncertain] x", false},
      {"[send-uncertain] nothing was sent?", false},
      {"network error: reset", false},
      {"Nothing was sent", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(send_attempt_was_pre_transport(text), want) << text;
}

}  // namespace
}  // namespace orlin::account
