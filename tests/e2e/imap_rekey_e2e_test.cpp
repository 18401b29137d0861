// Re-keying an IMAP account through the real binary: the host registers the same mailbox
// under a new account id, lets it sync, moves the old account's rows to it, and the store
// then holds one copy of each conversation, with what the user changed kept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include "imap_host.h"
#include "process.h"
#include "testing/dovecot_peer.h"
#include "testing/net_peers.h"

namespace orlin::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using testing::DovecotPeer;

const std::string kBinary = ORLIN_DAEMON_BINARY;
constexpr int kMessages = 24;
constexpr int kWaitMs = 120000;

bool of_account(const HostEvent& e, const std::string& account) {
  return e.text("account_id") == account;
}

// The latest announced headers of one account's threads.
std::map<std::string, json::Value> threads_of(const HostSession& host, const std::string& account) {
  auto all = threads_from(host.events());
  std::erase_if(all, [&](const auto& t) { return text_of(t.second, "account_id") != account; });
  return all;
}

class ImapRekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.running());
    user_ = peer_.add_user("ann");
    ASSERT_EQ(seed_marked_mailbox(peer_, user_, kMessages, 5), "");
    account_ = account_on(peer_, user_, "ann", "ann@example.org");
  }

  std::string db() const { return (dir_.path() / "mail.db").string(); }

  std::uint64_t ask(HostSession& host, const std::string& command_head, std::string_view answer,
                    const std::string& rest) {
    const std::uint64_t id = next_id_++;
    EXPECT_TRUE(ask_and_wait(host, id, command_head, answer, rest, kWaitMs))
        << command_head << rest << "\n"
        << host.child().err();
    return id;
  }

  // Waits for an idle report of `account` with every seeded message in its threads.
  void wait_synced(HostSession& host, const std::string& account) {
    ASSERT_TRUE(host.wait_for(
        [&](const HostEvent& e) {
          return is_idle(e) && of_account(e, account) &&
                 message_count_sum(threads_of(host, account)) >= kMessages + 1;
        },
        kWaitMs))
        << host.child().err();
  }

  // The one thread of `account` a local search for `word` finds.
  std::string thread_found_by(HostSession& host, const std::string& account,
                              const std::string& word) {
    ask(host, R"({"command":"search_local","request_id":)", "local_search_results",
        R"(,"account_id":")" + account + R"(","query":")" + word +
            R"(","control_query":null,"limit":10})");
    const auto* hits = array_of(host.events().back().value, "hits");
    if (!hits || hits->size() != 1) {
      ADD_FAILURE() << "expected one hit for " << word << ": " << host.events().back().payload;
      return {};
    }
    return text_of((*hits)[0], "thread_id");
  }

  json::Value::Array read_thread(HostSession& host, const std::string& account,
                                 const std::string& thread_id) {
    ask(host, R"({"command":"fetch_thread","request_id":)", "messages",
        R"(,"thread_id":")" + thread_id + R"(","account_id":")" + account + R"("})");
    const auto* ms = array_of(host.events().back().value, "messages");
    return ms ? *ms : json::Value::Array{};
  }

  // What the host's add-on counts in the store for one account.
  std::string store_counts(const std::string& account) {
    auto r = host_addon_counts(db(), account, key_);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }

  DovecotPeer peer_;
  testing::TempDir dir_;
  std::string user_;
  ImapAccount account_;
  std::uint64_t next_id_ = 1;
  const std::string key_ = random_hex_key();
};

TEST_F(ImapRekeyTest, AReKeyedAccountKeepsOneThreadPerConversationAndItsFlags) {
  if (!host_addon_built()) {
    GTEST_SKIP() << "the host add-on is not built here (scripts/setup.sh builds it)";
  }
  HostSession host(kBinary, db(), key_);
  ASSERT_TRUE(host.started());
  if (std::getenv("ORLIN_E2E_TRACE")) {
    host.on_event = [](const HostEvent& e) { std::cerr << "event: " << e.payload << "\n"; };
  }
  // The first add offers the server's certificate; the user confirms it.
  host.send(add_account_command(next_id_++, account_));
  std::optional<std::string> offered;
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) { return (offered = unconfirmed_fingerprint(e.payload)).has_value(); },
      kWaitMs))
      << host.child().err();
  account_.imap_cert_sha256 = *offered;
  host.send(add_account_command(next_id_++, account_));
  wait_synced(host, "ann");
  const std::size_t conversations = threads_of(host, "ann").size();

  // The user stars the marker message.
  const auto marker = read_thread(host, "ann", thread_found_by(host, "ann", "quokkaberry"));
  ASSERT_EQ(marker.size(), 1u);
  const std::string starred = text_of(marker[0], "message_id");
  ask(host, R"({"command":"execute_task","request_id":)", "task_result",
      R"(,"account_id":"ann","task":{"op":"set_starred","message_id":")" + starred +
          R"(","starred":true}})");

  // The host registers the same mailbox under the new id; it syncs its own copy.
  ImapAccount renamed = account_;
  renamed.account_id = "ann2";
  host.send(add_account_command(next_id_++, renamed));
  wait_synced(host, "ann2");

  const std::uint64_t rekey = next_id_++;
  host.send(R"({"command":"rekey_account","request_id":)" + std::to_string(rekey) +
            R"(,"from_account_id":"ann","to_account_id":"ann2"})");
  ASSERT_TRUE(host.wait_for([&](const HostEvent& e) { return is_answer(e, "task_result", rekey); },
                            kWaitMs))
      << host.child().err();
  EXPECT_EQ(host.events().back().payload,
            R"({"event":"task_result","request_id":)" + std::to_string(rekey) +
                R"(,"ok":true,"error":null})");

  // The new account syncs again over the moved rows.
  host.send(R"({"command":"wake_account","account_id":"ann2"})");
  ASSERT_TRUE(host.wait_for(
      [&](const HostEvent& e) {
        return is_idle(e) && of_account(e, "ann2");
      },
      kWaitMs))
      << host.child().err();

  // The marker conversation is found once, and its message is still starred.
  const std::string marker_thread = thread_found_by(host, "ann2", "quokkaberry");
  ASSERT_FALSE(marker_thread.empty());
  const auto after = read_thread(host, "ann2", marker_thread);
  ASSERT_EQ(after.size(), 1u);
  const auto* is_starred = member(after[0], "is_starred");
  ASSERT_NE(is_starred, nullptr) << host.events().back().payload;
  EXPECT_EQ(is_starred->v, json::Value(true).v);
  ASSERT_EQ(host.finish(), 0) << host.child().err();

  // One thread per conversation and one row per message, all under the new id.
  EXPECT_EQ(store_counts("ann2"), "{\"threads\":" + std::to_string(conversations) +
                                      ",\"messages\":" + std::to_string(kMessages + 1) +
                                      ",\"message_count_sum\":" +
                                      std::to_string(kMessages + 1) + "}\n");
  EXPECT_EQ(store_counts("ann"), "{\"threads\":0,\"messages\":0,\"message_count_sum\":0}\n");
}

}  // namespace
}  // namespace orlin::e2e
