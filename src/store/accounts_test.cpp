/*
 * Runs the account operations against a real test database and compares the resulting rows, counts
 * and full-text matches with what they should leave. Tests mostly fill the store through
 * apply_delta_on plus raw SQL for further tables, take a row count or snapshot, call one operation
 * and query again. The set of account tables is read from the schema, so the row totals follow the
 * database instead of a fixed list. Re-keying with renames uses a small hash-based identifier
 * scheme that depends on the account, so that the same header gives different identifiers under
 * "old" and "new".
 */
#include "store/accounts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "store/cursors.h"
#include "store/delta.h"
#include "store/local_rules.h"
#include "store/mail_test_support.h"
#include "store/messages.h"

namespace orlin::store {
namespace {

using core::FolderRole;
using K = core::FolderRole::Kind;
using testing::BatchMessage;
using testing::BatchThread;
using testing::exec;
using testing::fts_matches;
using testing::invariant_violations;
using testing::MailDb;
using testing::query_column;
using testing::query_int;
using testing::query_text;

// Every table of the database with an `account_id` column.
std::vector<std::string> account_tables(Connection& conn) {
  // The query has the same conditions as the one in rekey_account_on, so the totals built on it
  // cover the tables that a re-key visits. If the two drift apart, the moved-row arithmetic in the
  // tests no longer holds.
  return query_column(conn,
                      "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND m.name NOT "
                      "LIKE 'sqlite_%' AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) c "
                      "WHERE c.name = 'account_id') ORDER BY m.name");
}

// Adds up the rows whose account_id equals the given text, over all account tables. It also
// accepts a calendar id such as "sidecar:old:calendar", because the calendar tables have that
// column too. The account is spliced into the SQL between single quotes, so it must not contain
// one.
std::int64_t rows_of(Connection& conn, const std::string& account) {
  std::int64_t n = 0;
  for (const auto& t : account_tables(conn)) {
    n += query_int(conn, "SELECT count(*) FROM " + quote_identifier(t) + " WHERE account_id = '" +
                             account + "'");
  }
  return n;
}

// A stand-in for an identifier scheme that hashes the account in (IMAP's): letters and
// digits only, as the real base58 text is.
std::string derived(std::string_view kind, std::string_view account, std::string_view text) {
  // The zero bytes keep the three parts apart, so that moving a character from one part to the
  // next changes the hashed input. The kind letter is repeated in the output: 'm' plus 16 hex
  // digits is one run of 17 letters and digits, which rewrite_renamed_ids can match as a whole,
  // and message and thread keys stay distinct in one map.
  std::string bytes(account);
  bytes += '\0';
  bytes += kind;
  bytes += '\0';
  bytes += text;
  return fmt::format("imap/{}{:016x}", kind, fnv1a64(bytes));
}
std::string mid(std::string_view account, std::string_view text) {
  return derived("m", account, text);
}
// The tests derive thread identifiers from the text inside the angle brackets ("a@x") and message
// identifiers from the header with them ("<a@x>"). That makes plan_renames try both forms of a
// stored header.
std::string tid(std::string_view account, std::string_view text) {
  return derived("t", account, text);
}
// Both functions must be set, or rekey_account_on skips the renaming altogether, and the prefix
// must not be empty, or id_base accepts nothing. The extra texts stay empty here, so the renames
// come from header values found in the store. The map of renames starts empty and is filled by the
// call.
IdRederivation derivation() {
  IdRederivation ids;
  ids.prefix = "imap/";
  ids.message_id = [](std::string_view a, std::string_view t) { return mid(a, t); };
  ids.thread_id = [](std::string_view a, std::string_view t) { return tid(a, t); };
  return ids;
}
// Drops the five characters of "imap/". The keys and values of the rename map, and the thread
// identifier in the stored index cursor, are kept in this form.
std::string bare(const std::string& id) { return id.substr(5); }
// The identifiers end in hashes, so their order can't be written down in advance. Expected lists
// are sorted at run time to line up with the ORDER BY of the query.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Holds the database as a member, so a test starts with its own and sees no rows of another test.
class Accounts : public ::testing::Test {
 protected:
  // An account with a row in every table that has an account column, and a rule with a run.
  void populate(const std::string& account, const std::string& prefix) {
    // A failed ASSERT in this helper ends populate but not the test that called it. The prefix
    // goes into message, thread, draft and contact identifiers, since message and thread
    // identifiers are global and two populated accounts may share one database.
    ASSERT_TRUE(upsert_account_on(conn(), {account, account + "@example.org", std::nullopt, 1}));
    StoreDelta d;
    d.account_id = account;
    d.mailbox = "INBOX";
    d.cursor = testing::imap_cursor("INBOX");
    d.threads = {BatchThread(prefix + "t").account(account).subject(prefix + "topic").row()};
    d.messages = {BatchMessage(prefix + "m", prefix + "t")
                      .account(account)
                      .text(prefix + "words")
                      .header("<" + prefix + "@x>")
                      .row()};
    ASSERT_TRUE(apply_delta_on(conn(), d, {}, {}));
    const std::string a = "'" + account + "'";
    // The event id 'e' is used for both calendars and again for a second populated account, so
    // events are told apart by their account alone. The account's own calendar id is spelled out
    // here and has to equal what provider_calendar_id returns, or removal and re-keying would pass
    // it by.
    exec(conn(), "INSERT INTO account_folder VALUES (" + a +
                     ", 'INBOX', NULL, 'inbox', 'Inbox', 1, 0);"
                     "INSERT INTO account_folder_meta VALUES (" +
                     a +
                     ", 1, 1, 0, 1, NULL);"
                     "INSERT INTO account_settings(account_id) VALUES (" +
                     a +
                     ");"
                     "INSERT INTO message_embedding VALUES ('" +
                     prefix + "m', '" + prefix + "t', " + a +
                     ", 'v1', x'00', 1);"
                     "INSERT INTO send_submission VALUES ('" +
                     prefix + "d', " + a +
                     ", '<d@x>', 1, 'unfiled', NULL, NULL);"
                     "INSERT INTO engine_send_copy VALUES (" +
                     a + ", '" + prefix +
                     "d', '{}');"
                     "INSERT INTO engine_resend_job VALUES ('" +
                     prefix + "r', " + a + ", '" + prefix +
                     "d', '{}', 0);"
                     "INSERT INTO contact(contact_id, account_id, emails_json, source, "
                     "updated_at_ms) VALUES ('" +
                     prefix + "c', " + a +
                     ", '[]', 'user', 1);"
                     "INSERT INTO contact_email VALUES (" +
                     a + ", 'x@y', '" + prefix +
                     "c', 1);"
                     // The account's own calendar, and a host calendar account that
                     // happens to share the account's id (it is not the account's).
                     "INSERT INTO calendar_accounts(account_id, provider, config_json, "
                     "created_at_ms) VALUES ('sidecar:' || " +
                     a + " || ':calendar', 'google', json_object('mail_account_id', " + a +
                     ", 'managed_by', 'provider_sidecar'), 1);"
                     "INSERT INTO calendar_events(event_id, account_id, start_ms, end_ms, "
                     "updated_at_ms) VALUES ('e', 'sidecar:' || " +
                     a +
                     " || ':calendar', 1, 2, 1);"
                     "INSERT INTO calendar_accounts(account_id, provider, created_at_ms) VALUES (" +
                     a +
                     ", 'caldav', 1);"
                     "INSERT INTO calendar_events(event_id, account_id, start_ms, end_ms, "
                     "updated_at_ms) VALUES ('e', " +
                     a +
                     ", 1, 2, 1);"
                     "INSERT INTO provider_sync_cursor VALUES (" +
                     a + ", 'calendar', 'c', 1);");
    // The rule is stored first because the run needs the identifier that the store hands back, and
    // the run refers to the message written by the delta above.
    core::LocalRule rule;
    rule.name = "r";
    rule.conditions.from = {"a@x"};
    rule.actions.mark_read = true;
    auto stored = upsert_local_rule_on(conn(), account, rule);
    ASSERT_TRUE(stored);
    ASSERT_TRUE(
        record_local_rule_run_on(conn(), account, *stored->id, core::MessageId{prefix + "m"}));
    // Every account table holds a row of the account.
    for (const auto& t : account_tables(conn())) {
      // Guards the tests that count rows: a table that gains an account_id column fails here until
      // populate writes to it. Otherwise removal and re-keying could miss that table while the
      // totals still agreed.
      EXPECT_GT(query_int(conn(), "SELECT count(*) FROM " + t + " WHERE account_id = " + a), 0)
          << t;
    }
  }
  Connection& conn() { return db_.conn(); }
  MailDb db_;
};

// With equal creation times the order falls to the identifier, compared by bytes, so "C" comes
// before "a" and "b". The second registration of "b" passes 99 as its time, yet the list shows 5
// next to the new email and name.
TEST_F(Accounts, RegistrationKeepsTheFirstCreationTime) {
  ASSERT_TRUE(upsert_account_on(conn(), {"b", "b@x", std::nullopt, 5}));
  ASSERT_TRUE(upsert_account_on(conn(), {"a", "a@x", "A", 5}));
  ASSERT_TRUE(upsert_account_on(conn(), {"C", "c@x", std::nullopt, 5}));
  ASSERT_TRUE(upsert_account_on(conn(), {"b", "new@x", "Bee", 99}));
  auto list = list_accounts_on(conn());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list,
            (std::vector<AccountRecord>{
                {"C", "c@x", std::nullopt, 5}, {"a", "a@x", "A", 5}, {"b", "new@x", "Bee", 5}}));
}

TEST_F(Accounts, RemovalRemovesEveryRowOfTheAccountAndNothingElse) {
  populate("gone", "g-");
  populate("kept", "k-");
  const std::int64_t kept_rows = rows_of(conn(), "kept");
  std::vector<std::string> lines;
  // Incomplete maintenance after a removal is not returned as an error but only logged, so the
  // captured lines are the one way to notice it. An empty list means the compaction finished.
  set_log_sink_for_testing([&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(remove_account_on(conn(), "gone"));
  set_log_sink_for_testing({});
  EXPECT_EQ(lines, std::vector<std::string>{});
  // Only the host's calendar account "gone" and its event stay; the account's own calendar
  // went with it.
  EXPECT_EQ(rows_of(conn(), "gone"), 2);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM calendar_events WHERE account_id = 'gone'"), 1);
  EXPECT_EQ(rows_of(conn(), "sidecar:gone:calendar"), 0);
  EXPECT_EQ(rows_of(conn(), "sidecar:kept:calendar"), 2);
  EXPECT_EQ(rows_of(conn(), "kept"), kept_rows);
  // Rule runs are deleted through the rules of the account, and thread references go with their
  // thread. Both accounts had one row in each of these tables, so the single row left belongs to
  // "kept".
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM local_rule_run"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread_reference"), 1);
  // The remaining thread's full-text row survived the compaction at its rowid.
  EXPECT_EQ(fts_matches(conn(), "\"g-words\""), std::vector<std::string>{});
  EXPECT_EQ(fts_matches(conn(), "\"k-words\""), std::vector<std::string>{"k-t"});
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
  // An unknown account removes nothing and succeeds.
  ASSERT_TRUE(remove_account_on(conn(), "nobody"));
  EXPECT_EQ(rows_of(conn(), "kept"), kept_rows);
}

TEST_F(Accounts, RekeyingMovesEveryRowAndTheTargetWinsCollisions) {
  populate("old", "o-");
  ASSERT_TRUE(upsert_account_on(conn(), {"new", "new@x", "New", 7}));
  // The target already has a cursor for the same mailbox and settings.
  ASSERT_TRUE(persist_cursor_on(conn(), "new", "INBOX", testing::imap_cursor("INBOX", 77)));
  exec(conn(), "INSERT INTO account_settings(account_id, signature_html) VALUES ('new', 'mine')");
  const std::int64_t old_rows = rows_of(conn(), "old");
  const std::int64_t new_rows = rows_of(conn(), "new");

  auto moved = rekey_account_on(conn(), "old", "new");
  ASSERT_TRUE(moved) << moved.error().display();
  // Everything but its registration, its cursor, its settings row and the marker of the
  // cursor heal (both were registered by this build) moved, and its calendar (account and
  // event) under the calendar id of "new"; the host's calendar account "old" (account and
  // event) stayed.
  EXPECT_EQ(*moved, static_cast<std::uint64_t>(old_rows - 4));
  EXPECT_EQ(rows_of(conn(), "old"), 2);
  // The difference is six here and four above. The two rows of the host's calendar account stay
  // under "old", and the two moved calendar rows now carry the id "sidecar:new:calendar", so
  // rows_of does not count them under "new" although the returned total includes them.
  EXPECT_EQ(rows_of(conn(), "new"), new_rows + old_rows - 6);
  EXPECT_EQ(rows_of(conn(), "sidecar:old:calendar"), 0);
  EXPECT_EQ(rows_of(conn(), "sidecar:new:calendar"), 2);
  // json_set replaces just the mail account in the configuration object, and the other key keeps
  // its value.
  EXPECT_EQ(query_text(conn(),
                       "SELECT config_json FROM calendar_accounts WHERE account_id = "
                       "'sidecar:new:calendar'"),
            R"({"mail_account_id":"new","managed_by":"provider_sidecar"})");
  // The registration of "old" is deleted, not moved, so the target keeps its own email, name and
  // creation time.
  EXPECT_EQ(query_text(conn(),
                       "SELECT email || ' ' || display_name || ' ' || created_at_ms FROM "
                       "engine_account"),
            "new@x New 7");
  // 77 was given to the target's cursor above. The source's row for the same mailbox hit the same
  // key, was left in place by UPDATE OR IGNORE and was then deleted.
  EXPECT_EQ(std::get<core::sync_cursor::Imap>(**load_cursor_on(conn(), "new", "INBOX")).uid_next,
            77u);
  EXPECT_EQ(query_text(conn(), "SELECT signature_html FROM account_settings"), "mine");
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM local_rule_run"), 1);
  EXPECT_EQ(fts_matches(conn(), "\"o-words\""), std::vector<std::string>{"o-t"});
  // The counts are rebuilt as the last step of the re-key, so the moved conversation is counted
  // under "new" and nothing remains under "old".
  EXPECT_EQ(testing::counts_of(conn(), "new"), "inbox:1/1");
  EXPECT_EQ(testing::counts_of(conn(), "old"), "");
}

// The moved rows get the identifiers the target derives from the same header texts, so the
// target's own sync finds them; where the target already stores a message or a thread, one
// copy stays and takes over what the host and the user left on the moved one.
TEST_F(Accounts, RekeyRederivesDerivedIdentifiersAndKeepsOneCopyOfEachMessage) {
  ASSERT_TRUE(upsert_account_on(conn(), {"old", "o@x", std::nullopt, 1}));
  ASSERT_TRUE(upsert_account_on(conn(), {"new", "n@x", std::nullopt, 2}));
  const std::string ta = tid("old", "a@x"), tc = tid("old", "c@x");
  const std::string ma = mid("old", "<a@x>"), mb = mid("old", "<b@x>"), mc = mid("old", "<c@x>");
  // No message is stored under this identifier. It serves as a draft in the send tables, and its
  // header "<d@x>" is found through send_submission, which shows that planning does not depend on
  // the message table alone.
  const std::string md = mid("old", "<d@x>");
  // id_base cuts an identifier at "~sib-" before looking it up, and renamed_id puts the rest back.
  // The sibling copy therefore follows the rename of its base although it has no header of its
  // own.
  const std::string suffix = "~sib-00000000000000ff";
  StoreDelta d;
  d.account_id = "old";
  d.mailbox = "INBOX";
  d.cursor = testing::imap_cursor("INBOX");
  d.threads = {BatchThread(ta).account("old").subject("topic").row(),
               BatchThread(tc).account("old").subject("other").row(),
               BatchThread("imap/underived").account("old").row(),
               BatchThread("gml/t").account("old").row()};
  // Two messages must keep their identifiers for different reasons. "imap/lost" has the prefix but
  // no header that derives it, while "gml/1" has a header but lacks the prefix.
  d.messages = {BatchMessage(ma, ta).account("old").text("alpha").header("<a@x>").read().row(),
                BatchMessage(ma + suffix, ta).account("old").text("sibling").row(),
                BatchMessage(mb, ta).account("old").text("beta").header("<b@x>").row(),
                BatchMessage(mc, tc).account("old").text("gamma").header("<c@x>").row(),
                BatchMessage("imap/lost", "imap/underived").account("old").text("lost").row(),
                BatchMessage("gml/1", "gml/t").account("old").text("gmail").header("<g@x>").row()};
  ASSERT_TRUE(apply_delta_on(conn(), d, {}, {}));
  // The target's own sync already stored the third conversation.
  StoreDelta own;
  own.account_id = "new";
  own.mailbox = "INBOX";
  own.cursor = testing::imap_cursor("INBOX");
  // These are exactly the identifiers that the source's "<c@x>" message and its thread will be
  // renamed to, so both rekey_message and rekey_thread take the branch where the new identifier is
  // already in use.
  own.threads = {BatchThread(tid("new", "c@x")).account("new").subject("other").row()};
  own.messages = {BatchMessage(mid("new", "<c@x>"), tid("new", "c@x"))
                      .account("new")
                      .text("gamma")
                      .header("<c@x>")
                      .row()};
  ASSERT_TRUE(apply_delta_on(conn(), own, {}, {}));
  // The vectors differ, 00 for the first message and 01 for the third, so that the check below can
  // tell whose embedding survived. The resend job's own id "imap/r1" has the prefix but is derived
  // from nothing and stays. The cursor holds the thread identifier without its prefix, as the
  // value of "gt".
  exec(conn(), "INSERT INTO message_embedding VALUES ('" + ma + "', '" + ta +
                   "', 'old', 'v1', x'00', 1);"
                   "INSERT INTO message_embedding VALUES ('" +
                   mc + "', '" + tc +
                   "', 'old', 'v1', x'01', 1);"
                   "INSERT INTO send_submission VALUES ('" +
                   md +
                   "', 'old', '<d@x>', 1, 'unfiled', NULL, NULL);"
                   "INSERT INTO engine_send_copy VALUES ('old', '" +
                   md + "', '{\"draft_id\":\"" + md +
                   "\"}');"
                   "INSERT INTO engine_resend_job VALUES ('imap/r1', 'old', '" +
                   md + "', '{\"source\":{\"draft_id\":\"" + md +
                   "\"}}', 0);"
                   "INSERT INTO engine_sync_cursor VALUES ('old', '__imap_index/INBOX/0', "
                   "'{\"uid_validity\":1,\"entries\":{\"5\":{\"gt\":\"" +
                   bare(ta) + "\",\"k\":\"<a@x>\",\"m\":\"<a@x>\"}}}', 1);");
  core::LocalRule rule;
  rule.name = "r";
  rule.conditions.from = {"a@x"};
  rule.actions.mark_read = true;
  auto stored_rule = upsert_local_rule_on(conn(), "old", rule);
  ASSERT_TRUE(stored_rule);
  ASSERT_TRUE(record_local_rule_run_on(conn(), "old", *stored_rule->id, core::MessageId{ma}));

  IdRederivation ids = derivation();
  auto moved = rekey_account_on(conn(), "old", "new", &ids);
  ASSERT_TRUE(moved) << moved.error().display();

  const std::string na = mid("new", "<a@x>"), nc = mid("new", "<c@x>");
  const std::string nta = tid("new", "a@x"), ntc = tid("new", "c@x");
  // Seven messages went in, six from "old" and one from "new". The two copies of "<c@x>" become
  // one, which leaves six.
  EXPECT_EQ(query_column(conn(), "SELECT message_id FROM message ORDER BY 1"),
            sorted({na, na + suffix, mid("new", "<b@x>"), nc, "imap/lost", "gml/1"}));
  EXPECT_EQ(query_column(conn(), "SELECT thread_id FROM thread ORDER BY 1"),
            sorted({nta, ntc, "imap/underived", "gml/t"}));
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message WHERE account_id <> 'new'"), 0);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread WHERE account_id <> 'new'"), 0);
  // The renamed message, its sibling copy and "<b@x>" all stay in the one renamed thread.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message WHERE thread_id = '" + nta + "'"), 3);
  // The user's read state and the body stay with the renamed message.
  EXPECT_EQ(query_text(conn(), "SELECT is_read || body_text FROM message WHERE message_id = '" +
                                   na + "'"),
            "1alpha");
  // Messages are re-keyed before threads, so the moved duplicate is already gone when the two
  // threads are joined. The count is then reconciled for the thread that took over the other.
  EXPECT_EQ(query_int(conn(), "SELECT message_count FROM thread WHERE thread_id = '" + ntc + "'"),
            1);
  // The host's vectors: the renamed message keeps its own, the target's copy takes the moved
  // copy's.
  EXPECT_EQ(query_column(conn(), "SELECT message_id || ' ' || thread_id || ' ' || account_id || "
                                 "' ' || hex(vector) FROM message_embedding ORDER BY 1"),
            sorted({na + " " + nta + " new 00", nc + " " + ntc + " new 01"}));
  EXPECT_EQ(query_text(conn(), "SELECT message_id FROM local_rule_run"), na);
  // There is one reference per header, and "<c@x>" appears once although both accounts had stored
  // it. "<d@x>" is missing because it belongs to a draft, not to a stored message.
  EXPECT_EQ(query_column(conn(), "SELECT message_id_header || ' ' || thread_id FROM "
                                 "thread_reference ORDER BY 1"),
            (std::vector<std::string>{"<a@x> " + nta, "<b@x> " + nta, "<c@x> " + ntc,
                                      "<g@x> gml/t"}));
  EXPECT_EQ(fts_matches(conn(), "\"alpha\""), std::vector<std::string>{nta});
  EXPECT_EQ(fts_matches(conn(), "\"gamma\""), std::vector<std::string>{ntc});
  // Four is the number of conversations, not of the six messages. The first conversation still
  // counts as unread because just one of its three messages was marked read.
  EXPECT_EQ(testing::counts_of(conn(), "new"), "inbox:4/4");
  // The send journal, the send copy and the resend job name the draft by its new id.
  const std::string nd = mid("new", "<d@x>");
  EXPECT_EQ(query_text(conn(), "SELECT draft_id FROM send_submission"), nd);
  EXPECT_EQ(query_text(conn(), "SELECT draft_id || ' ' || copy_json FROM engine_send_copy"),
            nd + " {\"draft_id\":\"" + nd + "\"}");
  EXPECT_EQ(query_text(conn(), "SELECT source_draft_id || ' ' || job_json FROM engine_resend_job"),
            nd + " {\"source\":{\"draft_id\":\"" + nd + "\"}}");
  // rewrite_column changes the JSON as plain text, run by run, and the result must still parse.
  // The runs "a" and "x" in the header values next to it are no keys of the map and stay as they
  // are.
  EXPECT_EQ(query_text(conn(), "SELECT json_extract(cursor_json, '$.entries.5.gt') FROM "
                               "engine_sync_cursor WHERE mailbox = '__imap_index/INBOX/0'"),
            bare(nta));
  // The map lists six renames: three messages, one draft and two threads. The sibling copy adds no
  // entry because it shares the base of its original, and identifiers that no header derives, such
  // as "imap/lost", are absent.
  EXPECT_EQ(ids.renamed, (std::map<std::string, std::string>{
                             {bare(ma), bare(na)},
                             {bare(mb), bare(mid("new", "<b@x>"))},
                             {bare(mc), bare(nc)},
                             {bare(md), bare(nd)},
                             {bare(ta), bare(nta)},
                             {bare(tc), bare(ntc)},
                         }));
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
}

// The target's sync placed the message in a conversation of its own: the moved thread,
// left without any message, goes instead of lingering as an empty second conversation.
TEST_F(Accounts, RekeyDropsAMovedThreadWhoseMessagesTheTargetAlreadyHolds) {
  ASSERT_TRUE(upsert_account_on(conn(), {"old", "o@x", std::nullopt, 1}));
  ASSERT_TRUE(upsert_account_on(conn(), {"new", "n@x", std::nullopt, 2}));
  // Both accounts get the same header and text, so the two deltas differ only in the account and
  // the identifiers derived for it.
  auto delta = [](const std::string& account, const std::string& thread,
                  const std::string& message) {
    StoreDelta d;
    d.account_id = account;
    d.mailbox = "INBOX";
    d.cursor = testing::imap_cursor("INBOX");
    d.threads = {BatchThread(thread).account(account).subject("topic").row()};
    d.messages = {
        BatchMessage(message, thread).account(account).text("alpha").header("<a@x>").row()};
    return d;
  };
  ASSERT_TRUE(apply_delta_on(conn(), delta("old", tid("old", "a@x"), mid("old", "<a@x>")), {}, {}));
  ASSERT_TRUE(
      apply_delta_on(conn(), delta("new", tid("new", "root@x"), mid("new", "<a@x>")), {}, {}));

  // The moved message becomes mid("new", "<a@x>"), which is taken, so its copy is removed. Its
  // thread would become tid("new", "a@x"), which is free, so no merge is recorded for it.
  // settle_rekeyed_threads covers this case: it deletes a thread that held messages before the
  // renames and has none afterwards.
  IdRederivation ids = derivation();
  auto moved = rekey_account_on(conn(), "old", "new", &ids);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(query_column(conn(), "SELECT thread_id FROM thread"),
            std::vector<std::string>{tid("new", "root@x")});
  EXPECT_EQ(query_column(conn(), "SELECT message_id FROM message"),
            std::vector<std::string>{mid("new", "<a@x>")});
  EXPECT_EQ(fts_matches(conn(), "\"alpha\""), std::vector<std::string>{tid("new", "root@x")});
  EXPECT_EQ(testing::counts_of(conn(), "new"), "inbox:1/1");
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});
}

TEST_F(Accounts, RenamedIdentifiersAreRewrittenAsWholeRuns) {
  const std::map<std::string, std::string> renamed{{"Ab1", "Zz9"}, {"q", "r"}};
  struct Case {
    std::string in;
    std::string out;
  };
  // A run ends at a character that is not an ASCII letter or digit, so "/", "~", "_", ":" and
  // quotes all separate. "Ab12" and "xAb1" contain the key but are longer runs and stay. In "q
  // q-q" the three runs are replaced one by one, and replaced text is not scanned again.
  for (const auto& c : std::vector<Case>{
           {"imap/Ab1", "imap/Zz9"},
           {"imap/Ab1~sib-0a", "imap/Zz9~sib-0a"},
           {R"({"id":"Ab1","ids":["imap/Ab1","Ab12","xAb1"]})",
            R"({"id":"Zz9","ids":["imap/Zz9","Ab12","xAb1"]})"},
           {"send_later:Ab1", "send_later:Zz9"},
           {"", ""},
           {"q q-q", "r r-r"},
       }) {
    EXPECT_EQ(rewrite_renamed_ids(c.in, renamed), c.out) << c.in;
  }
}

TEST_F(Accounts, RekeyRefusalsChangeNothing) {
  populate("old", "o-");
  const std::string before = testing::mail_snapshot(conn());
  struct Case {
    const char* from;
    const char* to;
    const char* display;
  };
  // The first three cases are refused before a transaction is opened. The last one fails inside
  // it, at the check that the target is registered, which comes ahead of the first write.
  for (const auto& c : std::vector<Case>{
           {"old", "old", "conflict: rekey_account needs two distinct non-empty account ids"},
           {"", "old", "conflict: rekey_account needs two distinct non-empty account ids"},
           {"old", "", "conflict: rekey_account needs two distinct non-empty account ids"},
           {"old", "ghost", "not found: rekey target account 'ghost' is not registered"},
       }) {
    SCOPED_TRACE(c.display);
    auto r = rekey_account_on(conn(), c.from, c.to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(testing::mail_snapshot(conn()), before);
  }
}

TEST_F(Accounts, TableNamesFromTheFileAreQuotedIdentifiers) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  // Tables a host could add, whose names try to end the identifier early.
  exec(conn(), R"sql(
CREATE TABLE "x"" SET account_id = 'pwned' --" (account_id TEXT);
CREATE TABLE "odd ""name""" (account_id TEXT);
INSERT INTO "x"" SET account_id = 'pwned' --" VALUES ('old'), ('bystander');
INSERT INTO "odd ""name""" VALUES ('old');
)sql");
  ASSERT_TRUE(upsert_account_on(conn(), {"old", "o@x", std::nullopt, 1}));
  ASSERT_TRUE(upsert_account_on(conn(), {"new", "n@x", std::nullopt, 2}));
  auto moved = rekey_account_on(conn(), "old", "new");
  ASSERT_TRUE(moved) << moved.error().display();
  // Each added table holds one row of "old", which makes two. The registration is not counted, and
  // "bystander" belongs to another account.
  EXPECT_EQ(*moved, 2u);
  // "bystander" is unchanged, so the WHERE clause was still part of the statement and the text
  // after the inner quote was read as part of the name.
  EXPECT_EQ(query_column(conn(),
                         R"(SELECT account_id FROM "x"" SET account_id = 'pwned' --" ORDER BY 1)"),
            (std::vector<std::string>{"bystander", "new"}));
  EXPECT_EQ(query_text(conn(), R"(SELECT account_id FROM "odd ""name""")"), "new");
}

TEST_F(Accounts, GraphIdentifiersAreMigratedOnce) {
  StoreDelta d;
  d.account_id = "acct";
  d.mailbox = "Inbox";
  d.cursor = core::sync_cursor::Graph{"link", std::nullopt, false};
  d.threads = {BatchThread("gph/old-t").row(), BatchThread("gph/taken-t").row(),
               BatchThread("gph/new-taken").row()};
  d.messages = {BatchMessage("gph/old-m", "gph/old-t").text("one").header("<1@x>").row(),
                BatchMessage("GPH/upper", "gph/old-t").text("two").row(),
                BatchMessage("gph/taken-m", "gph/taken-t").text("three").row(),
                BatchMessage("gph/new-taken-m", "gph/new-taken").text("four").row()};
  ASSERT_TRUE(apply_delta_on(conn(), d, {}, {}));
  exec(conn(),
       "INSERT INTO message_embedding VALUES ('gph/old-m', 'gph/old-t', 'acct', 'v', x'00', 1)");
  auto ids = list_graph_message_ids_on(conn(), "acct");
  ASSERT_TRUE(ids);
  // SQLite's LIKE ignores the case of ASCII letters by default, so "GPH/upper" matches the
  // lower-case pattern. The order is by bytes, which puts upper case first.
  EXPECT_EQ(*ids, (std::vector<core::MessageId>{
                      core::MessageId{"GPH/upper"}, core::MessageId{"gph/new-taken-m"},
                      core::MessageId{"gph/old-m"}, core::MessageId{"gph/taken-m"}}));
  EXPECT_FALSE(*graph_ids_migrated_on(conn(), "acct"));

  // A failure inside leaves every identifier and no marker, with foreign keys on again.
  exec(conn(),
       "CREATE TEMP TRIGGER inject BEFORE UPDATE ON thread_label BEGIN SELECT "
       "RAISE(ABORT, 'injected'); END");
  const std::string before = testing::mail_snapshot(conn());
  // An entry is tried both as a message and as a thread, so one map serves for both. The "taken"
  // entries point at identifiers that already exist and are skipped, and the last entry maps an
  // identifier to itself and is skipped before any query.
  std::map<std::string, std::string> map = {{"gph/old-m", "gph/NEW-m"},
                                            {"gph/old-t", "gph/NEW-t"},
                                            {"gph/taken-m", "gph/new-taken-m"},
                                            {"gph/taken-t", "gph/new-taken"},
                                            {"gph/same", "gph/same"}};
  // The map is walked in key order, so "gph/old-m" has already been renamed when the trigger stops
  // the update of thread_label for "gph/old-t". ABORT undoes just that statement and leaves the
  // transaction open, so it takes the rollback in migrate_graph_ids_on to restore the earlier
  // updates.
  ASSERT_FALSE(migrate_graph_ids_on(conn(), "acct", map));
  EXPECT_EQ(testing::mail_snapshot(conn()), before);
  EXPECT_EQ(query_int(conn(), "PRAGMA foreign_keys"), 1);
  exec(conn(), "DROP TRIGGER inject");

  ASSERT_TRUE(migrate_graph_ids_on(conn(), "acct", map));
  EXPECT_TRUE(*graph_ids_migrated_on(conn(), "acct"));
  EXPECT_EQ(query_int(conn(), "PRAGMA foreign_keys"), 1);
  // The marker is an ordinary Graph cursor under a reserved mailbox key. graph_ids_migrated_on
  // looks only at whether it exists, not at the link text inside.
  EXPECT_EQ(query_text(conn(),
                       "SELECT cursor_json FROM engine_sync_cursor WHERE mailbox = "
                       "'__graph_ids_migrated'"),
            R"({"backend":"graph","delta_link":"graph_ids_migrated","folder":null})");
  EXPECT_EQ(query_text(conn(), "SELECT thread_id FROM message WHERE message_id = 'gph/NEW-m'"),
            "gph/NEW-t");
  // The embedding is updated twice, by the message entry for its message_id and by the thread
  // entry for its thread_id.
  EXPECT_EQ(query_text(conn(), "SELECT message_id || ' ' || thread_id FROM message_embedding"),
            "gph/NEW-m gph/NEW-t");
  EXPECT_EQ(query_text(conn(), "SELECT thread_id FROM thread_reference"), "gph/NEW-t");
  // Taken identifiers keep the old ones.
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM message WHERE message_id = 'gph/taken-m'"), 1);
  EXPECT_EQ(query_int(conn(), "SELECT count(*) FROM thread WHERE thread_id = 'gph/taken-t'"), 1);
  // Enforcement was off during the renames, so a child row left with an old identifier would have
  // raised no error. This check looks for such rows afterwards.
  EXPECT_EQ(query_column(conn(), "PRAGMA foreign_key_check"), std::vector<std::string>{});
  // The full-text row is tied to the thread's rowid, which a change of thread_id leaves alone, so
  // the search finds the thread under its new name without a refresh.
  EXPECT_EQ(fts_matches(conn(), "one"), std::vector<std::string>{"gph/NEW-t"});
  EXPECT_EQ(invariant_violations(conn()), std::vector<std::string>{});

  // An empty map still writes the marker.
  ASSERT_TRUE(migrate_graph_ids_on(conn(), "acct2", {}));
  EXPECT_TRUE(*graph_ids_migrated_on(conn(), "acct2"));
}

}  // namespace
}  // namespace orlin::store
