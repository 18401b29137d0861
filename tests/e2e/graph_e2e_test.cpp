// The daemon with a Microsoft 365 account, as a host sees it: the built binary over pipes,
// run in a mount namespace of its own where the Microsoft Graph host name resolves to a
// loopback address of this test's, on whose port 443 a fake Graph mailbox answers over TLS
// with a certificate of a test CA that the host gives the account as its extra authority.
// The host answers the daemon's token requests. Nothing in the daemon knows it is tested.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "auth/codec.h"
#include "core/json_write.h"
#include "imap_host.h"
#include "process.h"
#include "schedule_steps.h"
#include "send_kill.h"
#include "send_steps.h"
#include "testing/fake_graph.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

const std::string kBinary = ORLIN_DAEMON_BINARY;
const std::string kStopAtBinary = ORLIN_STOP_AT_DAEMON_BINARY;
const std::string kNsRun = ORLIN_NS_RUN_BINARY;
constexpr int kWaitMs = 120000;
constexpr const char* kToken = "graph-e2e-token";

std::string json_text(std::string_view s) {
  std::string out;
  json::Writer(out).value(std::string(s));
  return out;
}

// A draft with a small attachment, as the host keeps it.
std::string draft() {
  return "From: Me <me@contoso.example>\r\nTo: Bob <bob@example.org>\r\nSubject: Quarterly "
         "plan\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nThe plan is attached.\r\n"
         "--B\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; "
         "filename=\"plan.csv\"\r\n\r\nq,goal\r\n1,ship\r\n--B--\r\n";
}

std::string save_task(const std::string& draft_id) {
  return R"({"op":"save_draft","draft_id":")" + draft_id + R"(","rfc822":)" + json_text(draft()) +
         R"(,"from_identity":null})";
}

// The confirmation token carries the digest of the bytes the user saw.
std::string send_task(const std::string& draft_id) {
  return R"({"op":"send_draft","draft_id":")" + draft_id + R"(","intent":"n-1;sha256=)" +
         sha256_hex(draft()) + R"("})";
}

testing::FakeGraphMessage message(std::string id, std::string conv, std::string folder,
                                  std::string subject, std::string received) {
  testing::FakeGraphMessage m;
  m.id = std::move(id);
  m.conversation_id = std::move(conv);
  m.folder_id = std::move(folder);
  m.subject = std::move(subject);
  m.from = "ann@example.org";
  m.body = "body of " + m.subject;
  m.received = std::move(received);
  return m;
}

std::string add_m365_account(std::uint64_t request_id, const std::string& ca_pem) {
  return add_brokered_account_command(
      request_id, {"ms1", "me@contoso.example", "Me", "outlook.office365.com", "m365"}, ca_pem);
}

class GraphAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mount namespaces need root here";
    testing::CertSpec spec;
    spec.dns_names = {"graph.microsoft.com"};
    leaf_ = pki_.leaf(spec, /*from_root=*/true);
    mailbox_.add_folder("AAMkInbox", "Inbox", "inbox");
    mailbox_.add_folder("AAMkProj", "Projects");
    mailbox_.add_folder("AAMkDrafts", "Drafts", "drafts");
    mailbox_.add_folder("AAMkSent", "Sent Items", "sentitems");
    mailbox_.add_folder("AAMkArchive", "Archive", "archive");
    mailbox_.add_category("Work");
    mailbox_.add_message(message("m1", "conv-a", "AAMkInbox", "Budget", "2024-01-01T10:00:00Z"));
    auto reply = message("m2", "conv-a", "AAMkInbox", "Re: Budget", "2024-01-01T11:00:00Z");
    reply.attachments.push_back({"att1", "sheet.csv", "text/csv", "a,b\n1,2\n"});
    mailbox_.add_message(reply);
    mailbox_.add_message(message("m3", "conv-b", "AAMkInbox", "Lunch", "2024-01-02T10:00:00Z"));
    for (int i = 0; i < 5; ++i) {
      mailbox_.add_message(message("n" + std::to_string(i), "conv-n" + std::to_string(i),
                                   "AAMkInbox", "Note " + std::to_string(i),
                                   "2024-01-0" + std::to_string(3 + i) + "T08:00:00Z"));
    }
    mailbox_.add_message(message("p1", "conv-p", "AAMkProj", "Roadmap", "2024-01-03T10:00:00Z"));
    // The Graph host inside the namespace.
    service_ = listen_on_free_loopback("127.61.9.", address_, [&](const std::string& address) {
      return std::make_unique<testing::FakeGraphService>(mailbox_, leaf_, kToken, address, 443,
                                                         "https://graph.microsoft.com");
    });
    hosts_ = dir_.write("hosts",
                        std::string("127.0.0.1 localhost\n") + address_ + " graph.microsoft.com\n");
  }

  std::string db() const { return (dir_.path() / "mail.db").string(); }

  std::unique_ptr<HostSession> start(const std::string& binary = kBinary,
                                     std::vector<std::string> env = {}) {
    return start_in_namespace(kNsRun, binary, db(), key_, hosts_.string(), kToken, std::move(env));
  }

  // Sends a command ending in `rest` with the next request id, and waits for its answer.
  const HostEvent& ask(HostSession& host, const std::string& command, std::string_view answer,
                       const std::string& rest) {
    const std::uint64_t id = next_id_++;
    host.send(R"({"command":")" + command + R"(","request_id":)" + std::to_string(id) + rest);
    EXPECT_TRUE(
        host.wait_for([&](const HostEvent& e) { return is_answer(e, answer, id); }, kWaitMs))
        << command << rest << "\n"
        << host.child().err();
    return host.events().back();
  }

  // Adds the account and waits until it rests with every seeded thread (announced in this
  // session when `first` is set, else already in the store from an earlier one).
  void add_and_sync(HostSession& host, bool first = true) {
    host.send(add_m365_account(next_id_++, pki_.root.pem()));
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          return is_idle(e) && (!first || threads_from(host.events()).contains("gph/conv-p"));
        },
        kWaitMs))
        << host.child().err();
  }

  // Asks the account to sync now.
  void wake(HostSession& host) {
    host.send(R"({"command":"wake_account","request_id":)" + std::to_string(next_id_++) +
              R"(,"account_id":"ms1"})");
  }

  // Wakes the account and waits until it rests with the threads announced so far meeting
  // `settled` (given them by value, id to header).
  template <class Settled>
  void wake_until(HostSession& host, Settled settled) {
    wake(host);
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) { return is_idle(e) && settled(threads_from(host.events())); },
        kWaitMs))
        << host.child().err();
  }

  // Runs one task; its answer's error text, or none when it succeeded.
  std::optional<std::string> execute(HostSession& host, const std::string& task) {
    const auto& answer =
        ask(host, "execute_task", "task_result", R"(,"account_id":"ms1","task":)" + task + "}");
    const auto* ok = member(answer.value, "ok");
    if (ok && ok->v == json::Value(true).v) return std::nullopt;
    return text_of(answer.value, "error");
  }

  std::map<std::string, int> sends_of_drafts() { return mailbox_.sends(); }
  // Saves `first` then `second` as draft `id` while Graph refuses to delete the first copy
  // (403), so that both copies stay in Drafts.
  void save_twice_keeping_the_first(HostSession& host, const std::string& id,
                                    const std::string& first, const std::string& second);
  // One draft was sent, once, and it was the copy with `subject`.
  void expect_sent_once(const std::string& subject);
  int total_sends() {
    int n = 0;
    for (const auto& [id, count] : mailbox_.sends()) n += count;
    return n;
  }

  testing::TempDir dir_;
  testing::TestPki pki_ = testing::TestPki::make("Graph E2E");
  testing::TestCert leaf_;
  testing::FakeGraph mailbox_;
  std::unique_ptr<testing::FakeGraphService> service_;
  fs::path hosts_;
  std::string address_;
  std::uint64_t next_id_ = 1;
  const std::string key_ = random_hex_key();
};

TEST_F(GraphAccountTest, SyncsTwoFoldersAndADeltaReadsAThreadAndSearches) {
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));

  // Both folders, read in pages of two through next links.
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        if (!is_idle(e)) return false;
        auto threads = threads_from(host->events());
        return threads.contains("gph/conv-a") && threads.contains("gph/conv-p") &&
               threads.size() == 8;
      },
      kWaitMs))
      << host->child().err();
  auto threads = threads_from(host->events());
  EXPECT_EQ(count_of(threads["gph/conv-a"], "message_count"), 2u);
  EXPECT_EQ(count_of(threads["gph/conv-a"], "unread_count"), 2u);
  EXPECT_EQ(count_of(threads["gph/conv-b"], "message_count"), 1u);

  // Behind the daemon's back: a reply joins a conversation and a message is deleted; the
  // stored delta link brings both (the deleted one is gone from the conversation read
  // below).
  mailbox_.add_message(message("m4", "conv-b", "AAMkInbox", "Re: Lunch", "2024-01-09T10:00:00Z"));
  mailbox_.remove_message("m1");
  ASSERT_NO_FATAL_FAILURE(wake_until(
      *host, [](auto now) { return count_of(now["gph/conv-b"], "message_count") == 2; }));

  // The conversation read from the server carries the attachment, whose bytes come back.
  const auto& read =
      ask(*host, "fetch_thread", "messages", R"(,"thread_id":"gph/conv-a","account_id":"ms1"})");
  const auto* messages = array_of(read.value, "messages");
  ASSERT_TRUE(messages && messages->size() == 1) << read.payload;
  EXPECT_EQ(text_of((*messages)[0], "message_id"), "gph/m2");
  const auto* attachments = array_of((*messages)[0], "attachments");
  ASSERT_TRUE(attachments && attachments->size() == 1) << read.payload;
  EXPECT_EQ(text_of((*attachments)[0], "filename"), "sheet.csv");
  const auto& got = ask(*host, "fetch_attachment", "attachment_result",
                        R"(,"account_id":"ms1","message_id":"gph/m2","attachment_id":"att1"})");
  EXPECT_EQ(text_of(got.value, "data_base64"),
            auth::base64_std_encode(auth::as_bytes(std::string("a,b\n1,2\n"))))
      << got.payload;

  // A server search finds the project thread.
  const auto& found =
      ask(*host, "search", "search_results", R"(,"account_id":"ms1","query":"Roadmap"})");
  const auto* hits = array_of(found.value, "headers");
  ASSERT_TRUE(hits && hits->size() == 1) << found.payload;
  EXPECT_EQ(text_of((*hits)[0], "thread_id"), "gph/conv-p");

  ASSERT_EQ(host->finish(), 0) << host->child().err();
  // Every request carried the host's token.
  EXPECT_EQ(service_->unauthorised(), 0u);
}

TEST_F(GraphAccountTest, TasksReachTheServerAndADraftIsSentOnce) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);

  EXPECT_EQ(execute(*host, R"({"op":"set_starred","message_id":"gph/m3","starred":true})"),
            std::nullopt);
  EXPECT_TRUE(mailbox_.message("m3")->flagged);
  EXPECT_EQ(execute(*host, R"({"op":"add_label","message_id":"gph/n0","label":{"custom":"work"}})"),
            std::nullopt);
  EXPECT_EQ(mailbox_.message("n0")->categories, std::vector<std::string>{"Work"});
  EXPECT_EQ(execute(*host, R"({"op":"move","message_id":"gph/n1","to":"archive"})"), std::nullopt);
  EXPECT_EQ(mailbox_.message("n1")->folder_id, "AAMkArchive");
  // Outlook has no category for a system folder: refused, nothing changed.
  EXPECT_TRUE(execute(*host, R"({"op":"add_label","message_id":"gph/n2","label":"inbox"})"));
  EXPECT_TRUE(mailbox_.message("n2")->categories.empty());

  // A draft with its attachment, saved and sent.
  EXPECT_EQ(execute(*host, save_task("d-1")), std::nullopt);
  const auto drafts = mailbox_.messages_in("AAMkDrafts");
  ASSERT_EQ(drafts.size(), 1u);
  ASSERT_EQ(drafts[0].attachments.size(), 1u);
  EXPECT_EQ(drafts[0].attachments[0].name, "plan.csv");
  EXPECT_EQ(drafts[0].to, "bob@example.org");
  EXPECT_EQ(execute(*host, send_task("d-1")), std::nullopt);
  EXPECT_EQ(mailbox_.sends(), (std::map<std::string, int>{{drafts[0].id, 1}}));
  EXPECT_EQ(mailbox_.message(drafts[0].id)->folder_id, "AAMkSent");
  // Saved and confirmed once more, it is still not sent again: it went.
  EXPECT_EQ(execute(*host, save_task("d-1")), std::nullopt);
  auto again = execute(*host, send_task("d-1"));
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("already sent"), std::string::npos) << *again;
  EXPECT_EQ(total_sends(), 1);

  // Graph fails after taking the message: the host hears that it may have gone, and the
  // draft is not sent again however often it asks.
  EXPECT_EQ(execute(*host, save_task("d-2")), std::nullopt);
  mailbox_.fail_next_sends(1, 503, /*deliver=*/true);
  auto uncertain = execute(*host, send_task("d-2"));
  ASSERT_TRUE(uncertain);
  EXPECT_NE(uncertain->find("[send-uncertain]"), std::string::npos) << *uncertain;
  EXPECT_EQ(execute(*host, save_task("d-2")), std::nullopt);
  auto retry = execute(*host, send_task("d-2"));
  ASSERT_TRUE(retry);
  EXPECT_NE(retry->find("[send-uncertain]"), std::string::npos) << *retry;
  EXPECT_EQ(total_sends(), 2);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// Graph dropped the sync state of every folder while a message moved from Inbox to Projects
// and another was deleted: the stored delta links answer 410, and the store still ends as
// the server is, the moved thread labelled by its new folder only and the deleted one gone.
TEST_F(GraphAccountTest, AMoveAndADeletionWhileTheDeltaLinksExpiredLeaveTheStoreAsTheServer) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);

  mailbox_.expire_delta_links();
  mailbox_.move_message("n0", "AAMkProj");
  mailbox_.remove_message("m3");
  ASSERT_NO_FATAL_FAILURE(wake_until(*host, [](auto now) {
    return !now.contains("gph/conv-b") &&
           labels_of(now["gph/conv-n0"]) == std::set<std::string>{"custom:AAMkProj"};
  }));

  // The threads as the host holds them from the daemon's announcements.
  std::map<std::string, std::set<std::string>> announced;
  for (const auto& [id, header] : threads_from(host->events())) announced[id] = labels_of(header);
  const std::set<std::string> inbox = {"inbox"};
  const std::map<std::string, std::set<std::string>> server = {
      {"gph/conv-a", inbox},
      {"gph/conv-n0", {"custom:AAMkProj"}},
      {"gph/conv-n1", inbox},
      {"gph/conv-n2", inbox},
      {"gph/conv-n3", inbox},
      {"gph/conv-n4", inbox},
      {"gph/conv-p", {"custom:AAMkProj"}},
  };
  EXPECT_EQ(announced, server);
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // The store file holds the same: the host's own add-on counts its threads and messages.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  auto r = host_addon_counts(db(), "ms1", key_);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\"threads\":7,"), std::string::npos) << r.out;
  // conv-a holds two messages, the other six threads one each.
  EXPECT_NE(r.out.find("\"message_count_sum\":8}"), std::string::npos) << r.out;
}

// Messages deleted for good on the server (not moved to Deleted Items), each the only one
// of its conversation: the stored delta link reports them removed, and their threads leave
// the store and the host's list with them instead of staying behind with no message.
TEST_F(GraphAccountTest, AHardDeletedMessageThatWasItsThreadsLastTakesTheThreadAlong) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);

  mailbox_.remove_message("m3");
  mailbox_.remove_message("n1");
  ASSERT_NO_FATAL_FAILURE(wake_until(
      *host, [](auto now) { return !now.contains("gph/conv-b") && !now.contains("gph/conv-n1"); }));

  std::map<std::string, std::set<std::string>> announced;
  for (const auto& [id, header] : threads_from(host->events())) announced[id] = labels_of(header);
  const std::set<std::string> inbox = {"inbox"};
  const std::map<std::string, std::set<std::string>> server = {
      {"gph/conv-a", inbox},  {"gph/conv-n0", inbox}, {"gph/conv-n2", inbox},
      {"gph/conv-n3", inbox}, {"gph/conv-n4", inbox}, {"gph/conv-p", {"custom:AAMkProj"}},
  };
  EXPECT_EQ(announced, server);
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  EXPECT_EQ(host_addon_shape(db(), "ms1", key_), stored_shape(6, 7));
}

// A message deleted for good whose conversation keeps a message in another folder: the thread
// stays, with that folder's label only and the one message left, and the host hears of it as
// changed, not removed. (A message alone in its conversation is deleted beside it, whose
// thread goes as before.)
TEST_F(GraphAccountTest, AHardDeletedMessageWhoseConversationLivesOnElsewhereOnlyLeavesItsFolder) {
  mailbox_.add_message(message("h1", "conv-h", "AAMkInbox", "Trip", "2024-01-10T09:00:00Z"));
  mailbox_.add_message(message("h2", "conv-h", "AAMkArchive", "Re: Trip", "2024-01-10T10:00:00Z"));
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  // Archive is read after Inbox: the thread carries both folders' labels once it was.
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && labels_of(threads_from(host->events())["gph/conv-h"]) ==
                                 std::set<std::string>{"archive", "inbox"};
      },
      kWaitMs))
      << host->child().err();
  const std::size_t before = host->events().size();

  mailbox_.remove_message("h1");
  mailbox_.remove_message("n1");
  ASSERT_NO_FATAL_FAILURE(wake_until(*host, [](auto now) { return !now.contains("gph/conv-n1"); }));

  // What the host was told after the deletions: conv-h changed, never removed.
  std::size_t conv_h_updates = 0;
  for (std::size_t i = before; i < host->events().size(); ++i) {
    const HostEvent& e = host->events()[i];
    if (e.name() != "delta") continue;
    if (const auto* gone = array_of(e.value, "removed")) {
      for (const auto& id : *gone) {
        if (id.as_string()) EXPECT_NE(*id.as_string(), "gph/conv-h") << e.payload;
      }
    }
    if (const auto* changed = array_of(e.value, "updated")) {
      for (const auto& h : *changed) conv_h_updates += text_of(h, "thread_id") == "gph/conv-h";
    }
  }
  EXPECT_GE(conv_h_updates, 1u);

  auto announced_now = threads_from(host->events());
  EXPECT_EQ(count_of(announced_now["gph/conv-h"], "message_count"), 1u);
  std::map<std::string, std::set<std::string>> announced;
  for (const auto& [id, header] : announced_now) announced[id] = labels_of(header);
  const std::set<std::string> inbox = {"inbox"};
  const std::map<std::string, std::set<std::string>> server = {
      {"gph/conv-a", inbox},       {"gph/conv-b", inbox},
      {"gph/conv-h", {"archive"}}, {"gph/conv-n0", inbox},
      {"gph/conv-n2", inbox},      {"gph/conv-n3", inbox},
      {"gph/conv-n4", inbox},      {"gph/conv-p", {"custom:AAMkProj"}},
  };
  EXPECT_EQ(announced, server);
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // The store as the host's add-on reads it holds what the server does: of conv-h only the
  // archived message, labelled by Archive alone.
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  ASSERT_FALSE(mailbox_.message("h1").has_value());
  ASSERT_EQ(mailbox_.message("h2")->folder_id, "AAMkArchive");
  auto thread = host_addon_thread(db(), "ms1", key_, "gph/conv-h");
  ASSERT_EQ(thread.exit_status, 0) << thread.err;
  EXPECT_EQ(thread.out,
            "{\"labels\":[\"archive\"],\"message_count\":1,\"messages\":[\"gph/h2\"]}\n");
  EXPECT_EQ(host_addon_shape(db(), "ms1", key_), stored_shape(8, 9));
}

// The label each folder of the fixture gives its threads.
const std::map<std::string, std::string> kFolderLabels = {
    {"AAMkInbox", "inbox"},   {"AAMkArchive", "archive"}, {"AAMkProj", "custom:AAMkProj"},
    {"AAMkDrafts", "drafts"}, {"AAMkSent", "sent"},
};

// The store's thread id of a server message: a message without a conversation is a thread of
// its own, keyed by its id.
std::string stored_thread_of(const testing::FakeGraphMessage& m) {
  return "gph/" + (m.conversation_id.empty() ? m.id : m.conversation_id);
}

// The server's conversations in the store's terms.
std::map<std::string, ThreadShape> server_threads(testing::FakeGraph& mailbox) {
  std::map<std::string, ThreadShape> out;
  for (const auto& [folder, label] : kFolderLabels) {
    for (const auto& m : mailbox.messages_in(folder)) {
      ThreadShape& t = out[stored_thread_of(m)];
      t.labels.insert(label);
      t.messages.push_back("gph/" + m.id);
      ++t.message_count;
    }
  }
  for (auto& [id, t] : out) std::sort(t.messages.begin(), t.messages.end());
  return out;
}

// The account's threads as the host's add-on reads them from the store.
std::map<std::string, ThreadShape> store_threads(const std::string& db, const std::string& key) {
  std::string error;
  auto threads = host_addon_shapes(db, "ms1", key, error);
  EXPECT_TRUE(threads) << error;
  return threads.value_or(std::map<std::string, ThreadShape>{});
}

// The server's read and flag states in the store's terms.
std::map<std::string, ThreadStates> server_states(testing::FakeGraph& mailbox) {
  std::map<std::string, ThreadStates> out;
  for (const auto& [folder, label] : kFolderLabels) {
    for (const auto& m : mailbox.messages_in(folder)) {
      ThreadStates& t = out[stored_thread_of(m)];
      if (!m.is_read) {
        ++t.unread_count;
        t.unread.insert("gph/" + m.id);
      }
      if (m.flagged) t.starred.insert("gph/" + m.id);
    }
  }
  return out;
}

// The account's read and flag states as the host's add-on reads them from the store.
std::map<std::string, ThreadStates> store_states(const std::string& db, const std::string& key) {
  std::string error;
  auto states = host_addon_states(db, "ms1", key, error);
  EXPECT_TRUE(states) << error;
  return states.value_or(std::map<std::string, ThreadStates>{});
}

// The threads the host was told of (latest header of each not removed since), with labels
// and counts; messages are not announced.
std::map<std::string, ThreadShape> announced_threads(const std::vector<HostEvent>& events) {
  std::map<std::string, ThreadShape> out;
  for (const auto& [id, header] : threads_from(events))
    out[id] = ThreadShape{labels_of(header), count_of(header, "message_count"), {}};
  return out;
}

std::map<std::string, ThreadShape> without_messages(std::map<std::string, ThreadShape> threads) {
  for (auto& [id, t] : threads) t.messages.clear();
  return threads;
}

// Threads whose bodies are owed: the first sync stores every header while Graph refuses
// each conversation read (409, which nothing retries), and the daemon ends there. What the
// server does next happens while the daemon is stopped; the next run must end with the store
// and what the host was told equal to the server.
class GraphOwedThreadsTest : public GraphAccountTest {
 protected:
  // Syncs every folder's headers with no body, and ends the daemon; the events it sent.
  std::vector<HostEvent> sync_headers_only(std::size_t threads) {
    mailbox_.fail_next("GET", "/messages", 409, 1000000);
    auto host = start();
    EXPECT_TRUE(host->started());
    if (!host->started()) return {};
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    EXPECT_TRUE(host->wait_for(
        [&](const HostEvent&) {
          auto now = threads_from(host->events());
          return now.size() == threads &&
                 labels_of(now["gph/conv-h"]) == std::set<std::string>{"archive", "inbox"};
        },
        kWaitMs))
        << host->child().err();
    EXPECT_EQ(host->finish(), 0) << host->child().err();
    mailbox_.clear_faults();
    return host->events();
  }
};

// Before the daemon runs again, with every thread's bodies owed: a message alone in its
// conversation is deleted for good (its thread must go, announced removed), one whose
// conversation keeps a message in Archive is deleted too (its thread must only leave the
// inbox, announced changed), a message is moved to Archive (the retry of its bodies must
// not give its thread the inbox back), and the inbox half of a conversation older than the
// first page of the stored backlog is moved to Archive (its bodies must come all the same,
// though its home folder changed behind the page).
TEST_F(GraphOwedThreadsTest, ThreadsOwedTheirBodiesFollowDeletionsAndMovesMadeMeanwhile) {
  mailbox_.page_size = 100;
  mailbox_.add_message(message("h1", "conv-h", "AAMkInbox", "Trip", "2024-01-10T09:00:00Z"));
  mailbox_.add_message(message("h2", "conv-h", "AAMkArchive", "Re: Trip", "2024-01-10T10:00:00Z"));
  mailbox_.add_message(message("k1", "conv-k", "AAMkInbox", "Old", "2019-05-01T09:00:00Z"));
  mailbox_.add_message(message("k2", "conv-k", "AAMkArchive", "Re: Old", "2019-05-02T09:00:00Z"));
  // More owed inbox threads than one page of the stored backlog, all newer than conv-k.
  for (int i = 0; i < 300; ++i) {
    mailbox_.add_message(message("f" + std::to_string(i), "conv-f" + std::to_string(i), "AAMkInbox",
                                 "Filler " + std::to_string(i),
                                 "2024-03-01T" + std::to_string(10 + i / 60) + ":" +
                                     (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z"));
  }
  const std::size_t threads = server_threads(mailbox_).size();
  std::vector<HostEvent> told = sync_headers_only(threads);
  ASSERT_FALSE(HasFailure());

  mailbox_.remove_message("n1");
  mailbox_.remove_message("h1");
  mailbox_.move_message("n2", "AAMkArchive");
  mailbox_.move_message("k1", "AAMkArchive");
  const auto server = server_threads(mailbox_);
  ASSERT_EQ(server.at("gph/conv-k").labels, std::set<std::string>{"archive"});

  auto host = start();
  ASSERT_TRUE(host->started());
  const std::size_t first = told.size();
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        if (!is_idle(e)) return false;
        std::vector<HostEvent> all = told;
        all.insert(all.end(), host->events().begin(), host->events().end());
        return announced_threads(all) == without_messages(server);
      },
      kWaitMs))
      << host->child().err();
  told.insert(told.end(), host->events().begin(), host->events().end());
  ASSERT_EQ(host->finish(), 0) << host->child().err();

  // What the host heard after the changes: conv-n1 removed, conv-h and conv-k never removed,
  // and a thread once announced out of the inbox never announced in it again.
  std::set<std::string> removed;
  std::set<std::string> left_inbox;
  for (std::size_t i = first; i < told.size(); ++i) {
    const HostEvent& e = told[i];
    if (e.name() != "delta") continue;
    if (const auto* gone = array_of(e.value, "removed")) {
      for (const auto& id : *gone) removed.insert(id.as_string() ? *id.as_string() : "?");
    }
    for (const char* key : {"added", "updated"}) {
      const auto* changed = array_of(e.value, key);
      for (std::size_t k = 0; changed && k < changed->size(); ++k) {
        const std::string id = text_of((*changed)[k], "thread_id");
        if (!labels_of((*changed)[k]).contains("inbox")) {
          left_inbox.insert(id);
        } else {
          EXPECT_FALSE(left_inbox.contains(id)) << e.payload;
        }
      }
    }
  }
  EXPECT_TRUE(removed.contains("gph/conv-n1"));
  EXPECT_FALSE(removed.contains("gph/conv-h"));
  EXPECT_FALSE(removed.contains("gph/conv-k"));

  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  EXPECT_EQ(store_threads(db(), key_), server);
}

// A message deleted for good from the inbox while every inbox thread's bodies are owed, and
// Graph refuses every re-read of an inbox conversation (409, which nothing retries): the
// owed threads the deletion would have read again stay owed, the passes go on, and the owed
// retries bring the store to the server, the deleted message's thread gone.
TEST_F(GraphOwedThreadsTest, OwedThreadsWhoseReReadFailsStayOwedAndThePassesGoOn) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.add_message(message("h1", "conv-h", "AAMkInbox", "Trip", "2024-01-10T09:00:00Z"));
  mailbox_.add_message(message("h2", "conv-h", "AAMkArchive", "Re: Trip", "2024-01-10T10:00:00Z"));
  std::vector<HostEvent> told = sync_headers_only(server_threads(mailbox_).size());
  ASSERT_FALSE(HasFailure());
  mailbox_.remove_message("n1");
  // The inbox's passes name it by its well-known name (its stored links by its id).
  mailbox_.fail_next("GET", "/mailFolders/inbox/messages", 409, 1000000);
  const auto server = server_threads(mailbox_);

  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  std::map<std::string, ThreadShape> stored;
  for (int n = 0; n < 4 && stored != server; ++n) {
    if (n > 0) wake(*host);
    ASSERT_TRUE(host->wait_for(is_idle, kWaitMs)) << host->child().err();
    host->drain(1000);
    stored = store_threads(db(), key_);
  }
  EXPECT_EQ(differences(stored, server), std::vector<std::string>{});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A conversation is read whole, across every folder, whichever folder's pass asks for it.
// What it brings of a folder must still follow that folder's deletions, and the labels it
// leaves must be the folders its messages are in.
class GraphConversationFoldersTest : public GraphAccountTest {
 protected:
  // Wakes the running account until the store holds what the server holds (threads,
  // labels, messages, and their read and flag states), at most `wakes` times; where they
  // still differ.
  std::vector<std::string> settle(HostSession& host, int wakes) {
    const auto server = server_threads(mailbox_);
    const auto server_flags = server_states(mailbox_);
    return settle_by_waking(
        host, wakes, kWaitMs, [&] { wake(host); },
        [&] {
          auto left = differences(store_threads(db(), key_), server);
          auto flags = differences(store_states(db(), key_), server_flags);
          left.insert(left.end(), flags.begin(), flags.end());
          return left;
        });
  }
};

// Read and flag changes made while the daemon is stopped, in threads the store holds whole:
// marked read, marked unread, flagged, and read and flagged at once. The next run's pass
// lists them and commits, and then every conversation read fails (500), or the process ends
// right after the commit. After a restart with Graph well, the store's message states and
// thread counts are the server's, and every count the host was told since is too.
struct StateStopCase {
  const char* name;
  bool reads_fail;      // conversation reads answer 500 in the interrupted run
  const char* stop_at;  // else the run ends at this point
};
const StateStopCase kStateStopCases[] = {
    {"ConversationReadsFail", true, nullptr},
    {"StopAfterThePassCommits", false, "sync.headers_stored"},
};

class GraphStateChangeTest : public GraphConversationFoldersTest,
                             public ::testing::WithParamInterface<StateStopCase> {};

TEST_P(GraphStateChangeTest, ChangesAPassListedReachTheStoreWhateverStopsItsFetch) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const StateStopCase& c = GetParam();
  auto was_read = message("r1", "conv-r", "AAMkInbox", "Minutes", "2024-01-09T08:00:00Z");
  was_read.is_read = true;
  mailbox_.add_message(was_read);
  {
    auto host = start();
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    ASSERT_EQ(settle(*host, 4), std::vector<std::string>{});
    ASSERT_EQ(host->finish(), 0) << host->child().err();
  }
  mailbox_.set_state("m1", true, false);   // read
  mailbox_.set_state("r1", false, false);  // unread again
  mailbox_.set_state("n0", false, true);   // flagged
  mailbox_.set_state("m3", true, true);    // read and flagged
  const std::set<std::string> changed = {"gph/conv-a", "gph/conv-r", "gph/conv-n0", "gph/conv-b"};
  const auto server = server_states(mailbox_);
  std::vector<HostEvent> told;
  {
    if (c.reads_fail) mailbox_.fail_next("GET", "/messages", 500, 1000000);
    std::vector<std::string> env;
    if (c.stop_at) env.push_back(std::string("ORLIN_E2E_STOP_AT=") + c.stop_at);
    auto host = start(kStopAtBinary, env);
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    wake(*host);
    // The run ends at its stop point, or once the inbox's pass has announced the changed
    // threads.
    ASSERT_EQ(end_interrupted_run(*host, c.stop_at != nullptr, "gph/conv-b", kWaitMs), "");
    told = host->events();
    mailbox_.clear_faults();
  }
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
  told.insert(told.end(), host->events().begin(), host->events().end());

  // Every count announced since the changes is the server's.
  EXPECT_EQ(miscounted_unread(told, changed, server), std::vector<std::string>{});
  if (c.reads_fail) {
    for (const auto& id : changed) EXPECT_TRUE(announced_unread(told).contains(id)) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, GraphStateChangeTest, ::testing::ValuesIn(kStateStopCases),
                         [](const ::testing::TestParamInfo<StateStopCase>& info) {
                           return std::string(info.param.name);
                         });

// conv-c's Archive message is read with its inbox one before Archive's first pass could
// begin, and deleted before it does: no pass of Archive ever names it. conv-d's Archive
// message is deleted once both folders are synced, and a new inbox message has the inbox's
// pass read conv-d whole before Archive's pass reports the deletion.
TEST_F(GraphConversationFoldersTest, WhatAConversationReadBringsOfOtherFoldersFollowsThem) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.add_message(message("c1", "conv-c", "AAMkInbox", "Plan", "2024-02-01T09:00:00Z"));
  mailbox_.add_message(message("c2", "conv-c", "AAMkArchive", "Re: Plan", "2024-02-01T10:00:00Z"));
  mailbox_.add_message(message("d1", "conv-d", "AAMkInbox", "Menu", "2024-02-02T09:00:00Z"));
  mailbox_.add_message(message("d2", "conv-d", "AAMkArchive", "Re: Menu", "2024-02-02T10:00:00Z"));
  {
    // Archive's passes fail (409, which nothing retries) until the inbox's conversations are
    // stored.
    mailbox_.fail_next("GET", "/mailFolders/AAMkArchive/messages/delta", 409, 1000000);
    auto host = start();
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    ASSERT_TRUE(host->wait_for(
        [&](const HostEvent&) {
          auto now = threads_from(host->events());
          return now.contains("gph/conv-c") && now.contains("gph/conv-d");
        },
        kWaitMs))
        << host->child().err();
    ASSERT_EQ(host->finish(), 0) << host->child().err();
    mailbox_.clear_faults();
  }
  mailbox_.remove_message("c2");
  {
    auto host = start();
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
    ASSERT_EQ(store_threads(db(), key_).at("gph/conv-d").labels,
              (std::set<std::string>{"archive", "inbox"}));

    mailbox_.remove_message("d2");
    mailbox_.add_message(message("d3", "conv-d", "AAMkInbox", "Re: Menu", "2024-02-03T09:00:00Z"));
    EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
    ASSERT_EQ(host->finish(), 0) << host->child().err();
  }
}

// A conversation read brings messages of folders no pass follows. conv-r keeps a message in
// a hidden folder: it is never stored (the server's conversations here are those of the
// followed folders), and its deletion changes nothing. conv-v's inbox message is moved to
// the hidden folder while the thread keeps its Archive message: it leaves the store with
// the move, before a deletion nothing would report. conv-q's inbox message is moved to a
// folder made since the last discovery, a reply has the inbox's pass read the conversation,
// and the moved message is deleted before the next discovery: it must not stay stored, and
// the thread left counting it for the new folder's first pass must count what is left.
TEST_F(GraphConversationFoldersTest, MessagesOfFoldersNoPassFollowsDoNotOutliveTheirDeletion) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.add_folder("AAMkHidden", "Hidden", {}, /*hidden=*/true);
  mailbox_.add_message(message("r1", "conv-r", "AAMkInbox", "Trip", "2024-02-01T09:00:00Z"));
  mailbox_.add_message(message("r2", "conv-r", "AAMkHidden", "Re: Trip", "2024-02-01T10:00:00Z"));
  mailbox_.add_message(message("q1", "conv-q", "AAMkInbox", "Menu", "2024-02-02T09:00:00Z"));
  mailbox_.add_message(message("q2", "conv-q", "AAMkInbox", "Re: Menu", "2024-02-02T10:00:00Z"));
  mailbox_.add_message(message("v1", "conv-v", "AAMkInbox", "Tea", "2024-02-03T09:00:00Z"));
  mailbox_.add_message(message("v2", "conv-v", "AAMkArchive", "Re: Tea", "2024-02-03T10:00:00Z"));
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  ASSERT_EQ(store_threads(db(), key_).at("gph/conv-v").messages.size(), 2u);
  mailbox_.remove_message("r2");
  mailbox_.move_message("v1", "AAMkHidden");
  EXPECT_EQ(settle(*host, 3), std::vector<std::string>{});
  mailbox_.remove_message("v1");
  EXPECT_EQ(settle(*host, 2), std::vector<std::string>{});

  mailbox_.add_folder("AAMkNew", "New");
  mailbox_.move_message("q1", "AAMkNew");
  mailbox_.add_message(message("q3", "conv-q", "AAMkInbox", "Re: Menu", "2024-02-03T09:00:00Z"));
  wake(*host);
  ASSERT_TRUE(host->wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) &&
               count_of(threads_from(host->events())["gph/conv-q"], "message_count") == 3;
      },
      kWaitMs))
      << host->child().err();
  mailbox_.remove_message("q1");
  EXPECT_EQ(settle(*host, 6), std::vector<std::string>{});
  // The host was told what the store holds.
  EXPECT_EQ(announced_threads(host->events()), without_messages(store_threads(db(), key_)));
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// Graph refuses Archive's delta: Archive is read page by page, and its passes have begun
// all the same. A reply in the inbox has the inbox's pass read conv-s, whose other message
// is in Archive: the thread keeps that message and its Archive label throughout.
TEST_F(GraphConversationFoldersTest, AFolderReadPageByPageCountsAsBegun) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.fail_next("GET", "/mailFolders/AAMkArchive/messages/delta", 400, 1000000);
  mailbox_.add_message(message("s1", "conv-s", "AAMkInbox", "Plan", "2024-02-01T09:00:00Z"));
  mailbox_.add_message(message("s2", "conv-s", "AAMkArchive", "Re: Plan", "2024-02-01T10:00:00Z"));
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  const std::size_t before = host->events().size();

  mailbox_.add_message(message("s3", "conv-s", "AAMkInbox", "Re: Plan", "2024-02-02T09:00:00Z"));
  EXPECT_EQ(settle(*host, 3), std::vector<std::string>{});
  // Never announced without Archive's label or with an owed count since.
  for (std::size_t i = before; i < host->events().size(); ++i) {
    const HostEvent& e = host->events()[i];
    if (e.name() != "delta") continue;
    for (const char* key : {"added", "updated"}) {
      const auto* changed = array_of(e.value, key);
      for (std::size_t k = 0; changed && k < changed->size(); ++k) {
        if (text_of((*changed)[k], "thread_id") != "gph/conv-s") continue;
        EXPECT_EQ(labels_of((*changed)[k]), (std::set<std::string>{"archive", "inbox"}))
            << e.payload;
      }
    }
  }
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A message without a conversation is a thread of its own, keyed by its id, which the
// conversation filter never names: it is stored, and stays until the message is deleted.
TEST_F(GraphConversationFoldersTest, AMessageWithoutAConversationStaysUntilItIsDeleted) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.add_message(message("z1", "", "AAMkInbox", "Alone", "2024-02-01T09:00:00Z"));
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  ASSERT_TRUE(store_threads(db(), key_).contains("gph/z1"));
  mailbox_.remove_message("z1");
  EXPECT_EQ(settle(*host, 3), std::vector<std::string>{});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A category the host adds to the message of a one-message thread reaches the stored
// message with the next pass, as the server holds it.
TEST_F(GraphConversationFoldersTest, ACategoryAddedByTheHostReachesTheStoredMessage) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  EXPECT_EQ(execute(*host, R"({"op":"add_label","message_id":"gph/n0","label":{"custom":"work"}})"),
            std::nullopt);
  ASSERT_EQ(mailbox_.message("n0")->categories, std::vector<std::string>{"Work"});
  auto stored_labels = [&] {
    const auto& answer =
        ask(*host, "fetch_message", "message_result", R"(,"message_id":"gph/n0"})");
    const auto* m = member(answer.value, "message");
    return m ? labels_of(*m) : std::set<std::string>{"?"};
  };
  for (int n = 0; n < 3 && !stored_labels().contains("custom:Work"); ++n) {
    wake(*host);
    ASSERT_TRUE(host->wait_for(is_idle, kWaitMs)) << host->child().err();
    host->drain(1000);
  }
  EXPECT_EQ(stored_labels(), std::set<std::string>{"custom:Work"});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A reply to a stored conversation arrives with more new threads than one window holds, and
// the daemon is killed once the window's headers are stored: the reply's header was stored
// with them, its body not yet. The next run must still fetch it.
TEST_F(GraphConversationFoldersTest, AReplyWhoseHeaderWasStoredBeforeAKillIsFetchedAfterIt) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  mailbox_.page_size = 100;
  mailbox_.add_message(message("e1", "conv-e", "AAMkInbox", "Old", "2023-02-01T09:00:00Z"));
  {
    auto host = start();
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
    ASSERT_EQ(host->finish(), 0) << host->child().err();
  }
  const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  for (int i = 0; i < 250; ++i) {
    mailbox_.add_message(message("x" + std::to_string(i), "conv-x" + std::to_string(i), "AAMkInbox",
                                 "New " + std::to_string(i),
                                 "2024-03-" + two(1 + i / 24) + "T" + two(i % 24) + ":00:00Z"));
  }
  // The last change of the round: past the first window.
  mailbox_.add_message(message("e2", "conv-e", "AAMkInbox", "Re: Old", "2023-02-02T09:00:00Z"));
  {
    auto host = start();
    ASSERT_TRUE(host->started());
    host->send(add_m365_account(next_id_++, pki_.root.pem()));
    ASSERT_TRUE(host->wait_for(
        [&](const HostEvent&) { return threads_from(host->events()).size() >= 100; }, kWaitMs))
        << host->child().err();
    ASSERT_EQ(::kill(host->child().pid(), SIGKILL), 0);
    (void)host->child().wait_exit(kWaitMs);
  }
  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  EXPECT_EQ(settle(*host, 4), std::vector<std::string>{});
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A first sync of many messages, the daemon killed (SIGKILL) once it has announced a number
// of threads and started again on the same store; while it is down, messages are deleted for
// good, moved between folders, marked read or unread, and flagged or unflagged. Once it has
// run undisturbed, the store holds exactly the server's conversations: their folders'
// labels, their counts, their messages and each message's read and flag state. The kill
// points and the server's changes come from one seeded source (ORLIN_E2E_SEED replays a run).
TEST_F(GraphConversationFoldersTest, KillsDuringAFirstSyncWithDeletionsAndMovesLeaveTheServer) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  const std::uint32_t seed = send_kill_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (ORLIN_E2E_SEED replays it)");
  std::mt19937 rng(seed);
  constexpr int kMessages = 2000;
  constexpr int kConversations = 1300;
  const std::vector<std::string> folders = {"AAMkInbox", "AAMkArchive", "AAMkProj"};
  mailbox_.page_size = 100;
  std::vector<std::string> ids;
  const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  for (int i = 0; i < kMessages; ++i) {
    const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
    const std::string& folder = folders[roll < 7 ? 0 : roll < 9 ? 1 : 2];
    const int conv = std::uniform_int_distribution<int>(0, kConversations - 1)(rng);
    ids.push_back("k" + std::to_string(i));
    auto m = message(
        ids.back(), "conv-k" + std::to_string(conv), folder, "Kill " + std::to_string(i),
        "2024-02-" + two(1 + i / 96) + "T" + two(i / 4 % 24) + ":" + two(i % 4 * 15) + ":00Z");
    m.is_read = roll % 2 == 0;
    mailbox_.add_message(m);
  }
  // Deletions, moves, and read and flag toggles made while the daemon is down.
  auto change_server = [&](std::mt19937& r, std::string& log) {
    const int changes = std::uniform_int_distribution<int>(5, 20)(r);
    for (int c = 0; c < changes && !ids.empty(); ++c) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(r);
      const auto now = mailbox_.message(ids[at]);
      switch (std::uniform_int_distribution<int>(0, 3)(r)) {
        case 0:
          mailbox_.remove_message(ids[at]);
          log += " -" + ids[at];
          ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1: {
          const std::string& to = folders[std::uniform_int_distribution<std::size_t>(0, 2)(r)];
          mailbox_.move_message(ids[at], to);
          log += " " + ids[at] + ">" + to;
          break;
        }
        case 2:
          mailbox_.set_state(ids[at], !now->is_read, now->flagged);
          log += " " + ids[at] + (now->is_read ? ":unread" : ":read");
          break;
        default:
          mailbox_.set_state(ids[at], now->is_read, !now->flagged);
          log += " " + ids[at] + (now->flagged ? ":unflagged" : ":flagged");
          break;
      }
    }
  };
  const auto run = run_sync_kills(
      rng, 6, 400,
      [&] {
        auto host = start();
        if (host->started()) {
          host->send(add_m365_account(next_id_++, pki_.root.pem()));
          wake(*host);
        }
        return host;
      },
      change_server, kWaitMs);
  SCOPED_TRACE(run.log);
  ASSERT_EQ(run.failure, "");

  auto host = start();
  ASSERT_TRUE(host->started());
  host->send(add_m365_account(next_id_++, pki_.root.pem()));
  const auto left = settle(*host, 21);
  EXPECT_TRUE(left.empty()) << left.size() << " differences:\n" << ::testing::PrintToString(left);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// The process ends at each durable step of the send, as a crash would end it. After a
// restart the draft is never sent twice: where the journal cannot tell whether Graph took
// it the host hears "[send-uncertain]", where it knows, "already sent".
class GraphSendStopTest : public GraphAccountTest,
                          public ::testing::WithParamInterface<SendStopCase> {};

TEST_P(GraphSendStopTest, AStopAtThisDurableStepNeverSendsTwice) {
  const SendStopCase& c = GetParam();
  {
    auto host = start(kStopAtBinary, {std::string("ORLIN_E2E_STOP_AT=") + c.point});
    ASSERT_TRUE(host->started());
    add_and_sync(*host);
    EXPECT_EQ(execute(*host, save_task("d-stop")), std::nullopt);
    host->send(R"({"command":"execute_task","request_id":)" + std::to_string(next_id_++) +
               R"(,"account_id":"ms1","task":)" + send_task("d-stop") + "}");
    ASSERT_EQ(host->child().wait_exit(kWaitMs), 86) << host->child().err();
  }
  EXPECT_EQ(total_sends(), c.sent);

  auto host = start(kStopAtBinary);
  ASSERT_TRUE(host->started());
  add_and_sync(*host, /*first=*/false);
  // The host tries again: saves and confirms anew.
  EXPECT_EQ(execute(*host, save_task("d-stop")), std::nullopt);
  auto again = execute(*host, send_task("d-stop"));
  ASSERT_TRUE(again) << "sent again";
  EXPECT_NE(again->find(c.uncertain ? "[send-uncertain]" : "already sent"), std::string::npos)
      << *again;
  EXPECT_EQ(total_sends(), c.sent);
  // A draft the daemon calls sent leaves no copy in Drafts, the one just saved included.
  if (!c.uncertain) EXPECT_TRUE(mailbox_.messages_in("AAMkDrafts").empty());
  host->finish();
}

INSTANTIATE_TEST_SUITE_P(Steps, GraphSendStopTest, ::testing::ValuesIn(kSendStopCases),
                         [](const ::testing::TestParamInfo<SendStopCase>& info) {
                           return send_stop_name(info.param);
                         });

// A scheduled send whose run ended after Graph took it. Stopped between the send and the
// end of its row, it is sent: after the restart the host is told nothing of it and lists no
// schedule, as if the run had gone on. Stopped before the journal recorded Graph's answer,
// it is uncertain: a host send of the draft saved again is refused from the journal and
// leaves the schedule listed, and once the host says it was delivered, that saved copy
// leaves Drafts. Graph delivers it once either way.
class GraphScheduleStopTest : public GraphAccountTest {
 protected:
  // A daemon stopped at `point` of the send of draft d-sched, scheduled for now.
  void stop_scheduled_send_at(const char* point) {
    auto host = start(kStopAtBinary, {std::string("ORLIN_E2E_STOP_AT=") + point});
    ASSERT_TRUE(host->started());
    ASSERT_NO_FATAL_FAILURE(add_and_sync(*host));
    const auto& scheduled =
        ask(*host, "schedule_send", "task_result", schedule_now("ms1", "d-sched", draft()));
    ASSERT_EQ(member(scheduled.value, "ok")->v, json::Value(true).v) << scheduled.payload;
    ASSERT_EQ(host->child().wait_exit(kWaitMs), 86) << host->child().err();
  }
  std::unique_ptr<HostSession> restart() {
    auto host = start();
    EXPECT_TRUE(host->started());
    add_and_sync(*host, /*first=*/false);
    return host;
  }
  std::string listed_state(HostSession& host) {
    ask(host, "list_scheduled_sends", "scheduled_sends", "}");
    return scheduled_state(host.events(), "d-sched");
  }
};

TEST_F(GraphScheduleStopTest, AStopAfterTheScheduledSendWentLeavesItSent) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleSent));
  ASSERT_EQ(total_sends(), 1);

  auto host = restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(listed_state(*host), "");
  EXPECT_EQ(schedule_notices(host->events()), std::vector<std::string>{});
  // Nothing of it is left for a later cycle either.
  wake(*host);
  ASSERT_TRUE(host->wait_for(is_idle, kWaitMs)) << host->child().err();
  EXPECT_EQ(schedule_notices(host->events()), std::vector<std::string>{});
  EXPECT_EQ(total_sends(), 1);
  EXPECT_TRUE(mailbox_.messages_in("AAMkDrafts").empty());
  host->finish();
}

TEST_F(GraphScheduleStopTest,
       AnUncertainScheduledSendKeepsItsScheduleAndLeavesDraftsOnceDelivered) {
  ASSERT_NO_FATAL_FAILURE(stop_scheduled_send_at(kScheduleHandedOver));
  ASSERT_EQ(total_sends(), 1);

  auto host = restart();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(schedule_notices(host->events()),
            std::vector<std::string>{
                "[send-uncertain] scheduled send of draft 'd-sched' was interrupted and was NOT "
                "sent again. Check Sent; confirm the message again only if it is not there"});
  EXPECT_EQ(execute(*host, save_task("d-sched")), std::nullopt);
  ASSERT_EQ(mailbox_.messages_in("AAMkDrafts").size(), 1u);
  auto refused = execute(*host, send_task("d-sched"));
  ASSERT_TRUE(refused) << "sent again";
  EXPECT_NE(refused->find("[send-uncertain]"), std::string::npos) << *refused;
  EXPECT_EQ(listed_state(*host), "uncertain");

  const auto& resolved = ask(*host, "resolve_send_submission", "task_result",
                             R"(,"account_id":"ms1","draft_id":"d-sched","action":"delivered"})");
  EXPECT_EQ(member(resolved.value, "ok")->v, json::Value(true).v) << resolved.payload;
  EXPECT_TRUE(host->wait_for(
      [&](const HostEvent& e) { return is_idle(e) && mailbox_.messages_in("AAMkDrafts").empty(); },
      60000))
      << "a copy of the delivered draft stayed in Drafts\n"
      << host->child().err();
  EXPECT_EQ(total_sends(), 1);
  host->finish();
}

// A plain-text draft with a subject and a Message-ID of its own.
std::string plain_draft(const std::string& subject, const std::string& message_id,
                        const std::string& body = "Hello.") {
  return "From: Me <me@contoso.example>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nMessage-ID: " + message_id +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
}

std::string save_bytes(const std::string& draft_id, const std::string& bytes) {
  return R"({"op":"save_draft","draft_id":")" + draft_id + R"(","rfc822":)" + json_text(bytes) +
         R"(,"from_identity":null})";
}

std::string send_bytes(const std::string& draft_id, const std::string& bytes) {
  return R"({"op":"send_draft","draft_id":")" + draft_id + R"(","intent":"n-1;sha256=)" +
         sha256_hex(bytes) + R"("})";
}

void GraphAccountTest::save_twice_keeping_the_first(HostSession& host, const std::string& id,
                                                    const std::string& first,
                                                    const std::string& second) {
  EXPECT_EQ(execute(host, save_bytes(id, first)), std::nullopt);
  mailbox_.fail_next("DELETE", "/messages/", 403);
  EXPECT_EQ(execute(host, save_bytes(id, second)), std::nullopt);
}

void GraphAccountTest::expect_sent_once(const std::string& subject) {
  const auto sent = sends_of_drafts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.begin()->second, 1);
  EXPECT_EQ(mailbox_.message(sent.begin()->first)->subject, subject);
}

// Subjects of the copies in Drafts.
std::multiset<std::string> draft_subjects(testing::FakeGraph& mailbox) {
  std::multiset<std::string> out;
  for (const auto& m : mailbox.messages_in("AAMkDrafts")) out.insert(m.subject);
  return out;
}

// A save whose create Graph refuses (503, nothing made) while an earlier copy of the draft is
// still in Drafts beside the bound one (its retirement was refused) reports the failure and
// never takes that older copy for its own; the next save and its send deliver the newest text.
TEST_F(GraphAccountTest, AFailedCreateNeverAdoptsAnOlderCopyOfTheDraft) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  const auto version = [](int n) {
    return plain_draft("Plan v" + std::to_string(n), "<plan@contoso.example>",
                       "Version " + std::to_string(n));
  };
  save_twice_keeping_the_first(*host, "d-plan", version(1), version(2));
  ASSERT_EQ(draft_subjects(mailbox_), (std::multiset<std::string>{"Plan v1", "Plan v2"}));

  mailbox_.fail_next("POST", "/messages", 503);
  auto failed = execute(*host, save_bytes("d-plan", version(3)));
  ASSERT_TRUE(failed) << "a save whose create failed reported success";
  EXPECT_EQ(draft_subjects(mailbox_), (std::multiset<std::string>{"Plan v1", "Plan v2"}));
  EXPECT_EQ(total_sends(), 0);

  EXPECT_EQ(execute(*host, save_bytes("d-plan", version(4))), std::nullopt);
  EXPECT_EQ(execute(*host, send_bytes("d-plan", version(4))), std::nullopt);
  expect_sent_once("Plan v4");
  // The copies the draft left behind are retired.
  EXPECT_TRUE(draft_subjects(mailbox_).empty());
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// A save whose retirement of the copy it superseded Graph refuses (403) leaves that older copy
// in Drafts; the send that follows in the same run delivers the newest text once and retires
// the older copy, so nothing of the draft is left in Drafts.
TEST_F(GraphAccountTest, ASendLeavesNoOlderCopyOfTheDraftInDrafts) {
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  const auto version = [](int n) {
    return plain_draft("Memo v" + std::to_string(n), "<memo@contoso.example>",
                       "Version " + std::to_string(n));
  };
  save_twice_keeping_the_first(*host, "d-memo", version(1), version(2));
  ASSERT_EQ(draft_subjects(mailbox_), (std::multiset<std::string>{"Memo v1", "Memo v2"}));

  EXPECT_EQ(execute(*host, send_bytes("d-memo", version(2))), std::nullopt);
  expect_sent_once("Memo v2");
  EXPECT_TRUE(draft_subjects(mailbox_).empty());
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// An upload session that forgets what it took whenever a chunk fails, and so answers "0-"
// after each failure: the save gives up after a bounded number of requests to it instead of
// sending the chunks for ever, and the draft is not sent.
TEST_F(GraphAccountTest, AnUploadSessionThatMakesNoProgressFailsTheSave) {
  constexpr std::size_t kChunk = 3u << 20;
  auto host = start();
  ASSERT_TRUE(host->started());
  add_and_sync(*host);
  mailbox_.reset_uploads_from(2 * kChunk);  // the third chunk of the file always fails
  std::string file(7u << 20, 'z');
  const std::string bytes =
      "From: Me <me@contoso.example>\r\nTo: Bob <bob@example.org>\r\nSubject: Big file\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nThe file is attached.\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
      "filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      auth::base64_std_encode(auth::as_bytes(file)) + "\r\n--B--\r\n";
  auto failed = execute(*host, save_bytes("d-big", bytes));
  ASSERT_TRUE(failed) << "the save reported success";
  EXPECT_NE(failed->find("Graph upload session"), std::string::npos) << *failed;
  // Two rounds of three chunks and a status read after each failure.
  EXPECT_LE(mailbox_.upload_requests(), 8u);
  // The incomplete draft is refused before Graph is asked to send it.
  auto refused = execute(*host, send_bytes("d-big", bytes));
  ASSERT_TRUE(refused) << "the incomplete draft was sent";
  EXPECT_NE(refused->find("nothing was sent"), std::string::npos) << *refused;
  EXPECT_EQ(total_sends(), 0);
  EXPECT_EQ(service_->unauthorised(), 0u);
  ASSERT_EQ(host->finish(), 0) << host->child().err();
}

// Fifty drafts saved and sent while the daemon is killed at random moments and started
// again on the same store, the host asking again for every answer it lost; some sends meet
// an answer Graph loses or refuses, after taking them or before. No message is delivered
// twice, every one the daemon called sent arrived once and left no copy in Drafts, and one
// it called uncertain arrived at most once.
class GraphSendKillTest : public GraphAccountTest {
 protected:
  static std::string subject(int i) { return "Kill send " + std::to_string(i); }
  static std::string kill_draft(int i) {
    return plain_draft(subject(i), "<kill-" + std::to_string(i) + "@contoso.example>");
  }
  static int draft_of(const std::string& text, int drafts) {
    for (int i = 0; i < drafts; ++i) {
      if (text == subject(i)) return i;
    }
    return -1;
  }
};

TEST_F(GraphSendKillTest, RandomKillsNeverSendADraftTwice) {
  const SendKillPlan plan{50, 16, send_kill_seed()};
  SCOPED_TRACE("seed " + std::to_string(plan.seed) + " (ORLIN_E2E_SEED replays it)");
  SendKillHooks hooks;
  hooks.account_id = "ms1";
  hooks.start = [&] {
    return start_with_account(
        [&] { return start(); },
        [&](std::uint64_t id) { return add_m365_account(id, pki_.root.pem()); }, next_id_++,
        kWaitMs);
  };
  hooks.save_task = [](int i) { return save_bytes("kill-" + std::to_string(i), kill_draft(i)); };
  hooks.send_task = [](int i) { return send_bytes("kill-" + std::to_string(i), kill_draft(i)); };
  hooks.before_send = [&](std::mt19937& rng) {
    switch (std::uniform_int_distribution<int>(0, 15)(rng)) {
      case 0:  // refused with 503 before it was carried out
        mailbox_.fail_next_sends(1, 503, /*deliver=*/false);
        break;
      case 1:  // carried out, and the answer says 503
        mailbox_.fail_next_sends(1, 503, /*deliver=*/true);
        break;
      case 2:  // read, and the connection closed without an answer
        mailbox_.drop_next_sends(1, /*deliver=*/false);
        break;
      case 3:  // carried out, and the connection closed without an answer
        mailbox_.drop_next_sends(1, /*deliver=*/true);
        break;
      default:
        break;
    }
  };
  const SendKillOutcome run = run_send_kill(plan, hooks);
  ASSERT_TRUE(run.failure.empty()) << run.failure << "\n" << run.log;
  EXPECT_EQ(run.kills, plan.kills) << run.log;

  std::vector<int> delivered(plan.drafts, 0);
  for (const auto& [id, n] : mailbox_.sends()) {
    const auto m = mailbox_.message(id);
    ASSERT_TRUE(m) << id;
    const int i = draft_of(m->subject, plan.drafts);
    ASSERT_GE(i, 0) << m->subject;
    delivered[i] += n;
  }
  std::set<int> drafts_left;
  for (const auto& s : draft_subjects(mailbox_)) drafts_left.insert(draft_of(s, plan.drafts));
  for (int i = 0; i < plan.drafts; ++i) {
    SCOPED_TRACE("draft " + std::to_string(i));
    ASSERT_NE(run.verdicts[i], SendVerdict::None);
    if (run.verdicts[i] == SendVerdict::Sent) {
      EXPECT_EQ(delivered[i], 1) << run.log;
      EXPECT_FALSE(drafts_left.contains(i)) << run.log;
    } else {
      EXPECT_LE(delivered[i], 1) << run.log;
    }
  }
}

}  // namespace
}  // namespace orlin::e2e
