// The daemon as the host drives it: a real encrypted database in a temporary folder, the key
// frame, command frames on standard input and event frames on standard output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json.h"
#include "imap_host.h"
#include "process.h"
#include "store/db.h"
#include "store/encryption.h"
#include "store/calendar_store.h"
#include "store/opqueue_store.h"
#include "store/sqlite_store.h"
#include "store/store.h"
#include "store/store_key.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Well formed like the first key, so it is accepted as a frame and fails only against a file
// encrypted under the other one.
const std::string kOtherKey = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

using testing::TempDir;

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string and no
// error, so a caller who needs the file to exist must check that separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the payload as received beside its parsed form. Tests compare the payload when the exact
// bytes matter, including member order, and use the accessors when part of the event can vary.
struct Event {
  std::string payload;
  json::Value value;
  std::string name() const { return text_of(value, "event"); }
  std::string text(std::string_view key) const { return text_of(value, key); }
  const json::Value* get(std::string_view key) const { return member(value, key); }
};

// An interactive host session with one daemon.
class Host {
 public:
  // Sends the key frame at once, since the daemon reads it before any command. If the child did
  // not start, nothing is written and started() is false. Tests assert started() first, because
  // the other methods use the child without checking it.
  explicit Host(const std::string& db, const std::string& key = kKey,
                const std::vector<std::string>& env = {}) {
    child_ = ChildProcess::start(kBinary, {"--db", db}, env);
    if (child_) child_->write(key_frame(key));
  }
  bool started() const { return child_ != nullptr; }
  // Frames and writes the command without waiting, so several commands can be queued before an
  // event is read.
  void send(std::string_view command) { child_->write(frame(command)); }

  // The next event; a test failure and an empty event on timeout.
  Event next() {
    auto payload = child_->next_event();
    if (!payload) {
      // The failure is not fatal: the test runs on with the empty event, and its later comparisons
      // may fail as well. The child's standard error is printed because it often holds the reason.
      ADD_FAILURE() << "no event; standard error so far:\n" << child_->err();
      return {};
    }
    auto parsed = json::parse(*payload);
    EXPECT_TRUE(parsed.has_value()) << *payload;
    // A payload that is not JSON fails the check above, but its text is still returned, with an
    // empty value, so the caller can print it.
    return Event{*payload, parsed ? std::move(*parsed) : json::Value{}};
  }
  // The next event that is not an account task's own report (`push_status`, `sync_status`,
  // `offline_op_failed`), which arrive whenever the task gets to them.
  Event next_answer() {
    // Reports are dropped until something else arrives. The empty event that next() gives on a
    // timeout has none of the three names, so it ends the loop instead of starting another wait.
    for (;;) {
      Event e = next();
      if (e.name() != "push_status" && e.name() != "sync_status" &&
          e.name() != "offline_op_failed") {
        return e;
      }
    }
  }
  // Sends one command and returns its one answer.
  Event ask(std::string_view command) {
    // Suits commands with a single answer. add_account and remove_account are followed by a second
    // event, account_state, which the caller must read itself or it will be taken for the answer
    // to the next command.
    send(command);
    return next_answer();
  }
  ChildProcess& child() { return *child_; }
  int finish() { return child_->wait(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

// The pieces join into one JSON payload. Its request id is 1 and its account is acct-1, which the
// expected events below repeat. The tests count on these servers not being reachable, so
// connecting fails.
const std::string kAddAccount =
    R"({"command":"add_account","request_id":1,"config":{"account_id":"acct-1",)"
    R"("email":"ann@example.com","display_name":"Ann",)"
    R"("imap":{"host":"imap.example.com","port":993,"security":"tls","username":"ann",)"
    R"("password":"imap-secret"},)"
    R"("smtp":{"host":"smtp.example.com","port":587,"security":"starttls","username":"ann",)"
    R"("password":"smtp-secret"}}})";

TEST(DaemonSession, CleanEndOfInputAfterTheKeyExitsZeroWithBothDatabases) {
  TempDir dir;
  auto r = run_process(kBinary, {"--db", dir.file("mail.db")}, key_frame(kKey));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The queue's file name does not follow from the name given with --db. It is a fixed name in the
  // same folder.
  EXPECT_TRUE(fs::exists(dir.path() / "mail.db"));
  EXPECT_TRUE(fs::exists(dir.path() / "orlin-mail-opqueue.sqlite"));
}

TEST(DaemonSession, KeyFrameAndFirstCommandInOneWriteAndAnIncompleteLastFrame) {
  TempDir dir;
  // The last piece announces 0x20, that is 32 payload bytes, and supplies 6. The count of 10 is
  // the four length bytes plus those 6, and it must be given because the literal begins with zero
  // bytes.
  const std::string input = key_frame(kKey) +
                            frame(R"({"command":"list_accounts","request_id":7})") +
                            std::string("\0\0\0\x20{\"comm", 10);  // cut short by the end of input
  auto r = run_process(kBinary, {"--db", dir.file("mail.db")}, input);
  // Input that ends inside a command frame counts as a normal end: status 0 and nothing on
  // standard error. Ending inside the key frame gives status 77 instead.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // take_frames removes the frames it returns from its argument, so it works on a copy. What is
  // left must be empty, which shows that no partial frame or stray text was written.
  std::string out = r.out;
  EXPECT_EQ(take_frames(out),
            std::vector<std::string>{R"({"event":"accounts","request_id":7,"accounts":[]})"});
  EXPECT_EQ(out, "");
}

TEST(DaemonSession, FramingErrorsEndTheDaemonWithStatusOneAfterEarlierAnswers) {
  struct Case {
    const char* name;
    std::string bad;
    std::string line;
  };
  // The payload is a valid command with request id 2 and only the final byte is changed. That no
  // answer carries id 2 shows that a command is not run before its terminator has been checked.
  std::string bad_terminator = frame(R"({"command":"list_accounts","request_id":2})");
  bad_terminator.back() = '\r';
  // The oversize length 0x04000001 is 67108865, one above the limit of 67108864, so it tests the
  // exact edge. The four bytes need an explicit count because two of them are zero.
  const Case cases[] = {
      {"oversize length", std::string("\x04\x00\x00\x01", 4),
       "orlin-mail-engined: framing error, exiting: frame length 67108865 exceeds MAX_FRAME_LEN "
       "67108864 \u2014 stream corrupt\n"},
      {"bad terminator", bad_terminator,
       "orlin-mail-engined: framing error, exiting: expected 0x0A frame terminator, found 0x0d "
       "\u2014 stream corrupt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Good commands stand on both sides of the bad bytes. Request 1 must still be answered and
    // request 3 must not, since after a framing error the daemon stops instead of looking for the
    // next frame.
    auto r = run_process(kBinary, {"--db", dir.file("mail.db")},
                         key_frame(kKey) + frame(R"({"command":"list_accounts","request_id":1})") +
                             c.bad + frame(R"({"command":"list_accounts","request_id":3})"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.line);
    std::string out = r.out;
    EXPECT_EQ(take_frames(out),
              std::vector<std::string>{R"({"event":"accounts","request_id":1,"accounts":[]})"});
  }
}

// Here the frames are sound and their contents are not. The end of each frame is still known, so
// the daemon can report the error and read the next one.
TEST(DaemonSession, MalformedPayloadsAreAnsweredWithErrorEventsAndReadingGoesOn) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  struct Case {
    std::string payload;
    std::string message;  // whole, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // The columns count from 1. In "not json" column 2 is the "o", where the literal stops matching.
  // In the trailing characters row the object takes 42 characters and a space follows, so the
  // stray "x" is column 44. The first row is a frame of length 0, which is allowed for a command
  // though not for the key.
  const Case cases[] = {
      {"", "malformed command: EOF while parsing a value at line 1 column 0"},
      {"not json", "malformed command: expected ident at line 1 column 2"},
      {R"({"command":"list_accounts"})", "malformed command: missing field `request_id`"},
      {R"({"command":"list_accounts","request_id":1} x)",
       "malformed command: trailing characters at line 1 column 44"},
      {R"({"command":"no_such_command","request_id":1})",
       "malformed command: unknown variant `no_such_command`, expected one of `list_threads`, ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Event e = host.ask(c.payload);
    EXPECT_EQ(e.name(), "error");
    // The unknown command message goes on to list the accepted names, so matching its start keeps
    // the test valid when commands are added.
    if (c.prefix_only) {
      EXPECT_TRUE(e.text("message").starts_with(c.message)) << e.payload;
    } else {
      EXPECT_EQ(e.text("message"), c.message);
    }
  }
  // An exact, normal answer after the bad payloads shows that none of them ended the session or
  // left an extra event behind.
  EXPECT_EQ(host.ask(R"({"command":"list_accounts","request_id":9})").payload,
            R"({"event":"accounts","request_id":9,"accounts":[]})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(DaemonSession, EventsAreWrittenInTheOrderOfTheCommands) {
  TempDir dir;
  std::string input = key_frame(kKey);
  // The commands are all in the input from the start, so the daemon can read ahead of its own
  // answers. That is when answers could change places.
  for (int i = 1; i <= 200; ++i) {
    input += frame(R"({"command":"list_accounts","request_id":)" + std::to_string(i) + "}");
  }
  auto r = run_process(kBinary, {"--db", dir.file("mail.db")}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string out = r.out;
  auto frames = take_frames(out);
  // Must stop the test on a mismatch, because the loop below indexes 200 entries.
  ASSERT_EQ(frames.size(), 200u);
  for (int i = 1; i <= 200; ++i) {
    EXPECT_EQ(frames[i - 1],
              R"({"event":"accounts","request_id":)" + std::to_string(i) + R"(,"accounts":[]})");
  }
}

TEST(DaemonSession, HostClosingStandardOutputDoesNotKillTheDaemon) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  // Waiting for one answer makes sure the daemon has started and is serving before its output is
  // closed.
  EXPECT_EQ(host.ask(R"({"command":"list_accounts","request_id":1})").name(), "accounts");
  // Writing to a pipe with no reader raises SIGPIPE, which ends a process by default. The daemon
  // must survive that to reach status 0 below.
  host.child().close_stdout();
  // The daemon's next writes fail; it must go on reading and end normally at end of input.
  for (int i = 2; i < 50; ++i) {
    // Sends 48 more commands, ids 2 to 49. A write that fails stops the test here, since it would
    // mean that the daemon no longer takes input.
    ASSERT_TRUE(host.child().write(
        frame(R"({"command":"list_accounts","request_id":)" + std::to_string(i) + "}")));
  }
  EXPECT_EQ(host.finish(), 0) << host.child().err();
}

TEST(DaemonStore, AnswersFromTheStoreAndAStoredAccountIsResumedOnRestart) {
  TempDir dir;
  const std::string db = dir.file("mail.db");
  {
    // The inner scope ends the first daemon before the second opens the same files.
    Host host(db);
    ASSERT_TRUE(host.started());
    host.send(kAddAccount);
    // Read with next() and not next_answer(), so the test also fixes that no report from the new
    // account's task comes before these two events.
    EXPECT_EQ(host.next().payload,
              R"({"event":"task_result","request_id":1,"ok":true,"error":null})");
    Event added = host.next();
    EXPECT_EQ(added.name(), "account_state");
    EXPECT_EQ(added.text("account_id"), "acct-1");
    EXPECT_EQ(host.ask(R"({"command":"list_accounts","request_id":2})").payload,
              R"({"event":"accounts","request_id":2,"accounts":[{"account_id":"acct-1",)"
              R"("email":"ann@example.com","display_name":"Ann"}]})");
    Event settings = host.ask(R"({"command":"get_settings","request_id":3,"account_id":"acct-1"})");
    EXPECT_EQ(settings.name(), "settings") << settings.payload;
    EXPECT_EQ(settings.text("account_id"), "acct-1");
    Event patched = host.ask(R"({"command":"set_settings","request_id":4,"account_id":"acct-1",)"
                             R"("patch":{"signature_html":"<p>Ann</p>"}})");
    EXPECT_EQ(patched.name(), "settings") << patched.payload;
    // Looks for the patched member alone, because the event carries the other settings too and
    // their values are not the subject here.
    EXPECT_NE(patched.payload.find(R"("signature_html":"<p>Ann</p>")"), std::string::npos)
        << patched.payload;
    Event rules =
        host.ask(R"({"command":"list_local_rules","request_id":5,"account_id":"acct-1"})");
    EXPECT_EQ(rules.payload,
              R"({"event":"local_rules","request_id":5,"account_id":"acct-1","rules":[]})");
    Event contacts = host.ask(
        R"({"command":"query_contacts","request_id":6,"account_id":"acct-1","query":"a"})");
    EXPECT_EQ(contacts.payload, R"({"event":"contacts","request_id":6,"contacts":[]})");
    Event calendars = host.ask(R"({"command":"list_calendar_accounts","request_id":7})");
    EXPECT_EQ(calendars.payload, R"({"event":"calendar_accounts","request_id":7,"accounts":[]})");
    Event probe = host.ask(R"({"command":"probe_store_write","request_id":8})");
    EXPECT_EQ(probe.name(), "store_write_probe");
    EXPECT_EQ(probe.payload.find(R"("ok":true)") != std::string::npos, true) << probe.payload;
    EXPECT_EQ(host.finish(), 0) << host.child().err();
  }
  // Restarted, the stored account is resumed from its summary before any command is read.
  Host host(db);
  ASSERT_TRUE(host.started());
  // No add_account was sent in this session, so the account and its display name can only have
  // come from the database.
  EXPECT_EQ(host.ask(R"({"command":"list_accounts","request_id":1})").payload,
            R"({"event":"accounts","request_id":1,"accounts":[{"account_id":"acct-1",)"
            R"("email":"ann@example.com","display_name":"Ann"}]})");
  // Its task runs again: a nudge routed to it is taken.
  EXPECT_EQ(host.ask(R"({"command":"wake_account","request_id":2,"account_id":"acct-1"})").payload,
            R"({"event":"task_result","request_id":2,"ok":true,"error":null})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(DaemonStore, RequestsRoutedToAnAccountTaskAreAnsweredOnce) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  host.send(kAddAccount);
  // Takes the task_result and account_state events of add_account, so that the first case below
  // does not read them as its answer.
  host.next();
  host.next();
  // An empty `contains` selects the exact comparison. It is filled in for events with a part that
  // can vary, such as the text of a connection error, and then `answer` is just the event name.
  struct Case {
    std::string command;
    std::string answer;      // the whole event, or its name when `contains` is given
    std::string contains{};  // a part of the event that must be there
  };
  // Several commands appear once for acct-1 and once for the unknown account "ghost", to show both
  // results. The form of a refusal depends on the command: wake_account without a request id gets
  // an error event, while execute_task with one gets a task_result. A frequency of 30 is not in
  // the allowed list and 900 is. In request 119 the first id is a no-break space and the two ids
  // differ, so the refusal shows that such an id counts as empty.
  const Case cases[] = {
      {R"({"command":"list_threads","request_id":10,"account_id":"acct-1","folder":null,"limit":50,"offset":0})",
       R"({"event":"thread_headers","request_id":10,"headers":[]})"},
      // Routed to the task, which answers each once (its server cannot be reached here).
      {R"({"command":"execute_task","request_id":11,"account_id":"acct-1","task":{"op":"archive","message_id":"m1"}})",
       "task_result", R"("request_id":11,"ok":false,)"},
      {R"({"command":"execute_task","request_id":111,"account_id":"ghost","task":{"op":"archive","message_id":"m1"}})",
       R"({"event":"task_result","request_id":111,"ok":false,"error":"unknown account: ghost"})"},
      {R"({"command":"fetch_attachment","request_id":12,"account_id":"acct-1","message_id":"m","attachment_id":"a"})",
       "attachment_result",
       R"("request_id":12,"ok":false,"error":"not found: invalid attachment_id: \"a\"")"},
      {R"({"command":"list_label_catalog","request_id":13,"account_id":"acct-1"})", "label_catalog",
       R"("request_id":13,)"},
      {R"({"command":"list_label_catalog","request_id":113,"account_id":"ghost"})",
       R"({"event":"label_catalog","request_id":113,"error":"unknown account: ghost"})"},
      {R"({"command":"get_out_of_office","request_id":214,"account_id":"acct-1"})", "task_result",
       R"("request_id":214,"ok":false,)"},
      {R"({"command":"reconnect","request_id":14,"account_id":"acct-1"})",
       R"({"event":"task_result","request_id":14,"ok":true,"error":null})"},
      {R"({"command":"wake_account","request_id":114,"account_id":"acct-1"})",
       R"({"event":"task_result","request_id":114,"ok":true,"error":null})"},
      {R"({"command":"wake_account","account_id":"ghost"})",
       R"({"event":"error","message":"wake_account: unknown account ghost"})"},
      {R"({"command":"set_sync_frequency","request_id":15,"seconds":30})",
       R"({"event":"task_result","request_id":15,"ok":false,"error":"sync frequency must be 0 (default) or one of 15, 60, 300, 900 seconds"})"},
      {R"({"command":"set_sync_frequency","request_id":115,"seconds":900})",
       R"({"event":"task_result","request_id":115,"ok":true,"error":null})"},
      {R"({"command":"set_app_activity","request_id":16,"active":false})",
       R"({"event":"task_result","request_id":16,"ok":true,"error":null})"},
      {R"({"command":"network_changed","request_id":116})",
       R"({"event":"task_result","request_id":116,"ok":true,"error":null})"},
      {R"({"command":"export_mbox","request_id":17,"account_id":"acct-1","dest_path":"relative.mbox"})",
       R"({"event":"task_result","request_id":17,"ok":false,"error":"bad_destination"})"},
      {R"({"command":"fetch_message","request_id":18,"message_id":"nope"})",
       R"({"event":"message_result","request_id":18,"message":null})"},
      {R"({"command":"rekey_account","request_id":19,"from_account_id":"x","to_account_id":"x"})",
       R"({"event":"task_result","request_id":19,"ok":false,"error":"rekey_account: needs two distinct non-empty account ids"})"},
      {R"({"command":"rekey_account","request_id":119,"from_account_id":"\u00a0","to_account_id":"acct-1"})",
       R"({"event":"task_result","request_id":119,"ok":false,"error":"rekey_account: needs two distinct non-empty account ids"})"},
      {R"({"command":"search","request_id":20,"account_id":"acct-1","query":"q"})",
       "search_results", R"("status":"unavailable","source":"provider","query":"q","hits":0,)"},
      {R"({"command":"test_account","request_id":21,"config":{"account_id":"t","email":"t@example.com",)"
       R"("display_name":null,"imap":{"host":"h","port":993,"security":"tls","username":"u","password":"p"},)"
       R"("smtp":{"host":"h","port":465,"security":"tls","username":"u","password":"p"}}})",
       "account_probe_result", R"("ok":false,"error":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The cases share one session, so a second answer to one command would be read as the answer
    // to the next case and fail there. Reports from the account's task are skipped.
    Event e = host.ask(c.command);
    if (!c.contains.empty()) {
      EXPECT_EQ(e.name(), c.answer) << e.payload;
      EXPECT_NE(e.payload.find(c.contains), std::string::npos) << e.payload;
    } else {
      EXPECT_EQ(e.payload, c.answer);
    }
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST(DaemonAccounts, AnAddedAccountThatCannotConnectReportsItsStatus) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  host.send(kAddAccount);
  EXPECT_EQ(host.next().name(), "task_result");
  Event state = host.next();
  EXPECT_EQ(state.name(), "account_state");
  // next() is used here because next_answer() would drop this very report. It must come straight
  // after account_state.
  Event push = host.next();
  EXPECT_EQ(
      push.payload,
      R"({"event":"push_status","account_id":"acct-1","state":"unavailable","message":"push unavailable (relay endpoint/auth not configured) — IDLE/poll"})");
  // Its first connect fails; within the backoff a cycle runs, fails, and says offline.
  bool offline = false;
  // Reads at most 20 events, so the test ends even if the offline report never comes.
  for (int i = 0; i < 20 && !offline; ++i) {
    Event e = host.next();
    // In a sync_status event "state" is an object with its own "state" member, hence the two
    // lookups. The pointer is tested first because other events may lack the member.
    if (e.name() == "sync_status" && e.get("state") &&
        text_of(*e.get("state"), "state") == "offline") {
      offline = true;
      EXPECT_EQ(e.text("account_id"), "acct-1");
    }
  }
  EXPECT_TRUE(offline);
  // Re-adding the running account leaves one task: one fresh push report, one answer each.
  host.send(kAddAccount);
  // From here the account's task may report at any moment, so the answers are read with
  // next_answer().
  EXPECT_EQ(host.next_answer().name(), "task_result");
  EXPECT_EQ(host.next_answer().name(), "account_state");
  Event removed = host.ask(R"({"command":"remove_account","request_id":5,"account_id":"acct-1"})");
  EXPECT_EQ(removed.payload, R"({"event":"task_result","request_id":5,"ok":true,"error":null})");
  // Removal, like adding, is followed by account_state, which is taken here so that the reconnect
  // below gets its own answer.
  EXPECT_EQ(host.next_answer().name(), "account_state");
  // reconnect looks the account up, so this refusal shows that the running daemon has forgotten
  // it.
  EXPECT_EQ(
      host.ask(R"({"command":"reconnect","request_id":6,"account_id":"acct-1"})").payload,
      R"({"event":"task_result","request_id":6,"ok":false,"error":"reconnect: unknown account acct-1"})");
  EXPECT_EQ(host.finish(), 0) << host.child().err();
}

TEST(DaemonAccounts, NudgesAreAnsweredOnlyWithARequestId) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  // Without a request id a good nudge is silent; the probe after it is the next answer.
  host.send(R"({"command":"network_changed"})");
  host.send(R"({"command":"set_app_activity","active":true})");
  // A request id must be a JSON integer. The string "7" counts as no id, so this accepted command
  // stays silent, and the 7.0 on the next line counts as none either.
  host.send(R"({"command":"set_sync_frequency","seconds":60,"request_id":"7"})");
  host.send(R"({"command":"reconnect","account_id":"ghost","request_id":7.0})");
  // The failed reconnect comes back as a plain error event with no id to match it to. The same
  // command with the integer 7 below gives a task_result that carries the id.
  EXPECT_EQ(host.next_answer().payload,
            R"({"event":"error","message":"reconnect: unknown account ghost"})");
  EXPECT_EQ(
      host.ask(R"({"command":"reconnect","account_id":"ghost","request_id":7})").payload,
      R"({"event":"task_result","request_id":7,"ok":false,"error":"reconnect: unknown account ghost"})");
  // The array form decodes as the command; it carries no request id, so it is silent.
  host.send(R"(["network_changed"])");
  // Answers keep the order of the commands, so getting this one next shows that the array form
  // before it produced no event.
  EXPECT_EQ(host.ask(R"({"command":"list_offline_ops","request_id":9})").payload,
            R"({"event":"offline_ops","request_id":9,"ops":[]})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(DaemonAccounts, ScheduleSnoozeAndOfflineOpCommandsAreAnsweredFromTheStore) {
  TempDir dir;
  Host host(dir.file("mail.db"));
  ASSERT_TRUE(host.started());
  struct Case {
    std::string command;
    std::string answer;
  };
  // No account exists yet, so these rows fix what each command says about an unknown account or an
  // empty store. The two listings without an account give empty lists, while list_snoozed adds an
  // error to its empty list. The scheduled send lookups name the missing draft and not the
  // account. schedule_send gives the unknown account as its reason, although its send time of 1 ms
  // is long past.
  const Case cases[] = {
      {R"({"command":"list_offline_ops","request_id":1})",
       R"({"event":"offline_ops","request_id":1,"ops":[]})"},
      {R"({"command":"list_scheduled_sends","request_id":2})",
       R"({"event":"scheduled_sends","request_id":2,"sends":[]})"},
      {R"({"command":"list_snoozed","request_id":3,"account_id":"ghost"})",
       R"({"event":"snoozed","request_id":3,"items":[],"error":"unknown account: ghost"})"},
      {R"({"command":"get_scheduled_send","request_id":4,"account_id":"ghost","draft_id":"d1"})",
       R"({"event":"scheduled_send","request_id":4,"error":"there is no scheduled send of draft 'd1'"})"},
      {R"({"command":"cancel_scheduled_send","request_id":5,"account_id":"ghost","draft_id":"d1"})",
       R"({"event":"task_result","request_id":5,"ok":false,"error":"there is no scheduled send of draft 'd1' to cancel"})"},
      {R"({"command":"dismiss_offline_op","request_id":6,"account_id":"ghost","op_id":42})",
       R"({"event":"task_result","request_id":6,"ok":false,"error":"dismiss offline op: unknown op 42"})"},
      {R"({"command":"schedule_send","request_id":7,"account_id":"ghost","draft_id":"d1","rfc822":"x","intent":"i","send_at_ms":1,"confirm_expires_ms":2,"subject":"s","recipients":[]})",
       R"({"event":"task_result","request_id":7,"ok":false,"error":"send-later refused: unknown account ghost — nothing was scheduled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(host.ask(c.command).payload, c.answer);
  }
  host.send(kAddAccount);
  host.next_answer();
  host.next_answer();
  // The account is known now, so the empty list comes without the error member seen for "ghost"
  // above.
  EXPECT_EQ(host.ask(R"({"command":"list_snoozed","request_id":8,"account_id":"acct-1"})").payload,
            R"({"event":"snoozed","request_id":8,"items":[]})");
  EXPECT_EQ(host.finish(), 0);
}

TEST(DaemonStore, UnusableQueueIsMovedAsideAndItsNoticeIsTheFirstFrame) {
  TempDir dir;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the daemon opens it.
  std::ofstream(dir.path() / "orlin-mail-opqueue.sqlite") << "not a queue at all";
  auto r = run_process(kBinary, {"--db", dir.file("mail.db")},
                       key_frame(kKey) + frame(R"({"command":"list_accounts","request_id":1})"));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string out = r.out;
  auto frames = take_frames(out);
  ASSERT_EQ(frames.size(), 2u);
  // The new name has a suffix after "unusable-" that the test cannot predict, so the message is
  // checked by its start and its end.
  const std::string prefix =
      "orlin-mail-engined: offline op queue was unusable (corrupt persisted state: file is "
      "neither a SQLite database nor whole SQLCipher pages); moved it to " +
      dir.file("orlin-mail-opqueue.sqlite.unusable-").string();
  auto notice = json::parse(frames[0]);
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(text_of(*notice, "event"), "error");
  EXPECT_TRUE(text_of(*notice, "message").starts_with(prefix)) << frames[0];
  EXPECT_TRUE(text_of(*notice, "message")
                  .ends_with(" and started with an empty queue. Any mail changes made while "
                             "offline and not yet synced were LOST and must be re-applied."));
  // The notice must come before the answer, so that the host learns of lost changes before it sees
  // any data.
  EXPECT_EQ(frames[1], R"({"event":"accounts","request_id":1,"accounts":[]})");
  // The same event is reported on standard error as a warning, for a reader of the log who does
  // not see the frames.
  EXPECT_NE(r.err.find("orlin-mail-engined: WARNING \u2014 offline op queue was unusable ("),
            std::string::npos)
      << r.err;
  // The old bytes must no longer be under the queue's own name.
  EXPECT_NE(read_file(dir.path() / "orlin-mail-opqueue.sqlite"), "not a queue at all");
}

TEST(DaemonStore, UnusableMailDatabaseIsAnnouncedOnceAsTheFirstFrame) {
  TempDir dir;
  std::ofstream(dir.path() / "mail.db") << "not a mail database";
  // Used for both runs, so a difference between their outputs comes from the state of the folder.
  const std::string input =
      key_frame(kKey) + frame(R"({"command":"list_accounts","request_id":1})");
  auto first = run_process(kBinary, {"--db", dir.file("mail.db")}, input);
  // An unusable mail database does not stop the daemon, because its contents can be downloaded
  // again. The queue holds changes that exist nowhere else, so its notice speaks of loss.
  EXPECT_EQ(first.exit_status, 0) << first.err;
  std::string out = first.out;
  auto frames = take_frames(out);
  ASSERT_EQ(frames.size(), 2u) << first.out;
  auto notice = json::parse(frames[0]);
  ASSERT_TRUE(notice.has_value());
  const std::string message = text_of(*notice, "message");
  EXPECT_EQ(text_of(*notice, "event"), "error");
  const std::string head =
      "orlin-mail-engined: Rebuilding your mailbox from the server\u2026 The local mail "
      "database was unusable (";
  EXPECT_TRUE(message.starts_with(head)) << message;
  EXPECT_TRUE(message.ends_with(" and started empty. Messages will be re-downloaded.")) << message;
  // The path it names is where the old file went, with its bytes.
  const std::string moved_marker = "); moved it to ";
  const auto at = message.find(moved_marker);
  ASSERT_NE(at, std::string::npos);
  // Cuts out the path between the marker and the fixed ending. The marker has 15 characters and
  // the ending 51, so in a message of 300 characters with the marker at 150 the path starts at 165
  // and is 300 - 150 - 15 - 51 = 84 long.
  const std::string moved = message.substr(
      at + moved_marker.size(),
      message.size() - at - moved_marker.size() -
          std::string_view(" and started empty. Messages will be re-downloaded.").size());
  EXPECT_TRUE(moved.starts_with(dir.file("mail.db.corrupt-").string())) << moved;
  // The old bytes went there; being plaintext beside the database, they are then sealed.
  EXPECT_TRUE(fs::exists(moved) || fs::exists(moved + ".sealed")) << moved;
  // Searches each file in the folder, not just the one that was moved, so a readable copy of the
  // old contents under another name would fail the test too.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(read_file(e.path()).find("not a mail database"), std::string::npos) << e.path();
  }
  EXPECT_EQ(frames[1], R"({"event":"accounts","request_id":1,"accounts":[]})");
  // The first 20 characters of the message are "orlin-mail-engined: ". They are dropped because
  // the log line puts its WARNING between that prefix and the rest.
  EXPECT_NE(first.err.find("orlin-mail-engined: WARNING \u2014 " + message.substr(20) + "\n"),
            std::string::npos)
      << first.err;

  // The fresh database opens normally next time: no notice again.
  auto second = run_process(kBinary, {"--db", dir.file("mail.db")}, input);
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  out = second.out;
  EXPECT_EQ(take_frames(out),
            std::vector<std::string>{R"({"event":"accounts","request_id":1,"accounts":[]})"});
}

TEST(DaemonStore, QueueThatTheKeyDoesNotOpenIsLeftInPlaceWithStatus77) {
  // A queue made under one key, beside a fresh database opened under another.
  TempDir first;
  // A complete run creates the queue under the first key. The daemon has exited by the next line,
  // so the file is not in use when it is copied.
  ASSERT_EQ(run_process(kBinary, {"--db", first.file("mail.db")}, key_frame(kKey)).exit_status, 0);
  TempDir dir;
  // Only the queue is copied. With no mail.db in the new folder the mail store is created under
  // the other key, so the failure below can come from the queue alone.
  fs::copy_file(first.path() / "orlin-mail-opqueue.sqlite",
                dir.path() / "orlin-mail-opqueue.sqlite");
  const std::string queue_bytes = read_file(dir.path() / "orlin-mail-opqueue.sqlite");
  auto r = run_process(kBinary, {"--db", dir.file("mail.db")}, key_frame(kOtherKey));
  // A queue encrypted under another key may still hold good operations, so it is not moved aside
  // as a corrupt one is. The daemon stops instead, with the status it uses for a rejected key.
  EXPECT_EQ(r.exit_status, 77);
  EXPECT_EQ(r.err,
            "orlin-mail-engined: FATAL \u2014 the durable offline op queue is encrypted and "
            "cannot be opened: " +
                store::StoreError::key_unavailable(store::KeyClass::Rejected).display() +
                ". Left in place.\n");
  EXPECT_EQ(r.out, "");
  // Comparing the bytes shows that the failed open did not rewrite the file either.
  EXPECT_EQ(read_file(dir.path() / "orlin-mail-opqueue.sqlite"), queue_bytes);
}

TEST(DaemonStore, QueueBusyAtStartUpIsLeftWithItsOperationsAndStatus1) {
  TempDir dir;
  // Creates the queue file through the daemon itself, so the test works on a file with the
  // daemon's own layout.
  ASSERT_EQ(run_process(kBinary, {"--db", dir.file("mail.db")}, key_frame(kKey)).exit_status, 0);
  const std::string queue = dir.file("orlin-mail-opqueue.sqlite");
  const auto key = store::StoreKey::from_hex(kKey);
  ASSERT_TRUE(key.has_value());
  // Opens its own connection on each call and closes it on return, so it reads what is in the file
  // and leaves no lock behind. It gives 0 if the queue cannot be opened.
  auto live_ops = [&] {
    auto q = store::OpQueueStore::open_with_key(queue, &*key);
    EXPECT_TRUE(q.has_value());
    return q ? *q->live_count("acct-1") : 0;
  };
  {
    // This block closes the connection after the insert, so the lock taken below has no rival
    // within the test.
    auto q = store::OpQueueStore::open_with_key(queue, &*key);
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE(
        q->insert_pending(store::NewOp{"acct-1", R"({"op":"archive"})", "t", std::nullopt}));
  }
  {
    // Another writer holds the queue for the whole start-up.
    auto holder = store::Connection::open(queue, store::kStoreOpenFlags);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(store::key_connection(*holder, *key).has_value());
    ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE").has_value());
    ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").has_value());
    // Setting the column to itself makes the transaction a real write without changing any
    // operation, so the count checked at the end is unaffected.
    ASSERT_TRUE(holder->exec("UPDATE offline_op_queue SET attempts = attempts").has_value());
    auto r = run_process(kBinary, {"--db", dir.file("mail.db")},
                         key_frame(kKey) + frame(R"({"command":"list_accounts","request_id":1})"));
    // A lock can clear, so the daemon neither moves the queue aside nor reports a key problem with
    // 77. It gives up with status 1 and can be started again later.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "") << "no event: the writer never started";
    EXPECT_EQ(r.err,
              "orlin-mail-engined: FATAL \u2014 cannot open the durable offline op queue: store "
              "unavailable (busy): database is locked. The queue file was left in place with its "
              "pending operations. Refusing to start: running with an in-memory queue would "
              "silently DROP every offline mutation on restart.\n");
  }
  // A file with this marker would mean that a busy queue had been taken for a corrupt one.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".unusable-"), std::string::npos) << e.path();
  }
  // The holder is gone by now and its open transaction was rolled back on closing, so the queue
  // can be opened and must still hold the one inserted operation.
  EXPECT_EQ(live_ops(), 1u);
}

TEST(DaemonStore, TokenStoreChoiceFollowsTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    bool device;  // a device-local store beside the database
    bool forced;
  };
  // The switch takes "1" and "true" in either case shown. "yes" and a "1" with a leading space
  // leave it off, so the value is not trimmed. The force variable has no effect alone: it changes
  // how the device store works once the first variable has turned it on.
  const Case cases[] = {
      {{"ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE=TRUE"}, true, false},
      {{"ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE=1", "ORLIN_FORCE_FILE_TOKEN_STORE=true"}, true, true},
      {{"ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE=yes"}, false, false},
      {{"ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE= 1"}, false, false},
      {{"ORLIN_FORCE_FILE_TOKEN_STORE=1"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env));
    TempDir dir;
    auto r = run_process(kBinary, {"--db", dir.file("mail.db")},
                         key_frame(kKey) + frame(R"({"command":"list_accounts","request_id":1})"),
                         20000, c.env);
    EXPECT_EQ(r.exit_status, 0);
    // The expected log line, which differs between cases only in the [FORCE-FILE] mark. It names
    // the token file by its quoted path in the database's folder.
    const std::string line =
        "orlin-mail-engined: ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE set \u2014 using a device-local "
        "token "
        "store at/near " +
        json::quote_debug(dir.file("orlin-mail-tokens.json").string()) +
        " (keychain-backed on macOS unless ORLIN_FORCE_FILE_TOKEN_STORE; plaintext-file fallback "
        "otherwise)" +
        (c.forced ? " [FORCE-FILE]" : "") + ". Production uses the host-backed encrypted store.\n";
    if (!c.device) {
      // With the switch off the daemon says nothing about tokens and creates no token file.
      EXPECT_EQ(r.err, "");
      EXPECT_FALSE(std::filesystem::exists(dir.file("orlin-mail-tokens.json")));
    } else if (c.forced) {
      EXPECT_EQ(r.err, line);  // the keychain is never probed
    } else {
      // Without a Secret Service the keychain says so first and the token file is used.
      EXPECT_TRUE(r.err.ends_with(line)) << r.err;
    }
    // Whether a keychain can be reached depends on the machine running the test. The file is
    // therefore required only when the daemon itself reports that it fell back to it.
    if (c.device && r.err.find("keychain unavailable") != std::string::npos) {
      EXPECT_TRUE(std::filesystem::exists(dir.file("orlin-mail-tokens.json")));
    }
    std::string out = r.out;
    EXPECT_EQ(take_frames(out).size(), 1u) << "the daemon serves either way";
  }
}

// The host's answers to requests nobody made are dropped: no reply, no event, and the
// daemon goes on serving.
TEST(DaemonSession, UnrequestedTokenAnswersAreDroppedSilently) {
  TempDir dir;
  // The two token answers come before an ordinary command. If either produced an event, there
  // would be more than one frame below, and if either stopped the daemon there would be none.
  auto r = run_process(
      kBinary, {"--db", dir.file("mail.db")},
      key_frame(kKey) +
          frame(R"({"command":"provide_token","request_id":7,"account_id":"a","token":"t"})") +
          frame(
              R"({"command":"provide_stored_oauth_tokens","request_id":0,"account_id":"a","read_error":true})") +
          frame(R"({"command":"list_accounts","request_id":1})"));
  EXPECT_EQ(r.exit_status, 0);
  std::string out = r.out;
  const auto frames = take_frames(out);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].starts_with(R"({"event":"accounts","request_id":1)")) << frames[0];
  EXPECT_EQ(r.err, "");
}

// Reads are answered in the order they were sent, each from the store as the commands
// before it left it: a listing of many series is neither overtaken by the command after it
// nor sees a removal sent after it.
TEST(DaemonCalendar, ListingsAnswerInOrderAndSeeOnlyTheCommandsBeforeThem) {
  TempDir dir;
  const std::string db = dir.file("mail.db");
  // Lets the daemon create its files first, then the test adds rows to the database while no
  // daemon is running.
  ASSERT_EQ(run_process(kBinary, {"--db", db}, key_frame(kKey)).exit_status, 0);
  {
    // A host calendar account with many daily series, as its sync would have stored them.
    const auto key = store::StoreKey::from_hex(kKey);
    // The store is closed at the end of this block, before the daemon opens the database again.
    auto s = store::SqliteMailStore::open_with_key(db, &*key);
    ASSERT_TRUE(s) << s.error().display();
    store::CalendarAccountRecord account;
    account.account_id = "cal";
    account.provider = "caldav";
    ASSERT_TRUE((*s)->upsert_calendar_account(account));
    for (int i = 0; i < 400; ++i) {
      store::CalendarEventRecord r;
      r.event_id = "series-" + std::to_string(i);
      r.account_id = "cal";
      r.subject = "Daily " + std::to_string(i);
      // Starts are one minute apart, so no two series coincide. The last, number 399, starts 6
      // hours 39 minutes after the first, at 11:39, and ends 30 minutes later at 12:09.
      r.start_ms = 1'893'906'000'000 + i * 60'000;  // from 2030-01-06T05:00:00Z
      r.end_ms = r.start_ms + 1'800'000;
      // Without COUNT or UNTIL the rule has no end, so a listing has to be cut off by its limit.
      r.rrule = "FREQ=DAILY";
      ASSERT_TRUE((*s)->upsert_calendar_event(r));
    }
  }
  // The request id is the last member in both texts, so a command is completed by adding the
  // number and a closing brace.
  const std::string list_events =
      R"({"command":"list_calendar_events","account_id":"cal","limit":10,"request_id":)";
  const std::string list_accounts = R"({"command":"list_calendar_accounts","request_id":)";
  std::string input = key_frame(kKey);
  // The expected answers as pairs of event name and request id, filled in the order in which the
  // commands are written.
  std::vector<std::pair<std::string, std::uint64_t>> wanted;
  std::uint64_t rid = 1;
  // Each round puts a quick listing of accounts behind a costly listing of events, which gives the
  // quick one a chance to overtake. The five rounds use ids 1 to 10.
  for (int round = 0; round < 5; ++round) {
    input += frame(list_events + std::to_string(rid) + "}");
    wanted.emplace_back("calendar_events", rid++);
    input += frame(list_accounts + std::to_string(rid) + "}");
    wanted.emplace_back("calendar_accounts", rid++);
  }
  // This is id 11. The removal takes 12 and the last listing 13, so the two listings stand
  // directly on either side of the removal.
  const std::uint64_t before_removal = rid;
  input += frame(list_events + std::to_string(rid) + "}");
  wanted.emplace_back("calendar_events", rid++);
  input += frame(R"({"command":"remove_calendar_account","account_id":"cal","request_id":)" +
                 std::to_string(rid) + "}");
  wanted.emplace_back("task_result", rid++);
  const std::uint64_t after_removal = rid;
  input += frame(list_events + std::to_string(rid) + "}");
  wanted.emplace_back("calendar_events", rid++);

  // The whole input is available at once, so the removal may already have been read while earlier
  // listings are still being worked out.
  auto r = run_process(kBinary, {"--db", db}, input);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string out = r.out;
  std::vector<std::pair<std::string, std::uint64_t>> answered;
  std::map<std::uint64_t, std::size_t> listed;
  for (const auto& payload : take_frames(out)) {
    auto v = json::parse(payload);
    ASSERT_TRUE(v) << payload;
    const auto* id = member(*v, "request_id");
    if (!id) continue;  // a report of its own, not an answer
    // The parser must have stored the id as an unsigned integer. With another type std::get throws
    // and the test fails.
    const auto n = std::get<std::uint64_t>(id->v);
    answered.emplace_back(text_of(*v, "event"), n);
    if (text_of(*v, "event") == "calendar_events") {
      const auto* events = member(*v, "events");
      ASSERT_TRUE(events && events->as_array()) << payload;
      listed[n] = events->as_array()->size();
    }
  }
  // One comparison covers order, names and completeness: a lost, repeated or misplaced answer
  // makes the two lists differ.
  EXPECT_EQ(answered, wanted);
  EXPECT_EQ(listed[1], 10u);
  // A full page of 10 out of 400 series, although the removal was already waiting in the input.
  EXPECT_EQ(listed[before_removal], 10u);
  // Indexing the map gives 0 for an id that was never answered, so it is the comparison of the
  // lists above that proves that request 13 did get its answer.
  EXPECT_EQ(listed[after_removal], 0u);
}

}  // namespace
}  // namespace orlin::e2e
