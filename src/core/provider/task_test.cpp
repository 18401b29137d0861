/*
 * Pins how mail tasks are written as JSON, read back and refused. Each test runs a table of named
 * cases and compares whole texts, so key order, spacing and error wording are all part of what is
 * checked. Reading goes through two small helpers that flatten a result into one string. Tasks
 * built in code are written and read back, loose inputs are reduced to the written form, and bad
 * inputs must give an exact error. The last test covers numbers in place of op names, which are
 * accepted only when the caller asks for that.
 */
#include "core/provider/task.h"

#include <gtest/gtest.h>

#include <string>

namespace orlin::core {
namespace {

using Kind = FolderRole::Kind;
using namespace mail_task;

// Tail of the error for an unknown op, shared by the cases that expect it. The names stand in the
// order of the numeric indices tested at the end: `set_unread` is 0, `empty_trash` is 9 and
// `set_focused_override` is 13. A new op has to be added here in its place, or the unknown-variant
// cases fail.
constexpr const char* kAllOps =
    "expected one of `set_unread`, `set_starred`, `add_label`, `remove_label`, `archive`, "
    "`move`, `save_draft`, `send_draft`, `discard_draft`, `empty_trash`, `create_folder`, "
    "`rename_folder`, `delete_folder`, `set_focused_override`";

// Flattens a result so that one EXPECT_EQ covers success and failure. The prefix keeps the two
// apart: an accepted task can't pass for an error, and a mismatch prints either the error or the
// whole task. Comparing the written text also means the tests need no equality operator on
// MailTask.
std::string outcome(const Result<MailTask, json::Error>& r) {
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

// Parses the text first and hands the value to read_mail_task, because that call takes the
// NumericOp choice, while parse_mail_task is called here with text alone. Text that isn't JSON
// comes back as "err ..." too, so a typo in a table shows up as a readable mismatch.
std::string read_value(std::string_view text, NumericOp numeric_op) {
  auto parsed = json::parse(text);
  if (!parsed) return "err " + parsed.error().text();
  return outcome(read_mail_task(*parsed, numeric_op));
}

// Round trip for tasks built in code. An absent optional is not written the same way everywhere:
// `move` leaves out `from` and `create_folder` leaves out `parent`, but `save_draft` writes
// `"from_identity":null`. A role is written as a bare name such as "spam", a custom folder as
// {"custom":"L 1"}. A new op needs a row here, since nothing else in the loop would notice that it
// is missing.
TEST(MailTask, WritesEveryCaseWithOpFirst) {
  const struct {
    const char* name;
    MailTask task;
    // Held apart from the JSON so that op_name is checked against the same spelling the writer
    // puts under "op".
    const char* op;
    const char* json;
  } kCases[] = {
      {"set_unread", SetUnread{MessageId{"gml/1"}, true}, "set_unread",
       R"({"op":"set_unread","message_id":"gml/1","unread":true})"},
      {"set_starred", SetStarred{MessageId{"gph/2"}, false}, "set_starred",
       R"({"op":"set_starred","message_id":"gph/2","starred":false})"},
      {"add_label with a role", AddLabel{MessageId{"m"}, Kind::Spam}, "add_label",
       R"({"op":"add_label","message_id":"m","label":"spam"})"},
      {"remove_label with a custom label", RemoveLabel{MessageId{"m"}, FolderRole::custom("L 1")},
       "remove_label", R"({"op":"remove_label","message_id":"m","label":{"custom":"L 1"}})"},
      {"archive", Archive{MessageId{"m"}}, "archive", R"({"op":"archive","message_id":"m"})"},
      {"move without from", Move{MessageId{"m"}, Kind::Trash, {}}, "move",
       R"({"op":"move","message_id":"m","to":"trash"})"},
      {"move writes to before from",
       Move{MessageId{"m"}, FolderRole::custom("Work"), FolderRole(Kind::Inbox)}, "move",
       R"({"op":"move","message_id":"m","to":{"custom":"Work"},"from":"inbox"})"},
      {"save_draft without identity: null", SaveDraft{"d-1", "Subject: x\r\n\r\nbody", {}},
       "save_draft",
       R"({"op":"save_draft","draft_id":"d-1","rfc822":"Subject: x\r\n\r\nbody","from_identity":null})"},
      {"save_draft with identity", SaveDraft{"d-1", "", EmailAddress{"Me", "me@x"}}, "save_draft",
       R"({"op":"save_draft","draft_id":"d-1","rfc822":"","from_identity":{"display_name":"Me","email":"me@x"}})"},
      {"send_draft", SendDraft{"d-1", "n1;sha256=ab"}, "send_draft",
       R"({"op":"send_draft","draft_id":"d-1","intent":"n1;sha256=ab"})"},
      {"discard_draft", DiscardDraft{"d-1"}, "discard_draft",
       R"({"op":"discard_draft","draft_id":"d-1"})"},
      {"empty_trash holds only op", EmptyTrash{}, "empty_trash", R"({"op":"empty_trash"})"},
      {"create_folder at top level", CreateFolder{"Receipts", {}}, "create_folder",
       R"({"op":"create_folder","name":"Receipts"})"},
      {"create_folder under a parent", CreateFolder{"2024", "Receipts"}, "create_folder",
       R"({"op":"create_folder","name":"2024","parent":"Receipts"})"},
      {"rename_folder", RenameFolder{"Receipts", "Bills"}, "rename_folder",
       R"({"op":"rename_folder","key":"Receipts","new_name":"Bills"})"},
      {"delete_folder", DeleteFolder{"Bills"}, "delete_folder",
       R"({"op":"delete_folder","key":"Bills"})"},
      {"set_focused_override", SetFocusedOverride{"news@x", true}, "set_focused_override",
       R"({"op":"set_focused_override","sender_address":"news@x","focused":true})"},
  };
  for (const auto& c : kCases) {
    // EXPECT_EQ doesn't stop the loop, so several cases can fail in one run; the trace tells which
    // row each failure belongs to.
    SCOPED_TRACE(c.name);
    // Compared as text, not as parsed JSON, so a writer that emits the right keys in another order
    // fails.
    EXPECT_EQ(to_json(c.task), c.json);
    EXPECT_EQ(op_name(c.task), c.op);
    // The parsed-value form carries the same keys and values.
    EXPECT_EQ(json::to_text(to_json_value(c.task)), c.json);
    // What was written reads back to the same task, from text and from the value form.
    EXPECT_EQ(outcome(parse_mail_task(c.json)), std::string("ok ") + c.json);
    EXPECT_EQ(outcome(read_mail_task(to_json_value(c.task))), std::string("ok ") + c.json);
  }
}

// Looser inputs the reader accepts, each with the one form it is written back in. In an object the
// keys may come in any order, and a null optional counts as absent. In an array the op comes first
// and the fields follow by position, with a trailing optional free to be left off:
// ["move","m","trash"] gives message_id "m", to "trash" and no from. A bare address "me@x" becomes
// an object whose display_name is null. The send_draft token is taken as plain text at this stage.
TEST(MailTask, ReadsObjectAndArrayForms) {
  const struct {
    const char* name;
    const char* input;
    const char* expected;  // the task written back
  } kCases[] = {
      {"op need not come first", R"({"message_id":"m","op":"archive"})",
       R"({"op":"archive","message_id":"m"})"},
      {"the queue's version key is ignored",
       R"({"v":1,"op":"set_unread","message_id":"m","unread":false})",
       R"({"op":"set_unread","message_id":"m","unread":false})"},
      {"empty_trash ignores every other key", R"({"op":"empty_trash","message_id":"m","x":[1]})",
       R"({"op":"empty_trash"})"},
      {"empty_trash ignores repeated keys", R"({"op":"empty_trash","k":1,"k":2})",
       R"({"op":"empty_trash"})"},
      {"move without from", R"({"op":"move","message_id":"m","to":"trash"})",
       R"({"op":"move","message_id":"m","to":"trash"})"},
      {"move with null from", R"({"op":"move","message_id":"m","to":"trash","from":null})",
       R"({"op":"move","message_id":"m","to":"trash"})"},
      {"move from before to", R"({"op":"move","from":{"custom":"X"},"message_id":"m","to":"all"})",
       R"({"op":"move","message_id":"m","to":"all","from":{"custom":"X"}})"},
      {"move roles in object form", R"({"op":"move","message_id":"m","to":{"trash":null}})",
       R"({"op":"move","message_id":"m","to":"trash"})"},
      {"create_folder with null parent", R"({"op":"create_folder","name":"N","parent":null})",
       R"({"op":"create_folder","name":"N"})"},
      {"save_draft without identity", R"({"op":"save_draft","draft_id":"d","rfc822":"r"})",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":null})"},
      {"save_draft with a bare address",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":"me@x"})",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":{"display_name":null,"email":"me@x"}})"},
      {"save_draft with an address object",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":{"email":"me@x","display_name":"Me"}})",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":{"display_name":"Me","email":"me@x"}})"},
      {"send_draft token is not checked here",
       R"({"op":"send_draft","draft_id":"d","intent":"no token"})",
       R"({"op":"send_draft","draft_id":"d","intent":"no token"})"},
      {"empty texts are valid", R"({"op":"rename_folder","key":"","new_name":""})",
       R"({"op":"rename_folder","key":"","new_name":""})"},
      {"set_unread array", R"(["set_unread","m",true])",
       R"({"op":"set_unread","message_id":"m","unread":true})"},
      {"move array without from", R"(["move","m","trash"])",
       R"({"op":"move","message_id":"m","to":"trash"})"},
      {"move array with from", R"(["move","m","trash",{"custom":"Work"}])",
       R"({"op":"move","message_id":"m","to":"trash","from":{"custom":"Work"}})"},
      {"save_draft array without identity", R"(["save_draft","d","r"])",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":null})"},
      {"save_draft array with a bare address", R"(["save_draft","d","r","me@x"])",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":{"display_name":null,"email":"me@x"}})"},
      {"create_folder array without parent", R"(["create_folder","N"])",
       R"({"op":"create_folder","name":"N"})"},
      {"empty_trash array", R"(["empty_trash"])", R"({"op":"empty_trash"})"},
      {"set_focused_override array", R"(["set_focused_override","a@x",false])",
       R"({"op":"set_focused_override","sender_address":"a@x","focused":false})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Array input is written back as an object too, so an array row also proves that each position
    // landed under the right key.
    EXPECT_EQ(outcome(parse_mail_task(c.input)), std::string("ok ") + c.expected);
  }
}

// Exact error texts, including which error wins when an input has several. Values are checked as
// they are met and absences only afterwards: {"op":"set_starred","starred":1} lacks message_id,
// yet the error is about the integer 1. Lengths in array errors leave out the op, so
// ["archive","m1","m2"] has length 2. For a short `move` the text speaks of 3 elements although
// `from` may be left off. The unclosed object in the last row is 15 characters long, hence column
// 15.
TEST(MailTask, RefusesWithTheReadersText) {
  const struct {
    const char* name;
    const char* input;
    // The error text without the "err " prefix, which the loop adds. It is a std::string because
    // some rows join kAllOps to their own beginning at run time.
    std::string error;
  } kCases[] = {
      {"op differs in letter case", R"({"op":"Archive","message_id":"m"})",
       std::string("unknown variant `Archive`, ") + kAllOps},
      {"a local rule action is no op", R"({"op":"mark_read","message_id":"m"})",
       std::string("unknown variant `mark_read`, ") + kAllOps},
      {"op twice", R"({"op":"archive","message_id":"m","op":"archive"})", "duplicate field `op`"},
      {"no op", R"({"message_id":"m"})", "missing field `op`"},
      {"empty array", "[]", "missing field `op`"},
      {"numeric op on a stored task", R"({"op":4,"message_id":"m"})",
       "invalid type: integer `4`, expected variant identifier"},
      {"null", "null", "invalid type: null, expected internally tagged enum MailTask"},
      {"string", R"("archive")",
       R"(invalid type: string "archive", expected internally tagged enum MailTask)"},
      {"number", "3", "invalid type: integer `3`, expected internally tagged enum MailTask"},
      {"unread as text", R"({"op":"set_unread","message_id":"m","unread":"true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {"null message id", R"({"op":"set_unread","message_id":null,"unread":true})",
       "invalid type: null, expected a string"},
      {"missing flag", R"({"op":"set_unread","message_id":"m"})", "missing field `unread`"},
      {"a bad value is reported before a missing field", R"({"op":"set_starred","starred":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"field twice", R"({"op":"archive","message_id":"a","message_id":"b"})",
       "duplicate field `message_id`"},
      {"missing intent", R"({"op":"send_draft","draft_id":"d"})", "missing field `intent`"},
      {"null intent", R"({"op":"send_draft","draft_id":"d","intent":null})",
       "invalid type: null, expected a string"},
      {"label not a role", R"({"op":"add_label","message_id":"m","label":"Inbox"})",
       "unknown variant `Inbox`, expected one of `inbox`, `sent`, `drafts`, `spam`, `trash`, "
       "`archive`, `all`, `custom`"},
      {"bare custom label", R"({"op":"add_label","message_id":"m","label":"custom"})",
       "invalid type: unit variant, expected newtype variant"},
      {"from not a role", R"({"op":"move","message_id":"m","to":"trash","from":7})",
       "invalid type: integer `7`, expected string or map"},
      {"identity of neither shape",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":5})",
       "data did not match any variant of untagged enum EmailAddrOrString"},
      {"identity object without email",
       R"({"op":"save_draft","draft_id":"d","rfc822":"r","from_identity":{"display_name":"x"}})",
       "data did not match any variant of untagged enum EmailAddrOrString"},
      {"null parent is fine but a number is not", R"({"op":"create_folder","name":"N","parent":1})",
       "invalid type: integer `1`, expected a string"},
      {"archive array holding only the op", R"(["archive"])",
       "invalid length 0, expected struct variant MailTask::Archive with 1 element"},
      {"archive array with two after the op", R"(["archive","m1","m2"])",
       "invalid length 2, expected 1 element in sequence"},
      {"move array without to", R"(["move","m"])",
       "invalid length 1, expected struct variant MailTask::Move with 3 elements"},
      {"move array too long", R"(["move","m","trash",null,1])",
       "invalid length 4, expected 3 elements in sequence"},
      {"send_draft array without intent", R"(["send_draft","d"])",
       "invalid length 1, expected struct variant MailTask::SendDraft with 2 elements"},
      {"empty_trash array with more", R"(["empty_trash",1])",
       "invalid length 1, expected 0 elements in sequence"},
      {"array with unknown op", R"(["mark_read","m"])",
       std::string("unknown variant `mark_read`, ") + kAllOps},
      {"text that does not parse", R"({"op":"archive")",
       "EOF while parsing an object at line 1 column 15"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A task that is wrongly accepted comes out as "ok ..." and so fails here, with the task shown
    // in the message.
    EXPECT_EQ(outcome(parse_mail_task(c.input)), "err " + c.error);
  }
}

// With NumericOp::Allow the op may be its position in the op list, in both forms: [9] is
// `empty_trash`. Both ends are tested, 0 and 13 being accepted and 14 being refused as a value out
// of range, whereas -1 is refused as the wrong type. Inserting an op ahead of others would shift
// their numbers and so change what an existing number means.
TEST(MailTask, NumericOpOnlyWhereAllowed) {
  const struct {
    const char* name;
    const char* input;
    NumericOp numeric_op;
    // Carries its own "ok " or "err " prefix, unlike the tables above, because this one mixes
    // accepted and refused inputs.
    std::string expected;
  } kCases[] = {
      {"index 0", R"({"op":0,"message_id":"m","unread":true})", NumericOp::Allow,
       R"(ok {"op":"set_unread","message_id":"m","unread":true})"},
      {"index 13", R"({"op":13,"sender_address":"a@x","focused":false})", NumericOp::Allow,
       R"(ok {"op":"set_focused_override","sender_address":"a@x","focused":false})"},
      {"index in array form", "[9]", NumericOp::Allow, R"(ok {"op":"empty_trash"})"},
      {"names still work", R"({"op":"archive","message_id":"m"})", NumericOp::Allow,
       R"(ok {"op":"archive","message_id":"m"})"},
      {"index 14", R"({"op":14})", NumericOp::Allow,
       "err invalid value: integer `14`, expected variant index 0 <= i < 14"},
      {"negative index", R"({"op":-1})", NumericOp::Allow,
       "err invalid type: integer `-1`, expected variant identifier"},
      {"refused on the other paths", R"({"op":0,"message_id":"m","unread":true})",
       NumericOp::Refuse, "err invalid type: integer `0`, expected variant identifier"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Goes through read_value so that the row's own NumericOp reaches the reader; the same numeric
    // op is accepted or refused depending on it.
    EXPECT_EQ(read_value(c.input, c.numeric_op), c.expected);
  }
}

}  // namespace
}  // namespace orlin::core
