// Reads of the IMAP backend over a scripted session: raw and attachment downloads with the
// size cap and moved copies, server search across mailboxes with its cap, thread reads of
// unsynced threads, draft discard and the push wait of a server without IDLE.
#include <gtest/gtest.h>

#include <algorithm>

#include "imap/backend_test_support.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"

namespace orlin::imap {
namespace {

using test::FakeSession;
using test::raw;
using test::RecordingSmtp;
using test::run_fake;
using test::SR;
using Kind = core::ProviderError::Kind;

class ReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<FakeSession>();
    session_->on_list_special_use = [] {
      return SR<std::vector<MailboxEntry>>(
          std::vector<MailboxEntry>{{"INBOX", "/", {}},
                                    {"Archive", "/", {"\\Archive"}},
                                    {"Drafts", "/", {"\\Drafts"}},
                                    {"Zeta", "/", {}}});
    };
    b_ = std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{"acct"}, session_,
                                       std::make_shared<RecordingSmtp>());
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_fake(ctx_, std::move(op));
  }
  boost::asio::io_context ctx_;
  std::shared_ptr<FakeSession> session_;
  std::shared_ptr<ImapBackend> b_;
};

TEST_F(ReadsTest, RawDownloadsStopAtTheCapBeforeAnyBodyIsFetched) {
  const std::string m = "imap/raw";
  b_->cache_uid_copy(m, "INBOX", 5);
  std::uint64_t size = kDownloadCap;
  std::string body = "From: a@x\r\n\r\nbody";
  session_->on_size = [&](const std::string&, std::uint32_t) {
    return SR<std::optional<std::uint64_t>>(size);
  };
  session_->on_body = [&](const std::string&, std::uint32_t) { return SR<std::string>(body); };
  auto at_cap = run(b_->fetch_raw_message(core::MessageId{m}));
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(std::string(at_cap->begin(), at_cap->end()), body);
  session_->calls.clear();
  size = kDownloadCap + 1;
  auto over = run(b_->fetch_raw_message(core::MessageId{m}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), Kind::Remote);
  EXPECT_EQ(over.error().detail(),
            "message uid 5 is 26214401 bytes, over the 26214400 byte raw-export cap; not "
            "downloaded");
  EXPECT_EQ(std::count_if(session_->calls.begin(), session_->calls.end(),
                          [](const std::string& c) { return c.starts_with("body"); }),
            0);
  size = 10;
  body.clear();
  auto empty = run(b_->fetch_raw_message(core::MessageId{m}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().detail(), "message uid 5 returned an empty source");
}

TEST_F(ReadsTest, AttachmentsFollowMovesAndRefuseBigMessages) {
  const std::string m = "imap/att";
  b_->cache_uid_copy(m, "INBOX", 10);
  b_->cache_uid_copy(m, "Zeta", 3);
  // Known, but no copy with that UID.
  auto wrong = run(b_->fetch_attachment(core::MessageId{m}, "11/0:regular"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), "UID 11 is not a copy of message imap/att");
  // Moved away by this backend: served from the destination, the refusal naming its UID.
  run(b_->note_moved_copy(m, "INBOX", 10, "Archive"));
  b_->cache_uid_copy(m, "Archive", 44);
  session_->on_size = [](const std::string& box, std::uint32_t uid) {
    EXPECT_EQ(box, "Archive");
    EXPECT_EQ(uid, 44u);
    return SR<std::optional<std::uint64_t>>(kDownloadCap + 5);
  };
  auto big = run(b_->fetch_attachment(core::MessageId{m}, "10/1:inline"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), Kind::Unsupported);
  EXPECT_EQ(big.error().detail(),
            "attachment inside a >25 MiB message — partial fetch not yet supported (message uid "
            "44 is 26214405 bytes; the whole message would have to be downloaded)");
  // A part index the message does not have.
  session_->on_size = [](const std::string&, std::uint32_t) {
    return SR<std::optional<std::uint64_t>>(100);
  };
  session_->on_body = [](const std::string&, std::uint32_t) {
    return SR<std::string>("From: a@x\r\nContent-Type: text/plain\r\n\r\nhello\r\n");
  };
  auto missing = run(b_->fetch_attachment(core::MessageId{m}, "3/7"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "attachment 3/7 not found in message");
  auto invalid = run(b_->fetch_attachment(core::MessageId{m}, "x/7"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().detail(), "invalid attachment_id: \"x/7\"");
}

TEST_F(ReadsTest, SearchStopsAtTwoHundredHeadersInMailboxOrder) {
  std::vector<std::string> searched;
  std::vector<std::pair<std::string, std::size_t>> fetched;
  session_->on_search = [&](const std::string& box, const std::string& criteria) {
    EXPECT_EQ(criteria, "TEXT \"say \\\"hi\\\" \\\\ nowhere\"");
    searched.push_back(box);
    std::vector<std::uint32_t> hits;
    const std::uint32_t n = box == "INBOX" ? 150 : box == "Archive" ? 0 : 100;
    for (std::uint32_t u = 1; u <= n; ++u) hits.push_back(u);
    return SR<std::vector<std::uint32_t>>(hits);
  };
  session_->on_for_uids = [&](const std::string& box, const std::vector<std::uint32_t>& uids) {
    fetched.emplace_back(box, uids.size());
    std::vector<RawMessage> out;
    for (auto u : uids) out.push_back(raw(u, "<" + box + std::to_string(u) + "@x>"));
    return SR<std::vector<RawMessage>>(out);
  };
  auto found = run(b_->search("say \"hi\" \\ \r\nnowhere"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 200u);
  // INBOX first, then byte order; the empty Archive fetches nothing; Zeta is not reached.
  EXPECT_EQ(searched, (std::vector<std::string>{"INBOX", "Archive", "Drafts"}));
  EXPECT_EQ(fetched,
            (std::vector<std::pair<std::string, std::size_t>>{{"INBOX", 150}, {"Drafts", 50}}));
  EXPECT_EQ(found->back().labels, std::vector<core::FolderRole>{core::FolderRole::Kind::Drafts});
}

TEST_F(ReadsTest, UnsyncedThreadsDiscardAndPush) {
  for (std::string id : {"imap/abc", "abc"}) {
    auto r = run(b_->fetch_thread_messages(core::ThreadId{id}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "thread abc not synced");
  }
  // Discard: only messages whose every copy was deleted are named, and none once the Drafts
  // mailbox was recreated.
  std::uint32_t validity = 7;
  session_->on_delete_exact = [&](const std::string&, const std::string&, const std::string&) {
    return SR<ExactHeaderDelete>(ExactHeaderDelete{{2, 3}, validity});
  };
  auto bad = run(b_->discard_draft("has space"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(session_->calls.empty());
  ASSERT_TRUE(run(b_->register_and_resolve("Drafts", {raw(2, "<d2@x>"), raw(3, "<d3@x>")})));
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {raw(9, "<d3@x>")})));
  b_->with_index([](MessageIndex& i) {
    i.flushed("Drafts", 7, i.journal_mark());
    return 0;
  });
  auto gone = run(b_->discard_draft("d.1"));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(*gone, std::vector<core::MessageId>{
                       core::MessageId{ids::published_message_id("acct", "<d2@x>")}});
  EXPECT_NE(std::find(session_->calls.begin(), session_->calls.end(),
                      "delete-exact Drafts X-Orlin-Draft-Id d.1"),
            session_->calls.end());
  validity = 8;
  auto recreated = run(b_->discard_draft("d.1"));
  ASSERT_TRUE(recreated);
  EXPECT_TRUE(recreated->empty());

  auto push = run(b_->wait_for_push(std::chrono::milliseconds(5)));
  ASSERT_TRUE(push);
  EXPECT_EQ(*push, core::PushOutcome::Unsupported);
}

}  // namespace
}  // namespace orlin::imap
