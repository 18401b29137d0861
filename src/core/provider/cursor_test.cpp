/*
 * Pins the stored form of sync cursors through three tables of cases. The first checks writing,
 * reading, the mid-way test and the debug text for the same cursor; the second feeds the reader
 * accepted input that differs from what the writer produces; the third feeds it input it must
 * refuse and compares the whole error text. The last two tables go through one helper that turns a
 * result into a single string. Expected texts are exact, so a change of key order, spacing or
 * wording fails here.
 */
#include "core/provider/cursor.h"

#include <gtest/gtest.h>

#include <string>

namespace orlin::core {
namespace {

using sync_cursor::Gmail;
using sync_cursor::Graph;
using sync_cursor::Imap;

// Folds success and failure into one string, so a single comparison covers both. When a case lands
// on the wrong side, the failure message shows the unexpected cursor or the error text.
std::string outcome(const Result<SyncCursor, json::Error>& r) {
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

// The rows cover each backend with its optional fields absent and present. The limits are
// 18446744073709551615 (2^64 - 1) and 4294967295 (2^32 - 1), which would come out changed if a
// value passed through a signed or narrower type on the way.
TEST(SyncCursor, WritesEachCaseAndReadsItBack) {
  const struct {
    const char* name;
    // Built as aggregates, so values follow the declaration order of the struct's fields and {}
    // leaves an optional absent. In Imap{"Sent", 9, 10, 7, {}} the 7 is highest_mod_seq and the
    // backfill is absent. Reordering fields in the header would silently change what the rows mean
    // wherever the types still fit.
    SyncCursor cursor;
    // Serves as the expected output and as the input of the read back. It must therefore be the
    // writer's exact compact text, with "backend" first and the fields in the order they are
    // written.
    const char* json;
    // True only for the field that marks unfinished work: the Imap row with a modseq of 7 and no
    // backfill expects false, while the one with a backfill position expects true.
    bool mid_way;
    const char* diagnostic;
  } kCases[] = {
      {"gmail without page token: two keys", Gmail{5, {}}, R"({"backend":"gmail","history_id":5})",
       false, "Gmail { history_id: 5, backfill_page_token: None }"},
      {"gmail with page token", Gmail{18446744073709551615u, "p\"2"},
       R"({"backend":"gmail","history_id":18446744073709551615,"backfill_page_token":"p\"2"})",
       true, R"(Gmail { history_id: 18446744073709551615, backfill_page_token: Some("p\"2") })"},
      {"fresh graph: folder null, no mid_round", Graph{"", {}, false},
       R"({"backend":"graph","delta_link":"","folder":null})", false,
       R"(Graph { delta_link: "", folder: None, mid_round: false })"},
      {"graph mid round", Graph{"https://graph.example/delta?$deltatoken=a", "AAMk=", true},
       R"({"backend":"graph","delta_link":"https://graph.example/delta?$deltatoken=a","folder":"AAMk=","mid_round":true})",
       true,
       R"(Graph { delta_link: "https://graph.example/delta?$deltatoken=a", folder: Some("AAMk="), mid_round: true })"},
      {"imap without modseq or backfill: both null", Imap{"INBOX", 1, 2, {}, {}},
       R"({"backend":"imap","mailbox":"INBOX","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})",
       false,
       R"(Imap { mailbox: "INBOX", uid_validity: 1, uid_next: 2, highest_mod_seq: None, backfill_next_seq: None })"},
      {"imap at the widths' limits",
       Imap{"Archive/2024", 4294967295u, 4294967295u, 18446744073709551615u, 4294967295u},
       R"({"backend":"imap","mailbox":"Archive/2024","uid_validity":4294967295,"uid_next":4294967295,"highest_mod_seq":18446744073709551615,"backfill_next_seq":4294967295})",
       true,
       R"(Imap { mailbox: "Archive/2024", uid_validity: 4294967295, uid_next: 4294967295, highest_mod_seq: Some(18446744073709551615), backfill_next_seq: Some(4294967295) })"},
      {"imap with a modseq only", Imap{"Sent", 9, 10, 7, {}},
       R"({"backend":"imap","mailbox":"Sent","uid_validity":9,"uid_next":10,"highest_mod_seq":7,"backfill_next_seq":null})",
       false,
       R"(Imap { mailbox: "Sent", uid_validity: 9, uid_next: 10, highest_mod_seq: Some(7), backfill_next_seq: None })"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(c.cursor), c.json);
    // Parses the literal from the table and not the writer's output, so a mistake made the same
    // way in writer and reader cannot cancel itself out.
    auto back = parse_sync_cursor(c.json);
    // Has to be an ASSERT, since the next line dereferences the result. A failure here ends the
    // test, so later rows do not run; the EXPECT lines let the loop go on.
    ASSERT_TRUE(back) << back.error().text();
    // Variant equality needs the same alternative as well as equal fields, so a cursor read as the
    // wrong backend fails too.
    EXPECT_EQ(*back, c.cursor);
    EXPECT_EQ(is_mid_way(c.cursor), c.mid_way);
    EXPECT_EQ(diagnostic(c.cursor), c.diagnostic);
  }
}

// Accepted input need not match the written form, but what is written back is normalised: a null
// page token and a false mid_round vanish, while a missing Imap optional comes back as null. The
// history id 9007199254740993 is 2^53 + 1, which a double cannot hold and would round to
// 9007199254740992.
TEST(SyncCursor, ReadsBothShapes) {
  const struct {
    const char* name;
    // In array rows the place decides the field. ["imap","INBOX",1,2,3,4] gives uid_validity 1,
    // uid_next 2, highest_mod_seq 3 and backfill_next_seq 4; the shortest Imap array stops after
    // highest_mod_seq, here null.
    const char* input;
    const char* expected;  // the cursor written back
  } kCases[] = {
      {"backend last", R"({"history_id":5,"backend":"gmail"})",
       R"({"backend":"gmail","history_id":5})"},
      {"unknown keys ignored", R"({"backend":"graph","x":[1,{"y":2}],"delta_link":"d","v":2})",
       R"({"backend":"graph","delta_link":"d","folder":null})"},
      {"null optionals read as absent",
       R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})",
       R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})"},
      {"missing optionals read as absent",
       R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":2})",
       R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})"},
      {"null page token", R"({"backend":"gmail","history_id":5,"backfill_page_token":null})",
       R"({"backend":"gmail","history_id":5})"},
      {"mid_round false is left out again",
       R"({"backend":"graph","delta_link":"d","folder":null,"mid_round":false})",
       R"({"backend":"graph","delta_link":"d","folder":null})"},
      {"history id above 2^53 exactly", R"({"backend":"gmail","history_id":9007199254740993})",
       R"({"backend":"gmail","history_id":9007199254740993})"},
      {"gmail array without token", R"(["gmail",5])", R"({"backend":"gmail","history_id":5})"},
      {"gmail array with token", R"(["gmail",5,"p"])",
       R"({"backend":"gmail","history_id":5,"backfill_page_token":"p"})"},
      {"graph array with only the link", R"(["graph","d"])",
       R"({"backend":"graph","delta_link":"d","folder":null})"},
      {"graph array in full", R"(["graph","d",null,true])",
       R"({"backend":"graph","delta_link":"d","folder":null,"mid_round":true})"},
      {"imap array with null modseq, no backfill", R"(["imap","INBOX",1,2,null])",
       R"({"backend":"imap","mailbox":"INBOX","uid_validity":1,"uid_next":2,"highest_mod_seq":null,"backfill_next_seq":null})"},
      {"imap array in full", R"(["imap","INBOX",1,2,3,4])",
       R"({"backend":"imap","mailbox":"INBOX","uid_validity":1,"uid_next":2,"highest_mod_seq":3,"backfill_next_seq":4})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One side of the + must be a std::string, because two character pointers cannot be added.
    EXPECT_EQ(outcome(parse_sync_cursor(c.input)), std::string("ok ") + c.expected);
  }
}

// The refusals fall into groups: a bad or missing tag, repeated or missing fields, numbers out of
// range, wrong JSON types, arrays of the wrong length, and input that is neither object nor array.
// A repeated key is refused even when both values agree, as with "backend" given twice as "gmail".
TEST(SyncCursor, RefusesEveryOtherShapeWithTheReadersText) {
  const struct {
    const char* name;
    // Range rows sit just past the limit: 4294967296 is 2^32, one more than a u32 holds, and -1 is
    // one below its lowest value. A history id of 1.0 is refused although its value is whole,
    // because it is written as floating point.
    const char* input;
    // Missing fields are reported in table order, not input order: with only uid_next given,
    // mailbox is named although uid_validity is missing too. Array lengths leave out the case
    // name, so ["imap","INBOX",1,2] counts as 3, and seven elements in all count as 6. Only the
    // row whose text does not parse has a position; its input is 19 characters long, hence column
    // 19.
    const char* error;
  } kCases[] = {
      {"upper-case case name", R"({"backend":"IMAP","mailbox":"I","uid_validity":1,"uid_next":2})",
       "unknown variant `IMAP`, expected one of `gmail`, `graph`, `imap`"},
      {"numeric case name", R"({"backend":2,"mailbox":"I","uid_validity":1,"uid_next":2})",
       "invalid type: integer `2`, expected variant identifier"},
      {"no backend", R"({"mailbox":"I","uid_validity":1,"uid_next":2})", "missing field `backend`"},
      {"backend twice", R"({"backend":"gmail","history_id":1,"backend":"gmail"})",
       "duplicate field `backend`"},
      {"field twice", R"({"backend":"gmail","history_id":1,"history_id":2})",
       "duplicate field `history_id`"},
      {"missing history id", R"({"backend":"gmail","backfill_page_token":"p"})",
       "missing field `history_id`"},
      {"missing delta link", R"({"backend":"graph","mid_round":true})",
       "missing field `delta_link`"},
      {"imap reports the first missing field", R"({"backend":"imap","uid_next":2})",
       "missing field `mailbox`"},
      {"imap missing uid_validity", R"({"backend":"imap","uid_next":2,"mailbox":"I"})",
       "missing field `uid_validity`"},
      {"imap missing uid_next", R"({"backend":"imap","uid_validity":1,"mailbox":"I"})",
       "missing field `uid_next`"},
      {"uid_validity beyond 32 bits",
       R"({"backend":"imap","mailbox":"I","uid_validity":4294967296,"uid_next":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative uid_next", R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":-1})",
       "invalid value: integer `-1`, expected u32"},
      {"backfill beyond 32 bits",
       R"({"backend":"imap","mailbox":"I","uid_validity":1,"uid_next":2,"backfill_next_seq":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"history id as text", R"({"backend":"gmail","history_id":"5"})",
       R"(invalid type: string "5", expected u64)"},
      {"history id with a fraction", R"({"backend":"gmail","history_id":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {"mid_round null", R"({"backend":"graph","delta_link":"d","mid_round":null})",
       "invalid type: null, expected a boolean"},
      {"mid_round as text", R"({"backend":"graph","delta_link":"d","mid_round":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"folder as number", R"({"backend":"graph","delta_link":"d","folder":5})",
       "invalid type: integer `5`, expected a string"},
      {"mailbox null", R"({"backend":"imap","mailbox":null,"uid_validity":1,"uid_next":2})",
       "invalid type: null, expected a string"},
      {"imap array without modseq", R"(["imap","INBOX",1,2])",
       "invalid length 3, expected struct variant SyncCursor::Imap with 5 elements"},
      {"imap array too long", R"(["imap","INBOX",1,2,null,null,null])",
       "invalid length 6, expected 5 elements in sequence"},
      {"gmail array without history id", R"(["gmail"])",
       "invalid length 0, expected struct variant SyncCursor::Gmail with 2 elements"},
      {"graph array too long", R"(["graph","d",null,false,1])",
       "invalid length 4, expected 3 elements in sequence"},
      {"empty array", "[]", "missing field `backend`"},
      {"array with unknown case", R"(["pop3",1])",
       "unknown variant `pop3`, expected one of `gmail`, `graph`, `imap`"},
      {"string", R"("imap")",
       R"(invalid type: string "imap", expected internally tagged enum SyncCursor)"},
      {"number", "7", "invalid type: integer `7`, expected internally tagged enum SyncCursor"},
      {"null", "null", "invalid type: null, expected internally tagged enum SyncCursor"},
      {"boolean", "true",
       "invalid type: boolean `true`, expected internally tagged enum SyncCursor"},
      {"text that does not parse", R"({"backend":"gmail",)",
       "EOF while parsing a value at line 1 column 19"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The "err " prefix makes a row fail if its input is accepted, whatever cursor comes out.
    EXPECT_EQ(outcome(parse_sync_cursor(c.input)), std::string("err ") + c.error);
  }
}

}  // namespace
}  // namespace orlin::core
