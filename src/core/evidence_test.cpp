/*
 * Checks address splitting, recipient matching, query reading and the exact JSON text of the
 * evidence records. The tests are table driven: a loop runs the rows and adds a trace, so a
 * failure names its row. Queries go through the reader and then the writer, which covers both
 * directions with one expected string. The written forms are compared byte for byte, so key order
 * and the choice between null and a missing key are part of what is checked.
 */
#include "core/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orlin::core {
namespace {

TEST(SplitAddress, TrimsStripsAndLowerCases) {
  struct Case {
    std::string_view input;
    std::optional<AddressParts> expected;
  };
  // The no-break space row needs both trims: the outer one uncovers the brackets, the inner one
  // drops the spaces next to the address. In "<@x>" the brackets go first, leaving "@x" with its
  // '@' at position 0, hence no result. The row holding only U+3000 trims to nothing, as that is
  // Unicode white space too.
  const Case cases[] = {
      {" \t<Ann.Lee@Example.ORG> ", AddressParts{"ann.lee", "example.org"}},
      {"<<ann@x.example>>", AddressParts{"ann", "x.example"}},
      {"\u00a0< ann@x.example >\u2003", AddressParts{"ann", "x.example"}},
      {"\"a@b\"@x.example", AddressParts{"\"a@b\"", "x.example"}},
      // Full Unicode lower case, not only A-Z.
      {"\u00c9LODIE@\u041f\u0420\u0418\u041c\u0415\u0420.RU",
       AddressParts{"\u00e9lodie", "\u043f\u0440\u0438\u043c\u0435\u0440.ru"}},
      {"no-at-sign", std::nullopt},
      {"@x.example", std::nullopt},
      {"ann@", std::nullopt},
      {"<@x>", std::nullopt},
      {"", std::nullopt},
      {" \u3000 ", std::nullopt},
  };
  for (const auto& c : cases) {
    // The loop shares one EXPECT line, so the trace is what tells which input failed.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(split_address(c.input), c.expected);
  }
}

// Matching is not symmetric, so the first two rows hold the same pair of addresses in both orders
// with opposite results.
TEST(RecipientMatches, PlusTagsAndDomains) {
  struct Case {
    std::string_view stored;
    std::string_view wanted;
    bool expected;
  };
  // Domains must be equal as text: a subdomain or a trailing dot is enough to fail. In the "+tag"
  // row the wanted "@x.example" has an empty local part and does not split, so the emptied stored
  // side has nothing to equal. The "not an address" row shows that identical texts still fail when
  // neither splits.
  constexpr Case kCases[] = {
      {"ann+news@x.example", "ann@x.example", true},
      {"ann@x.example", "ann+news@x.example", false},
      {"ann+news@x.example", "ann+news@x.example", true},
      {"ann+news@x.example", "ann+other@x.example", false},
      {"Ann@X.Example", "<ann@x.example>", true},
      {"ann@mail.x.example", "ann@x.example", false},
      {"ann@x.example", "ann@x.example.", false},
      {"ann+a+b@x.example", "ann@x.example", true},
      {"+tag@x.example", "@x.example", false},
      {"not an address", "not an address", false},
      {"ann@x.example", "", false},
  };
  for (const auto& c : kCases) {
    // The views are copied into std::string because a string_view cannot be joined to a literal
    // with +.
    SCOPED_TRACE(std::string(c.stored) + " vs " + std::string(c.wanted));
    EXPECT_EQ(recipient_matches(c.stored, c.wanted), c.expected);
  }
}

// One string carries either outcome: "ok " plus the query written back, or "err " plus the
// reader's error text.
TEST(EvidenceQuery, ReadsAndWritesBack) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view expected;
  };
  // The limits are probed on both sides or just past the edge: 4294967295 fits 32 bits and
  // 4294967296 does not, while 9223372036854775808 is one more than a signed 64-bit value can
  // hold. The short array reports length 3 although it has four elements, since the kind is not
  // counted. The inbound row gives until_ms a string and still reads, because that case has no
  // such field. With kind last, the reader must find the tag before it can assign the other
  // fields.
  constexpr Case kCases[] = {
      {"sent without recipient", R"({"kind":"sent","since_ms":-5,"until_ms":10})",
       R"(ok {"kind":"sent","since_ms":-5,"until_ms":10})"},
      {"sent with every key, kind last",
       R"({"recipient":"a@x","subject":"S","since_ms":1,"until_ms":2,"limit":4294967295,"kind":"sent"})",
       R"(ok {"kind":"sent","recipient":"a@x","subject":"S","since_ms":1,"until_ms":2,"limit":4294967295})"},
      {"inbound, nulls and unknown keys",
       R"({"kind":"inbound","recipient":"a@x","sender":null,"since_ms":3,"limit":null,"until_ms":"x"})",
       R"(ok {"kind":"inbound","recipient":"a@x","since_ms":3})"},
      {"sent array form", R"(["sent",null,"S",1,2,10])",
       R"(ok {"kind":"sent","subject":"S","since_ms":1,"until_ms":2,"limit":10})"},
      {"inbound array form", R"(["inbound","a@x","b@x",0,null])",
       R"(ok {"kind":"inbound","recipient":"a@x","sender":"b@x","since_ms":0})"},
      {"sent without until_ms", R"({"kind":"sent","since_ms":1})", "err missing field `until_ms`"},
      {"sent without since_ms", R"({"kind":"sent","until_ms":1})", "err missing field `since_ms`"},
      {"inbound without recipient", R"({"kind":"inbound","since_ms":1})",
       "err missing field `recipient`"},
      {"no kind", R"({"since_ms":1,"until_ms":2})", "err missing field `kind`"},
      {"unknown kind", R"({"kind":"outbound"})",
       "err unknown variant `outbound`, expected `sent` or `inbound`"},
      {"limit beyond 32 bits", R"({"kind":"sent","since_ms":1,"until_ms":2,"limit":4294967296})",
       "err invalid value: integer `4294967296`, expected u32"},
      {"since_ms beyond 64 bits signed",
       R"({"kind":"sent","since_ms":9223372036854775808,"until_ms":2})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {"a key twice", R"({"kind":"sent","since_ms":1,"since_ms":1,"until_ms":2})",
       "err duplicate field `since_ms`"},
      {"array too short", R"(["inbound","a@x",null,0])",
       "err invalid length 3, expected struct variant EvidenceQuery::Inbound with 4 elements"},
      {"a string", R"("sent")",
       R"(err invalid type: string "sent", expected internally tagged enum EvidenceQuery)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = read_json_text(c.json, read_evidence_query);
    // The result is dereferenced only on success. Rows in array form expect an object back, as the
    // writer has just that form.
    EXPECT_EQ(r ? "ok " + to_json(*r) : "err " + r.error().text(), c.expected);
  }
}

// Builds a sparse and a fuller variant of most records, so each optional field kind is seen both
// absent and present in the text.
TEST(EvidenceAnswers, WrittenForms) {
  // Initialised by position, so reordering the struct's members would shift these values. The
  // empty braces are sent_append_ref, subject and matches, which must come out as null.
  SubmissionEvidence submission{"d1", "<id@x>",  5,  "filed", "accepted",
                                {},   "journal", {}, {"b@x"}, {}};
  SubmissionEvidence matched = submission;
  matched.sent_append_ref = "Sent/12";
  matched.subject = "S";
  // Set to false, not true, to show that a negative answer is written as false and not as the null
  // of an absent one.
  matched.matches = false;

  // The empty braces differ in meaning: the first two are absent optionals written as null, the
  // next two are empty cc and bcc lists written as [], and the last is body_text, whose key is
  // left out.
  EvidenceMessage message{MessageId{"m1"},
                          ThreadId{"t1"},
                          AccountId{"a1"},
                          {},
                          {},
                          "a@x",
                          {"b@x"},
                          {},
                          {},
                          7,
                          {"sent"},
                          {}};
  EvidenceMessage with_body = message;
  // The subject stays absent here, so this row has a null key and a present body_text side by
  // side.
  with_body.body_text = "hello";
  with_body.message_id_header = "<id@x>";

  MessageEvidence evidence;
  evidence.source = "local";
  evidence.account_id = AccountId{"a1"};
  evidence.answered_at_ms = 9;
  // Recipient, subject and limit are absent, so the echoed query shrinks to its kind and the two
  // times, 1 and 2.
  evidence.query = evidence_query::Sent{{}, {}, 1, 2, {}};
  MessageEvidence full = evidence;
  full.messages = {message};
  full.incomplete_threads = {"t9"};
  full.submissions = {submission};
  // The cursor time is absent inside a record that is present, so freshness appears with a null in
  // it instead of being left out.
  full.freshness = ScopeFreshness{"sent", {"Sent"}, {}, true};
  full.never_sent = NeverSentVerdict{false, {"cursor never persisted"}};

  SearchMeta meta{SearchStatus::Ok, "local", "q", 2, 3, {}, {}, {}};
  SearchMeta full_meta = meta;
  full_meta.status = SearchStatus::Unavailable;
  full_meta.error = "index missing";
  // By position: 20 threads stored and 19 indexed, with attachment_content false and notes empty.
  // False and empty lists must still be written.
  full_meta.scope = SearchScope{{"a1"}, {FolderCoverage{"INBOX", 12}}, true,  20,
                                19,     {"subject", "body"},           false, {}};
  full_meta.control = ControlCheck{"canary", 1, true};

  // The first event has no time, reference or detail and expects three nulls; the second fills
  // them with 8, "Sent/12" and "ok". The last two empty braces are the submission, which is left
  // out, and the notes, which become [].
  MessageTimeline timeline{AccountId{"a1"},
                           MessageId{"m1"},
                           {},
                           {},
                           4,
                           {TimelineEvent{"submitted", {}, "journal", {}, {}},
                            TimelineEvent{"filed", 8, "imap", "Sent/12", "ok"}},
                           "unknown",
                           {},
                           {}};
  MessageTimeline timeline_with_submission = timeline;
  // Cleared on the copy only, so this row also covers an empty events list.
  timeline_with_submission.events.clear();
  timeline_with_submission.submission = submission;
  timeline_with_submission.notes = {"n"};

  struct Case {
    std::string_view name;
    std::string written;
    std::string_view expected;
  };
  // The JSON is produced while the table is built, before the loop starts, so the loop only
  // compares finished strings. Adjacent raw literals join into one expected text without any
  // separator.
  const Case cases[] = {
      {"submission with nulls", to_json(submission),
       R"({"draft_id":"d1","message_id_header":"<id@x>","submitted_at_ms":5,"filing_state":"filed","phase":"accepted","sent_append_ref":null,"attribution":"journal","subject":null,"recipients":["b@x"],"matches":null})"},
      {"submission with values", to_json(matched),
       R"({"draft_id":"d1","message_id_header":"<id@x>","submitted_at_ms":5,"filing_state":"filed","phase":"accepted","sent_append_ref":"Sent/12","attribution":"journal","subject":"S","recipients":["b@x"],"matches":false})"},
      {"message without body", to_json(message),
       R"({"message_id":"m1","thread_id":"t1","account_id":"a1","message_id_header":null,"subject":null,"from":"a@x","to":["b@x"],"cc":[],"bcc":[],"date_ms":7,"labels":["sent"]})"},
      {"message with body", to_json(with_body),
       R"({"message_id":"m1","thread_id":"t1","account_id":"a1","message_id_header":"<id@x>","subject":null,"from":"a@x","to":["b@x"],"cc":[],"bcc":[],"date_ms":7,"labels":["sent"],"body_text":"hello"})"},
      {"evidence without freshness or verdict", to_json(evidence),
       R"({"source":"local","account_id":"a1","answered_at_ms":9,"query":{"kind":"sent","since_ms":1,"until_ms":2},"messages":[],"incomplete_threads":[],"submissions":[]})"},
      {"evidence with everything", to_json(full),
       R"({"source":"local","account_id":"a1","answered_at_ms":9,"query":{"kind":"sent","since_ms":1,"until_ms":2},)"
       R"("messages":[{"message_id":"m1","thread_id":"t1","account_id":"a1","message_id_header":null,"subject":null,"from":"a@x","to":["b@x"],"cc":[],"bcc":[],"date_ms":7,"labels":["sent"]}],)"
       R"("incomplete_threads":["t9"],"submissions":[{"draft_id":"d1","message_id_header":"<id@x>","submitted_at_ms":5,"filing_state":"filed","phase":"accepted","sent_append_ref":null,"attribution":"journal","subject":null,"recipients":["b@x"],"matches":null}],)"
       R"("freshness":{"role":"sent","scope_keys":["Sent"],"cursor_persisted_at_ms":null,"backfill_pending":true},"never_sent":{"proven":false,"blockers":["cursor never persisted"]}})"},
      {"meta, optional parts left out", to_json(meta),
       R"({"status":"ok","source":"local","query":"q","hits":2,"answered_at_ms":3})"},
      {"meta with scope and control", to_json(full_meta),
       R"({"status":"unavailable","source":"local","query":"q","hits":2,"answered_at_ms":3,"error":"index missing",)"
       R"("scope":{"account_ids":["a1"],"folders":[{"folder":"INBOX","threads":12}],"archive_covered":true,"stored_threads":20,"indexed_threads":19,"fields":["subject","body"],"attachment_content":false,"notes":[]},)"
       R"("control":{"query":"canary","hits":1,"passed":true}})"},
      {"hit",
       to_json(LocalSearchHit{
           ThreadId{"t1"}, AccountId{"a1"}, {}, "snip", 6, "INBOX", {"inbox"}, {"subject"}, {}}),
       R"({"thread_id":"t1","account_id":"a1","subject":null,"snippet":"snip","last_message_at_ms":6,"primary_folder":"INBOX","labels":["inbox"],"matched":["subject"],"attachment_names":[]})"},
      {"timeline", to_json(timeline),
       R"({"account_id":"a1","message_id":"m1","message_id_header":null,"subject":null,"answered_at_ms":4,)"
       R"("events":[{"kind":"submitted","at_ms":null,"source":"journal","ref_id":null,"detail":null},{"kind":"filed","at_ms":8,"source":"imap","ref_id":"Sent/12","detail":"ok"}],)"
       R"("delivery":"unknown","notes":[]})"},
      {"timeline with submission", to_json(timeline_with_submission),
       R"({"account_id":"a1","message_id":"m1","message_id_header":null,"subject":null,"answered_at_ms":4,"events":[],"delivery":"unknown",)"
       R"("submission":{"draft_id":"d1","message_id_header":"<id@x>","submitted_at_ms":5,"filing_state":"filed","phase":"accepted","sent_append_ref":null,"attribution":"journal","subject":null,"recipients":["b@x"],"matches":null},"notes":["n"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

}  // namespace
}  // namespace orlin::core
