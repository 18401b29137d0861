// Mailbox import and export through the real binary, as a host drives them: progress and
// answers on the event stream, the stored rows read back from the encrypted database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "imap_host.h"
#include "process.h"
#include "store/db.h"
#include "store/encryption.h"
#include "store/store_key.h"
#include "testing/net_peers.h"
#include "transfer/import_progress.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
// Two minutes for steps that import or export; waits for quick answers leave it out and take the
// default of wait_for.
constexpr int kWaitMs = 120000;

using testing::TempDir;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before a daemon is told to read it. Truncating lets a test replace a source under
// the same path.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The index goes into the sender, the Message-ID, the subject and a body word, so messages with
// different indexes are distinct to duplicate detection, and a test can pick one out by subject or
// by searching for its word. extra_body follows the body line as it is.
std::string message(int i, std::string_view extra_body = "") {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
         "@example.org>\nTo: ann@example.com\nMessage-ID: <imp" + std::to_string(i) +
         "@example.org>\nSubject: Message " + std::to_string(i) +
         "\nDate: Tue, 01 Dec 2026 10:00:00 +0000\n\nBody word" + std::to_string(i) + "\n" +
         std::string(extra_body);
}

// An import joins a batch already parsed to the one it stores, so its first commit past one
// batch can cover three: four and a half batches leave work after it for a kill or a cancel
// to interrupt, whichever batches are joined.
int interruptible_import_messages() {
  // The multiplication comes before the integer division, which keeps the half batch: a batch of
  // 100 gives 900 / 2 = 450, where 9 / 2 taken first would give 400. Reading the default from
  // ImportRequest keeps the size in step with the importer.
  return static_cast<int>(transfer::ImportRequest{}.batch_messages * 9 / 2);
}

// The range is half open: mbox_of(10, 13) holds messages 10, 11 and 12. Each message already ends
// in a line feed, so the one added here makes the blank line that comes before the next "From "
// separator.
std::string mbox_of(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += "From s@example.org Tue Dec  1 10:00:00 2026\n" + message(i) + "\n";
  }
  return out;
}

// The id is pasted into the JSON without escaping, so it must hold no quotes or backslashes. It
// also becomes the local part of the address.
std::string add_account(std::uint64_t rid, const std::string& id) {
  // An IMAP server nobody listens on: the account exists, its task retries in the back.
  return R"({"command":"add_account","request_id":)" + std::to_string(rid) +
         R"(,"config":{"account_id":")" + id + R"(","email":")" + id +
         R"(@example.com","imap":{"host":"127.0.0.1","port":1,"security":"none",)"
         R"("username":"u","password":"p"},"smtp":{"host":"127.0.0.1","port":1,)"
         R"("security":"none","username":"u","password":"p"}}})";
}

// UINT64_MAX stands for a member that is absent or not an unsigned integer. An equality check then
// fails by itself, but a "greater than" check has to rule the value out.
std::uint64_t u64_of(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  if (!m) return UINT64_MAX;
  const auto* u = std::get_if<std::uint64_t>(&m->v);
  return u ? *u : UINT64_MAX;
}

// Both the event name and the request id must match, since one request can yield several kinds of
// event. An event without an id compares as UINT64_MAX, which no test uses as a request id.
bool answers(const HostEvent& e, std::string_view name, std::uint64_t rid) {
  return e.name() == name && u64_of(e.value, "request_id") == rid;
}

// Each test gets its own directory, database and key, and sessions started one after another in a
// test reopen the same database. The daemon is driven through start and the import helpers; query
// and multiply_messages open the file directly and are meant for the time after the daemon has
// ended.
class TransferE2e : public ::testing::Test {
 protected:
  // Request id 1 is taken here, so tests number their own requests from 2. A test that restarts
  // the daemon adds "acct" again; the wait accepts whatever answer comes, be it success or
  // refusal. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<HostSession> start() {
    auto host = std::make_unique<HostSession>(kBinary, db_.string(), key_);
    EXPECT_TRUE(host->started());
    host->send(add_account(1, "acct"));
    EXPECT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 1); }));
    return host;
  }
  // Sends the command without waiting, so a caller can put further commands behind it while the
  // import runs. The path is pasted in unescaped and must need no JSON escaping.
  void start_import(HostSession& host, std::uint64_t rid, const fs::path& source,
                    const std::string& account = "acct") {
    host.send(R"({"command":"start_import","request_id":)" + std::to_string(rid) +
              R"(,"account_id":")" + account + R"(","source":")" + source.string() + R"("})");
  }
  // Starts an import and waits until its progress reports `phase`.
  bool import_reaches(HostSession& host, std::uint64_t rid, const fs::path& source,
                      std::string_view phase, const std::string& account = "acct") {
    // On return the import may well still be running: callers use this to cancel, or to end the
    // input, in the middle of a chosen phase.
    start_import(host, rid, source, account);
    return host.wait_for(
        [&](const HostEvent& e) {
          return answers(e, "import_progress", rid) && e.text("phase") == phase;
        },
        kWaitMs);
  }
  // Starts an import and waits for its answer; the answer's event.
  HostEvent import(HostSession& host, std::uint64_t rid, const fs::path& source,
                   const std::string& account = "acct") {
    start_import(host, rid, source, account);
    EXPECT_TRUE(
        host.wait_for([&](const HostEvent& e) { return answers(e, "task_result", rid); }, kWaitMs));
    // The wait stops at the matching event, so the answer is the last one recorded. It is returned
    // as a copy, which stays valid while later commands add events.
    return host.events().back();
  }
  // Later matches overwrite earlier ones, so the result is the final report of that request, or
  // null if there was none. The pointer leads into the session's own list; the tests read it
  // before they wait for more events.
  const HostEvent* last_progress(const HostSession& host, std::uint64_t rid) {
    const HostEvent* found = nullptr;
    for (const auto& e : host.events()) {
      if (answers(e, "import_progress", rid)) found = &e;
    }
    return found;
  }

  // Reads the stored rows after the daemon has ended.
  std::int64_t query(const std::string& sql) {
    const auto key = *store::StoreKey::from_hex(key_);
    auto conn = store::open_readonly_keyed(db_, &key);
    EXPECT_TRUE(conn);
    // EXPECT does not leave the function, so a failed open must return here before conn is used. A
    // row count cannot be -1, so the caller's comparison fails as well.
    if (!conn) return -1;
    auto n = conn->query_int64(sql);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }

  // Doubles the stored message rows `doublings` times over (copies under new ids, in the
  // same threads), while no daemon runs: a large account without importing it.
  void multiply_messages(int doublings) {
    // The key is set before the first statement, because the encrypted pages cannot be read
    // without it. The open flags hold no create flag, so a missing database is an error and not a
    // new empty file.
    const auto key = *store::StoreKey::from_hex(key_);
    auto conn = store::Connection::open(db_.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(store::key_connection(*conn, key));
    for (int i = 0; i < doublings; ++i) {
      // The rows are copied to a temporary table so that their ids can change before they go back
      // beside the originals. The rowid tells the copies of one round apart and i tells the rounds
      // apart: id "x" at row 3 of round 0 becomes "x/0.3". Each round copies earlier copies too,
      // so 100 rows become 200, then 400.
      ASSERT_TRUE(
          conn->exec("CREATE TEMP TABLE twin AS SELECT * FROM message; "
                     "UPDATE twin SET message_id = message_id || '/" +
                     std::to_string(i) +
                     ".' || rowid; "
                     "INSERT INTO message SELECT * FROM twin; DROP TABLE twin"));
    }
  }

  TempDir dir_;
  // Must stay below dir_: members are initialised in the order they are declared, and this path is
  // built from the directory.
  fs::path db_ = dir_.file("mail.db");
  std::string key_ = random_hex_key();
};

TEST_F(TransferE2e, ImportReportsProgressAndTheMessagesAreSearchable) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(0, 300));
  auto host = start();
  host->send(R"({"command":"cancel_import","request_id":2,"account_id":"acct"})");
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 2); }));
  EXPECT_EQ(
      host->events().back().payload,
      R"({"event":"task_result","request_id":2,"ok":false,"error":"no import is running for account acct"})");

  const HostEvent done = import(*host, 3, src);
  EXPECT_EQ(done.payload, R"({"event":"task_result","request_id":3,"ok":true,"error":null})");
  const HostEvent* last = last_progress(*host, 3);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text("phase"), "done");
  EXPECT_EQ(u64_of(last->value, "imported"), 300u);
  EXPECT_EQ(u64_of(last->value, "messages_total"), 300u);
  // Repeated reports of a phase are folded into one entry, so the list shows the order of the
  // phases whatever the number of reports. A phase that came back after another had begun would
  // show up twice and fail the comparison.
  std::vector<std::string> phases;
  for (const auto& e : host->events()) {
    if (answers(e, "import_progress", 3) && (phases.empty() || phases.back() != e.text("phase"))) {
      phases.push_back(e.text("phase"));
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"detecting", "parsing", "committing", "done"}));

  // Of the indexes 0 to 299 just one gives the body word "word123", hence the single hit expected
  // below.
  host->send(R"({"command":"search_local","request_id":4,"account_id":"acct","query":"word123",)"
             R"("control_query":null,"limit":10})");
  ASSERT_TRUE(
      host->wait_for([](const HostEvent& e) { return answers(e, "local_search_results", 4); }));
  const auto* hits = member(host->events().back().value, "hits");
  ASSERT_TRUE(hits && hits->as_array()) << host->events().back().payload;
  ASSERT_EQ(hits->as_array()->size(), 1u) << host->events().back().payload;
  EXPECT_EQ(text_of((*hits->as_array())[0], "thread_id").substr(0, 7), "import/");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM message WHERE account_id = 'acct'"), 300);
}

// The daemon is killed with part of the file committed, the user changes a stored row, and a new
// process imports the same file again. The second run must fill in what is missing without storing
// a message twice or overwriting the changed row.
TEST_F(TransferE2e, KillDuringImportThenResumeStoresEachMessageOnceAndKeepsAStar) {
  const std::size_t batch = transfer::ImportRequest{}.batch_messages;
  const int kMessages = interruptible_import_messages();
  const fs::path src = dir_.file("big.mbox");
  write_file(src, mbox_of(0, kMessages));
  {
    auto host = start();
    start_import(*host, 5, src);
    ASSERT_TRUE(host->wait_for(
        [&](const HostEvent& e) {
          // Waiting for more than one batch makes sure that a commit has taken place before the
          // kill. The second condition is needed because a report without a count yields
          // UINT64_MAX, which is also greater than batch.
          return answers(e, "import_progress", 5) && u64_of(e.value, "messages_done") > batch &&
                 u64_of(e.value, "messages_done") != UINT64_MAX;
        },
        kWaitMs));
    ::kill(host->child().pid(), SIGKILL);
    // The rows are read once the process is gone, so no daemon is still writing to the database.
    host->child().wait_exit();
  }
  const std::int64_t stored = query("SELECT COUNT(*) FROM message");
  // The two bounds show that the kill came in the middle: some commits survived it, and some
  // messages were left for the resumed import. Outside them the rest of the test would prove
  // nothing about resuming.
  ASSERT_GT(stored, 0);
  ASSERT_LT(stored, kMessages);
  {
    // The user stars an imported message before the import is resumed.
    const auto key = *store::StoreKey::from_hex(key_);
    auto conn = store::Connection::open(db_.string(), store::kStoreOpenFlags);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(store::key_connection(*conn, key));
    ASSERT_TRUE(conn->exec("UPDATE message SET is_starred = 1 WHERE subject = 'Message 1'"));
    // One changed row shows that message 1 was stored before the kill; the equality on the subject
    // does not match "Message 10" and its like.
    ASSERT_EQ(conn->changes(), 1);
  }
  auto host = start();
  const HostEvent done = import(*host, 6, src);
  EXPECT_EQ(done.payload, R"({"event":"task_result","request_id":6,"ok":true,"error":null})");
  const HostEvent* last = last_progress(*host, 6);
  ASSERT_NE(last, nullptr);
  // Every message counted as done was either stored or recognised as stored already; one that
  // failed would break the sum.
  EXPECT_EQ(u64_of(last->value, "imported") + u64_of(last->value, "skipped"),
            u64_of(last->value, "messages_done"));
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM message"), kMessages);
  // Together with the plain count, this rules out one message stored twice making up for another
  // that was lost.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT message_id_header) FROM message"), kMessages);
  EXPECT_EQ(query("SELECT is_starred FROM message WHERE subject = 'Message 1'"), 1);
}

TEST_F(TransferE2e, CancelResumeMaildirFlagsAndAReplacedSource) {
  const int kMessages = interruptible_import_messages();
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(0, kMessages));
  auto host = start();
  ASSERT_TRUE(import_reaches(*host, 7, src, "committing"));
  // Sent while import 7 is still committing, to show that an account takes one import at a time
  // and that the refusal leaves the running one alone.
  start_import(*host, 8, src);
  host->send(R"({"command":"cancel_import","request_id":9,"account_id":"acct"})");
  ASSERT_TRUE(
      host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 7); }, kWaitMs));
  // The answers to requests 8 and 9 arrive before the one to 7 that the wait stopped at, so they
  // are looked up among the recorded events.
  std::string refused, cancel_answer;
  for (const auto& e : host->events()) {
    if (answers(e, "task_result", 8)) refused = e.payload;
    if (answers(e, "task_result", 9)) cancel_answer = e.payload;
  }
  EXPECT_EQ(
      refused,
      R"({"event":"task_result","request_id":8,"ok":false,"error":"an import is already running for account acct; cancel it first"})");
  EXPECT_EQ(cancel_answer, R"({"event":"task_result","request_id":9,"ok":true,"error":null})");
  EXPECT_EQ(host->events().back().payload,
            R"({"event":"task_result","request_id":7,"ok":false,"error":"import cancelled"})");
  const HostEvent* cancelled = last_progress(*host, 7);
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->text("phase"), "cancelled");
  EXPECT_EQ(cancelled->text("error"), "import cancelled");

  import(*host, 10, src);
  const HostEvent* resumed = last_progress(*host, 10);
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(resumed->text("phase"), "done");
  // The count includes what was done before the cancel, so the resumed run ends at the full number
  // and not at the remainder.
  EXPECT_EQ(u64_of(resumed->value, "messages_done"), static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(member(resumed->value, "messages_total"), nullptr);  // resumed mid-file

  // The file is replaced by a shorter one: read from the start, what is stored skipped.
  write_file(src, mbox_of(kMessages - 10, kMessages + 10));
  import(*host, 11, src);
  const HostEvent* fresh = last_progress(*host, 11);
  ASSERT_NE(fresh, nullptr);
  // The new file holds 20 messages: the first 10 repeat the last 10 of the old file and are
  // skipped, the other 10 are new.
  EXPECT_EQ(u64_of(fresh->value, "messages_done"), 20u);
  EXPECT_EQ(u64_of(fresh->value, "skipped"), 10u);
  EXPECT_EQ(u64_of(fresh->value, "imported"), 10u);

  const fs::path md = dir_.file("Maildir");
  fs::create_directories(md / "cur");
  fs::create_directories(md / "new");
  // In a Maildir name the letters after ":2," are flags: F for flagged, S for seen. The second
  // file carries S too but lies in "new", where the import is expected to take it as unread.
  write_file(md / "cur" / "1.h:2,FS", message(90001));
  write_file(md / "new" / "2.h:2,S", message(90002));
  import(*host, 12, md);
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM message"), kMessages + 10 + 2);
  // Two flags in one number: 11 is read and starred, 10 read alone, 1 starred alone, 0 neither.
  EXPECT_EQ(query("SELECT is_read * 10 + is_starred FROM message WHERE subject = 'Message 90001'"),
            11);
  EXPECT_EQ(query("SELECT is_read * 10 + is_starred FROM message WHERE subject = 'Message 90002'"),
            0);
  // Checkpoints are owner-only.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("import-checkpoints").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TransferE2e, NamedPipeSourcesFailAtOnceAndLeaveTheAccountFree) {
  // Nothing ever writes to these pipes: an import waiting to read one never ended, kept the
  // account's import slot and a pool thread, and held the daemon up at shutdown.
  const fs::path pipe = dir_.file("pipe.mbox");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path held = dir_.file("held");
  fs::create_directories(held);
  ASSERT_EQ(::mkfifo((held / "1.h:2,S").c_str(), 0600), 0);
  write_file(held / "2.h:2,S", message(1));
  const fs::path md = dir_.file("Maildir");
  fs::create_directories(md);
  // "cur" is a link to the folder with the pipe and one real message, so the walk has to follow it
  // to find either of them.
  fs::create_directory_symlink(held, md / "cur");
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(10, 13));
  auto host = start();

  // The raw string needs the delimiter x because its text contains a closing parenthesis followed
  // by a quote, which would end a plain one.
  EXPECT_EQ(
      import(*host, 30, pipe).payload,
      R"x({"event":"task_result","request_id":30,"ok":false,"error":"not a regular file or folder (a named pipe)"})x");
  const HostEvent* failed = last_progress(*host, 30);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text("phase"), "failed");

  // A pipe as the source itself fails the import, but a pipe among a folder's files counts as one
  // failed entry: the import goes on, stores the other message and answers ok, with the reason in
  // its progress.
  EXPECT_EQ(import(*host, 31, md).payload,
            R"({"event":"task_result","request_id":31,"ok":true,"error":null})");
  const HostEvent* walked = last_progress(*host, 31);
  ASSERT_NE(walked, nullptr);
  EXPECT_EQ(u64_of(walked->value, "imported"), 1u);
  EXPECT_EQ(u64_of(walked->value, "failed"), 1u);
  EXPECT_EQ(walked->text("error"), "not a regular file (a named pipe)");

  // An import accepted here shows that the two before it gave the account's slot back. The final
  // count of 4 is one message from the folder and three from this file.
  EXPECT_EQ(import(*host, 32, src).payload,
            R"({"event":"task_result","request_id":32,"ok":true,"error":null})");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM message"), 4);
}

TEST_F(TransferE2e, CancelStopsAnImportInsideALineThatRunsOnForATerabyte) {
  // One separator and a header, then a sparse terabyte without a line feed: the cancel was
  // answered, the import never ended, the account's next import was refused as already
  // running, and the daemon did not exit once its input closed.
  const fs::path hole = dir_.file("hole.mbox");
  write_file(hole, "From s@example.org Tue Dec  1 10:00:00 2026\nSubject: hole\n");
  // Extending the file adds a hole that reads as zero bytes and takes almost no disk space.
  // off_t{1} makes the shift 64 bits wide; shifting a plain int by 40 would be undefined.
  ASSERT_EQ(::truncate(hole.c_str(), off_t{1} << 40), 0);
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(0, 3));
  auto host = start();
  // The wait is for "parsing" because the endless line keeps the import from getting any further.
  ASSERT_TRUE(import_reaches(*host, 40, hole, "parsing"));
  host->send(R"({"command":"cancel_import","request_id":41,"account_id":"acct"})");
  ASSERT_TRUE(
      host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 40); }, kWaitMs));
  EXPECT_EQ(host->events().back().payload,
            R"({"event":"task_result","request_id":40,"ok":false,"error":"import cancelled"})");
  EXPECT_EQ(import(*host, 42, src).payload,
            R"({"event":"task_result","request_id":42,"ok":true,"error":null})");
  EXPECT_EQ(host->finish(), 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM message"), 3);
}

TEST_F(TransferE2e, ExportRoundTripAndRefusedDestinations) {
  const fs::path src = dir_.file("in.mbox");
  // Message 40 has a body line that starts with ">From ", the form in which mbox files quote a
  // line that would otherwise read as a separator.
  write_file(src, mbox_of(0, 40) + "From s@example.org Tue Dec  1 10:00:00 2026\n" +
                      message(40, ">From the quoted line\n") + "\n");
  auto host = start();
  host->send(add_account(20, "copy"));
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 20); }));
  import(*host, 21, src);

  const fs::path out = dir_.file("out.mbox");
  host->send(R"({"command":"export_mbox","request_id":22,"account_id":"acct","dest_path":")" +
             out.string() + R"("})");
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "export_finished", 22); },
                             kWaitMs));
  std::vector<std::string> names;
  for (const auto& e : host->events()) {
    // Events of this request alone, in order of arrival: the acceptance, at least one progress
    // report, then the end.
    if (u64_of(e.value, "request_id") == 22) names.push_back(e.name());
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "task_result");
  EXPECT_EQ(names[1], "export_progress");
  const HostEvent finished = host->events().back();
  EXPECT_EQ(u64_of(finished.value, "messages"), 41u);
  EXPECT_EQ(u64_of(finished.value, "bytes_written"), fs::file_size(out));
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_.file("out.mbox.partial")));
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The line feed in the pattern demands exactly one ">" at the start of the line: a bare "From"
  // would split the message on reading, and ">>From" would mean that a round trip adds a level of
  // quoting.
  EXPECT_NE(text.find("\n>From the quoted line\n"), std::string::npos);

  import(*host, 23, out, "copy");
  const HostEvent* copied = last_progress(*host, 23);
  ASSERT_NE(copied, nullptr);
  // All 41 are imported although "acct" holds the same Message-IDs: duplicates are judged within
  // an account.
  EXPECT_EQ(u64_of(copied->value, "imported"), 41u);

  // Refused destinations: a relative path, and a partial file that is a link.
  host->send(
      R"({"command":"export_mbox","request_id":24,"account_id":"acct","dest_path":"rel.mbox"})");
  // A relative path is refused in the answer to the command itself. The linked partial file below
  // comes to light when the export writes, so that failure arrives in export_finished.
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 24); }));
  EXPECT_EQ(host->events().back().payload,
            R"({"event":"task_result","request_id":24,"ok":false,"error":"bad_destination"})");
  const fs::path victim = dir_.file("victim");
  write_file(victim, "keep");
  // The link sits where the export would create its partial file; an export that followed it would
  // overwrite the victim, whose content is checked at the end.
  fs::create_symlink(victim, dir_.file("linked.mbox.partial"));
  host->send(R"({"command":"export_mbox","request_id":25,"account_id":"acct","dest_path":")" +
             dir_.file("linked.mbox").string() + R"("})");
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "export_finished", 25); },
                             kWaitMs));
  EXPECT_EQ(
      host->events().back().payload,
      R"({"event":"export_finished","request_id":25,"ok":false,"messages":0,"bytes_written":0,"bodies_missing":0,"reason":"write_failed"})");
  host->send(R"({"command":"list_attachments","request_id":26,"limit":0})");
  ASSERT_TRUE(
      host->wait_for([](const HostEvent& e) { return answers(e, "attachment_index_page", 26); }));
  EXPECT_EQ(host->events().back().text("reason"), "bad_limit");
  EXPECT_EQ(host->finish(), 0);
  std::ifstream kept(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "keep");
  EXPECT_EQ(query("SELECT COUNT(*) FROM message WHERE account_id = 'copy'"), 41);
}

// Standard input ends while an import commits and exports run or wait for a thread: the
// import stops at its next message and answers as a cancelled one, every export ends with
// its export_finished (and, when it went well, a whole file), all before the daemon exits
// with status 0.
TEST_F(TransferE2e, EndOfInputAnswersTheRunningImportAndEveryExport) {
  constexpr int kStored = 300;
  const fs::path small = dir_.file("small.mbox");
  write_file(small, mbox_of(0, kStored));
  const fs::path big = dir_.file("big.mbox");
  // The import goes to another account with indexes that start after the stored ones, so the
  // exports of "acct" have a fixed 300 messages to write however far the import gets.
  write_file(big, mbox_of(kStored, kStored + interruptible_import_messages()));
  auto host = start();
  host->send(add_account(2, "other"));
  ASSERT_TRUE(host->wait_for([](const HostEvent& e) { return answers(e, "task_result", 2); }));
  ASSERT_EQ(import(*host, 3, small).payload,
            R"({"event":"task_result","request_id":3,"ok":true,"error":null})");

  ASSERT_TRUE(import_reaches(*host, 4, big, "committing", "other"));
  const std::vector<std::uint64_t> exports = {10, 11, 12, 13, 14, 15};
  for (const auto rid : exports) {
    host->send(R"({"command":"export_mbox","request_id":)" + std::to_string(rid) +
               R"(,"account_id":"acct","dest_path":")" +
               dir_.file("out-" + std::to_string(rid) + ".mbox").string() + R"("})");
  }
  EXPECT_EQ(host->finish(), 0) << host->child().err();

  // All answers to request 4 are collected, so a second one would fail the comparison just as a
  // missing one would.
  std::vector<std::string> import_end;
  for (const auto& e : host->events()) {
    if (answers(e, "task_result", 4)) import_end.push_back(e.payload);
  }
  EXPECT_EQ(import_end, std::vector<std::string>{
                            R"({"event":"task_result","request_id":4,"ok":false,"error":"import cancelled"})"});
  const HostEvent* last = last_progress(*host, 4);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text("phase"), "cancelled");
  EXPECT_EQ(last->text("error"), "import cancelled");

  for (const auto rid : exports) {
    SCOPED_TRACE(rid);
    std::vector<std::string> names;
    const HostEvent* finished = nullptr;
    for (const auto& e : host->events()) {
      if (u64_of(e.value, "request_id") != rid) continue;
      names.push_back(e.name());
      if (e.name() == "export_finished") finished = &e;
    }
    // Must stop the test here, since front() and back() on an empty vector are undefined.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "task_result");
    EXPECT_EQ(names.back(), "export_finished") << ::testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "export_finished"), 1);
    ASSERT_NE(finished, nullptr);
    const fs::path out = dir_.file("out-" + std::to_string(rid) + ".mbox");
    EXPECT_NE(finished->payload.find(R"("ok":true)"), std::string::npos) << finished->payload;
    EXPECT_EQ(u64_of(finished->value, "messages"), static_cast<std::uint64_t>(kStored));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(u64_of(finished->value, "bytes_written"), fs::file_size(out));
  }
}

// Standard input ends while an export of a large account is writing, and the daemon then
// gets no time to run (stopped, as on a suspended or overloaded machine) until its shutdown
// wait limit of 10 s has passed: the export is cancelled at its next message instead of
// holding the exit until the whole account is written. It answers "canceled" with zero
// counts, leaves neither a partial file nor a destination, and the daemon exits with 0.
TEST_F(TransferE2e, EndOfInputCancelsAnExportStillWritingAtTheWaitLimit) {
  constexpr int kImported = 100;
  const fs::path source = dir_.file("some.mbox");
  write_file(source, mbox_of(0, kImported));
  {
    // The block ends the first session before the rows are multiplied, as that helper needs the
    // database without a daemon.
    auto host = start();
    ASSERT_EQ(import(*host, 2, source).payload,
              R"({"event":"task_result","request_id":2,"ok":true,"error":null})");
    ASSERT_EQ(host->finish(), 0) << host->child().err();
  }
  multiply_messages(8);  // 25,600 messages

  // Built directly and not through start(): the account is already in the database, and the export
  // is to be the first and last command before the input closes.
  HostSession host(kBinary, db_.string(), key_);
  ASSERT_TRUE(host.started());
  const fs::path out = dir_.file("large.mbox");
  host.send(R"({"command":"export_mbox","request_id":30,"account_id":"acct","dest_path":")" +
            out.string() + R"("})");
  host.child().close_stdin();
  // The export is accepted, and the daemon reads the end of input right after it: a moment
  // later it is shutting down, with the export far from its end.
  ASSERT_TRUE(host.wait_for([](const HostEvent& e) { return answers(e, "task_result", 30); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const pid_t pid = host.child().pid();
  // A stopped process does not run while the clock goes on, so after 11 s the 10 s limit has
  // passed by the time it continues, with the export still unfinished.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(std::chrono::seconds(11));
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_EQ(host.finish(), 0) << host.child().err();

  std::vector<std::string> finished;
  for (const auto& e : host.events()) {
    if (answers(e, "export_finished", 30)) finished.push_back(e.payload);
  }
  EXPECT_EQ(
      finished,
      std::vector<std::string>{
          R"({"event":"export_finished","request_id":30,"ok":false,"messages":0,"bytes_written":0,"bodies_missing":0,"reason":"canceled"})"});
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(dir_.file("large.mbox.partial")));
  // The log line spells "cancelled" where the event's reason is "canceled"; both spellings are
  // matched exactly.
  EXPECT_NE(host.child().err().find("export 30 failed: export cancelled after "), std::string::npos)
      << host.child().err();
}

}  // namespace
}  // namespace orlin::e2e
