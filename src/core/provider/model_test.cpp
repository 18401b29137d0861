/*
 * Pins the exact JSON, time and error texts of the mail model types by comparing whole strings.
 * Values leave through to_json and enter through read_json_text with a reader function; the
 * outcome helpers fold the success or failure of a read into one string. A successful read is
 * shown by writing the value out again, so the reading tables lean on the written forms that the
 * first test checks. Two builder functions supply the messages shared by the writing and the
 * read-back tests.
 */
#include "core/provider/model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace orlin::core {
namespace {

using namespace std::chrono_literals;
using Kind = FolderRole::Kind;

// Counts from midnight UTC of the given day, since sys_days carries no time zone. Hours and
// minutes convert to nanoseconds without loss, so at(2024/5/1, 9h + 30min) is the instant written
// as 2024-05-01T09:30:00Z.
Instant at(std::chrono::year_month_day day, std::chrono::nanoseconds since_midnight) {
  return Instant(std::chrono::sys_days(day)) + since_midnight;
}

// Falls on a whole second on purpose of the tables below: they add 250ms, 250us or 1ns and expect
// exactly those fraction digits. The expected texts spell this date out, so changing it means
// changing them too.
const Instant kMay1 = at(std::chrono::year{2024} / 5 / 1, 9h + 30min);

// "ok <written form>" or "err <error text>", so one table can hold both outcomes.
template <class T>
std::string outcome(const Result<T, json::Error>& r) {
  // The error branch comes first because the value may be dereferenced only after a successful
  // read.
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}
// Chosen over the template for optional addresses, because a plain function wins when both match
// equally well. It gives a successful read without an address its own text, "ok none", which
// differs from an address whose email is empty.
std::string outcome(const Result<std::optional<EmailAddress>, json::Error>& r) {
  if (!r) return "err " + r.error().text();
  // The first star leaves the Result and the second leaves the optional, so the optional is tested
  // before the second one is applied.
  return *r ? "ok " + to_json(**r) : "ok none";
}

// The reader decides the value type, and with it which outcome overload runs: read_email_address
// goes to the template, de_email_addr_or_string to the optional overload. Text that does not parse
// and JSON of the wrong shape both come back as "err ...", so a table row need not say which stage
// refused it.
template <class F>
std::string read_outcome(std::string_view text, F read) {
  return outcome(read_json_text(text, read));
}

// Sets only the identifiers, the sender and the date. Everything else stays at its default, so the
// expected text for this message also fixes those defaults: importance normal, both flags false,
// body_rev 0 and empty lists.
Message minimal_message() {
  Message m;
  m.message_id = MessageId{"m1"};
  m.thread_id = ThreadId{"t1"};
  m.account_id = AccountId{"a1"};
  // The empty braces mean no display name, which is written as null and not as an empty string.
  m.from = EmailAddress{{}, "a@x.example"};
  m.date = kMay1 + 250ms;
  return m;
}

// Starts from the minimal message and gives every field left at its default there another value,
// so that a field dropped or swapped by the writer changes the text. A field added to the record
// needs a value here to be covered in the same way.
Message full_message() {
  Message m = minimal_message();
  m.subject = "Re: \"plans\"";
  m.from = EmailAddress{"Ann", "ann@x.example"};
  // One recipient without a name and one with a name put both forms of an address into a single
  // list, for the written text as well as for the read-back test.
  m.to = {EmailAddress{{}, "bob@y.example"}, EmailAddress{"Cy", "cy@y.example"}};
  m.cc = {EmailAddress{{}, "dee@y.example"}};
  m.bcc = {EmailAddress{{}, "eve@y.example"}};
  m.reply_to = EmailAddress{{}, "list@x.example"};
  m.body_html = "<p>hi</p>";
  m.body_text = "hi\n";
  // This attachment has a content id and the next one has none, so the text shows both a string
  // and null for content_id.
  m.inline_attachments = {AttachmentRef{"att-1", "logo.png", "image/png", 512, "<logo@x>"}};
  m.attachments = {AttachmentRef{"att-2", "a.pdf", "application/pdf", 70000, {}}};
  m.in_reply_to = "<prev@x>";
  m.message_id_header = "<this@x>";
  m.list_id = "dev.lists.x.example";
  m.list_unsubscribe = "<https://x.example/u>";
  m.list_unsubscribe_post = "List-Unsubscribe=One-Click";
  m.authentication_results = "mx.example; dkim=pass";
  // Mixes a built-in role with a custom one: the list is written as
  // ["inbox",{"custom":"Label_7"}], a bare string beside an object.
  m.labels = {Kind::Inbox, FolderRole::custom("Label_7")};
  m.is_read = true;
  m.is_starred = true;
  m.importance = MessageImportance::High;
  m.body_rev = 1;
  return m;
}

// Comparing the whole text makes key order, spacing and the treatment of absent values part of the
// contract. Absent values are written as null with their key, except list_id and limit_bytes,
// whose keys disappear altogether. A quota of 1024 bytes without a limit therefore goes straight
// from used_bytes to resource.
TEST(MailModel, WritesEveryRecordInItsExactForm) {
  // Subject and snippet are left unset and must appear as null. The flag is called starred in this
  // record, while a message writes it as is_starred.
  ThreadHeader thread;
  thread.thread_id = ThreadId{"t1"};
  thread.account_id = AccountId{"a1"};
  thread.participants = {EmailAddress{"Ann", "ann@x.example"}};
  thread.message_count = 3;
  thread.unread_count = 1;
  thread.has_attachment = true;
  thread.labels = {Kind::Inbox};
  // A whole second is written without a fraction, 09:30:00Z, whereas the messages carry 250ms more
  // and are written as 09:30:00.250Z.
  thread.last_message_at = kMay1;
  thread.importance = MessageImportance::Low;
  thread.starred = true;

  const struct {
    const char* name;
    // Filled while the table is being built, so all conversions have run before the loop starts
    // and the loop only compares.
    std::string written;
    std::string expected;
  } kCases[] = {
      {"address without a name: display_name first, null", to_json(EmailAddress{{}, "a@x.example"}),
       R"({"display_name":null,"email":"a@x.example"})"},
      {"address texts are escaped", to_json(EmailAddress{"A \"B\"\n", "a\\b@x"}),
       R"({"display_name":"A \"B\"\n","email":"a\\b@x"})"},
      {"attachment without content id", to_json(AttachmentRef{"id", "f.txt", "text/plain", 0, {}}),
       R"({"attachment_id":"id","filename":"f.txt","mime_type":"text/plain","size_bytes":0,"content_id":null})"},
      {"attachment of the largest size",
       to_json(AttachmentRef{"id", "f", "t/p", std::numeric_limits<std::uint64_t>::max(), "<c>"}),
       R"({"attachment_id":"id","filename":"f","mime_type":"t/p","size_bytes":18446744073709551615,"content_id":"<c>"})"},
      {"roles: seven bare strings, custom as an object",
       to_json(std::vector<FolderRole>{Kind::Inbox, Kind::Sent, Kind::Drafts, Kind::Spam,
                                       Kind::Trash, Kind::Archive, Kind::All,
                                       FolderRole::custom("L")}),
       R"(["inbox","sent","drafts","spam","trash","archive","all",{"custom":"L"}])"},
      {"a custom role named inbox stays custom", to_json(FolderRole::custom("inbox")),
       R"({"custom":"inbox"})"},
      {"empty lists are [] ", to_json(std::vector<FolderRole>{}), "[]"},
      {"importance",
       to_json(std::vector<MessageImportance>{MessageImportance::High, MessageImportance::Normal,
                                              MessageImportance::Low}),
       R"(["high","normal","low"])"},
      {"label catalogue kinds",
       to_json(std::vector<LabelCatalogKind>{LabelCatalogKind::Gmail, LabelCatalogKind::Categories,
                                             LabelCatalogKind::None}),
       R"(["gmail","categories","none"])"},
      {"mailbox kinds",
       to_json(std::vector<MailboxKind>{MailboxKind::Primary, MailboxKind::Shared,
                                        MailboxKind::Delegated}),
       R"(["primary","shared","delegated"])"},
      {"probe failures",
       to_json(std::vector<ProbeFailure>{ProbeFailure::Connect, ProbeFailure::Tls,
                                         ProbeFailure::Auth, ProbeFailure::Certificate,
                                         ProbeFailure::Timeout, ProbeFailure::Protocol}),
       R"(["connect","tls","auth","certificate","timeout","protocol"])"},
      {"identifiers are plain strings",
       to_json(std::vector<ThreadId>{ThreadId{"gml/1"}, ThreadId{""}}), R"(["gml/1",""])"},
      {"message without list id: no list_id key, other absent fields null",
       to_json(minimal_message()),
       R"({"message_id":"m1","thread_id":"t1","account_id":"a1","subject":null,)"
       R"("from":{"display_name":null,"email":"a@x.example"},"to":[],"cc":[],"bcc":[],)"
       R"("reply_to":null,"date":"2024-05-01T09:30:00.250Z","body_html":null,"body_text":null,)"
       R"("inline_attachments":[],"attachments":[],"in_reply_to":null,"message_id_header":null,)"
       R"("list_unsubscribe":null,"list_unsubscribe_post":null,"authentication_results":null,)"
       R"("labels":[],"is_read":false,"is_starred":false,"importance":"normal","body_rev":0})"},
      {"message with every field: list_id between message_id_header and list_unsubscribe",
       to_json(full_message()),
       R"({"message_id":"m1","thread_id":"t1","account_id":"a1","subject":"Re: \"plans\"",)"
       R"("from":{"display_name":"Ann","email":"ann@x.example"},)"
       R"("to":[{"display_name":null,"email":"bob@y.example"},{"display_name":"Cy","email":"cy@y.example"}],)"
       R"("cc":[{"display_name":null,"email":"dee@y.example"}],)"
       R"("bcc":[{"display_name":null,"email":"eve@y.example"}],)"
       R"("reply_to":{"display_name":null,"email":"list@x.example"},)"
       R"("date":"2024-05-01T09:30:00.250Z","body_html":"<p>hi</p>","body_text":"hi\n",)"
       R"("inline_attachments":[{"attachment_id":"att-1","filename":"logo.png","mime_type":"image/png","size_bytes":512,"content_id":"<logo@x>"}],)"
       R"("attachments":[{"attachment_id":"att-2","filename":"a.pdf","mime_type":"application/pdf","size_bytes":70000,"content_id":null}],)"
       R"("in_reply_to":"<prev@x>","message_id_header":"<this@x>","list_id":"dev.lists.x.example",)"
       R"("list_unsubscribe":"<https://x.example/u>","list_unsubscribe_post":"List-Unsubscribe=One-Click",)"
       R"("authentication_results":"mx.example; dkim=pass","labels":["inbox",{"custom":"Label_7"}],)"
       R"("is_read":true,"is_starred":true,"importance":"high","body_rev":1})"},
      {"thread header: starred, no is_read, RFC 3339 last_message_at", to_json(thread),
       R"({"thread_id":"t1","account_id":"a1","subject":null,"snippet":null,)"
       R"("participants":[{"display_name":"Ann","email":"ann@x.example"}],"message_count":3,)"
       R"("unread_count":1,"has_attachment":true,"labels":["inbox"],)"
       R"("last_message_at":"2024-05-01T09:30:00Z","importance":"low","starred":true})"},
      {"default label catalogue", to_json(LabelCatalog{}), R"({"kind":"none","labels":[]})"},
      {"category catalogue repeats the name as id",
       to_json(LabelCatalog{LabelCatalogKind::Categories, {{"Red", "Red"}, {"Blue", "Blue"}}}),
       R"({"kind":"categories","labels":[{"id":"Red","name":"Red"},{"id":"Blue","name":"Blue"}]})"},
      {"unavailable quota", to_json(MailboxQuota{mailbox_quota::Unavailable{"no QUOTA"}}),
       R"({"status":"unavailable","reason":"no QUOTA"})"},
      {"reported quota without limit: no limit_bytes key",
       to_json(MailboxQuota{mailbox_quota::Reported{1024, {}, "STORAGE"}}),
       R"({"status":"reported","used_bytes":1024,"resource":"STORAGE"})"},
      {"reported quota with limit between used_bytes and resource",
       to_json(MailboxQuota{mailbox_quota::Reported{1024, 2048, "STORAGE"}}),
       R"({"status":"reported","used_bytes":1024,"limit_bytes":2048,"resource":"STORAGE"})"},
      {"send-as identity, absent texts null",
       to_json(SendAsIdentity{EmailAddress{{}, "me@x"}, true, false, {}, {}, true}),
       R"({"address":{"display_name":null,"email":"me@x"},"is_default":true,)"
       R"("send_on_behalf":false,"display_name":null,"signature_ref":null,"verified":true})"},
      {"send-as identity with name and signature",
       to_json(SendAsIdentity{EmailAddress{"Me", "me@x"}, false, true, "Me Two", "<b>-- me</b>",
                              false}),
       R"({"address":{"display_name":"Me","email":"me@x"},"is_default":false,)"
       R"("send_on_behalf":true,"display_name":"Me Two","signature_ref":"<b>-- me</b>","verified":false})"},
  };
  for (const auto& c : kCases) {
    // Adds the row's name to any failure reported in this pass of the loop. The check below does
    // not end the test, so one bad row does not hide the rows after it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// The fraction has 0, 3, 6 or 9 digits, the shortest of these that keeps the value exact: 250us
// gives .000250 and 1ns gives .000000001. Before the epoch the second must be rounded down, not
// towards zero: -1ms belongs to second -1 with .999 left over, hence 23:59:59.999. The earliest
// instant works alike: -9223372036.854775808 s is second -9223372037 plus .145224192.
TEST(MailModel, InstantsUseRfc3339WithTheFractionTheyNeed) {
  const struct {
    const char* name;
    Instant t;
    const char* expected;
  } kCases[] = {
      {"whole second", kMay1, "2024-05-01T09:30:00Z"},
      {"milliseconds", kMay1 + 250ms, "2024-05-01T09:30:00.250Z"},
      {"microseconds", kMay1 + 250us, "2024-05-01T09:30:00.000250Z"},
      {"nanoseconds", kMay1 + 1ns, "2024-05-01T09:30:00.000000001Z"},
      {"epoch", Instant{}, "1970-01-01T00:00:00Z"},
      {"before the epoch", Instant{} - 1ms, "1969-12-31T23:59:59.999Z"},
      // The ends of the 64-bit nanosecond range; years outside 0..9999 cannot occur.
      {"latest instant", Instant::max(), "2262-04-11T23:47:16.854775807Z"},
      {"earliest instant", Instant::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_instant(c.t), c.expected);
  }
}

// The text form differs from the JSON form: built-in roles are capitalised, and a custom role
// shows its name quoted and escaped inside Custom(...). Code that needs the stored form must use
// to_json, because the reader refuses "Inbox".
TEST(MailModel, FolderRoleTextFormAndEquality) {
  const struct {
    // Built straight from a Kind in most rows, which relies on the implicit conversion from Kind
    // to FolderRole.
    FolderRole role;
    const char* text;
  } kCases[] = {
      {Kind::Inbox, "Inbox"},
      {Kind::Sent, "Sent"},
      {Kind::Drafts, "Drafts"},
      {Kind::Spam, "Spam"},
      {Kind::Trash, "Trash"},
      {Kind::Archive, "Archive"},
      {Kind::All, "All"},
      {FolderRole::custom("inbox"), R"(Custom("inbox"))"},
      {FolderRole::custom(""), R"(Custom(""))"},
      {FolderRole::custom("a \"b\" \\ c\n"), R"(Custom("a \"b\" \\ c\n"))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.role.text(), c.text);
  }

  // The kind takes part in the comparison, so a user label that happens to be called inbox is
  // never mistaken for the real inbox.
  EXPECT_NE(FolderRole::custom("inbox"), FolderRole(Kind::Inbox));
  EXPECT_EQ(FolderRole::custom("Work"), FolderRole::custom("Work"));
  EXPECT_NE(FolderRole::custom("Work"), FolderRole::custom("work"));
  // Kind::Custom given without a name is the same role as a custom one with an empty name.
  EXPECT_EQ(FolderRole(Kind::Custom), FolderRole::custom(""));
  // A role that nobody sets is Inbox, so a forgotten assignment looks like a real role and not
  // like an empty one.
  EXPECT_TRUE(FolderRole() == Kind::Inbox);
}

// Records are read from an object or from an array. In an object the key order is free, unknown
// keys are skipped and an optional key may be missing. In an array the position names the field,
// so every place must be filled: {"email":"a@x"} is accepted but ["a@x"] fails with length 1, and
// a missing name has to be given as null. The email text is neither trimmed nor changed in case.
TEST(MailModel, ReadsAddressesAndAttachments) {
  const struct {
    const char* name;
    const char* input;
    std::string expected;
  } kAddressCases[] = {
      {"only email", R"({"email":"a@x"})", R"(ok {"display_name":null,"email":"a@x"})"},
      {"null display name", R"({"display_name":null,"email":"a@x"})",
       R"(ok {"display_name":null,"email":"a@x"})"},
      {"email first, unknown key skipped", R"({"email":"a@x","extra":[1,{}],"display_name":"A"})",
       R"(ok {"display_name":"A","email":"a@x"})"},
      {"email kept unchanged", R"({"email":" A@X "})",
       R"(ok {"display_name":null,"email":" A@X "})"},
      {"array of two strings", R"(["A","a@x"])", R"(ok {"display_name":"A","email":"a@x"})"},
      {"array with null name", R"([null,"a@x"])", R"(ok {"display_name":null,"email":"a@x"})"},
      {"only display name", R"({"display_name":"A"})", "err missing field `email`"},
      {"keys are case-sensitive", R"({"Email":"a@x"})", "err missing field `email`"},
      {"email twice", R"({"email":"a","email":"b"})", "err duplicate field `email`"},
      {"one-element array", R"(["a@x"])",
       "err invalid length 1, expected struct EmailAddress with 2 elements"},
      {"empty array", "[]", "err invalid length 0, expected struct EmailAddress with 2 elements"},
      {"three-element array", R"(["A","a@x","x"])",
       "err invalid length 3, expected 2 elements in sequence"},
      {"bare string", R"("x")", R"(err invalid type: string "x", expected struct EmailAddress)"},
      {"null", "null", "err invalid type: null, expected struct EmailAddress"},
      {"number email", R"({"email":5})", "err invalid type: integer `5`, expected a string"},
      {"null email", R"({"email":null})", "err invalid type: null, expected a string"},
  };
  for (const auto& c : kAddressCases) {
    SCOPED_TRACE(c.name);
    // The expected text shows the value written again, so display_name appears as null even where
    // the input had no such key.
    EXPECT_EQ(read_outcome(c.input, read_email_address), c.expected);
  }

  // The size must be an integer from 0 to 18446744073709551615. One more no longer fits 64 bits,
  // is taken as a floating point number and is refused as the wrong type, while -1 is still an
  // integer and is refused as a wrong value. Fractions are not truncated and digits in quotes are
  // not converted. A missing content_id is fine in an object, but an array of four is too short.
  const struct {
    const char* name;
    const char* input;
    std::string expected;
  } kAttachmentCases[] = {
      {"without content id",
       R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":7})",
       R"(ok {"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":7,"content_id":null})"},
      {"largest size",
       R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":18446744073709551615,"content_id":"c"})",
       R"(ok {"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":18446744073709551615,"content_id":"c"})"},
      {"array of five", R"(["i","f","m",7,null])",
       R"(ok {"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":7,"content_id":null})"},
      {"array of four", R"(["i","f","m",7])",
       "err invalid length 4, expected struct AttachmentRef with 5 elements"},
      {"negative size", R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":-1})",
       "err invalid value: integer `-1`, expected u64"},
      {"size beyond 64 bits",
       R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":18446744073709551616})",
       "err invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"fractional size",
       R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":1.5})",
       "err invalid type: floating point `1.5`, expected u64"},
      {"size as text", R"({"attachment_id":"i","filename":"f","mime_type":"m","size_bytes":"7"})",
       R"(err invalid type: string "7", expected u64)"},
      {"missing mime type", R"({"attachment_id":"i","filename":"f","size_bytes":7})",
       "err missing field `mime_type`"},
  };
  for (const auto& c : kAttachmentCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input, read_attachment_ref), c.expected);
  }
}

// A role is a bare string or an object with exactly one key. Built-in roles allow only null as the
// payload, and custom demands a string, so "custom" alone fails. Names match in exact case and
// without aliases: "Inbox" and "junk" are both unknown, and the error lists the accepted names in
// a fixed order.
TEST(MailModel, ReadsRolesAndImportanceByExactCaseName) {
  const struct {
    const char* name;
    const char* input;
    std::string expected;
  } kRoleCases[] = {
      {"bare role", R"("trash")", R"(ok "trash")"},
      {"object with null payload", R"({"inbox":null})", R"(ok "inbox")"},
      {"custom", R"({"custom":"Label_7"})", R"(ok {"custom":"Label_7"})"},
      {"custom named like a role", R"({"custom":"inbox"})", R"(ok {"custom":"inbox"})"},
      {"custom with empty name", R"({"custom":""})", R"(ok {"custom":""})"},
      {"bare custom needs its name", R"("custom")",
       "err invalid type: unit variant, expected newtype variant"},
      {"custom with null name", R"({"custom":null})", "err invalid type: null, expected a string"},
      {"custom with a number", R"({"custom":5})",
       "err invalid type: integer `5`, expected a string"},
      {"capitalised role", R"("Inbox")",
       "err unknown variant `Inbox`, expected one of `inbox`, `sent`, `drafts`, `spam`, `trash`, "
       "`archive`, `all`, `custom`"},
      {"no aliases", R"("junk")",
       "err unknown variant `junk`, expected one of `inbox`, `sent`, `drafts`, `spam`, `trash`, "
       "`archive`, `all`, `custom`"},
      {"unknown object key", R"({"INBOX":null})",
       "err unknown variant `INBOX`, expected one of `inbox`, `sent`, `drafts`, `spam`, `trash`, "
       "`archive`, `all`, `custom`"},
      {"two keys", R"({"inbox":null,"sent":null})",
       "err invalid value: map, expected map with a single key"},
      {"no key", "{}", "err invalid value: map, expected map with a single key"},
      {"payload on a unit role", R"({"inbox":5})", "err invalid type: integer `5`, expected unit"},
      {"number", "5", "err invalid type: integer `5`, expected string or map"},
      {"boolean", "true", "err invalid type: boolean `true`, expected string or map"},
      {"null", "null", "err invalid type: null, expected string or map"},
  };
  for (const auto& c : kRoleCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input, read_folder_role), c.expected);
  }

  // Importance takes the same two shapes but has no variant with a payload. {"low":null} reads as
  // low, while {"custom":"x"} fails on its name, because custom exists only among the roles.
  const struct {
    const char* input;
    std::string expected;
  } kImportanceCases[] = {
      {R"("high")", R"(ok "high")"},
      {R"("normal")", R"(ok "normal")"},
      {R"({"low":null})", R"(ok "low")"},
      {R"("High")", "err unknown variant `High`, expected one of `high`, `normal`, `low`"},
      {R"({"custom":"x"})",
       "err unknown variant `custom`, expected one of `high`, `normal`, `low`"},
      {"1", "err invalid type: integer `1`, expected string or map"},
  };
  for (const auto& c : kImportanceCases) {
    // These rows have no name of their own, so the input identifies a failing one.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(read_outcome(c.input, read_message_importance), c.expected);
  }

  // Looks at the value itself, since the table above only shows how it is written.
  auto custom = read_json_text(R"({"custom":"inbox"})", read_folder_role);
  // Has to end the test on failure, as the next lines dereference the result.
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->is_custom());
  EXPECT_NE(*custom, FolderRole(Kind::Inbox));
}

// The shapes are told apart by the JSON type: null means no address, a string becomes the email
// with no display name, and an object or array is read as a full address. An empty string still
// gives an address, one with an empty email. When no shape fits, a single general error replaces
// the specific one, so {"display_name":"Me"} does not report its missing email.
TEST(MailModel, AddressOrStringAcceptsBothShapes) {
  const struct {
    const char* name;
    const char* input;
    std::string expected;
  } kCases[] = {
      {"null is no address", "null", "ok none"},
      {"bare text is the address", R"("me@x")", R"(ok {"display_name":null,"email":"me@x"})"},
      {"bare text unchanged", R"(" Me@X ")", R"(ok {"display_name":null,"email":" Me@X "})"},
      {"empty text", R"("")", R"(ok {"display_name":null,"email":""})"},
      {"object", R"({"display_name":"Me","email":"me@x"})",
       R"(ok {"display_name":"Me","email":"me@x"})"},
      {"array", R"(["Me","me@x"])", R"(ok {"display_name":"Me","email":"me@x"})"},
      {"number", "5", "err data did not match any variant of untagged enum EmailAddrOrString"},
      {"object without email hides its reason", R"({"display_name":"Me"})",
       "err data did not match any variant of untagged enum EmailAddrOrString"},
      {"boolean", "false", "err data did not match any variant of untagged enum EmailAddrOrString"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input, de_email_addr_or_string), c.expected);
  }
}

// Checks that writing a list and reading it back gives an equal list, with order, custom names and
// absent values kept. A change to a writer has to be matched in its reader, or lists written
// earlier stop reading back.
TEST(MailModel, StoreListColumnsReadBackWhatWasWritten) {
  const std::vector<FolderRole> labels = {Kind::Inbox, FolderRole::custom("L"), Kind::All,
                                          FolderRole::custom("delivery-status")};
  // The read result is compared directly with the plain list, so a failed read fails the
  // comparison and needs no separate check.
  EXPECT_EQ(read_json_text(to_json(labels), read_folder_roles), labels);

  const Message m = full_message();
  EXPECT_EQ(read_json_text(to_json(m.to), read_email_addresses), m.to);
  EXPECT_EQ(read_json_text(to_json(m.inline_attachments), read_attachment_refs),
            m.inline_attachments);
  EXPECT_EQ(read_json_text(to_json(m.from), read_email_address), m.from);

  // One bad element refuses the whole list.
  EXPECT_EQ(read_outcome(R"(["inbox","Sent"])", read_folder_roles),
            "err unknown variant `Sent`, expected one of `inbox`, `sent`, `drafts`, `spam`, "
            "`trash`, `archive`, `all`, `custom`");
  // A single role object is not taken as a list of one.
  EXPECT_EQ(read_outcome(R"({"custom":"L"})", read_folder_roles),
            "err invalid type: map, expected a sequence");
}

// Columns count from 1. The first text is 12 characters long and ends before its closing brace, so
// the error names column 12, the last character read. In the second, "inbox" with its quotes fills
// columns 1 to 7 and the stray x stands in column 9; a complete value followed by anything but
// white space is refused.
TEST(MailModel, TextThatDoesNotParseFailsWithItsPosition) {
  EXPECT_EQ(read_outcome("{\"email\":\"a\"", read_email_address),
            "err EOF while parsing an object at line 1 column 12");
  EXPECT_EQ(read_outcome(R"("inbox" x)", read_folder_role),
            "err trailing characters at line 1 column 9");
}

TEST(MailModel, IdentifiersAreDistinctHashableStrings) {
  // Checked at compile time: if one identifier type converted to another, arguments passed in the
  // wrong order would compile unnoticed.
  static_assert(!std::is_convertible_v<MessageId, ThreadId>);
  static_assert(!std::is_convertible_v<ThreadId, AccountId>);

  // t1 is inserted twice and counted once, which needs the hash and the equality to agree on the
  // text. T2 is not found, so case matters here too.
  std::unordered_set<ThreadId> seen = {ThreadId{"t1"}, ThreadId{"t2"}, ThreadId{"t1"}};
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen.contains(ThreadId{"t2"}));
  EXPECT_FALSE(seen.contains(ThreadId{"T2"}));

  // The reader asks only for a string; an empty identifier passes, and a number is not turned into
  // text.
  EXPECT_EQ(outcome(read_json_text(R"("")", read_text_id<AccountId>)), R"(ok "")");
  EXPECT_EQ(outcome(read_json_text("7", read_text_id<AccountId>)),
            "err invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace orlin::core
