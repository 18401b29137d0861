/*
 * Tests the timeline of one stored message against hand-built rows, in a fresh in-memory database
 * per test. The fixture seeds one thread, stores message copies on it and asks for the timeline as
 * account "acct" at the fixed clock value 4242. Send records are inserted directly, so a test
 * decides which copies, submissions and notices share a Message-ID. Events are mostly compared
 * whole, so kind, time, source, reference and detail text are all pinned, and the row dates are
 * chosen so that the expected order can come only from sorting by time.
 */
#include "store/timeline.h"

#include <gtest/gtest.h>

#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using Strings = std::vector<std::string>;

// The notes are compared word for word and in order: this one and the receipts note come first,
// then the missing-header note, then the missing-record note where they apply.
const std::string kNoteDraft = "When the draft was first written is not recorded.";
const std::string kNoteReceipts =
    "The mail engine keeps no delivery receipts; 'unknown' delivery is not 'delivered'.";
const std::string kNoteNoHeader =
    "This message has no Message-ID header, so its send record and copies cannot be linked.";
const std::string kNoteNoRecord =
    "No send record on this device names this Message-ID (it was received, sent from another "
    "app, or sent before send records existed).";

class TimelineTest : public ::testing::Test {
 protected:
  // Stores the thread that `message()` files its rows under. SubmittedDetailByPhase calls this
  // again by hand after it replaces the connection.
  void SetUp() override {
    testing::ThreadSpec t;
    t.thread_id = "t";
    testing::insert_thread(c_, t);
  }
  // `header` is stored exactly as given, spaces and brackets included, so tests can check how the
  // lookup normalises it. Only `account` puts a row outside "acct", the account `timeline()` asks
  // for.
  void message(const std::string& id, std::int64_t date, const std::string& labels,
               std::optional<std::string> header, std::optional<std::string> body = std::nullopt,
               const std::string& account = "acct") {
    testing::MessageSpec m;
    m.message_id = id;
    m.thread_id = "t";
    m.account_id = account;
    m.date_ms = date;
    m.labels_json = labels;
    m.message_id_header = std::move(header);
    m.subject = "Subject of " + id;
    m.body_text = std::move(body);
    testing::insert_message(c_, m);
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed lookup is
  // recorded with EXPECT and an empty timeline is returned.
  core::MessageTimeline timeline(const std::string& id) {
    auto r = message_timeline(c_, "acct", id, 4242);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : core::MessageTimeline{};
  }
  static Strings kinds(const core::MessageTimeline& t) {
    Strings out;
    for (const auto& e : t.events) out.push_back(e.kind);
    return out;
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(TimelineTest, ReceivedMessageWithoutHeader) {
  message("m1", 100, R"(["inbox",{"custom":"Work"}])", std::nullopt);
  auto t = timeline("m1");
  ASSERT_EQ(t.events.size(), 1u);
  // Plain labels and {"custom": ...} labels are both listed by name, in stored order.
  EXPECT_EQ(t.events[0], (core::TimelineEvent{"received_copy", 100, "local_store.message", "m1",
                                              "folders: inbox, Work"}));
  EXPECT_EQ(t.delivery, "unknown");
  EXPECT_EQ(t.message_id_header, std::nullopt);
  EXPECT_EQ(t.submission, std::nullopt);
  EXPECT_EQ(t.subject, "Subject of m1");
  EXPECT_EQ(t.answered_at_ms, 4242);
  EXPECT_EQ(t.notes, (Strings{kNoteDraft, kNoteReceipts, kNoteNoHeader, kNoteNoRecord}));

  // A header of nothing but spaces counts as no header, so the result matches the nullopt case
  // above. The empty label list leaves only the "folders: " prefix.
  message("blank", 100, "[]", "   ");
  auto b = timeline("blank");
  EXPECT_EQ(b.message_id_header, std::nullopt);
  EXPECT_EQ(b.events.at(0).detail, "folders: ");
  EXPECT_EQ(b.notes.at(2), kNoteNoHeader);
}

TEST_F(TimelineTest, SentAndFiledInTimeOrder) {
  message("draft", 50, R"(["drafts"])", "<a@x.org>");
  // A copy labelled both sent and drafts is expected as a sent copy, not a draft copy.
  message("sent", 300, R"(["sent","drafts"])", "<a@x.org>");
  // Same Message-ID but another account. Dated 10, it would be the first event if the lookup did
  // not keep to "acct".
  message("other-account", 10, R"(["sent"])", "<a@x.org>", std::nullopt, "acct2");
  testing::insert_submission(c_, "d1", "acct", "<a@x.org>", 200, "filed", "imap:Sent/7");
  auto t = timeline("sent");
  // Times run 50, 200, 300; the filing has no time of its own and so comes last, although its
  // submission is at 200.
  EXPECT_EQ(kinds(t), (Strings{"draft_copy", "submitted", "sent_copy", "filed_to_sent"}));
  EXPECT_EQ(t.events[1],
            (core::TimelineEvent{"submitted", 200, "local_store.send_submission", "d1",
                                 "accepted by the outgoing server and filed to Sent"}));
  // The reference here is where the copy was filed, while the submitted event refers to the draft
  // id.
  EXPECT_EQ(t.events[3],
            (core::TimelineEvent{"filed_to_sent", std::nullopt, "local_store.send_submission",
                                 "imap:Sent/7", "filing time is not recorded"}));
  ASSERT_TRUE(t.submission);
  EXPECT_EQ(t.submission->draft_id, "d1");
  EXPECT_EQ(t.submission->attribution, "sent_copy");
  EXPECT_EQ(t.submission->matches, true);
  EXPECT_EQ(t.message_id_header, "<a@x.org>");
  // With both a header and a send record present, the last two notes drop out.
  EXPECT_EQ(t.notes, (Strings{kNoteDraft, kNoteReceipts}));
}

TEST_F(TimelineTest, SubmittedDetailByPhase) {
  struct Case {
    const char* state;
    std::optional<std::string> blob;
    std::string detail;
    Strings kinds;
  };
  // The first two cases share the state "unfiled" and differ only in the blob: without one the
  // outcome is unknown, with one the server accepted the message.
  const Case kCases[] = {
      {"unfiled",
       std::nullopt,
       "recorded before the server answered \u2014 the outcome is unknown",
       {"sent_copy", "submitted"}},
      {"unfiled", "blob", "accepted by the outgoing server", {"sent_copy", "submitted"}},
      {"filing_failed",
       "blob",
       "accepted by the outgoing server; filing the Sent copy failed",
       {"sent_copy", "submitted", "filing_failed"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.detail);
    // Each case reuses the ids "m" and "d", so it needs an empty database; otherwise the previous
    // case's rows would still be there. The new database has no thread until `SetUp()` runs.
    c_ = testing::open_v13_memory();
    SetUp();
    message("m", 100, R"(["sent"])", "<b@x.org>");
    testing::insert_submission(c_, "d", "acct", "<b@x.org>", 200, k.state, std::nullopt, k.blob);
    auto t = timeline("m");
    EXPECT_EQ(kinds(t), k.kinds);
    EXPECT_EQ(t.events[1].detail, k.detail);
    // Only the filing_failed case has a third event. It is untimed, so it sorts after the
    // submission at 200.
    if (k.kinds.size() == 3) {
      EXPECT_EQ(t.events[2],
                (core::TimelineEvent{"filing_failed", std::nullopt, "local_store.send_submission",
                                     "d", std::nullopt}));
    }
  }
}

TEST_F(TimelineTest, ResendGivesTwoSubmissionsAndTheLaterOneDescribes) {
  message("m", 100, R"(["sent"])", "<c@x.org>");
  // The later send is inserted first, so insertion order cannot pass for time order. Only this one
  // has a blob, so the phase "accepted" below also shows that the later send was chosen.
  testing::insert_submission(c_, "second", "acct", "<c@x.org>", 900, "unfiled", {}, "blob");
  testing::insert_submission(c_, "first", "acct", "<c@x.org>", 500, "unfiled");
  auto t = timeline("m");
  EXPECT_EQ(kinds(t), (Strings{"sent_copy", "submitted", "submitted"}));
  EXPECT_EQ(t.events[1].ref_id, "first");
  EXPECT_EQ(t.events[2].ref_id, "second");
  ASSERT_TRUE(t.submission);
  EXPECT_EQ(t.submission->draft_id, "second");
  EXPECT_EQ(t.submission->phase, "accepted");
}

TEST_F(TimelineTest, BounceNoticeCitingTheBareId) {
  // The stored header has spaces and angle brackets, while the notice below cites the bare id, so
  // a match needs both stripped.
  message("m", 100, R"(["sent"])", " <d@x.org> ");
  message("dsn", 400, R"(["inbox",{"custom":"delivery-status"}])", std::nullopt,
          "Your message d@x.org could not be delivered");
  // Built by hand because `message()` cannot set an HTML body. The id appears only there, with its
  // brackets escaped as entities.
  testing::MessageSpec html;
  html.message_id = "dsn-html";
  html.thread_id = "t";
  html.date_ms = 300;
  html.labels_json = R"([{"custom":"delivery-status"}])";
  html.body_html = "<p>Original-Message-ID: &lt;d@x.org&gt;</p>";
  testing::insert_message(c_, html);
  message("inbox-mention", 350, R"(["inbox"])", std::nullopt, "about d@x.org");  // no notice
  auto t = timeline("m");
  // The notices come out at 300 and 400, though the one at 400 was stored first. The mention at
  // 350 would fall between them, but it lacks the delivery-status label.
  EXPECT_EQ(kinds(t), (Strings{"sent_copy", "bounce_notice", "bounce_notice"}));
  EXPECT_EQ(t.events[1],
            (core::TimelineEvent{"bounce_notice", 300, "local_store.delivery_status_notice",
                                 "dsn-html", "a delivery-status notice citing this Message-ID"}));
  EXPECT_EQ(t.events[2].ref_id, "dsn");
  EXPECT_EQ(t.delivery, "bounced");
  // No submission was stored, so the bounce verdict rests on the notices alone and the
  // missing-record note still appears.
  EXPECT_EQ(t.notes.back(), kNoteNoRecord);
}

TEST_F(TimelineTest, UnknownMessageOrOtherAccount) {
  message("m", 100, "[]", std::nullopt, std::nullopt, "acct2");
  // "m" exists, but under acct2. It must give the same error as an id stored nowhere.
  for (const char* id : {"m", "missing"}) {
    auto r = message_timeline(c_, "acct", id, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "not found: message " + std::string(id) + " is not stored for account acct");
  }
}

}  // namespace
}  // namespace orlin::store
