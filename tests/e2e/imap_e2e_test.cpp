// The daemon with a real IMAP account, as a host sees it: the built binary over pipes, a
// private Dovecot on 127.0.0.1 seeded with the sample mailbox, a real SMTP server, and
// doveadm as the other client that changes the mailbox behind the daemon's back.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "imap_host.h"
#include "process.h"
#include "schedule_steps.h"
#include "testing/dovecot_peer.h"
#include "testing/net_peers.h"
#include "testing/smtp_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using testing::DovecotPeer;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kStopAtBinary = ORLIN_STOP_AT_DAEMON_BINARY;
constexpr int kMessages = 40;
// The longest one step may take; only a failing test waits that long. A change made by
// another client must arrive within one push wait (two minutes) through IDLE.
constexpr int kWaitMs = 120000;

// Who writes a conversation's messages, about what, and how each body begins.
struct ConversationVoice {
  std::string from;
  std::string subject;
  std::string body_lead;
};

// One message of a conversation to Ann, answering `refs` when it names one.
std::string conversation_message(const ConversationVoice& voice, const std::string& id,
                                 const std::string& refs, const std::string& day) {
  std::string m = "From: " + voice.from + "\r\nTo: ann@example.org\r\nSubject: " +
                  voice.subject + "\r\nMessage-ID: <" + id + "@example.org>\r\nDate: " + day +
                  " Jan 2026 10:00:00 +0000\r\n";
  if (!refs.empty()) {
    m += "In-Reply-To: <" + refs + "@example.org>\r\nReferences: <" + refs + "@example.org>\r\n";
  }
  return m + "\r\n" + voice.body_lead + " " + id + ".\r\n";
}

// Every message on the server as another client sees it: Message-ID -> "mailbox|flags"
// (flags sorted, \Recent left out: it belongs to whichever session looked first).
std::map<std::string, std::string> server_state(const DovecotPeer& peer, const std::string& user) {
  auto r =
      peer.doveadm({"fetch", "-u", user, "mailbox flags hdr.message-id", "mailbox", "*", "all"});
  std::map<std::string, std::string> out;
  std::istringstream in(r.output);
  std::string line, mailbox, id;
  std::set<std::string> flags;
  auto flush = [&] {
    if (!id.empty()) {
      std::string f;
      for (const auto& x : flags) f += (f.empty() ? "" : " ") + x;
      out[id] = mailbox + "|" + f;
    }
    mailbox.clear();
    id.clear();
    flags.clear();
  };
  while (std::getline(in, line)) {
    if (line == "\f") {
      flush();
    } else if (line.rfind("mailbox: ", 0) == 0) {
      mailbox = line.substr(9);
    } else if (line.rfind("hdr.message-id: ", 0) == 0) {
      id = line.substr(16);
    } else if (line.rfind("flags:", 0) == 0) {
      std::istringstream words(line.substr(6));
      std::string w;
      while (words >> w) {
        if (w != "\\Recent") flags.insert(w);
      }
    }
  }
  flush();
  return out;
}

// One account on a private server, with a database of its own.
class ImapAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.running());
    user_ = peer_.add_user("ann");
    ASSERT_EQ(seed_marked_mailbox(peer_, user_, kMessages, 3), "");
    account_ = account_on(peer_, user_, "ann", "ann@example.org");
  }

  std::string db() const { return (dir_.path() / "mail.db").string(); }

  // With ORLIN_E2E_TRACE set, every event goes to standard error as it arrives.
  static void trace(HostSession& host) {
    if (!std::getenv("ORLIN_E2E_TRACE")) return;
    host.on_event = [](const HostEvent& e) { std::cerr << "event: " << e.payload << "\n"; };
  }

  // Asks the account to sync now.
  void wake(HostSession& host) {
    host.send(R"({"command":"wake_account","request_id":)" + std::to_string(next_id_++) +
              R"(,"account_id":"ann"})");
  }

  // Adds the account and confirms the server's certificate as the host's user would (only
  // the fingerprint of the certificate this server was given).
  void add_and_confirm(HostSession& host) {
    host.send(add_account_command(next_id_++, account_));
    std::optional<std::string> offered;
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          offered = unconfirmed_fingerprint(e.payload);
          return offered.has_value();
        },
        kWaitMs))
        << host.child().err();
    ASSERT_EQ(*offered, peer_.cert_fingerprint_hex());
    account_.imap_cert_sha256 = *offered;
    host.send(add_account_command(next_id_++, account_));
  }

  // add_and_confirm, then the first sync.
  void add_and_sync(HostSession& host, std::uint64_t messages = kMessages + 1) {
    add_and_confirm(host);
    if (HasFatalFailure()) return;
    wait_synced(host, messages);
  }

  // Waits until the account reports idle with `messages` messages (by default every seeded
  // one) in its threads.
  void wait_synced(HostSession& host, std::uint64_t messages = kMessages + 1) {
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          return is_idle(e) && message_count_sum(threads_from(host.events())) >= messages;
        },
        kWaitMs))
        << host.child().err();
  }

  std::uint64_t ask(HostSession& host, const std::string& command_head, std::string_view answer,
                    const std::string& rest) {
    const std::uint64_t id = next_id_++;
    EXPECT_TRUE(ask_and_wait(host, id, command_head, answer, rest, kWaitMs))
        << command_head << rest << "\n"
        << host.child().err();
    return id;
  }

  // The messages of one thread, read from the daemon.
  json::Value::Array read_thread(HostSession& host, const std::string& thread_id) {
    ask(host, R"({"command":"fetch_thread","request_id":)", "messages",
        R"(,"thread_id":")" + thread_id + R"(","account_id":"ann"})");
    const auto* ms = array_of(host.events().back().value, "messages");
    return ms ? *ms : json::Value::Array{};
  }

  // The thread holding the message with this Message-ID, found by a local search for `word`.
  std::string thread_found_by(HostSession& host, const std::string& word) {
    ask(host, R"({"command":"search_local","request_id":)", "local_search_results",
        R"(,"account_id":"ann","query":")" + word + R"(","control_query":null,"limit":10})");
    const auto* hits = array_of(host.events().back().value, "hits");
    if (!hits || hits->size() != 1) {
      ADD_FAILURE() << "expected one hit for " << word << ": " << host.events().back().payload;
      return {};
    }
    return text_of((*hits)[0], "thread_id");
  }

  void execute(HostSession& host, const std::string& task) {
    ask(host, R"({"command":"execute_task","request_id":)", "task_result",
        R"(,"account_id":"ann","task":)" + task + "}");
  }

  DovecotPeer peer_;
  testing::TempDir dir_;
  std::string user_;
  ImapAccount account_;
  std::uint64_t next_id_ = 1;
  const std::string key_ = random_hex_key();
};

TEST_F(ImapAccountTest, AddSyncAndReadAsTheHostAndItsAddOnSeeIt) {
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);

  // Every seeded message is in exactly one announced thread.
  const auto threads = threads_from(host.events());
  EXPECT_EQ(message_count_sum(threads), static_cast<std::uint64_t>(kMessages + 1));

  // A word of one synced body finds its thread, and the thread read carries the body.
  const std::string thread = thread_found_by(host, "quokkaberry");
  ASSERT_TRUE(threads.contains(thread)) << thread;
  const auto messages = read_thread(host, thread);
  ASSERT_EQ(messages.size(), 1u);
  // The read model keeps the Message-ID as the parser gives it, without angle brackets.
  EXPECT_EQ(text_of(messages[0], "message_id_header"), "marker@example.org");
  EXPECT_NE(text_of(messages[0], "body_text").find("quokkaberry shipment"), std::string::npos)
      << host.events().back().payload;
  // Every thread's read returns as many bodies as its header counts.
  for (const auto& [id, header] : threads) {
    SCOPED_TRACE(id);
    const auto ms = read_thread(host, id);
    ASSERT_EQ(json::Value(static_cast<std::uint64_t>(ms.size())).v,
              member(header, "message_count")->v);
    for (const auto& m : ms) EXPECT_NE(text_of(m, "body_text"), "<absent>");
  }
  ASSERT_EQ(host.finish(), 0) << host.child().err();

  // The host's own add-on opens the store file and counts the same.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r = host_addon_counts(db(), "ann", key_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"threads\":" + std::to_string(threads.size()) +
                       ",\"messages\":" + std::to_string(kMessages + 1) +
                       ",\"message_count_sum\":" + std::to_string(kMessages + 1) + "}\n");
}

TEST_F(ImapAccountTest, TasksWhileTheServerIsDownReplayInOrderAfterARestart) {
  std::string starred_id, read_id;
  std::string marker_mid = "<marker@example.org>", other_mid;
  const auto before = server_state(peer_, user_);
  {
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_sync(host);
    const auto marker = read_thread(host, thread_found_by(host, "quokkaberry"));
    ASSERT_EQ(marker.size(), 1u);
    starred_id = text_of(marker[0], "message_id");
    // An unread message elsewhere, to mark read.
    for (const auto& [id, header] : threads_from(host.events())) {
      const auto* unread = member(header, "unread_count");
      if (id == text_of(marker[0], "thread_id") || !unread ||
          unread->v == json::Value(std::uint64_t{0}).v)
        continue;
      for (const auto& m : read_thread(host, id)) {
        const auto* is_read = member(m, "is_read");
        if (is_read && is_read->v == json::Value(false).v) {
          read_id = text_of(m, "message_id");
          other_mid = "<" + text_of(m, "message_id_header") + ">";
          break;
        }
      }
      if (!read_id.empty()) break;
    }
    ASSERT_FALSE(read_id.empty()) << "the sample has no unread message";

    // The server goes away; the tasks wait in the queue, in the order they were given:
    // the star must reach the message before the move takes it to the archive.
    peer_.stop();
    execute(host, R"({"op":"set_starred","message_id":")" + starred_id + R"(","starred":true})");
    execute(host, R"({"op":"move","message_id":")" + starred_id + R"(","to":"archive"})");
    execute(host, R"({"op":"set_unread","message_id":")" + read_id + R"(","unread":false})");
    ASSERT_EQ(host.finish(), 0) << host.child().err();
  }

  // The daemon starts again first, and the host hands it the account's configuration as it
  // does after every start; then the server comes back and the queue replays.
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  const std::uint64_t added = next_id_++;
  host.send(add_account_command(added, account_));
  // The configured task tries the server and finds it down.
  bool answered = false, tried = false;
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) {
        answered = answered || is_answer(e, "task_result", added);
        if (e.name() != "sync_status" || !answered) return false;
        tried = tried || e.payload.find(R"("state":"connecting")") != std::string::npos;
        return tried && e.payload.find(R"("state":"offline")") != std::string::npos;
      },
      kWaitMs))
      << host.child().err();
  ASSERT_TRUE(peer_.start());
  // The host tells the daemon the network is back, as it does when connectivity returns.
  host.send(R"({"command":"network_changed"})");
  auto expected = before;
  expected[marker_mid] = "Archive|\\Flagged";
  {
    // The other message keeps its mailbox and flags and gains \Seen.
    const std::string& was = before.at(other_mid);
    std::set<std::string> flags{"\\Seen"};
    std::istringstream words(was.substr(was.find('|') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    std::string joined;
    for (const auto& f : flags) joined += (joined.empty() ? "" : " ") + f;
    expected[other_mid] = was.substr(0, was.find('|') + 1) + joined;
  }
  std::map<std::string, std::string> now;
  for (int i = 0; i < 240 && (now = server_state(peer_, user_)) != expected; ++i) host.drain(500);
  EXPECT_EQ(now, expected) << host.child().err();
  // No operation failed on the way.
  ask(host, R"({"command":"list_offline_ops","request_id":)", "offline_ops", "}");
  const auto* ops = array_of(host.events().back().value, "ops");
  EXPECT_TRUE(ops && ops->empty()) << host.events().back().payload;
  host.finish();
}

TEST_F(ImapAccountTest, ChangesByAnotherClientArriveThroughIdle) {
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);
  const std::string thread = thread_found_by(host, "quokkaberry");
  ASSERT_FALSE(thread.empty());

  struct Case {
    const char* name;
    std::vector<std::string> doveadm;
    std::string message;  // for a save
    std::function<bool(const json::Value& delta)> arrived;
  };
  const std::vector<Case> cases = {
      {"a flag set elsewhere",
       {"flags", "add", "-u", user_, "\\Flagged", "mailbox", "INBOX", "header", "Message-ID",
        "<marker@example.org>"},
       "",
       [&](const json::Value& d) {
         if (const auto* hs = array_of(d, "updated")) {
           for (const auto& h : *hs) {
             const auto* s = member(h, "starred");
             if (text_of(h, "thread_id") == thread && s && s->v == json::Value(true).v) return true;
           }
         }
         return false;
       }},
      {"a new message delivered",
       {},
       "From: Yan <yan@example.org>\r\nTo: ann@example.org\r\n"
       "Subject: Pelican report\r\nMessage-ID: <arrival@example.org>\r\n"
       "Date: Tue, 06 Jan 2026 10:00:00 +0000\r\n\r\nFresh.\r\n",
       [&](const json::Value& d) {
         if (const auto* hs = array_of(d, "added")) {
           for (const auto& h : *hs) {
             if (text_of(h, "subject") == "Pelican report") return true;
           }
         }
         return false;
       }},
      {"a message removed elsewhere",
       {"expunge", "-u", user_, "mailbox", "INBOX", "header", "Message-ID", "<marker@example.org>"},
       "",
       [&](const json::Value& d) {
         if (const auto* gone = array_of(d, "removed")) {
           for (const auto& id : *gone) {
             if (id.as_string() && *id.as_string() == thread) return true;
           }
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doveadm.empty()) {
      ASSERT_TRUE(peer_.save(user_, "INBOX", c.message));
    } else {
      auto r = peer_.doveadm(c.doveadm);
      ASSERT_EQ(r.status, 0) << r.output;
    }
    // No wake, no reconnect: only the server's push can bring it.
    EXPECT_TRUE(host.wait_for(
        [&](const HostEvent& e) { return e.name() == "delta" && c.arrived(e.value); }, kWaitMs))
        << host.child().err();
  }
  EXPECT_EQ(host.finish(), 0);
}

// Another client renames a folder. On the next wake the daemon finds the old name gone,
// lists the folders again in the same cycle and syncs the new one before it forgets the
// old: the folder's threads carry the new name and never leave the host's view. A server
// search right after the rename, while the daemon still lists the old name, answers from
// the mailboxes it could search and names the one it could not.
TEST_F(ImapAccountTest, AFolderRenamedElsewhereMovesItsThreadsWithoutRemovingThem) {
  ASSERT_EQ(peer_.doveadm({"mailbox", "create", "-u", user_, "Lab"}).status, 0);
  const std::string subjects[] = {"Tide tables", "Kelp census"};
  for (const auto& subject : subjects) {
    ASSERT_TRUE(peer_.save(user_, "Lab",
                           "From: Yan <yan@example.org>\r\nTo: ann@example.org\r\nSubject: " +
                               subject + "\r\nMessage-ID: <" + subject.substr(0, 4) +
                               "@example.org>\r\nDate: Thu, 08 Jan 2026 10:00:00 +0000\r\n\r\n"
                               "pelagic figures inside.\r\n"));
  }
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && message_count_sum(threads_from(host.events())) >= kMessages + 3;
      },
      kWaitMs))
      << host.child().err();
  std::set<std::string> lab;
  for (const auto& [id, header] : threads_from(host.events())) {
    for (const auto& subject : subjects) {
      if (text_of(header, "subject") == subject) lab.insert(id);
    }
  }
  ASSERT_EQ(lab.size(), 2u);
  const std::size_t seen_before = host.events().size();

  auto renamed = peer_.doveadm({"mailbox", "rename", "-u", user_, "Lab", "Bench"});
  ASSERT_EQ(renamed.status, 0) << renamed.output;

  // A search before the daemon has looked again: Lab is refused, the others answer.
  const std::uint64_t searched =
      ask(host, R"({"command":"search","request_id":)", "search_results",
          R"(,"account_id":"ann","query":"quokkaberry"})");
  const HostEvent* answer = nullptr;
  for (const auto& e : host.events()) {
    if (is_answer(e, "search_results", searched)) answer = &e;
  }
  ASSERT_NE(answer, nullptr);
  const auto* meta = member(answer->value, "meta");
  ASSERT_NE(meta, nullptr) << answer->payload;
  EXPECT_EQ(text_of(*meta, "status"), "ok") << answer->payload;
  EXPECT_NE(text_of(*meta, "error").find("the mailbox \"Lab\" was not searched"), std::string::npos)
      << answer->payload;
  EXPECT_EQ(json::to_text(*member(*meta, "hits")), "1") << answer->payload;

  host.send(R"({"command":"wake_account","account_id":"ann"})");
  const auto moved = [&] {
    const auto threads = threads_from(host.events());
    for (const auto& id : lab) {
      auto it = threads.find(id);
      if (it == threads.end()) return false;
      const auto* labels = member(it->second, "labels");
      if (!labels || json::to_text(*labels) != R"([{"custom":"Bench"}])") return false;
    }
    return true;
  };
  EXPECT_TRUE(host.wait_for([&](const HostEvent& e) { return is_idle(e) && moved(); }, kWaitMs))
      << host.child().err();
  for (std::size_t i = seen_before; i < host.events().size(); ++i) {
    const auto& e = host.events()[i];
    if (e.name() != "delta") continue;
    if (const auto* gone = array_of(e.value, "removed")) {
      for (const auto& id : *gone) EXPECT_FALSE(lab.contains(*id.as_string())) << e.payload;
    }
  }
  for (const auto& id : lab) {
    SCOPED_TRACE(id);
    const auto ms = read_thread(host, id);
    ASSERT_EQ(ms.size(), 1u) << host.events().back().payload;
    EXPECT_NE(text_of(ms[0], "body_text").find("pelagic"), std::string::npos);
  }
  EXPECT_EQ(host.finish(), 0);
}

// Other clients rename folders in ways one cycle meets at once: two folders, a folder with
// another inside it, two folders swapping names. On the next wakes the daemon finds every
// folder under its new name before it forgets an old one, so the host never sees one of
// their threads removed or added anew (which would have stored it, and fetched its bodies,
// again); each ends with the label of the folder the server now keeps its message in, and
// reads its body from the store. A name found gone is forgotten once, not on every cycle.
TEST_F(ImapAccountTest, FoldersRenamedTogetherElsewhereKeepTheirThreads) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;  // created in this order, two messages each
    std::vector<std::pair<std::string, std::string>> renames;
    std::map<std::string, std::string> now_in;  // folder -> where its messages end up
  };
  const std::vector<Case> cases = {
      {"two folders", {"Lab", "Pond"}, {{"Lab", "Bench"}, {"Pond", "Creek"}},
       {{"Lab", "Bench"}, {"Pond", "Creek"}}},
      {"a folder with one inside it", {"Par", "Par/Child"}, {{"Par", "Par2"}},
       {{"Par", "Par2"}, {"Par/Child", "Par2/Child"}}},
      {"two folders swapping names", {"Ay", "Bee"}, {{"Ay", "Cee"}, {"Bee", "Ay"}},
       {{"Ay", "Cee"}, {"Bee", "Ay"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = peer_.add_user("renamer" + std::to_string(++n));
    // The server reads its user list again once it has changed on disk (by its time).
    for (int i = 0; i < 50 && peer_.doveadm({"user", user}).status != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    account_ = account_on(peer_, user, "ann", "ann@example.org");
    std::map<std::string, std::string> folder_of;  // subject -> folder it was saved in
    for (const auto& folder : c.folders) {
      ASSERT_EQ(peer_.doveadm({"mailbox", "create", "-u", user, folder}).status, 0);
      for (const std::string word : {"first", "second"}) {
        const std::string subject = folder + " " + word;
        std::string mid = subject;
        for (auto& ch : mid) ch = ch == ' ' || ch == '/' ? '.' : ch;
        ASSERT_TRUE(peer_.save(user, folder,
                               "From: Yan <yan@example.org>\r\nTo: ann@example.org\r\nSubject: " +
                                   subject + "\r\nMessage-ID: <" + mid + "." +
                                   std::to_string(n) +
                                   "@example.org>\r\nDate: Thu, 08 Jan 2026 10:00:00 +0000\r\n\r\n"
                                   "moraine notes inside.\r\n"));
        folder_of[subject] = folder;
      }
    }
    HostSession host(kBinary, (dir_.path() / ("renamed" + std::to_string(n) + ".db")).string(),
                     key_);
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_confirm(host);
    std::map<std::string, std::string> thread_of;  // subject -> thread id
    const auto find_threads = [&] {
      thread_of.clear();
      for (const auto& [id, header] : threads_from(host.events())) {
        const std::string subject = text_of(header, "subject");
        if (folder_of.contains(subject)) thread_of[subject] = id;
      }
      return thread_of.size() == folder_of.size();
    };
    ASSERT_TRUE(host.wait_for([&](const HostEvent& e) { return is_idle(e) && find_threads(); },
                              kWaitMs))
        << host.child().err();
    const std::size_t seen_before = host.events().size();

    for (const auto& [from, to] : c.renames) {
      auto renamed = peer_.doveadm({"mailbox", "rename", "-u", user, from, to});
      ASSERT_EQ(renamed.status, 0) << renamed.output;
    }
    const auto labelled = [&] {
      const auto threads = threads_from(host.events());
      for (const auto& [subject, id] : thread_of) {
        auto it = threads.find(id);
        if (it == threads.end()) return false;
        const auto* labels = member(it->second, "labels");
        const std::string want =
            R"([{"custom":")" + c.now_in.at(folder_of.at(subject)) + R"("}])";
        if (!labels || json::to_text(*labels) != want) return false;
      }
      return true;
    };
    // A wake runs a cycle (a swap takes two); two more show that nothing changes after the
    // threads moved. The account reports idle between mailboxes too.
    bool moved = false;
    for (int wake = 0; wake < 4 && !moved; ++wake) {
      host.send(R"({"command":"wake_account","account_id":"ann"})");
      moved = host.wait_for([&](const HostEvent& e) { return is_idle(e) && labelled(); }, 20000);
    }
    EXPECT_TRUE(moved) << host.child().err();
    for (int wake = 0; wake < 2; ++wake) {
      host.send(R"({"command":"wake_account","account_id":"ann"})");
      host.drain(3000);
    }
    EXPECT_TRUE(labelled());
    std::set<std::string> ours;
    for (const auto& [subject, id] : thread_of) ours.insert(id);
    for (std::size_t i = seen_before; i < host.events().size(); ++i) {
      const auto& e = host.events()[i];
      if (e.name() != "delta") continue;
      for (const char* list : {"removed", "added"}) {
        if (const auto* ids = array_of(e.value, list)) {
          for (const auto& item : *ids) {
            const std::string id =
                item.as_string() ? *item.as_string() : text_of(item, "thread_id");
            EXPECT_FALSE(ours.contains(id)) << list << ": " << e.payload;
          }
        }
      }
    }
    for (const auto& [subject, id] : thread_of) {
      SCOPED_TRACE(subject);
      const auto ms = read_thread(host, id);
      ASSERT_EQ(ms.size(), 1u) << host.events().back().payload;
      EXPECT_NE(text_of(ms[0], "body_text").find("moraine"), std::string::npos);
    }
    EXPECT_EQ(host.finish(), 0);
    const std::string err = host.child().err();
    for (const auto& [from, to] : c.renames) {
      const std::string note = "ann/" + from + ": the server says the mailbox does not exist";
      std::size_t times = 0;
      for (auto at = err.find(note); at != std::string::npos; at = err.find(note, at + 1)) ++times;
      EXPECT_LE(times, 1u) << from << "\n" << err;
    }
  }
}

// ---- sending ----

class ImapSendTest : public ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    // Submission logs in with the incoming server's username and password: the server
    // accepts only those, and the host's own SMTP fields are placeholders it never uses.
    testing::AiosmtpdPeer::Options o;
    o.user = account_.username;
    o.password = account_.password;
    smtp_ = std::make_unique<testing::AiosmtpdPeer>(pki_, o);
    account_.smtp_port = smtp_->port();
    account_.smtp_username = "placeholder";
    account_.smtp_password = "placeholder";
    account_.smtp_cert_sha256 = smtp_->leaf().fingerprint_hex();
  }

  static std::string draft() {
    return "From: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\n"
           "Subject: Lunch on Friday\r\nDate: Wed, 07 Jan 2026 12:00:00 +0000\r\n\r\n"
           "Shall we try the harbour place?\r\n";
  }
  static std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '\r')
        out += "\\r";
      else if (c == '\n')
        out += "\\n";
      else if (c == '"' || c == '\\')
        out += std::string("\\") + c;
      else
        out.push_back(c);
    }
    return out + "\"";
  }
  static std::string save_task(const std::string& draft_id, const std::string& bytes = draft()) {
    return R"({"op":"save_draft","draft_id":")" + draft_id + R"(","rfc822":)" + json_text(bytes) +
           R"(,"from_identity":null})";
  }
  // The confirmation token carries the digest of the bytes the user saw.
  static std::string send_task(const std::string& draft_id, const std::string& bytes = draft()) {
    return R"({"op":"send_draft","draft_id":")" + draft_id + R"(","intent":"n-1;sha256=)" +
           sha256_hex(bytes) + R"("})";
  }

  // How many messages the server's Drafts holds.
  std::size_t drafts_held() const {
    auto r = peer_.doveadm({"search", "-u", user_, "mailbox", "Drafts", "all"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream in(r.output);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
    return n;
  }

  // The messages the server's Drafts holds, read over IMAP as another client reads them.
  std::multiset<std::string> drafts_over_imap() const {
    static constexpr const char* kReader = R"py(
import imaplib, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[1])
c = imaplib.IMAP4_SSL("127.0.0.1", int(sys.argv[2]), ssl_context=ctx)
c.login(sys.argv[3], sys.argv[4])
c.select("Drafts", readonly=True)
_, found = c.uid("SEARCH", None, "ALL")
for uid in found[0].split():
    _, data = c.uid("FETCH", uid, "(BODY.PEEK[])")
    sys.stdout.write(data[0][1].hex() + "\n")
c.logout()
)py";
    const auto r =
        run_process("/usr/bin/python3",
                    {"-c", kReader, peer_.cert_path().string(), std::to_string(peer_.imaps_port()),
                     account_.username, account_.password},
                    "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::multiset<std::string> out;
    std::istringstream lines(r.out);
    for (std::string hex; std::getline(lines, hex);) {
      std::string bytes;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      }
      out.insert(std::move(bytes));
    }
    return out;
  }

  testing::TestPki pki_ = testing::TestPki::make();
  std::unique_ptr<testing::AiosmtpdPeer> smtp_;
};

TEST_F(ImapSendTest, ASavedAndConfirmedDraftIsDeliveredOnce) {
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);
  execute(host, save_task("d-1"));
  execute(host, send_task("d-1"));
  ASSERT_TRUE(
      host.wait_for([&](const HostEvent&) { return smtp_->deliveries().size() >= 1; }, kWaitMs));
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_NE(smtp_->deliveries()[0].data.find("Shall we try the harbour place?"), std::string::npos);
  EXPECT_EQ(smtp_->deliveries()[0].rcpt_to, std::vector<std::string>{"bob@example.org"});
}

// The process ends at each durable step of the send, as a crash would end it. After a
// restart nothing is delivered twice: where the journal cannot tell whether the server took
// the message, the send is uncertain, the host is told so, and sending the same draft again
// is refused instead of repeated. One case per step, so the steps run side by side.
struct StopCase {
  const char* point;
  std::size_t delivered;  // by the server before the stop
  bool uncertain;
};

class ImapSendStopTest : public ImapSendTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ImapSendStopTest, AStopAtThisDurableStepNeverDeliversTwice) {
  const StopCase& c = GetParam();
  const std::string draft_id = std::string("d-stop-") + c.point;
  testing::TempDir dir;
  const std::string database = (dir.path() / "mail.db").string();
  account_.imap_cert_sha256.reset();
  {
    HostSession host(kStopAtBinary, database, key_, {std::string("ORLIN_E2E_STOP_AT=") + c.point});
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_sync(host);
    execute(host, save_task(draft_id));
    host.send(R"({"command":"execute_task","request_id":)" + std::to_string(next_id_++) +
              R"(,"account_id":"ann","task":)" + send_task(draft_id) + "}");
    ASSERT_EQ(host.child().wait_exit(kWaitMs), 86) << host.child().err();
  }
  EXPECT_EQ(smtp_->deliveries().size(), c.delivered);

  HostSession host(kStopAtBinary, database, key_);
  ASSERT_TRUE(host.started());
  trace(host);
  host.send(add_account_command(next_id_++, account_));
  ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  if (!c.uncertain) {
    for (const auto& e : host.events()) {
      EXPECT_EQ(e.payload.find("[send-uncertain]"), std::string::npos) << e.payload;
    }
  }
  // The host tries again (a new engine session: save and confirm again). The daemon
  // refuses to repeat a send it cannot vouch for, and one that went out: a sent draft then
  // leaves no copy in Drafts, the one just saved included, and an uncertain one keeps the
  // one copy it had, not a second of the same text.
  execute(host, save_task(draft_id));
  const std::uint64_t id = next_id_;
  execute(host, send_task(draft_id));
  bool refused = false;
  for (const auto& e : host.events()) {
    refused = refused ||
              (is_answer(e, "task_result", id) &&
               e.payload.find(c.uncertain ? "[send-uncertain]" : "was already sent") !=
                   std::string::npos);
  }
  EXPECT_TRUE(refused) << host.events().back().payload;
  host.drain(1000);
  EXPECT_EQ(smtp_->deliveries().size(), c.delivered);
  EXPECT_EQ(drafts_held(), c.uncertain ? 1u : 0u);
  host.finish();
}

// The process ends in the middle of a first sync, where a random kill rarely lands: after
// a batch's headers are committed and before any of their bodies, or after one chunk of
// bodies. After a restart the store converges to the server: every message once, with its
// body, and every thread's count matching the rows it holds.
class ImapSyncStopTest : public ImapAccountTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ImapSyncStopTest, AStopDuringTheFirstSyncLosesNoMessage) {
  account_.imap_cert_sha256.reset();
  {
    HostSession host(kStopAtBinary, db(), key_, {std::string("ORLIN_E2E_STOP_AT=") + GetParam()});
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_confirm(host);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(host.child().wait_exit(kWaitMs), 86) << host.child().err();
  }
  {
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    host.send(add_account_command(next_id_++, account_));
    // Idle comes only once every announced thread has its bodies.
    ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
    host.drain(1000);
    ASSERT_EQ(host.finish(), 0) << host.child().err();
  }
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r = host_addon_counts(db(), "ann", key_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string all = std::to_string(kMessages + 1);
  EXPECT_NE(r.out.find(",\"messages\":" + all + ",\"message_count_sum\":" + all + "}"),
            std::string::npos)
      << r.out;
}

// A reply whose conversation the first sync finds only in a later mailbox is stored first
// as a thread of its own, which the later pass empties by threading the reply under the
// conversation's root. When the process stops in between, the restarted daemon still
// removes that thread from the store and tells the host: no thread is left without
// messages, and every thread the host was told of is either readable or announced gone.
TEST_F(ImapAccountTest, AThreadEmptiedAfterARestartDuringTheFirstSyncIsRemovedAndAnnounced) {
  // R (in INBOX) answers Q, which Archive holds with the message it answers, P. While
  // Archive is not synced, R's conversation is rooted at Q; Q then roots it at P.
  const auto message = [](const std::string& id, const std::string& refs, const std::string& day) {
    return conversation_message(
        {"Yan <yan@example.org>", "Harbour survey", "Notes on the survey from"}, id, refs, day);
  };
  ASSERT_TRUE(peer_.save(user_, "Archive", message("survey-p", "", "Mon, 05")));
  ASSERT_TRUE(peer_.save(user_, "Archive", message("survey-q", "survey-p", "Tue, 06")));
  ASSERT_TRUE(peer_.save(user_, "INBOX", message("survey-r", "survey-q", "Wed, 07")));
  constexpr int kAll = kMessages + 1 + 3;

  account_.imap_cert_sha256.reset();
  std::vector<HostEvent> told;
  {
    // The first stop is right after INBOX's first headers are stored, before the host hears
    // of them.
    HostSession host(kStopAtBinary, db(), key_, {"ORLIN_E2E_STOP_AT=sync.headers_stored#1"});
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_confirm(host);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(host.child().wait_exit(kWaitMs), 86) << host.child().err();
    told = host.events();
  }
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  host.send(add_account_command(next_id_++, account_));
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && message_count_sum(threads_from(host.events())) >= kAll;
      },
      kWaitMs))
      << host.child().err();
  host.drain(1000);
  told.insert(told.end(), host.events().begin(), host.events().end());

  // The emptied thread was announced gone; every thread still announced reads whole.
  std::set<std::string> removed;
  for (const auto& e : host.events()) {
    if (e.name() != "delta") continue;
    if (const auto* gone = array_of(e.value, "removed")) {
      for (const auto& id : *gone) removed.insert(*id.as_string());
    }
  }
  EXPECT_FALSE(removed.empty()) << "no thread was announced removed";
  const auto threads = threads_from(told);
  EXPECT_EQ(message_count_sum(threads), static_cast<std::uint64_t>(kAll));
  for (const auto& [id, header] : threads) {
    SCOPED_TRACE(id);
    const auto ms = read_thread(host, id);
    EXPECT_EQ(json::Value(static_cast<std::uint64_t>(ms.size())).v,
              member(header, "message_count")->v)
        << host.events().back().payload;
  }
  ASSERT_EQ(host.finish(), 0) << host.child().err();

  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  EXPECT_EQ(host_addon_shape(db(), "ann", key_), stored_shape(threads.size(), kAll));
}

// A reply stored alone (its References name only the message it answers, which the
// server does not hold yet) has a copy in INBOX and one in Archive; then the message it
// answers arrives in INBOX. The reply joins that conversation: the host ends with one
// thread of both messages, in the inbox and in Archive, that reads whole, and with no
// thread left over from the reply's own, in the store either.
TEST_F(ImapAccountTest, ALoneReplyWithACopyInArchiveJoinsItsConversationWithoutAGhost) {
  const auto message = [](const std::string& id, const std::string& refs, const std::string& day) {
    return conversation_message(
        {"Lee <lee@example.org>", "Ferry timetable", "Words on the timetable from"}, id, refs, day);
  };
  const std::string reply = message("ferry-g3", "ferry-g2", "Wed, 07");
  ASSERT_TRUE(peer_.save(user_, "INBOX", reply));
  ASSERT_TRUE(peer_.save(user_, "Archive", reply));
  constexpr int kFirst = kMessages + 1 + 1;

  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host, kFirst);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(peer_.save(user_, "INBOX", message("ferry-g2", "", "Tue, 06")));
  const std::size_t before_wake = host.events().size();
  wake(host);
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) {
        if (!is_idle(e) || host.events().size() <= before_wake) return false;
        for (const auto& [id, header] : threads_from(host.events())) {
          if (text_of(header, "subject") == "Ferry timetable" &&
              count_of(header, "message_count") == 2) {
            return true;
          }
        }
        return false;
      },
      kWaitMs))
      << host.child().err();
  host.drain(1000);

  // The host's rows: one conversation, in both folders, and every thread reads whole.
  const auto threads = threads_from(host.events());
  std::vector<std::string> ferry;
  for (const auto& [id, header] : threads) {
    if (text_of(header, "subject") != "Ferry timetable") continue;
    ferry.push_back(id);
    std::set<std::string> labels;
    if (const auto* ls = array_of(header, "labels")) {
      for (const auto& l : *ls) {
        if (l.as_string()) labels.insert(*l.as_string());
      }
    }
    EXPECT_EQ(labels, (std::set<std::string>{"archive", "inbox"})) << id;
    EXPECT_EQ(count_of(header, "message_count"), 2u) << id;
  }
  EXPECT_EQ(ferry.size(), 1u);
  EXPECT_EQ(message_count_sum(threads), static_cast<std::uint64_t>(kFirst + 1));
  for (const auto& [id, header] : threads) {
    SCOPED_TRACE(id);
    const auto ms = read_thread(host, id);
    EXPECT_EQ(static_cast<std::uint64_t>(ms.size()), count_of(header, "message_count"))
        << host.events().back().payload;
  }
  ASSERT_EQ(host.finish(), 0) << host.child().err();

  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  EXPECT_EQ(host_addon_shape(db(), "ann", key_), stored_shape(threads.size(), kFirst + 1));
}

// Mailers write a long subject or name as several base64 encoded-words and cut the bytes
// wherever a line ends, inside a character too, with "=" padding. The host is told each
// thread's subject and participants as its message rows read them, and three unrelated
// messages from one sender whose subjects all begin in such a cut word stay three threads.
TEST_F(ImapAccountTest, SubjectsAndNamesWrittenAsCutBase64WordsReachTheHostWhole) {
  const std::string juergen =
      "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcg==?= <juergen@example.org>";
  struct Sample {
    std::string id, from, subject_field, subject, sender;
  };
  const std::vector<Sample> samples = {
      {"rechnung", juergen, "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gTcO8bGxlcjogUmVjaG51bmcgTcOkcno=?=",
       "J\xc3\xbcrgen M\xc3\xbcller: Rechnung M\xc3\xa4rz", "J\xc3\xbcrgen M\xc3\xbcller"},
      {"urlaub", juergen, "=?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4gU2NobWlkdDogVXJsYXVic3BsYW51bmc=?=",
       "J\xc3\xbcrgen Schmidt: Urlaubsplanung", "J\xc3\xbcrgen M\xc3\xbcller"},
      {"uebersicht", juergen,
       "=?UTF-8?B?SsM=?=\r\n =?UTF-8?B?vHJnZW4gTcO8bGxlcjogw5xiZXJzaWNodA==?=",
       "J\xc3\xbcrgen M\xc3\xbcller: \xc3\x9c"
       "bersicht",
       "J\xc3\xbcrgen M\xc3\xbcller"},
      {"kenmei", "Aiko <aiko@example.org>",
       "=?UTF-8?B?5pel5g==?= =?UTF-8?B?nKzoqp7jga7ku7blkI3jgafjgZk=?=",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7"
       "\xe3\x81\x99",
       "Aiko"},
      {"koeln", "Lee <lee@example.org>",
       "=?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?= =?UTF-8?B?OiBUcmVmZmVuIGltIE3DpHJ6?=",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln: Treffen im M\xc3\xa4rz",
       "Lee"},
      {"bonn", "=?UTF-8?Q?Ren=C3?= =?UTF-8?Q?=A9_Roth?= <rene@example.org>",
       "=?UTF-8?Q?Gr=C3?= =?UTF-8?Q?=BC=C3=9Fe_aus_Bonn?=",
       "Gr\xc3\xbc\xc3\x9f"
       "e aus Bonn",
       "Ren\xc3\xa9 Roth"},
  };
  int day = 5;
  for (const auto& m : samples) {
    ASSERT_TRUE(peer_.save(
        user_, "INBOX",
        "From: " + m.from + "\r\nTo: ann@example.org\r\nSubject: " + m.subject_field +
            "\r\nMessage-ID: <" + m.id + "@example.org>\r\nDate: 0" + std::to_string(day++) +
            " Jan 2026 10:00:00 +0000\r\n\r\nAbout " + m.id + ".\r\n"));
  }
  const std::uint64_t total = kMessages + 1 + samples.size();

  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host, total);
  ASSERT_FALSE(HasFatalFailure());
  host.drain(1000);

  // Each sample is a thread of its own, as the deltas told the host: subject and
  // participants whole.
  const auto threads = threads_from(host.events());
  EXPECT_EQ(message_count_sum(threads), total);
  std::map<std::string, std::string> thread_of;  // sample id -> thread id
  for (const auto& m : samples) {
    SCOPED_TRACE(m.id);
    std::vector<std::string> found;
    for (const auto& [id, header] : threads) {
      if (text_of(header, "subject") == m.subject) found.push_back(id);
    }
    ASSERT_EQ(found.size(), 1u);
    const auto& header = threads.at(found[0]);
    EXPECT_EQ(count_of(header, "message_count"), 1u);
    const auto* people = array_of(header, "participants");
    ASSERT_TRUE(people && people->size() == 1) << json::to_text(header);
    EXPECT_EQ(text_of((*people)[0], "display_name"), m.sender);
    thread_of[m.id] = found[0];
    // Read, so that its body is stored too.
    EXPECT_EQ(read_thread(host, found[0]).size(), 1u);
  }
  ASSERT_EQ(host.finish(), 0) << host.child().err();

  // The store as the host's add-on reads it: the same subjects and names on every row.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r = host_addon_titles(db(), "ann", key_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const auto& m : samples) {
    const std::string line = R"({"thread_id":")" + thread_of[m.id] + R"(","subject":")" +
                             m.subject + R"(","participants":[")" + m.sender +
                             R"("],"messages":[[")" + m.subject + R"(",")" + m.sender + R"("]]})";
    EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
  }
}

// A reply (its References name only the message it answers) has a copy in INBOX and one
// in Archive or Sent; the message it answers, itself a reply to one this account does not
// hold, arrives in INBOX and roots the conversation there. Then another client deletes that
// message or moves it to Archive. Each time the reply changes threads, and its other copy
// does not change: the conversation stays in every folder the server keeps one of its
// messages in, as the host was told it and as the store holds it, after later wakes and
// after a restart.
struct ParentGoneCase {
  const char* name;
  const char* reply_also_in;  // the mailbox of the reply's second copy
  bool parent_moved;          // to Archive; otherwise deleted
};

// The "Dock rota" conversation of the tests below, as the server and the store hold it.
class DockRotaTest : public ImapAccountTest {
 protected:
  static constexpr const char* kSubject = "Dock rota";  // as message() writes it

  static std::string message(const std::string& id, const std::string& refs,
                             const std::string& day) {
    return conversation_message({"Kit <kit@example.org>", "Dock rota", "The rota as of"}, id,
                                refs, day);
  }

  // The folders the server keeps the conversation's messages in, as the host names them.
  std::set<std::string> server_labels() const {
    static const std::map<std::string, std::string> kRoles{
        {"INBOX", "inbox"}, {"Archive", "archive"}, {"Sent", "sent"}};
    std::set<std::string> out;
    for (const char* id : {"<dock-g2@example.org>", "<dock-g3@example.org>"}) {
      auto r = peer_.doveadm(
          {"fetch", "-u", user_, "mailbox", "mailbox", "*", "header", "Message-ID", id});
      EXPECT_EQ(r.status, 0) << r.output;
      std::istringstream in(r.output);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("mailbox: ", 0) != 0) continue;
        auto role = kRoles.find(line.substr(9));
        out.insert(role == kRoles.end() ? "unexpected " + line.substr(9) : role->second);
      }
    }
    return out;
  }

  // The conversation's one thread as the host was told of it (empty when there is not
  // exactly one).
  static std::string conversation(const std::vector<HostEvent>& events) {
    std::string found;
    for (const auto& [id, header] : threads_from(events)) {
      if (text_of(header, "subject") != kSubject) continue;
      if (!found.empty()) return {};
      found = id;
    }
    return found;
  }

  static std::set<std::string> labels_of(const json::Value& v) {
    std::set<std::string> out;
    if (const auto* ls = array_of(v, "labels")) {
      for (const auto& l : *ls) {
        if (l.as_string()) out.insert(*l.as_string());
      }
    }
    return out;
  }

  // Wakes the account and waits until it is at rest again with the conversation in one
  // thread of `count` messages.
  void wake_until(HostSession& host, std::uint64_t count) {
    const std::size_t before = host.events().size();
    wake(host);
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          if (!is_idle(e) || host.events().size() <= before) return false;
          const auto id = conversation(host.events());
          return !id.empty() &&
                 count_of(threads_from(host.events()).at(id), "message_count") == count;
        },
        kWaitMs))
        << host.child().err();
    host.drain(1000);
  }

  // The store holds the conversation as the server does: one thread in every folder of its
  // messages, with `count` message rows, and no thread without messages.
  void expect_stored_as_on_server(const std::string& thread, std::uint64_t count,
                                  std::size_t threads, std::size_t messages) {
    auto r = host_addon_thread(db(), "ann", key_, thread);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto parsed = json::parse(r.out);
    ASSERT_TRUE(parsed) << r.out;
    EXPECT_EQ(labels_of(*parsed), server_labels()) << r.out;
    EXPECT_EQ(count_of(*parsed, "message_count"), count) << r.out;
    const auto* rows = array_of(*parsed, "messages");
    EXPECT_EQ(rows ? rows->size() : 0u, count) << r.out;
    EXPECT_EQ(host_addon_shape(db(), "ann", key_), stored_shape(threads, messages));
  }
};

class ImapParentGoneTest : public DockRotaTest,
                           public ::testing::WithParamInterface<ParentGoneCase> {};

TEST_P(ImapParentGoneTest, TheConversationKeepsEveryFolderOfItsMessages) {
  // What the store holds is the point here.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const auto& c = GetParam();
  const std::string reply = message("dock-g3", "dock-g2", "Wed, 07");
  ASSERT_TRUE(peer_.save(user_, "INBOX", reply));
  ASSERT_TRUE(peer_.save(user_, c.reply_also_in, reply));
  constexpr int kFirst = kMessages + 1 + 1;

  auto host = std::make_unique<HostSession>(kBinary, db(), key_);
  ASSERT_TRUE(host->started());
  trace(*host);
  add_and_sync(*host, kFirst);
  ASSERT_FALSE(HasFatalFailure());

  // The message the reply answers arrives, and the conversation is rooted where it points.
  ASSERT_TRUE(peer_.save(user_, "INBOX", message("dock-g2", "dock-g1", "Tue, 06")));
  wake_until(*host, 2);
  ASSERT_FALSE(HasFatalFailure());
  std::string thread = conversation(host->events());
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(labels_of(threads_from(host->events()).at(thread)), server_labels());
  expect_stored_as_on_server(thread, 2, threads_from(host->events()).size(), kFirst + 1);

  // Another client takes it away from INBOX.
  auto r = c.parent_moved ? peer_.doveadm({"move", "-u", user_, "Archive", "mailbox", "INBOX",
                                           "header", "Message-ID", "<dock-g2@example.org>"})
                          : peer_.doveadm({"expunge", "-u", user_, "mailbox", "INBOX", "header",
                                           "Message-ID", "<dock-g2@example.org>"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::uint64_t count = c.parent_moved ? 2 : 1;
  const std::size_t all = c.parent_moved ? kFirst + 1 : kFirst;
  // Two wakes: the second finds nothing more to do and must not change what the first left.
  for (int wake = 0; wake < 2; ++wake) {
    SCOPED_TRACE(wake == 0 ? "first wake" : "later wake");
    wake_until(*host, count);
    ASSERT_FALSE(HasFatalFailure());
    thread = conversation(host->events());
    ASSERT_FALSE(thread.empty());
    EXPECT_EQ(labels_of(threads_from(host->events()).at(thread)), server_labels());
    expect_stored_as_on_server(thread, count, threads_from(host->events()).size(), all);
  }
  const std::size_t threads = threads_from(host->events()).size();
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // After a restart and a wake the store still holds it so.
  host = std::make_unique<HostSession>(kBinary, db(), key_);
  ASSERT_TRUE(host->started());
  trace(*host);
  host->send(add_account_command(next_id_++, account_));
  ASSERT_TRUE(host->wait_for(is_idle, kWaitMs)) << host->child().err();
  const std::size_t before = host->events().size();
  wake(*host);
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) { return is_idle(e) && host->events().size() > before; }, kWaitMs))
      << host->child().err();
  host->drain(1000);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
  expect_stored_as_on_server(thread, count, threads, all);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImapParentGoneTest,
    ::testing::Values(ParentGoneCase{"deleted_reply_in_archive", "Archive", false},
                      ParentGoneCase{"deleted_reply_in_sent", "Sent", false},
                      ParentGoneCase{"moved_reply_in_archive", "Archive", true},
                      ParentGoneCase{"moved_reply_in_sent", "Sent", true}),
    [](const ::testing::TestParamInfo<ParentGoneCase>& info) { return info.param.name; });

// The reply has its copies in INBOX and Archive, and the store holds the conversation in
// both. While the daemon is stopped another client moves the message it answers to Archive.
// The next life stops right after a durable step of its first pass (what a crash there
// leaves); whatever the life after it and later ones do, the conversation stays in every
// folder the server keeps one of its messages in.
class ImapParentMovedWhileStoppedTest : public DockRotaTest,
                                        public ::testing::WithParamInterface<const char*> {};

TEST_P(ImapParentMovedWhileStoppedTest, TheConversationKeepsEveryFolderAfterAStop) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const std::string reply = message("dock-g3", "dock-g2", "Wed, 07");
  ASSERT_TRUE(peer_.save(user_, "INBOX", reply));
  ASSERT_TRUE(peer_.save(user_, "Archive", reply));
  constexpr int kFirst = kMessages + 1 + 1;

  std::string thread;
  std::size_t threads = 0;
  {
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_sync(host, kFirst);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(peer_.save(user_, "INBOX", message("dock-g2", "dock-g1", "Tue, 06")));
    wake_until(host, 2);
    ASSERT_FALSE(HasFatalFailure());
    thread = conversation(host.events());
    ASSERT_FALSE(thread.empty());
    threads = threads_from(host.events()).size();
    expect_stored_as_on_server(thread, 2, threads, kFirst + 1);
    ASSERT_EQ(host.finish(), 0) << host.child().err();
  }

  auto r = peer_.doveadm({"move", "-u", user_, "Archive", "mailbox", "INBOX", "header",
                          "Message-ID", "<dock-g2@example.org>"});
  ASSERT_EQ(r.status, 0) << r.output;
  {
    HostSession host(kStopAtBinary, db(), key_, {std::string("ORLIN_E2E_STOP_AT=") + GetParam()});
    ASSERT_TRUE(host.started());
    trace(host);
    host.send(add_account_command(next_id_++, account_));
    ASSERT_EQ(host.child().wait_exit(kWaitMs), 86) << host.child().err();
  }

  // The life after the stop, then one more; each wakes the account once it is at rest.
  for (int life = 0; life < 2; ++life) {
    SCOPED_TRACE(life == 0 ? "life after the stop" : "later life");
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    host.send(add_account_command(next_id_++, account_));
    ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
    const std::size_t before = host.events().size();
    wake(host);
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) { return is_idle(e) && host.events().size() > before; }, kWaitMs))
        << host.child().err();
    host.drain(1000);
    // What the host was told of the conversation in this life, if anything.
    const auto told = threads_from(host.events());
    if (auto it = told.find(thread); it != told.end()) {
      EXPECT_EQ(labels_of(it->second), server_labels());
    }
    ASSERT_EQ(host.finish(), 0) << host.child().err();
    expect_stored_as_on_server(thread, 2, threads, kFirst + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ImapParentMovedWhileStoppedTest,
                         ::testing::Values("sync.headers_stored", "sync.bodies_stored"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '.' || ch == '#') ch = '_';
                           }
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Points, ImapSyncStopTest,
                         ::testing::Values("sync.headers_stored", "sync.bodies_stored",
                                           "sync.bodies_stored#3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '.' || ch == '#') ch = '_';
                           }
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Steps, ImapSendStopTest,
                         ::testing::Values(StopCase{"journal.intent_recorded", 0,
                                                    true},  // nothing handed over, nothing says so
                                           StopCase{"journal.before_accepted", 1,
                                                    true},  // taken by the server, not yet recorded
                                           StopCase{"journal.filed", 1, false},
                                           StopCase{"journal.purged", 1, false}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           std::string name = info.param.point;
                           for (char& ch : name) {
                             if (ch == '.') ch = '_';
                           }
                           return name;
                         });

// The process is killed after the host saved a draft and before it was sent; after the
// restart the host saves and sends it again. It is delivered once, and Drafts keeps no copy
// of it: neither the retry's nor the one the killed run saved, which a user could
// otherwise send again by hand.
// Send-later through the account loop: a send due in a few seconds leaves at its time, not
// when the next push wait happens to end (two minutes on this server); and a direct send of
// a draft whose scheduled send is still waiting, refused because nothing of it is saved on
// the server yet, leaves that scheduled send in place.
TEST_F(ImapSendTest, AScheduledSendLeavesAtItsTimeAndARefusedDirectSendKeepsIt) {
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);
  const auto answer = [&](std::uint64_t id) -> const HostEvent* {
    for (const auto& e : host.events()) {
      if (is_answer(e, "task_result", id)) return &e;
    }
    return nullptr;
  };
  const auto schedule = [&](const std::string& draft_id, std::int64_t send_at_ms) {
    const std::int64_t expires = send_at_ms + 3'600'000;
    const std::uint64_t id = ask(
        host, R"({"command":"schedule_send","request_id":)", "task_result",
        R"(,"account_id":"ann","draft_id":")" + draft_id + R"(","rfc822":)" + json_text(draft()) +
            R"(,"from_identity":null,"intent":"n-1;sha256=)" + sha256_hex(draft()) +
            R"(","send_at_ms":)" + std::to_string(send_at_ms) + R"(,"confirm_expires_ms":)" +
            std::to_string(expires) + R"(,"subject":"Lunch on Friday","recipients":["bob@example.org"]})");
    const HostEvent* e = answer(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(core::json::to_text(*member(e->value, "ok")), "true") << e->payload;
  };
  const auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  schedule("d-later", now_ms() + 3'600'000);
  const std::uint64_t direct = next_id_;
  execute(host, send_task("d-later"));
  const HostEvent* refused = answer(direct);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(core::json::to_text(*member(refused->value, "ok")), "false") << refused->payload;
  const std::uint64_t listed =
      ask(host, R"({"command":"list_scheduled_sends","request_id":)", "scheduled_sends", "}");
  bool still_scheduled = false;
  for (const auto& e : host.events()) {
    if (is_answer(e, "scheduled_sends", listed)) {
      still_scheduled = e.payload.find("\"d-later\"") != std::string::npos;
    }
  }
  EXPECT_TRUE(still_scheduled) << "the refused direct send withdrew the scheduled one";
  EXPECT_TRUE(smtp_->deliveries().empty());

  // Scheduled right after a sync, so the push wait has just begun: only a loop that wakes
  // for the due send delivers it before that wait ends.
  schedule("d-soon", now_ms() + 5'000);
  // A send leaves no event behind, so the server is looked at every second while the host
  // reads what comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (smtp_->deliveries().empty() && std::chrono::steady_clock::now() < deadline) {
    (void)host.wait_for([](const HostEvent&) { return false; }, 1000);
  }
  ASSERT_FALSE(smtp_->deliveries().empty())
      << "the send due in 5 s did not leave within a minute\n"
      << host.child().err();
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_NE(smtp_->deliveries()[0].data.find("Shall we try the harbour place?"), std::string::npos);
}

// The host saves an edit of a draft whose scheduled send waits, and the scheduled send goes
// (with the text the user confirmed for it) before the host's send of the edit. That send is
// answered from the send journal, "already sent", instead of asking for a save the send
// after it would discard; nothing is delivered twice and nothing is left in Drafts.
TEST_F(ImapSendTest, ASendOfAnEditAfterItsScheduledSendWentIsAnsweredAlreadySent) {
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  add_and_sync(host);
  std::string edited = draft();
  edited.replace(edited.find("harbour place?"), 14, "harbour place at one?");

  // The edit is saved before the scheduled send falls due, so the order is fixed.
  execute(host, save_task("d-race", edited));
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t scheduled =
      ask(host, R"({"command":"schedule_send","request_id":)", "task_result",
          R"(,"account_id":"ann","draft_id":"d-race","rfc822":)" + json_text(draft()) +
              R"(,"from_identity":null,"intent":"n-1;sha256=)" + sha256_hex(draft()) +
              R"(","send_at_ms":)" + std::to_string(now_ms) + R"(,"confirm_expires_ms":)" +
              std::to_string(now_ms + 3'600'000) +
              R"(,"subject":"Lunch on Friday","recipients":["bob@example.org"]})");
  const auto answer = [&](std::uint64_t id) -> const HostEvent* {
    for (const auto& e : host.events()) {
      if (is_answer(e, "task_result", id)) return &e;
    }
    return nullptr;
  };
  ASSERT_NE(answer(scheduled), nullptr);
  ASSERT_EQ(core::json::to_text(*member(answer(scheduled)->value, "ok")), "true")
      << answer(scheduled)->payload;
  // A send leaves no event behind: the server is looked at every second while the host
  // reads what comes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (smtp_->deliveries().empty() && std::chrono::steady_clock::now() < deadline) {
    (void)host.wait_for([](const HostEvent&) { return false; }, 1000);
  }
  ASSERT_EQ(smtp_->deliveries().size(), 1u) << host.child().err();

  const std::uint64_t sent = next_id_;
  execute(host, send_task("d-race", edited));
  const HostEvent* refused = answer(sent);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(core::json::to_text(*member(refused->value, "ok")), "false") << refused->payload;
  EXPECT_NE(refused->payload.find("draft 'd-race' was already sent"), std::string::npos)
      << refused->payload;
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_NE(smtp_->deliveries()[0].data.find("harbour place?"), std::string::npos);
  EXPECT_EQ(drafts_held(), 0u);
}

// A scheduled send whose run ended after the server took it. Stopped between the send and
// the end of its row, it is sent: after the restart the host is told nothing of it and lists
// no schedule, as if the run had gone on. Stopped before the journal recorded the server's
// answer, it is uncertain: a host send of the draft saved again is refused from the journal
// and leaves the schedule listed, and once the host says it was delivered, no copy of it is
// left in Drafts. It is delivered once either way.
class ImapScheduleStopTest : public ImapSendTest {
 protected:
  // A daemon stopped at `point` of the send of draft d-sched, scheduled for now.
  void stop_scheduled_send_at(const char* point) {
    HostSession host(kStopAtBinary, db(), key_, {std::string("ORLIN_E2E_STOP_AT=") + point});
    ASSERT_TRUE(host.started());
    trace(host);
    ASSERT_NO_FATAL_FAILURE(add_and_sync(host));
    const std::uint64_t id = ask(host, R"({"command":"schedule_send","request_id":)", "task_result",
                                 schedule_now("ann", "d-sched", draft()));
    ASSERT_TRUE(answered_ok(host, id)) << host.events().back().payload;
    ASSERT_EQ(host.child().wait_exit(kWaitMs), 86) << host.child().err();
  }
  void restart(HostSession& host) {
    ASSERT_TRUE(host.started());
    trace(host);
    host.send(add_account_command(next_id_++, account_));
    ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  }
  static bool answered_ok(const HostSession& host, std::uint64_t id) {
    for (const auto& e : host.events()) {
      if (is_answer(e, "task_result", id)) return json::to_text(*member(e.value, "ok")) == "true";
    }
    return false;
  }
  std::string listed_state(HostSession& host) {
    ask(host, R"({"command":"list_scheduled_sends","request_id":)", "scheduled_sends", "}");
    return scheduled_state(host.events(), "d-sched");
  }
};

TEST_F(ImapScheduleStopTest, AStopAfterTheScheduledSendWentLeavesItSent) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleSent));
  ASSERT_EQ(smtp_->deliveries().size(), 1u);

  HostSession host(kBinary, db(), key_);
  ASSERT_NO_FATAL_FAILURE(restart(host));
  EXPECT_EQ(listed_state(host), "");
  EXPECT_EQ(schedule_notices(host.events()), std::vector<std::string>{});
  // Nothing of it is left for a later cycle either.
  wake(host);
  ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  EXPECT_EQ(schedule_notices(host.events()), std::vector<std::string>{});
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(drafts_held(), 0u);
}

TEST_F(ImapScheduleStopTest, AnUncertainScheduledSendKeepsItsScheduleAndLeavesDraftsOnceDelivered) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleHandedOver));
  ASSERT_EQ(smtp_->deliveries().size(), 1u);

  HostSession host(kBinary, db(), key_);
  ASSERT_NO_FATAL_FAILURE(restart(host));
  EXPECT_EQ(schedule_notices(host.events()),
            std::vector<std::string>{
                "[send-uncertain] scheduled send of draft 'd-sched' was interrupted and was NOT "
                "sent again. Check Sent; confirm the message again only if it is not there"});
  execute(host, save_task("d-sched"));
  const std::uint64_t sent = next_id_;
  execute(host, send_task("d-sched"));
  EXPECT_FALSE(answered_ok(host, sent));
  EXPECT_NE(host.events().back().payload.find("[send-uncertain]"), std::string::npos)
      << host.events().back().payload;
  EXPECT_EQ(listed_state(host), "uncertain");
  ASSERT_GE(drafts_held(), 1u);

  const std::uint64_t resolved =
      ask(host, R"({"command":"resolve_send_submission","request_id":)", "task_result",
          R"(,"account_id":"ann","draft_id":"d-sched","action":"delivered"})");
  EXPECT_TRUE(answered_ok(host, resolved)) << host.events().back().payload;
  EXPECT_TRUE(
      host.wait_for([&](const HostEvent& e) { return is_idle(e) && drafts_held() == 0; }, 60000))
      << "a copy of the delivered draft stayed in Drafts\n"
      << host.child().err();
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
}

TEST_F(ImapSendTest, ASendRetriedAfterAKillLeavesNoCopyInDrafts) {
  const auto drafts = [&] { return drafts_held(); };
  {
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    add_and_sync(host);
    execute(host, save_task("d-kill"));
    ASSERT_EQ(drafts(), 1u);
    ASSERT_EQ(::kill(host.child().pid(), SIGKILL), 0);
    host.child().wait_exit(kWaitMs);
  }
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  trace(host);
  host.send(add_account_command(next_id_++, account_));
  ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
  execute(host, save_task("d-kill"));
  execute(host, send_task("d-kill"));
  ASSERT_TRUE(
      host.wait_for([&](const HostEvent&) { return smtp_->deliveries().size() >= 1; }, kWaitMs));
  host.drain(1000);
  EXPECT_EQ(host.finish(), 0);
  EXPECT_EQ(smtp_->deliveries().size(), 1u);
  EXPECT_EQ(drafts(), 0u);
}

// A draft saved and then edited once in each of three runs of the daemon (the first killed,
// the second ended with its input), then sent. After every save Drafts holds one copy of it,
// the last one saved, and after the send none; the last edit is delivered once. A copy
// another client left under the same draft id stays throughout. Also for a draft carrying
// the host's stamp, and for the host's stamped bytes saved unchanged in every run (no
// Message-ID, so the send stamps one).
struct DraftLivesCase {
  const char* name;
  bool host_stamped;
  bool edited;
};

class ImapDraftLivesTest : public ImapSendTest,
                           public ::testing::WithParamInterface<DraftLivesCase> {};

TEST_P(ImapDraftLivesTest, EachSaveLeavesOneCopyAndTheSendNone) {
  const DraftLivesCase& c = GetParam();
  const std::string draft_id = "d-lives";
  const auto text = [&](int life) {
    std::string t = draft();
    if (c.edited) {
      t.replace(t.find("harbour place?"), 14, "harbour place, take " + std::to_string(life) + "?");
    }
    return c.host_stamped ? "X-Orlin-Draft-Id: " + draft_id + "\r\n" + t : t;
  };
  const std::string foreign =
      "X-Orlin-Draft-Id: " + draft_id +
      "\r\nFrom: Ann <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Lunch on "
      "Friday\r\nDate: Wed, 07 Jan 2026 11:00:00 +0000\r\n\r\nWritten on the phone.\r\n";
  ASSERT_TRUE(peer_.save(user_, "Drafts", foreign));
  // Ours: the copies that are not the other client's, without the stamp this daemon adds.
  const auto ours = [&] {
    std::vector<std::string> out;
    std::size_t foreign_copies = 0;
    for (const auto& m : drafts_over_imap()) {
      if (m.find("Written on the phone.") != std::string::npos) {
        ++foreign_copies;
      } else {
        out.push_back(c.host_stamped ? m : m.substr(m.find("\r\n") + 2));
      }
    }
    EXPECT_EQ(foreign_copies, 1u);
    return out;
  };
  for (int life = 1; life <= 3; ++life) {
    SCOPED_TRACE("run " + std::to_string(life));
    HostSession host(kBinary, db(), key_);
    ASSERT_TRUE(host.started());
    trace(host);
    if (life == 1) {
      add_and_sync(host);
    } else {
      host.send(add_account_command(next_id_++, account_));
      ASSERT_TRUE(host.wait_for(is_idle, kWaitMs)) << host.child().err();
    }
    execute(host, save_task(draft_id, text(life)));
    EXPECT_EQ(ours(), std::vector<std::string>{text(life)});
    if (life == 1) {
      ASSERT_EQ(::kill(host.child().pid(), SIGKILL), 0);
      host.child().wait_exit(kWaitMs);
    } else if (life == 2) {
      EXPECT_EQ(host.finish(), 0);
    } else {
      execute(host, send_task(draft_id, text(3)));
      ASSERT_TRUE(host.wait_for([&](const HostEvent&) { return smtp_->deliveries().size() >= 1; },
                                kWaitMs));
      host.drain(1000);
      EXPECT_EQ(host.finish(), 0);
    }
  }
  EXPECT_TRUE(ours().empty());
  ASSERT_EQ(smtp_->deliveries().size(), 1u);
  const std::string delivered = smtp_->deliveries()[0].data;
  EXPECT_NE(delivered.find(c.edited ? "harbour place, take 3?" : "harbour place?"),
            std::string::npos)
      << delivered;
}

INSTANTIATE_TEST_SUITE_P(Drafts, ImapDraftLivesTest,
                         ::testing::Values(DraftLivesCase{"plain_edited", false, true},
                                           DraftLivesCase{"host_stamped_edited", true, true},
                                           DraftLivesCase{"host_stamped_unchanged", true, false}),
                         [](const ::testing::TestParamInfo<DraftLivesCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orlin::e2e
