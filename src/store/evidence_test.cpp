/*
 * Checks the evidence functions against in-memory databases, largely through tables of cases with
 * expected values. The plain tests cover row decoding, excerpt cutting, header parsing and subject
 * search. SubmissionEvidenceTest judges single sends from hand-made records and saved copies.
 * EvidenceQueryTest fills in threads, messages, folders and cursors and then asks through
 * query_evidence or role_freshness. Blocker lists are compared whole, so their order and wording
 * are fixed by these tests.
 */
#include "store/evidence.h"

#include <gtest/gtest.h>

#include "store/record_fixtures.h"
#include "store/resend_jobs.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using Strings = std::vector<std::string>;

// Builds the JSON by plain joining, so the emails must not contain quotes or backslashes. The text
// starts as "[", of size 1, so a larger size means an element is already there and a comma is due.
std::string addresses(const Strings& emails) {
  std::string out = "[";
  for (const auto& e : emails) {
    if (out.size() > 1) out += ",";
    out += R"({"display_name":"Someone","email":")" + e + R"("})";
  }
  return out + "]";
}

// With the defaults this is a sent message to nobody: to_json becomes "[]", a readable empty list
// and not a broken one.
testing::MessageSpec message(std::string id, std::string thread, std::int64_t date,
                             std::string labels = R"(["sent"])", Strings to = {}) {
  testing::MessageSpec m;
  m.message_id = std::move(id);
  m.thread_id = std::move(thread);
  m.date_ms = date;
  m.labels_json = std::move(labels);
  m.to_json = addresses(to);
  return m;
}

// ---- message rows ----

TEST(EvidenceRowTest, AddressesLabelsAndExcerpts) {
  auto c = testing::open_v13_memory();
  testing::ThreadSpec t;
  t.thread_id = "t";
  testing::insert_thread(c, t);
  struct Case {
    const char* name;
    std::string from_json, to_json, labels_json;
    std::optional<std::string> body_text, body_html;
    std::string want_from;
    Strings want_to, want_labels;
    std::optional<std::string> want_excerpt;
  };
  const std::string object = R"({"email":"ann@x.org"})";
  // Each fallback has its own row. The sender ends up empty for a bare string, an empty object and
  // text that is not JSON; one bare element empties a whole to list; and a custom label object is
  // expected to yield its name.
  const Case kCases[] = {
      {"html body stripped",
       object,
       "[]",
       R"(["inbox",{"custom":"Receipts"}])",
       "",
       "<p>Hi <b>there</b></p>",
       "ann@x.org",
       {},
       {"inbox", "Receipts"},
       "Hi there"},
      {"text body wins",
       object,
       addresses({"b@x.org", "c@x.org"}),
       "[]",
       "plain",
       "<p>html</p>",
       "ann@x.org",
       {"b@x.org", "c@x.org"},
       {},
       "plain"},
      {"no body",
       R"("ann@x.org")",
       "not json",
       "null",
       std::nullopt,
       std::nullopt,
       "",
       {},
       {},
       std::nullopt},
      {"empty object sender",
       "{}",
       R"([{"email":"b@x.org"},"bare"])",
       "[]",
       std::nullopt,
       "",
       "",
       {},
       {},
       std::nullopt},
      {"sender is not JSON",
       "<ann@x.org>",
       "[]",
       "[]",
       std::nullopt,
       std::nullopt,
       "",
       {},
       {},
       std::nullopt},
  };
  // The cases share one database, so the counter gives each its own id, "m1" to "m5", by which the
  // SELECT finds exactly its row.
  int n = 0;
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto m = message("m" + std::to_string(++n), "t", 5, k.labels_json);
    m.from_json = k.from_json;
    m.to_json = k.to_json;
    m.cc_json = addresses({"cc@x.org"});  // decoded on its own
    m.body_text = k.body_text;
    m.body_html = k.body_html;
    testing::insert_message(c, m);
    auto st = c.prepare("SELECT " + std::string(kEvidenceColumns) +
                        " FROM message m WHERE m.message_id = '" + m.message_id + "'");
    ASSERT_TRUE(st && st->step().value());
    // The same row is decoded twice without a step between, once with the excerpt and once
    // without.
    auto with = evidence_row(*st, true);
    auto without = evidence_row(*st, false);
    ASSERT_TRUE(with && without);
    EXPECT_EQ(with->from, k.want_from);
    EXPECT_EQ(with->to, k.want_to);
    EXPECT_EQ(with->cc, Strings{"cc@x.org"});
    EXPECT_EQ(with->labels, k.want_labels);
    EXPECT_EQ(with->body_text, k.want_excerpt);
    EXPECT_EQ(without->body_text, std::nullopt);
    EXPECT_EQ(with->date_ms, 5);
  }

  // A literal row in the order of kEvidenceColumns, with the text 'yesterday' at index 9, where
  // date_ms belongs. The wrong type must come back as a failure and not as a date of zero.
  auto bad = c.prepare(
      "SELECT 'm', 't', 'a', NULL, NULL, '{}', '[]', '[]', '[]', 'yesterday', '[]', NULL, NULL");
  ASSERT_TRUE(bad && bad->step().value());
  auto r = evidence_row(*bad, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
}

TEST(EvidenceRowTest, ExcerptsAreCutByCharacters) {
  // Each character takes four bytes, so 16,384 of them make 65,536 bytes. A limit counted in bytes
  // would cut this text to a quarter.
  const std::string four_byte = "\U0001F600";
  std::string whole;
  for (std::size_t i = 0; i < kExcerptChars; ++i) whole += four_byte;
  EXPECT_EQ(whole.size(), 65'536u);
  EXPECT_EQ(truncate_chars(whole), whole);
  // The "x" is character 16,385 and is dropped, while everything before it stays.
  EXPECT_EQ(truncate_chars(whole + "x"), whole);
  const std::string ascii(kExcerptChars, 'a');
  EXPECT_EQ(truncate_chars(ascii), ascii);
  // The last character takes two bytes. It must go as a whole, with no stray first byte left at
  // the end.
  EXPECT_EQ(truncate_chars(ascii + "\u00e9"), ascii);
  EXPECT_EQ(truncate_chars("short"), "short");
}

TEST(HeaderValuesTest, UnfoldsAndStopsAtTheBody) {
  // The sample mixes CRLF with bare LF line ends, tab with space folding, and "to" with "TO". The
  // address after the blank line belongs to the body and must not turn up in any result.
  const std::string rfc822 =
      "From: a@x.org\r\n"
      "to: \"Smith, Ann\" <ann@x.org>,\r\n"
      "\tbob@x.org\r\n"
      "Subject:  Hello \r\n"
      "TO: carol@x.org\r\n"
      "X-Long: one\n"
      " two\n"
      "\r\n"
      "To: body@x.org\r\n";
  // The folded line is joined with one space in place of its tab. The comma inside the quoted name
  // stays, because splitting into addresses is left to submission_evidence.
  EXPECT_EQ(header_values(rfc822, "To"),
            (Strings{"\"Smith, Ann\" <ann@x.org>, bob@x.org", "carol@x.org"}));
  EXPECT_EQ(header_values(rfc822, "subject"), Strings{"Hello"});
  EXPECT_EQ(header_values(rfc822, "X-Long"), Strings{"one two"});
  EXPECT_EQ(header_values(rfc822, "Cc"), Strings{});
  // The text ends without a newline, so the value is still being collected when the loop stops and
  // must be pushed after it.
  EXPECT_EQ(header_values("Subject: no blank line", "Subject"), Strings{"no blank line"});
}

TEST(SubjectContainsTest, CaseInsensitiveSubstring) {
  EXPECT_FALSE(subject_contains(std::nullopt, "x"));
  // A blank needle trims to nothing and is found even in an empty subject; the line above shows
  // that an absent subject still fails.
  EXPECT_TRUE(subject_contains("", "   "));
  EXPECT_TRUE(subject_contains("Invoice \u00c9T\u00c9 2024", "  \u00e9t\u00e9 "));
  // The subject is a Greek word in capitals. Its last letter, a capital sigma, becomes the final
  // form U+03C2 at the end of a word, so lowering letter by letter to U+03C3 would miss this
  // match.
  EXPECT_TRUE(subject_contains("\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"));
  EXPECT_FALSE(subject_contains("Invoice", "receipt"));
}

// ---- recorded sends ----

class SubmissionEvidenceTest : public ::testing::Test {
 protected:
  // Gives the messages inserted by these tests a thread to belong to.
  void SetUp() override {
    testing::ThreadSpec t;
    t.thread_id = "t";
    testing::insert_thread(c_, t);
  }
  // The record is passed by value and not written to the journal, so the result depends on the
  // record itself and on the message and engine_send_copy rows. Its Message-ID is the same each
  // time, which is how a test links it to a stored message.
  SendSubmissionRecord record(std::string draft, FilingState state = FilingState::Unfiled,
                              std::optional<std::string> blob = std::nullopt) {
    return SendSubmissionRecord{std::move(draft), "acct",         "<id@x.org>", 10, state,
                                "sent-ref",       std::move(blob)};
  }
  void copy(const std::string& draft, const std::string& rfc822) {
    ASSERT_TRUE(save_send_copy(c_, "acct", draft, SavedSendCopy{rfc822, std::nullopt}));
  }
  // A helper that returns a value cannot use ASSERT_TRUE, which returns without one. It reports
  // the failure and hands back an empty result, so the caller's checks go on without reading a
  // missing value.
  core::SubmissionEvidence evidence(const SendSubmissionRecord& r,
                                    std::optional<std::string> recipient = std::nullopt,
                                    std::optional<std::string> subject = std::nullopt) {
    auto e = submission_evidence(c_, r, recipient, subject);
    EXPECT_TRUE(e) << e.error().display();
    return e ? *e : core::SubmissionEvidence{};
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(SubmissionEvidenceTest, StoredCopyComesFirst) {
  auto m = message("m1", "t", 10, R"(["inbox"])", {"to@x.org"});
  m.cc_json = addresses({"cc@x.org"});
  // An unreadable bcc list must not cost the addresses of to and cc, which are expected below.
  m.bcc_json = "broken";
  m.subject = "Quarterly";
  m.message_id_header = "<id@x.org>";
  testing::insert_message(c_, m);
  // The saved copy names another recipient and subject, so using it instead of the stored message
  // would show in the checks below.
  copy("d1", "To: other@x.org\r\nSubject: Saved\r\n\r\n");
  auto e = evidence(record("d1"), "TO+tag@X.org", "quart");
  EXPECT_EQ(e.attribution, "sent_copy");
  EXPECT_EQ(e.recipients, (Strings{"to@x.org", "cc@x.org"}));
  EXPECT_EQ(e.subject, "Quarterly");
  EXPECT_EQ(e.matches, false);  // a tagged question matches only that tag
  // The same record asked without the tag matches, so the tag alone caused the refusal above.
  EXPECT_EQ(evidence(record("d1"), "to@x.org", "quart").matches, true);
  EXPECT_EQ(e.draft_id, "d1");
  EXPECT_EQ(e.message_id_header, "<id@x.org>");
  EXPECT_EQ(e.sent_append_ref, "sent-ref");
}

TEST_F(SubmissionEvidenceTest, RetainedCopyHeadersAndMatching) {
  copy("quoted",
       "To: \"Doe, Jane\" <jane@x.org>, plain@x.org\r\nCc: c@x.org\r\nSubject: Hello\r\n\r\nbody");
  copy("folded", "To: a@x.org,\r\n b@x.org\r\nSubject: =?UTF-8?Q?Caf=C3=A9?=\r\n\r\n");
  copy("nosubject", "To: a@x.org\r\n\r\n");
  struct Case {
    const char* name;
    std::string draft;
    std::optional<std::string> recipient, subject;
    Strings recipients;
    std::optional<std::string> want_subject;
    std::optional<bool> matches;
  };
  // An empty matches is expected in two situations: an encoded subject that is asked about after
  // the recipient has passed, and a send with no copy. When the recipient already fails, the
  // encoded subject no longer matters and the answer is false.
  const Case kCases[] = {
      {"display name with a comma",
       "quoted",
       std::nullopt,
       std::nullopt,
       {"jane@x.org", "plain@x.org", "c@x.org"},
       "Hello",
       true},
      {"recipient and subject fit",
       "quoted",
       "c@x.org",
       "hell",
       {"jane@x.org", "plain@x.org", "c@x.org"},
       "Hello",
       true},
      {"subject does not fit",
       "quoted",
       "c@x.org",
       "bye",
       {"jane@x.org", "plain@x.org", "c@x.org"},
       "Hello",
       false},
      {"folded header, encoded subject asked",
       "folded",
       std::nullopt,
       "caf",
       {"a@x.org", "b@x.org"},
       "=?UTF-8?Q?Caf=C3=A9?=",
       std::nullopt},
      {"encoded subject not asked",
       "folded",
       "b@x.org",
       std::nullopt,
       {"a@x.org", "b@x.org"},
       "=?UTF-8?Q?Caf=C3=A9?=",
       true},
      {"recipient fails before the subject",
       "folded",
       "z@x.org",
       "caf",
       {"a@x.org", "b@x.org"},
       "=?UTF-8?Q?Caf=C3=A9?=",
       false},
      {"no subject header asked", "nosubject", std::nullopt, "x", {"a@x.org"}, std::nullopt, false},
      {"no copy at all", "none", "a@x.org", "x", {}, std::nullopt, std::nullopt},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto e = evidence(record(k.draft), k.recipient, k.subject);
    // "none" is the one draft in the table for which no copy was saved.
    EXPECT_EQ(e.attribution, k.draft == "none" ? "unattributed" : "retained_send_copy");
    EXPECT_EQ(e.recipients, k.recipients);
    EXPECT_EQ(e.subject, k.want_subject);
    EXPECT_EQ(e.matches, k.matches);
  }
  // An unreadable saved copy is no error: nothing can be attributed.
  testing::exec(c_, "UPDATE engine_send_copy SET copy_json = '{}' WHERE draft_id = 'quoted'");
  auto e = evidence(record("quoted"), "jane@x.org");
  EXPECT_EQ(e.attribution, "unattributed");
  EXPECT_EQ(e.matches, std::nullopt);
}

TEST_F(SubmissionEvidenceTest, PhaseAndRows) {
  struct Case {
    FilingState state;
    std::optional<std::string> blob;
    const char* phase;
    const char* text;
  };
  // The blob changes the phase of an unfiled send from "unconfirmed" to "accepted"; a filed one
  // stays "filed" with or without it. The filing state text does not depend on the blob.
  const Case kCases[] = {
      {FilingState::Unfiled, std::nullopt, "unconfirmed", "unfiled"},
      {FilingState::Unfiled, "b", "accepted", "unfiled"},
      {FilingState::Filed, std::nullopt, "filed", "filed"},
      {FilingState::Filed, "b", "filed", "filed"},
      {FilingState::FilingFailed, "b", "filing_failed", "filing_failed"},
  };
  for (const auto& k : kCases) {
    auto e = evidence(record("d", k.state, k.blob));
    EXPECT_EQ(e.phase, k.phase);
    EXPECT_EQ(e.filing_state, k.text);
  }

  // Lets SQLite store a row that breaks a CHECK constraint, so that a state text outside the known
  // ones can get into the table and reach the parser.
  testing::exec(c_, "PRAGMA ignore_check_constraints = ON");
  testing::insert_submission(c_, "d1", "acct", "<a>", 1, "unfiled");
  testing::insert_submission(c_, "d2", "acct", "<b>", 2, "Lost \"it\"");
  // The row for d1 is sound and sorts first, yet the read as a whole must fail on d2 and name it.
  auto rows =
      submission_rows(c_, "WHERE account_id = ?1 ORDER BY submitted_at_ms", {std::string("acct")});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(),
            StoreError::corrupt("send_submission d2: unknown filing_state Lost \"it\""));
  // One placeholder and no value: the count check must refuse this before the query runs.
  auto wrong = submission_rows(c_, "WHERE account_id = ?1", {});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, StoreError::Kind::Sqlite);
}

// ---- questions ----

class EvidenceQueryTest : public ::testing::Test {
 protected:
  // The account row makes "acct" known even in a test that stores no thread.
  void SetUp() override { testing::insert_account(c_, "acct", "me@x.org"); }
  void sent(const std::string& id, std::int64_t date, Strings to,
            std::optional<std::string> subject = std::nullopt, const std::string& thread = "ts") {
    ensure_thread(thread, R"(["sent"])", date);
    auto m = message(id, thread, date, R"(["sent"])", std::move(to));
    m.subject = std::move(subject);
    testing::insert_message(c_, m);
  }
  // For an existing thread only the last message time is raised; labels and count are then
  // ignored. A thread made with the default count of 1 therefore stays complete however many
  // messages are added, since stored < expected is false from the first message on.
  void ensure_thread(const std::string& id, const std::string& labels, std::int64_t at,
                     std::int64_t count = 1) {
    if (testing::query_int(c_, "SELECT COUNT(*) FROM thread WHERE thread_id = '" + id + "'")) {
      testing::exec(c_, "UPDATE thread SET last_message_at_ms = MAX(last_message_at_ms, " +
                            std::to_string(at) + ") WHERE thread_id = '" + id + "'");
      return;
    }
    testing::ThreadSpec t;
    t.thread_id = id;
    t.labels_json = labels;
    t.last_message_at_ms = at;
    t.message_count = count;
    testing::insert_thread(c_, t);
  }
  // The folder's scope key and the cursor's mailbox must both be "Sent", as role_freshness pairs
  // them by equality. The null backfill_next_seq means no download is pending.
  void fresh_sent_folder(std::int64_t synced_at) {
    testing::insert_folder(c_, "acct", "Sent", "sent");
    testing::insert_cursor(
        c_, "acct", "Sent",
        R"({"backend":"imap","mailbox":"Sent","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})",
        synced_at);
  }
  // The default time of 10,000 lies after the default window end of 5000, so a test sees the
  // open-window blocker only when it asks for a later end.
  core::MessageEvidence ask(const core::EvidenceQuery& q, std::int64_t now = 10'000) {
    auto r = query_evidence(c_, "acct", q, now);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : core::MessageEvidence{};
  }
  static core::evidence_query::Sent sent_q(std::optional<std::string> recipient,
                                           std::optional<std::string> subject = std::nullopt,
                                           std::int64_t since = 0, std::int64_t until = 5000,
                                           std::optional<std::uint32_t> limit = std::nullopt) {
    return core::evidence_query::Sent{std::move(recipient), std::move(subject), since, until,
                                      limit};
  }
  // Keeps the order of the answer, so comparisons with it check the sorting as well as the
  // selection.
  static Strings ids(const core::MessageEvidence& e) {
    Strings out;
    for (const auto& m : e.messages) out.push_back(m.message_id.text);
    return out;
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(EvidenceQueryTest, ValidationInOrder) {
  struct Case {
    const char* name;
    std::string account;
    core::EvidenceQuery q;
    std::string error;
  };
  // The first two questions also carry the reversed window from 9 to 1, and the first lacks a
  // recipient and subject too. The expected text thus shows which check comes first, not merely
  // that one of them fails.
  const Case kCases[] = {
      {"unknown account", "nobody", sent_q(std::nullopt, std::nullopt, 9, 1),
       "account nobody has no mail stored on this device"},
      {"no question", "acct", sent_q("   ", std::nullopt, 9, 1),
       "a sent-mail question needs a recipient or a subject"},
      {"reversed window", "acct", sent_q("a@x.org", std::nullopt, 9, 1),
       "the window starts (9) after it ends (1)"},
      {"inbound recipient", "acct", core::evidence_query::Inbound{" bob ", std::nullopt, 0, {}},
       "'bob' is not an email address"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    auto r = query_evidence(c_, k.account, k.q, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StoreError::not_found(k.error));
  }
  // An account known only by its threads is known.
  ensure_thread("x", "[]", 0);
  testing::exec(c_, "UPDATE thread SET account_id = 'mail-only'");
  // No engine_account row exists for this name, so only the thread half of the lookup can succeed.
  // The time 0 lies before the window's end, which adds a blocker to the answer but is no error.
  EXPECT_TRUE(query_evidence(c_, "mail-only", sent_q("a@x.org"), 0));
  // A window of one instant is valid.
  EXPECT_TRUE(query_evidence(c_, "acct", sent_q("a@x.org", std::nullopt, 5, 5), 0));
}

TEST_F(EvidenceQueryTest, ProvenOnlyWithoutBlockers) {
  // Synced at 6000, after the window's end at 5000, so freshness raises no blocker.
  fresh_sent_folder(6000);
  sent("m1", 100, {"other@x.org"}, "Hello");
  // This send lies inside the window, but its saved copy names someone else. That makes matches
  // false and not unknown, so the proof stands although a send was recorded.
  testing::insert_submission(c_, "d1", "acct", "<none@x.org>", 200, "filed", "s");
  ASSERT_TRUE(save_send_copy(c_, "acct", "d1", SavedSendCopy{"To: other@x.org\r\n\r\n", {}}));
  auto e = ask(sent_q("bob@x.org"));
  ASSERT_TRUE(e.never_sent);
  EXPECT_TRUE(e.never_sent->proven);
  EXPECT_TRUE(e.never_sent->blockers.empty());
  EXPECT_EQ(e.submissions.size(), 1u);
  EXPECT_EQ(e.submissions[0].matches, false);
  EXPECT_EQ(e.freshness, (core::ScopeFreshness{"sent", {"Sent"}, 6000, false}));
  EXPECT_EQ(e.source, "local_store");
  EXPECT_EQ(e.answered_at_ms, 10'000);
  EXPECT_EQ(e.query, core::EvidenceQuery(sent_q("bob@x.org")));
}

TEST_F(EvidenceQueryTest, EveryReasonAgainstTheProofInOrder) {
  // No Sent folder, a window still open, a match, an incomplete conversation, and recorded
  // sends that match and that cannot be attributed.
  sent("m1", 100, {"bob@x.org"}, "Offer");
  // Three messages are expected and none is stored, which makes this thread incomplete.
  ensure_thread("partial", R"(["sent"])", 300, /*count=*/3);
  testing::insert_submission(c_, "d-match", "acct", "<m@x.org>", 50, "filed", "s");
  ASSERT_TRUE(save_send_copy(c_, "acct", "d-match", SavedSendCopy{"To: bob@x.org\r\n\r\n", {}}));
  // Neither this send nor the next has a copy, so both are unattributed. Only this one also lacks
  // a blob and is "unconfirmed", hence 2 sends and 1 unknown outcome in the last blocker.
  testing::insert_submission(c_, "d-unknown", "acct", "<u@x.org>", 60, "unfiled");
  testing::insert_submission(c_, "d-accepted", "acct", "<v@x.org>", 70, "unfiled", {}, "blob");
  // The end at 20,000 lies beyond the asking time of 10,000, which leaves the window open.
  auto e = ask(sent_q("bob@x.org", std::nullopt, 0, 20'000));
  ASSERT_TRUE(e.never_sent);
  EXPECT_FALSE(e.never_sent->proven);
  EXPECT_EQ(e.never_sent->blockers,
            (Strings{"the window has not ended yet",
                     "no Sent folder is known for this account on this device",
                     "the Sent folder has never completed a sync on this device",
                     "1 matching message(s) are in Sent",
                     "1 Sent conversation(s) in the window are not fully downloaded, so their "
                     "recipients cannot be checked",
                     "1 recorded send(s) match",
                     "2 recorded send(s) in the window cannot be attributed to a "
                     "recipient/subject (1 with an unknown outcome)"}));
  EXPECT_EQ(e.incomplete_threads, Strings{"partial"});
  EXPECT_EQ(e.freshness, (core::ScopeFreshness{"sent", {}, std::nullopt, false}));

  // A folder synced before the window ended and still downloading older mail.
  c_ = testing::open_v13_memory();
  // The new database has no account row, so the setup is run again by hand; without it the
  // question would fail as an unknown account.
  SetUp();
  testing::insert_folder(c_, "acct", "Sent", "sent");
  // The 4 in backfill_next_seq marks older mail as pending, and the sync at 4000 falls short of
  // the window's end at 5000. These are the two blockers expected.
  testing::insert_cursor(
      c_, "acct", "Sent",
      R"({"backend":"imap","mailbox":"Sent","uid_validity":1,"uid_next":9,"highest_mod_seq":null,"backfill_next_seq":4})",
      4000);
  e = ask(sent_q("bob@x.org"));
  EXPECT_EQ(e.never_sent->blockers,
            (Strings{"the Sent folder was last synced at 4000, before the end of the window "
                     "(5000) \u2014 later sends may not be here yet",
                     "older Sent mail is still downloading (initial sync incomplete)"}));
}

TEST_F(EvidenceQueryTest, MatchingMessagesAndLimits) {
  fresh_sent_folder(9000);
  for (int i = 0; i < 60; ++i) sent("m" + std::to_string(100 + i), 100 + i, {"bob+news@x.org"});
  sent("subject-only", 10, {"carol@x.org"}, "Quarterly Report");
  // Dated 6000, past the window's end at 5000, so it must not raise the count of 60.
  sent("outside", 6000, {"bob@x.org"});
  ensure_thread("inbox-thread", R"(["inbox"])", 50);
  auto received = message("received", "inbox-thread", 50, R"(["inbox"])", {"bob@x.org"});
  // Addressed to bob and dated inside the window, but without the "sent" label, so it must not
  // count either.
  testing::insert_message(c_, received);

  auto e = ask(sent_q("bob@x.org"));
  EXPECT_EQ(e.messages.size(), 50u);
  EXPECT_EQ(e.messages.front().message_id.text, "m159");  // newest first
  EXPECT_EQ(e.messages.front().body_text, std::nullopt);
  // The blocker reports all 60 matches, although the answer carries only 50 messages.
  EXPECT_EQ(e.never_sent->blockers, Strings{"60 matching message(s) are in Sent"});
  // A limit of 0 means the default of 50. A limit of 1000 is cut to 200 in the next check, which
  // still leaves room for all 60.
  EXPECT_EQ(ask(sent_q("bob@x.org", std::nullopt, 0, 5000, 0)).messages.size(), 50u);
  EXPECT_EQ(ask(sent_q("bob@x.org", std::nullopt, 0, 5000, 1000)).messages.size(), 60u);
  EXPECT_EQ(ask(sent_q("bob@x.org", std::nullopt, 0, 5000, 7)).messages.size(), 7u);
  EXPECT_EQ(ids(ask(sent_q(std::nullopt, "  report "))), Strings{"subject-only"});
  // The recipient fits but the subject does not; a message must pass both tests.
  EXPECT_EQ(ids(ask(sent_q("carol@x.org", "invoice"))), Strings{});
  // Unlike an inbound question, a sent question takes a recipient without '@' and simply finds
  // nothing.
  EXPECT_EQ(ids(ask(sent_q("not-an-address"))), Strings{});

  for (int i = 0; i < 150; ++i) sent("n" + std::to_string(i), 1000 + i, {"dan@x.org"});
  EXPECT_EQ(ask(sent_q("dan@x.org", std::nullopt, 0, 5000, 1000)).messages.size(), 150u);
  // These bring the messages to dan from 150 to 210, so the cap of 200 now decides the size.
  for (int i = 0; i < 60; ++i) sent("o" + std::to_string(i), 2000 + i, {"dan@x.org"});
  EXPECT_EQ(ask(sent_q("dan@x.org", std::nullopt, 0, 5000, 1000)).messages.size(), 200u);
}

TEST_F(EvidenceQueryTest, FreshnessOfSeveralFoldersAndOfGmail) {
  testing::insert_folder(c_, "acct", "Sent", "sent");
  testing::insert_folder(c_, "acct", "Sent Items", "sent");
  // Of the two folders only "Sent" has a cursor so far. The sync time must stay absent, while that
  // cursor's unfinished round is still reported as pending.
  testing::insert_cursor(c_, "acct", "Sent",
                         R"({"backend":"graph","delta_link":"x","folder":null,"mid_round":true})",
                         7000);
  auto f = role_freshness(c_, "acct", "sent");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (core::ScopeFreshness{"sent", {"Sent", "Sent Items"}, std::nullopt, true}));
  testing::insert_cursor(c_, "acct", "Sent Items",
                         R"({"backend":"graph","delta_link":"y","folder":null})", 6500);
  // The older of 7000 and 6500 is the time that holds for both folders.
  EXPECT_EQ(role_freshness(c_, "acct", "sent")->cursor_persisted_at_ms, 6500);

  // A cursor row whose JSON names no backend must not disturb the reading of the others.
  testing::insert_cursor(c_, "acct", "__imap_index/INBOX/0", R"({"uid_validity":1})", 1);
  // The Graph cursors are still stored, yet this one must decide alone: its scope key, time and
  // page token fill the answer, even for the inbox role, for which no folder was inserted.
  testing::insert_cursor(c_, "acct", "all",
                         R"({"backend":"gmail","history_id":5,"backfill_page_token":"p"})", 8000);
  f = role_freshness(c_, "acct", "inbox");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (core::ScopeFreshness{"inbox", {"all"}, 8000, true}));
}

TEST_F(EvidenceQueryTest, InboundQuestions) {
  fresh_sent_folder(1);
  testing::insert_folder(c_, "acct", "INBOX", "inbox");
  // The messages share one thread labelled inbox, so the drafts and sent cases below can be
  // excluded only by the labels of the message itself.
  const auto inbound = [&](std::string id, std::int64_t date, std::string from, Strings to,
                           std::string labels = R"(["inbox"])") {
    ensure_thread("ti", R"(["inbox"])", date);
    auto m = message(std::move(id), "ti", date, std::move(labels), std::move(to));
    m.from_json = R"({"display_name":null,"email":")" + from + R"("})";
    m.body_text = "body of " + m.message_id;
    testing::insert_message(c_, m);
  };
  // The first three arrive within the window for the right recipient and differ by sender. Of the
  // other four, each fails one test: a drafts label, a sent label, a date of 5 before the start at
  // 100, and another recipient.
  inbound("exact", 500, "Alice@Corp.example", {"me+list@x.org"});
  inbound("sub", 400, "bot@mail.corp.example", {"me@x.org"});
  inbound("lookalike", 300, "eve@evilcorp.example", {"me@x.org"});
  inbound("draft", 600, "alice@corp.example", {"me@x.org"}, R"(["drafts"])");
  inbound("sent", 700, "alice@corp.example", {"me@x.org"}, R"(["sent"])");
  inbound("old", 5, "alice@corp.example", {"me@x.org"});
  inbound("elsewhere", 800, "alice@corp.example", {"you@x.org"});

  struct Case {
    const char* name;
    std::optional<std::string> sender;
    Strings want;
  };
  // The lookalike ends in the same letters as corp.example but has no dot before them, so it
  // appears only when no sender is asked. The exact address matches despite the capitals in the
  // stored one, and leaves out the subdomain.
  const Case kCases[] = {
      {"no sender", std::nullopt, {"exact", "sub", "lookalike"}},
      {"bare domain", " corp.example ", {"exact", "sub"}},
      {"domain with @", "@corp.example", {"exact", "sub"}},
      {"exact address", "alice@corp.example", {"exact"}},
      {"blank sender", "  ", {"exact", "sub", "lookalike"}},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // The spaces around the recipient must be trimmed before it is compared.
    auto e = ask(core::evidence_query::Inbound{" me@x.org ", k.sender, 100, std::nullopt});
    EXPECT_EQ(ids(e), k.want);
    EXPECT_EQ(e.never_sent, std::nullopt);
    EXPECT_TRUE(e.submissions.empty());
    EXPECT_EQ(e.freshness->role, "inbox");
    EXPECT_EQ(e.freshness->scope_keys, Strings{"INBOX"});
  }
  // With a limit of 1 the newest match, dated 500, is the one kept.
  auto e = ask(core::evidence_query::Inbound{"me@x.org", std::nullopt, 100, 1});
  ASSERT_EQ(ids(e), Strings{"exact"});
  EXPECT_EQ(e.messages[0].body_text, "body of exact");
}

TEST_F(EvidenceQueryTest, InboundReadsAtMost500Candidates) {
  for (int i = 0; i < 510; ++i) {
    ensure_thread("ti", R"(["inbox"])", 1000 + i);
    // The newest 500 are addressed to someone else.
    auto m = message("c" + std::to_string(i), "ti", 1000 + i, R"(["inbox"])",
                     {i < 10 ? "me@x.org" : "other@x.org"});
    testing::insert_message(c_, m);
  }
  auto e = ask(core::evidence_query::Inbound{"me@x.org", std::nullopt, 0, std::nullopt});
  EXPECT_TRUE(e.messages.empty());
}

}  // namespace
}  // namespace orlin::store
