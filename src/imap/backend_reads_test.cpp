// Reads of the IMAP backend over a scripted session: raw and attachment downloads with the
// size cap and moved copies, server search across mailboxes with its cap, thread reads of
// unsynced threads, draft discard and the push wait of a server without IDLE.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <random>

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

// The messages a scripted search fetches, each named by its mailbox and UID.
SR<std::vector<RawMessage>> messages_named_by_place(const std::string& box,
                                                    const std::vector<std::uint32_t>& uids) {
  std::vector<RawMessage> out;
  for (auto u : uids) out.push_back(raw(u, "<" + box + std::to_string(u) + "@x>"));
  return SR<std::vector<RawMessage>>(out);
}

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
    return messages_named_by_place(box, uids);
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

// A name listed \Noselect or \NonExistent (the parent of nested folders, one left over from
// a deleted one) holds nothing: it is not searched, so the answer is whole, not partial,
// while the folders inside it are searched as any other.
TEST_F(ReadsTest, SearchLeavesOutNamesThatCannotBeSelected) {
  session_->on_list_special_use = [] {
    return SR<std::vector<MailboxEntry>>(
        std::vector<MailboxEntry>{{"INBOX", "/", {}},
                                  {"Par", "/", {"\\HasChildren", "\\Noselect"}},
                                  {"Par/Child", "/", {"\\HasNoChildren"}},
                                  {"Old", "/", {"\\NonExistent"}},
                                  {"Zeta", "/", {}}});
  };
  std::vector<std::string> searched;
  session_->on_search = [&](const std::string& box, const std::string&) {
    searched.push_back(box);
    // What a server answers for a name it cannot select.
    if (box == "Par" || box == "Old")
      return SR<std::vector<std::uint32_t>>(fail(SessionError::remote(
          "SELECT " + box + " refused by the server (NO): Mailbox isn't selectable")));
    return SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1});
  };
  session_->on_for_uids = [&](const std::string& box, const std::vector<std::uint32_t>& uids) {
    return messages_named_by_place(box, uids);
  };
  auto found = run(b_->search("hi"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 3u);
  EXPECT_EQ(searched, (std::vector<std::string>{"INBOX", "Par/Child", "Zeta"}));
  EXPECT_EQ(b_->take_search_skips(), std::vector<std::string>{});
}

// A mailbox the server refuses to search (renamed by another client since the folders were
// listed) is left out, and the answer says which and why; a search that misses none, or one
// that fails, leaves no skip behind.
TEST_F(ReadsTest, SearchNamesTheMailboxesItLeftOut) {
  const std::string refusal = "SELECT Archive refused by the server (NO): Mailbox doesn't exist";
  bool refuse = true;
  session_->on_search = [&](const std::string& box, const std::string&) {
    if (refuse && box != "INBOX") return SR<std::vector<std::uint32_t>>(fail(SessionError::remote(
        box == "Archive" ? refusal : "SELECT " + box + " refused by the server (NO): gone")));
    return SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1});
  };
  session_->on_for_uids = [&](const std::string& box, const std::vector<std::uint32_t>& uids) {
    return messages_named_by_place(box, uids);
  };
  auto found = run(b_->search("hi"));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 1u);
  const auto skips = b_->take_search_skips();
  ASSERT_EQ(skips.size(), 3u);
  EXPECT_EQ(skips[0], "the mailbox \"Archive\" was not searched (" + refusal + ")");
  EXPECT_TRUE(b_->take_search_skips().empty());

  refuse = false;
  ASSERT_TRUE(run(b_->search("hi")));
  EXPECT_TRUE(b_->take_search_skips().empty());

  // Every mailbox refused: the search fails, and says nothing of skips.
  session_->on_search = [&](const std::string&, const std::string&) {
    return SR<std::vector<std::uint32_t>>(fail(SessionError::remote("refused (NO): gone")));
  };
  EXPECT_FALSE(run(b_->search("hi")));
  EXPECT_TRUE(b_->take_search_skips().empty());
}

// The members of one thread: <a@x> (INBOX 5), <b@x> replying to it (Archive 3, or INBOX 3
// when `one_mailbox`), <c@x> replying to that (INBOX 2). Members come in key order.
struct ThreadReadCase {
  std::string name;
  bool one_mailbox = false;
  bool move_b = false;  // <b@x> was moved from Archive to Zeta by this backend
  std::vector<std::uint32_t> zeta_search;  // where the server finds the moved copy
  std::map<std::string, SR<std::map<std::uint32_t, std::string>>> server;
  std::vector<std::string> expected_fetches;
  // Per message its key and the UID whose body it was parsed from, or the error.
  Result<std::vector<std::pair<std::string, std::uint32_t>>, std::pair<Kind, std::string>> expected;
};

std::string body_for(std::uint32_t uid) {
  return "From: a@x\r\nSubject: body of " + std::to_string(uid) + "\r\n\r\ntext\r\n";
}

std::map<std::uint32_t, std::string> bodies(std::vector<std::uint32_t> uids) {
  std::map<std::uint32_t, std::string> out;
  for (auto uid : uids) out.emplace(uid, body_for(uid));
  return out;
}

TEST_F(ReadsTest, ThreadBodiesComeInOneFetchPerMailbox) {
  using Bodies = SR<std::map<std::uint32_t, std::string>>;
  using Read = std::vector<std::pair<std::string, std::uint32_t>>;
  using Expected = Result<Read, std::pair<Kind, std::string>>;
  const std::string moved_b = "message " + ids::published_message_id("acct", "<b@x>") +
                              " was moved from Archive to Zeta, and its copy in Zeta is not "
                              "found yet (UID 3 no longer exists in Archive); its body is not "
                              "read from anywhere else";
  const std::vector<ThreadReadCase> cases = {
      {"one mailbox: one fetch for every member, messages in thread order",
       true, false, {},
       {{"INBOX", Bodies(bodies({2, 3, 5}))}},
       {"bodies INBOX 5,3,2"},
       Expected(Read{{"<a@x>", 5}, {"<b@x>", 3}, {"<c@x>", 2}})},
      {"two mailboxes: one fetch each, in the order their first member is reached",
       false, false, {},
       {{"INBOX", Bodies(bodies({2, 5}))}, {"Archive", Bodies(bodies({3}))}},
       {"bodies INBOX 5,2", "bodies Archive 3"},
       Expected(Read{{"<a@x>", 5}, {"<b@x>", 3}, {"<c@x>", 2}})},
      {"a body the server did not return fails the read as a single fetch did",
       false, false, {},
       {{"INBOX", Bodies(bodies({5}))}, {"Archive", Bodies(bodies({3}))}},
       {"bodies INBOX 5,2", "bodies Archive 3"},
       Expected(fail(std::pair{Kind::NotFound, std::string("uid 2 body not found")}))},
      {"a refused fetch ends the read before the next mailbox is asked",
       false, false, {},
       {{"INBOX", Bodies(fail(SessionError::remote("UID FETCH refused")))}},
       {"bodies INBOX 5,2"},
       Expected(fail(std::pair{Kind::Remote, std::string("UID FETCH refused")}))},
      {"a moved member is read from where its copy is now",
       false, true, {44},
       {{"INBOX", Bodies(bodies({2, 5}))}, {"Zeta", Bodies(bodies({44}))}},
       {"bodies INBOX 5,2", "bodies Zeta 44"},
       Expected(Read{{"<a@x>", 5}, {"<b@x>", 44}, {"<c@x>", 2}})},
      {"a moved copy not found: the members before it are read, those after it are not",
       false, true, {},
       {{"INBOX", Bodies(bodies({2, 5}))}},
       {"bodies INBOX 5"},
       Expected(fail(std::pair{Kind::NotFound, moved_b}))},
      {"an earlier member's missing body wins over a later unfound moved copy",
       false, true, {},
       {{"INBOX", Bodies(bodies({2}))}},
       {"bodies INBOX 5"},
       Expected(fail(std::pair{Kind::NotFound, std::string("uid 5 body not found")}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RawMessage a = raw(5, "<a@x>");
    RawMessage b = raw(3, "<b@x>");
    b.in_reply_to = "<a@x>";
    RawMessage m = raw(2, "<c@x>");
    m.in_reply_to = "<b@x>";
    if (c.one_mailbox) {
      ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {a, b, m})));
    } else {
      ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {a, m})));
      ASSERT_TRUE(run(b_->register_and_resolve("Archive", {b})));
    }
    if (c.move_b) {
      run(b_->note_moved_copy(ids::published_message_id("acct", "<b@x>"), "Archive", 3, "Zeta"));
    }
    session_->on_search_header = [&](const std::string& box, const std::string&,
                                     const std::string&) {
      EXPECT_EQ(box, "Zeta");
      return SR<std::vector<std::uint32_t>>(c.zeta_search);
    };
    // The copy a search finds is confirmed by its Message-ID.
    session_->on_header_field = [](const std::string&, const std::vector<std::uint32_t>& uids,
                                   const std::string&) {
      std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
      for (auto uid : uids) out.emplace_back(uid, "<b@x>");
      return SR<decltype(out)>(out);
    };
    session_->on_bodies = [&](const std::string& box, const std::vector<std::uint32_t>&) {
      auto it = c.server.find(box);
      if (it == c.server.end()) return Bodies(fail(SessionError::remote("no such mailbox")));
      return it->second;
    };
    const core::ThreadId thread =
        b_->to_thread_header(a, "<a@x>", core::FolderRole::Kind::Inbox).thread_id;
    auto got = run(b_->fetch_thread_messages(thread));
    std::vector<std::string> fetches;
    for (const auto& call : session_->calls) {
      if (call.starts_with("bod")) fetches.push_back(call);
    }
    EXPECT_EQ(fetches, c.expected_fetches);
    if (!c.expected) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), c.expected.error().first);
      EXPECT_EQ(got.error().detail(), c.expected.error().second);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    Read read;
    for (const auto& message : *got) {
      EXPECT_EQ(message.thread_id, thread);
      std::string key = message.message_id.text;
      for (std::string k : {"<a@x>", "<b@x>", "<c@x>"}) {
        if (message.message_id.text == ids::published_message_id("acct", k)) key = k;
      }
      const std::string subject = message.subject.value_or("");
      read.emplace_back(key, subject.starts_with("body of ")
                                 ? static_cast<std::uint32_t>(std::stoul(subject.substr(8)))
                                 : 0);
    }
    EXPECT_EQ(read, *c.expected);
  }
}

TEST_F(ReadsTest, ALongThreadIsReadSixteenBodiesAtATime) {
  std::vector<RawMessage> chain;
  for (std::uint32_t uid = 1; uid <= 20; ++uid) {
    chain.push_back(raw(uid, "<m" + std::string(uid < 10 ? "0" : "") + std::to_string(uid) + "@x>"));
    if (uid > 1) chain.back().in_reply_to = chain[uid - 2].message_id;
  }
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", chain)));
  session_->on_bodies = [](const std::string&, const std::vector<std::uint32_t>& uids) {
    return SR<std::map<std::uint32_t, std::string>>(bodies(uids));
  };
  auto got = run(b_->fetch_thread_messages(
      b_->to_thread_header(chain[0], "<m01@x>", core::FolderRole::Kind::Inbox).thread_id));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 20u);
  for (std::uint32_t uid = 1; uid <= 20; ++uid) {
    EXPECT_EQ((*got)[uid - 1].subject, "body of " + std::to_string(uid));
  }
  std::vector<std::string> fetches;
  for (const auto& call : session_->calls) {
    if (call.starts_with("bod")) fetches.push_back(call);
  }
  EXPECT_EQ(fetches, (std::vector<std::string>{"bodies INBOX 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16",
                                               "bodies INBOX 17,18,19,20"}));
}

TEST_F(ReadsTest, ThreadBodiesAreBoundedByBytesAndNoneOverTheCapIsFetched) {
  std::vector<RawMessage> chain;
  for (std::uint32_t uid = 1; uid <= 5; ++uid) {
    chain.push_back(raw(uid, "<m" + std::to_string(uid) + "@x>"));
    if (uid > 1) chain.back().in_reply_to = chain[uid - 2].message_id;
  }
  chain[1].to = {"Bob <bob@example.test>"};
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", chain)));
  constexpr std::uint64_t kMiB = 1 << 20;
  // UID 2 is over the cap; UID 5 has no size answer (counted as large as the cap).
  session_->on_sizes = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
    const std::map<std::uint32_t, std::uint64_t> known{
        {1, 10 * kMiB}, {2, kDownloadCap + 1}, {3, 20 * kMiB}, {4, 5 * kMiB}};
    std::map<std::uint32_t, std::uint64_t> out;
    for (auto uid : uids) {
      if (auto it = known.find(uid); it != known.end()) out.insert(*it);
    }
    return SR<std::map<std::uint32_t, std::uint64_t>>(out);
  };
  session_->on_bodies = [](const std::string&, const std::vector<std::uint32_t>& uids) {
    EXPECT_EQ(std::count(uids.begin(), uids.end(), 2u), 0);
    return SR<std::map<std::uint32_t, std::string>>(bodies(uids));
  };
  auto got = run(b_->fetch_thread_messages(
      b_->to_thread_header(chain[0], "<m1@x>", core::FolderRole::Kind::Inbox).thread_id));
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> fetches;
  for (const auto& call : session_->calls) {
    if (call.starts_with("bodies") || call.starts_with("sizes")) fetches.push_back(call);
  }
  // 10 + 20 MiB in the first fetch (5 more would pass 32 MiB), then 5 MiB and the unsized.
  EXPECT_EQ(fetches, (std::vector<std::string>{"sizes INBOX 1,2,3,4,5", "bodies INBOX 1,3",
                                               "bodies INBOX 4,5"}));
  ASSERT_EQ(got->size(), 5u);
  for (std::uint32_t uid : {1u, 3u, 4u, 5u}) {
    EXPECT_EQ((*got)[uid - 1].subject, "body of " + std::to_string(uid));
  }
  // The member over the cap keeps its place in the thread with what the index knows.
  const core::Message& big = (*got)[1];
  EXPECT_EQ(big.message_id.text, ids::published_message_id("acct", "<m2@x>"));
  EXPECT_EQ(big.subject, chain[1].subject);
  EXPECT_EQ(big.from.email, "alice@example.test");
  ASSERT_EQ(big.to.size(), 1u);
  EXPECT_EQ(big.to[0].email, "bob@example.test");
  EXPECT_EQ(big.in_reply_to, "m1@x");
  EXPECT_FALSE(big.body_text);
  EXPECT_FALSE(big.body_html);
  EXPECT_EQ(big.body_rev, 0);
  EXPECT_EQ(big.thread_id, (*got)[0].thread_id);
}

// A member over the cap is stored from what the index knows of it. Earlier builds stored
// such a row with GMime's reading of a subject written as several base64 encoded-words (cut
// at the first with "=" padding): the message carries that reading beside the whole one, so
// that the stored row stays this message's.
TEST_F(ReadsTest, AMemberOverTheCapCarriesTheEarlierReadingOfItsSubject) {
  FetchData d;
  d.uid = 7;
  d.header =
      "Message-ID: <big@x>\r\nFrom: a@x\r\nSubject: =?UTF-8?B?SsM=?= =?UTF-8?B?vHJnZW4=?=\r\n\r\n";
  const RawMessage big = parse_raw_from_fetch(d, 7);
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {big})));
  session_->on_sizes = [&](const std::string&, const std::vector<std::uint32_t>&) {
    return SR<std::map<std::uint32_t, std::uint64_t>>(
        std::map<std::uint32_t, std::uint64_t>{{7, kDownloadCap + 1}});
  };
  auto got = run(b_->fetch_thread_messages(
      b_->to_thread_header(big, "<big@x>", core::FolderRole::Kind::Inbox).thread_id));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].subject, "J\xc3\xbcrgen");
  EXPECT_EQ((*got)[0].earlier_subject, "J?");
  EXPECT_FALSE((*got)[0].body_text);
}

// Sizes that came with the header fields spare the size fetch; a copy whose size the index
// does not know (a member registered without one, one moved away) is asked as before.
TEST_F(ReadsTest, SizesKnownFromTheHeadersAreNotAskedAgain) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::uint64_t>> sizes;  // of UIDs 1, 2, 3
    bool move_third = false;
    std::vector<std::string> expected_fetches;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<Case> cases = {
      {"every size known: bodies only", {100, 200, 300}, false, {"bodies INBOX 1,2,3"}},
      {"the byte bound is kept with known sizes",
       {20 * kMiB, 20 * kMiB, 100},
       false,
       {"bodies INBOX 1", "bodies INBOX 2,3"}},
      {"a known size over the cap is never fetched", {100, kDownloadCap + 1, 300}, false,
       {"bodies INBOX 1,3"}},
      {"one size unknown: only it is asked", {100, std::nullopt, 300}, false,
       {"sizes INBOX 2", "bodies INBOX 1,2,3"}},
      {"a moved member's new copy is asked its size", {100, 200, 300}, true,
       {"bodies INBOX 1,2", "sizes Zeta 9", "bodies Zeta 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<RawMessage> chain;
    for (std::uint32_t uid = 1; uid <= 3; ++uid) {
      chain.push_back(raw(uid, "<z" + std::to_string(uid) + "@x>"));
      if (uid > 1) chain.back().in_reply_to = chain[uid - 2].message_id;
      chain.back().size = c.sizes[uid - 1];
    }
    ASSERT_TRUE(run(b_->register_and_resolve("INBOX", chain)));
    if (c.move_third) {
      run(b_->note_moved_copy(ids::published_message_id("acct", "<z3@x>"), "INBOX", 3, "Zeta"));
      b_->cache_uid_copy(ids::published_message_id("acct", "<z3@x>"), "Zeta", 9);
    }
    session_->on_bodies = [](const std::string&, const std::vector<std::uint32_t>& uids) {
      return SR<std::map<std::uint32_t, std::string>>(bodies(uids));
    };
    auto got = run(b_->fetch_thread_messages(
        b_->to_thread_header(chain[0], "<z1@x>", core::FolderRole::Kind::Inbox).thread_id));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), 3u);
    std::vector<std::string> fetches;
    for (const auto& call : session_->calls) {
      if (call.starts_with("bodies") || call.starts_with("sizes")) fetches.push_back(call);
    }
    EXPECT_EQ(fetches, c.expected_fetches);
  }
}

// Thread reads running side by side (as a sync's body enrichment runs them) share their
// body fetches: the read that gets the session asks for the bodies of every read waiting on
// the same mailbox in one command, and each read gets its own bodies. A read whose bodies a
// shared fetch did not bring, or whose shared fetch was refused, asks alone.
TEST_F(ReadsTest, ConcurrentThreadReadsShareOneFetchAndAReadLeftShortAsksAlone) {
  using Read = Result<std::vector<core::Message>, core::ProviderError>;
  using Bodies = SR<std::map<std::uint32_t, std::string>>;
  struct Case {
    std::string name;
    // The server's answer to one body fetch.
    std::function<Bodies(const std::vector<std::uint32_t>&)> server;
    std::vector<std::string> expected_fetches;
    // Per thread (UIDs 1-2, 3, 4, 5 in Archive): empty when read whole, else the error text.
    std::vector<std::string> expected;
  };
  auto all = [](const std::vector<std::uint32_t>& uids) { return Bodies(bodies(uids)); };
  const std::vector<Case> cases = {
      {"one fetch for the waiting reads of a mailbox, one for the other mailbox",
       all,
       {"bodies INBOX 1,2", "bodies INBOX 3,4", "bodies Archive 5"},
       {"", "", "", ""}},
      {"a body missing from a shared fetch: its read asks again alone",
       [](const std::vector<std::uint32_t>& uids) {
         // UID 4 comes only when asked alone.
         auto out = bodies(uids);
         if (uids.size() > 1) out.erase(4);
         return Bodies(out);
       },
       {"bodies INBOX 1,2", "bodies INBOX 3,4", "bodies Archive 5", "bodies INBOX 4"},
       {"", "", "", ""}},
      {"a refused shared fetch: each read asks alone and only the refused one fails",
       [](const std::vector<std::uint32_t>& uids) {
         if (std::count(uids.begin(), uids.end(), 4u) != 0) {
           return Bodies(fail(SessionError::remote("UID FETCH refused")));
         }
         return Bodies(bodies(uids));
       },
       {"bodies INBOX 1,2", "bodies INBOX 3,4", "bodies INBOX 3", "bodies Archive 5",
        "bodies INBOX 4"},
       {"", "", "UID FETCH refused", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    RawMessage first = raw(1, "<t1@x>");
    RawMessage reply = raw(2, "<t2@x>");
    reply.in_reply_to = "<t1@x>";
    std::vector<RawMessage> inbox = {first, reply, raw(3, "<t3@x>"), raw(4, "<t4@x>")};
    RawMessage archived = raw(5, "<t5@x>");
    // Sizes came with the header fields, as a sync brings them.
    for (auto& m : inbox) m.size = 1000;
    archived.size = 1000;
    ASSERT_TRUE(run(b_->register_and_resolve("INBOX", inbox)));
    ASSERT_TRUE(run(b_->register_and_resolve("Archive", {archived})));
    session_->bodies_take_time = true;
    session_->on_bodies = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
      return c.server(uids);
    };
    std::vector<core::ThreadId> threads;
    for (const auto* m : {&inbox[0], &inbox[2], &inbox[3], &archived}) {
      threads.push_back(
          b_->to_thread_header(*m, m->message_id, core::FolderRole::Kind::Inbox).thread_id);
    }
    std::vector<std::optional<Read>> reads(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
      boost::asio::co_spawn(ctx_, b_->fetch_thread_messages(threads[i]),
                            [&reads, i](std::exception_ptr, Read r) { reads[i] = std::move(r); });
    }
    ctx_.restart();
    ctx_.run();
    std::vector<std::string> fetches;
    for (const auto& call : session_->calls) {
      if (call.starts_with("bodies")) fetches.push_back(call);
    }
    EXPECT_EQ(fetches, c.expected_fetches);
    const std::vector<std::vector<std::uint32_t>> members = {{1, 2}, {3}, {4}, {5}};
    for (std::size_t i = 0; i < threads.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(reads[i]);
      if (!c.expected[i].empty()) {
        ASSERT_FALSE(*reads[i]);
        EXPECT_EQ(reads[i]->error().detail(), c.expected[i]);
        continue;
      }
      ASSERT_TRUE(*reads[i]) << reads[i]->error().text();
      ASSERT_EQ((*reads[i])->size(), members[i].size());
      for (std::size_t j = 0; j < members[i].size(); ++j) {
        EXPECT_EQ((**reads[i])[j].subject, "body of " + std::to_string(members[i][j]));
        EXPECT_EQ((**reads[i])[j].thread_id, threads[i]);
      }
    }
  }
}

// A thread read again once a later window brought it a message (as the steps of a first
// sync's backfill do) asks the server for the bodies it has not read lately only. A body is
// never served for a UID of another mailbox, nor once the mailbox's UIDVALIDITY moved.
TEST_F(ReadsTest, AThreadReadAgainAsksOnlyForTheBodiesNotReadLately) {
  auto set_validity = [&](const std::string& mailbox, std::uint32_t validity) {
    b_->with_index([&](MessageIndex& i) {
      i.flushed(mailbox, validity, i.journal_mark());
      return 0;
    });
  };
  // Each body names where and in which generation of the mailbox the server read it.
  int generation = 1;
  session_->on_bodies = [&](const std::string& mailbox, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> out;
    for (auto uid : uids) {
      out.emplace(uid, "From: a@x\r\nSubject: " + mailbox + " " + std::to_string(uid) + " g" +
                           std::to_string(generation) + "\r\n\r\ntext\r\n");
    }
    return SR<std::map<std::uint32_t, std::string>>(std::move(out));
  };
  auto read = [&](const core::ThreadId& thread) {
    session_->calls.clear();
    auto got = run(b_->fetch_thread_messages(thread));
    std::vector<std::string> subjects;
    std::vector<std::string> fetches;
    for (const auto& call : session_->calls) {
      if (call.starts_with("bodies") || call.starts_with("sizes")) fetches.push_back(call);
    }
    if (!got) {
      ADD_FAILURE() << got.error().text();
      return std::pair{subjects, fetches};
    }
    for (const auto& m : *got) subjects.push_back(m.subject.value_or(""));
    return std::pair{subjects, fetches};
  };
  using Seen = std::pair<std::vector<std::string>, std::vector<std::string>>;

  RawMessage first = raw(1, "<c1@x>");
  RawMessage second = raw(2, "<c2@x>");
  second.in_reply_to = "<c1@x>";
  first.size = second.size = 1000;
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {first, second})));
  set_validity("INBOX", 7);
  const core::ThreadId thread =
      b_->to_thread_header(first, "<c1@x>", core::FolderRole::Kind::Inbox).thread_id;
  EXPECT_EQ(read(thread), (Seen{{"INBOX 1 g1", "INBOX 2 g1"}, {"bodies INBOX 1,2"}}));

  // A reply filed in another mailbox under a UID the inbox also has.
  RawMessage third = raw(1, "<c3@x>");
  third.in_reply_to = "<c2@x>";
  third.size = 1000;
  ASSERT_TRUE(run(b_->register_and_resolve("Archive", {third})));
  set_validity("Archive", 7);
  EXPECT_EQ(read(thread),
            (Seen{{"INBOX 1 g1", "INBOX 2 g1", "Archive 1 g1"}, {"bodies Archive 1"}}));
  EXPECT_EQ(read(thread), (Seen{{"INBOX 1 g1", "INBOX 2 g1", "Archive 1 g1"}, {}}));

  // The inbox's UIDs now name other messages.
  generation = 2;
  set_validity("INBOX", 8);
  EXPECT_EQ(read(thread),
            (Seen{{"INBOX 1 g2", "INBOX 2 g2", "Archive 1 g1"}, {"bodies INBOX 1,2"}}));
}

TEST(BodyCacheTest, AParsedMessageIsServedOnlyForItsBodyAndItsInputs) {
  BodyCache cache(80000, 100);
  const BodyCache::ParseInputs inputs{{"\\Seen"}, core::FolderRole::Kind::Inbox, std::nullopt};
  core::Message message;
  message.subject = "kept";
  message.body_text = std::string(100, 't');
  // Not held: nothing to attach the message to.
  cache.put_parsed("INBOX", 7, 1, inputs, message);
  EXPECT_FALSE(cache.get_parsed("INBOX", 7, 1, inputs));
  cache.put("INBOX", 7, 1, std::string(200, 'b'));
  EXPECT_FALSE(cache.get_parsed("INBOX", 7, 1, inputs));
  cache.put_parsed("INBOX", 7, 1, inputs, message);
  // The message takes the body's place.
  EXPECT_FALSE(cache.get("INBOX", 7, 1));
  EXPECT_EQ(cache.bytes(), BodyCache::held_bytes(message));
  auto got = cache.get_parsed("INBOX", 7, 1, inputs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->subject, "kept");
  EXPECT_EQ(got->body_text, message.body_text);
  struct Case {
    const char* name;
    std::string mailbox;
    std::uint32_t validity;
    std::uint32_t uid;
    BodyCache::ParseInputs inputs;
  };
  const std::vector<Case> misses = {
      {"other flags", "INBOX", 7, 1, {{}, core::FolderRole::Kind::Inbox, std::nullopt}},
      {"other role", "INBOX", 7, 1, {{"\\Seen"}, core::FolderRole::Kind::Archive, std::nullopt}},
      {"a fallback date", "INBOX", 7, 1,
       {{"\\Seen"}, core::FolderRole::Kind::Inbox, core::Instant(std::chrono::seconds(5))}},
      {"other UIDVALIDITY", "INBOX", 8, 1, inputs},
      {"other mailbox", "Archive", 7, 1, inputs},
      {"other UID", "INBOX", 7, 2, inputs},
  };
  for (const auto& c : misses) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache.get_parsed(c.mailbox, c.validity, c.uid, c.inputs));
  }
  // Read with other inputs, the body is fetched again: it takes the message's place, and
  // the message parsed from it with those inputs replaces it in turn.
  cache.put("INBOX", 7, 1, std::string(200, 'b'));
  EXPECT_EQ(cache.get("INBOX", 7, 1), std::string(200, 'b'));
  EXPECT_FALSE(cache.get_parsed("INBOX", 7, 1, inputs));
  EXPECT_EQ(cache.bytes(), 200u);
  core::Message unread = message;
  unread.subject = "replaced";
  const BodyCache::ParseInputs no_flags{{}, core::FolderRole::Kind::Inbox, std::nullopt};
  cache.put_parsed("INBOX", 7, 1, no_flags, unread);
  EXPECT_FALSE(cache.get_parsed("INBOX", 7, 1, inputs));
  ASSERT_TRUE(cache.get_parsed("INBOX", 7, 1, no_flags));
  EXPECT_EQ(cache.get_parsed("INBOX", 7, 1, no_flags)->subject, "replaced");
  EXPECT_EQ(cache.size(), 1u);
  // Too large for an eighth of the bound, packed as it is kept: the body stays, unparsed.
  core::Message big = message;
  std::mt19937 rng(3);
  big.body_html = std::string(10000, ' ');
  for (char& c : *big.body_html) c = static_cast<char>(rng());
  cache.put("INBOX", 7, 2, std::string(200, 'c'));
  cache.put_parsed("INBOX", 7, 2, inputs, big);
  EXPECT_EQ(cache.get("INBOX", 7, 2), std::string(200, 'c'));
  EXPECT_FALSE(cache.get_parsed("INBOX", 7, 2, inputs));
}

// A parsed message is kept with its bodies packed and served exactly as it was put, absent
// and empty bodies told apart; what it counts for in the bound is what the packed entry
// holds, so mail text, whose HTML part repeats the plain one, takes a third of its size or less.
TEST(BodyCacheTest, KeepsAParsedMessagesBodiesPackedAndServesThemExactly) {
  const BodyCache::ParseInputs inputs{{}, core::FolderRole::Kind::Inbox, std::nullopt};
  std::string prose;
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"quarterly", "review",   "the",     "of",
                                          "déjà",      "budget",   "meeting", "Grüße",
                                          "and",       "deadline", "backup"};
  while (prose.size() < 6000) prose += words[rng() % words.size()] + (rng() % 9 ? " " : ".\r\n");
  std::string binary(3000, ' ');
  for (char& c : binary) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> html;
  };
  const std::vector<Case> cases = {
      {"text and HTML", prose, "<html><body><p>" + prose + "</p></body></html>"},
      {"text only", prose, std::nullopt},
      {"HTML only", std::nullopt, "<div>" + prose + "</div>"},
      {"no bodies", std::nullopt, std::nullopt},
      {"empty bodies", std::string(), std::string()},
      {"empty text, HTML", std::string(), "<b>x</b>"},
      {"bytes that do not pack", binary, std::string(binary.rbegin(), binary.rend())},
  };
  std::uint32_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodyCache cache(1 << 20, 100);
    core::Message message;
    message.subject = "s";
    message.body_text = c.text;
    message.body_html = c.html;
    cache.put("INBOX", 7, ++uid, "raw");
    cache.put_parsed("INBOX", 7, uid, inputs, message);
    EXPECT_EQ(cache.bytes(), BodyCache::held_bytes(message));
    auto got = cache.get_parsed("INBOX", 7, uid, inputs);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, message);
    // Served again, from the same entry.
    EXPECT_EQ(cache.get_parsed("INBOX", 7, uid, inputs), message);
  }
  core::Message mail;
  mail.body_text = prose;
  mail.body_html = "<html><body><p>" + prose + "</p></body></html>";
  const std::size_t packed = BodyCache::held_bytes(mail) - BodyCache::held_bytes(core::Message{});
  EXPECT_LT(packed, (mail.body_text->size() + mail.body_html->size()) / 3);
}

// Bodies and the messages parsed from them share one bound, each counted once: a parsed
// message smaller than its body leaves room for more, and the entry used least recently
// leaves first whichever it holds.
TEST(BodyCacheTest, BodiesAndParsedMessagesShareOneBound) {
  const BodyCache::ParseInputs inputs{{"\\Seen"}, core::FolderRole::Kind::Inbox, std::nullopt};
  core::Message message;
  message.body_text = std::string(500, 't');
  const std::size_t held = BodyCache::held_bytes(message);
  const std::string body(2 * held, 'b');
  BodyCache cache(10 * body.size(), 100);
  for (std::uint32_t uid = 1; uid <= 10; ++uid) cache.put("INBOX", 7, uid, body);
  EXPECT_EQ(cache.bytes(), 10 * body.size());
  for (std::uint32_t uid = 1; uid <= 10; ++uid) cache.put_parsed("INBOX", 7, uid, inputs, message);
  EXPECT_EQ(cache.bytes(), 10 * held);
  // Half the bound is free again: five more bodies fit beside the ten messages.
  for (std::uint32_t uid = 11; uid <= 15; ++uid) cache.put("INBOX", 7, uid, body);
  EXPECT_EQ(cache.size(), 15u);
  EXPECT_EQ(cache.bytes(), 10 * body.size());
  // One more body pushes out the two messages parsed first.
  cache.put("INBOX", 7, 16, body);
  EXPECT_EQ(cache.size(), 14u);
  EXPECT_LE(cache.bytes(), 10 * body.size());
  for (std::uint32_t uid : {1u, 2u}) EXPECT_FALSE(cache.get_parsed("INBOX", 7, uid, inputs)) << uid;
  for (std::uint32_t uid = 3; uid <= 10; ++uid) {
    EXPECT_TRUE(cache.get_parsed("INBOX", 7, uid, inputs)) << uid;
  }
  for (std::uint32_t uid = 11; uid <= 16; ++uid) EXPECT_EQ(cache.get("INBOX", 7, uid), body) << uid;
}

TEST(BodyCacheTest, KeepsItsBoundsDroppingTheBodyUsedLeastRecently) {
  const std::string hundred(100, 'x');
  {
    SCOPED_TRACE("count bound");
    BodyCache cache(1000, 3);
    for (std::uint32_t uid = 1; uid <= 3; ++uid) cache.put("INBOX", 7, uid, hundred);
    ASSERT_TRUE(cache.get("INBOX", 7, 1));  // now the most recently used
    cache.put("INBOX", 7, 4, hundred);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(cache.get("INBOX", 7, 2));
    for (std::uint32_t uid : {1u, 3u, 4u}) EXPECT_EQ(cache.get("INBOX", 7, uid), hundred) << uid;
  }
  {
    SCOPED_TRACE("byte bound");
    BodyCache cache(1000, 100);
    for (std::uint32_t uid = 1; uid <= 12; ++uid) cache.put("INBOX", 7, uid, std::string(120, 'y'));
    EXPECT_LE(cache.bytes(), 1000u);
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_FALSE(cache.get("INBOX", 7, 4));
    EXPECT_TRUE(cache.get("INBOX", 7, 5));
    // A body over an eighth of the bound would push out too many others.
    cache.put("INBOX", 7, 13, std::string(126, 'z'));
    EXPECT_FALSE(cache.get("INBOX", 7, 13));
    EXPECT_TRUE(cache.get("INBOX", 7, 6));
  }
  {
    SCOPED_TRACE("keys");
    BodyCache cache(1000, 100);
    cache.put("INBOX", 7, 1, "a");
    cache.put("INBOX", 7, 1, "again");  // the body of a UID does not change: held once
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 1u);
    EXPECT_EQ(cache.get("INBOX", 7, 1), "a");
    EXPECT_FALSE(cache.get("INBOX", 8, 1));
    EXPECT_FALSE(cache.get("Archive", 7, 1));
    EXPECT_FALSE(cache.get("INBOX", 7, 2));
  }
}

// A thread read again takes the members it parsed before from the cache, but only while
// what the message is parsed with besides its bytes is unchanged: a flag changed since, or
// another UIDVALIDITY, gives the message as it is now.
TEST_F(ReadsTest, AThreadReadAgainParsesAMemberAgainOnlyWhenItsInputsChanged) {
  int fetched = 0;
  session_->on_bodies = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> out;
    for (auto uid : uids) {
      ++fetched;
      out.emplace(uid, "From: a@x\r\nSubject: s" + std::to_string(uid) + "\r\n\r\ntext " +
                           std::to_string(uid));
    }
    return SR<std::map<std::uint32_t, std::string>>(std::move(out));
  };
  RawMessage first = raw(1, "<p1@x>");
  RawMessage second = raw(2, "<p2@x>");
  second.in_reply_to = "<p1@x>";
  first.size = second.size = 1000;
  ASSERT_TRUE(run(b_->register_and_resolve("INBOX", {first, second})));
  const auto set_validity = [&](std::uint32_t validity) {
    b_->with_index([&](MessageIndex& i) {
      i.flushed("INBOX", validity, i.journal_mark());
      return 0;
    });
  };
  set_validity(7);
  const core::ThreadId thread =
      b_->to_thread_header(first, "<p1@x>", core::FolderRole::Kind::Inbox).thread_id;
  const std::string bare = thread.text.substr(thread.text.find('/') + 1);
  const auto read = [&] {
    auto got = run(b_->fetch_thread_messages(thread));
    std::vector<std::string> out;
    if (!got) {
      ADD_FAILURE() << got.error().text();
      return out;
    }
    for (const auto& m : *got) {
      out.push_back(m.subject.value_or("") + (m.is_read ? " read" : " unread") + " " +
                    m.body_text.value_or("") + " " + m.message_id.text + " " + m.thread_id.text);
    }
    return out;
  };
  const std::vector<std::string> unread = read();
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_TRUE(unread[0].starts_with("s1 unread text 1 ")) << unread[0];
  EXPECT_TRUE(unread[1].starts_with("s2 unread text 2 ")) << unread[1];
  EXPECT_EQ(fetched, 2);

  SCOPED_TRACE("unchanged: the same messages, nothing fetched");
  EXPECT_EQ(read(), unread);
  EXPECT_EQ(fetched, 2);

  SCOPED_TRACE("a flag set since the last read");
  b_->with_index([&](MessageIndex& i) {
    for (auto& [key, meta] : i.thread_members(bare)) {
      if (meta.uid == 2) i.set_flags("INBOX", 2, key, {"\\Seen"});
    }
    return 0;
  });
  std::vector<std::string> one_read = unread;
  one_read[1].replace(0, std::string("s2 unread").size(), "s2 read");
  // The cache kept the message in place of its body: that one member is fetched again.
  EXPECT_EQ(read(), one_read);
  EXPECT_EQ(fetched, 3);
  EXPECT_EQ(read(), one_read);
  EXPECT_EQ(fetched, 3);

  SCOPED_TRACE("another UIDVALIDITY: bodies and messages are read anew");
  set_validity(8);
  EXPECT_EQ(read(), one_read);
  EXPECT_EQ(fetched, 5);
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
