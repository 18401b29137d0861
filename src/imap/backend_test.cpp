// The IMAP backend over a scripted session: state and index loading, registration,
// vanished messages and thread headers, copy location, sync paths and their cursors, the
// pure helpers.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "imap/backend_test_support.h"
#include "imap/ids.h"
#include "imap/imap_backend.h"

namespace orlin::imap {
namespace {

using test::FakeSession;
using test::MemoryIndexStore;
using test::raw;
using test::RecordingSmtp;
using test::run_fake;
using ImapCursor = core::sync_cursor::Imap;

// ---- pure helpers ----

TEST(BackendHelpers, CanonicalFlagsDropRecentSortAndDeduplicate) {
  EXPECT_EQ(canonical_flags({"\\Seen", "\\RECENT", "\\Seen", "\\Answered"}),
            (std::vector<std::string>{"\\Answered", "\\Seen"}));
  EXPECT_EQ(canonical_flags({}), std::vector<std::string>{});
  EXPECT_EQ(canonical_flags({"b", "a", "\\recent"}), (std::vector<std::string>{"a", "b"}));
}

TEST(BackendHelpers, NextUidAfterWindow) {
  struct Case {
    std::uint32_t start, uid_next;
    std::vector<std::uint32_t> fetched;
    std::uint32_t want;
  };
  const std::uint32_t max = 4294967295u;
  const Case cases[] = {
      {1, 1000, {150}, 201},   {1, 50, {}, 50},
      {300, 250, {}, 300},     {1, 1000, {700}, 701},
      {0, 1000, {}, 201},      {57, 1000, {}, 257},
      {max - 5, max, {}, max}, {max - 5, max, {max}, max},
      {10, 20, {5, 30}, 31},
  };
  for (const auto& c : cases) {
    std::vector<RawMessage> fetched;
    for (auto u : c.fetched) fetched.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
    EXPECT_EQ(next_uid_after_window(c.start, c.uid_next, fetched), c.want)
        << c.start << " " << c.uid_next;
  }
}

TEST(BackendHelpers, ImapQuoteEscapesAndDropsLineBreaks) {
  EXPECT_EQ(imap_quote("say \"hi\" \\ there\r\nnext"), "say \\\"hi\\\" \\\\ therenext");
  EXPECT_EQ(imap_quote("naïve"), "naïve");
  EXPECT_EQ(imap_quote(""), "");
}

TEST(BackendHelpers, ParseAddrList) {
  using A = core::EmailAddress;
  struct Case {
    std::string in;
    std::vector<A> want;
  };
  const Case cases[] = {
      {"\"Alice Example\" <alice@example.test>", {A{"Alice Example", "alice@example.test"}}},
      {"bob@example.test", {A{std::nullopt, "bob@example.test"}}},
      {"no address here", {}},
      {"", {}},
      {"\"Doe, John\" <j@x.test>", {A{"John", "j@x.test"}}},
      {" <a@x> , c@y ,, junk", {A{std::nullopt, "a@x"}, A{std::nullopt, "c@y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_addr_list(c.in), c.want);
  }
}

TEST(BackendHelpers, ParseAttachmentId) {
  struct Case {
    std::string id;
    std::optional<std::pair<std::uint32_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"12/3:inline", std::pair{12u, 3ull}},
      {"12/3:regular", std::pair{12u, 3ull}},
      {"12/3", std::pair{12u, 3ull}},
      {"+12/+3", std::pair{12u, 3ull}},
      {"0/1", std::nullopt},
      {"12", std::nullopt},
      {"/3", std::nullopt},
      {"12/", std::nullopt},
      {"-1/3", std::nullopt},
      {"1a/3", std::nullopt},
      {"4294967296/1", std::nullopt},
      {"4294967295/1", std::pair{4294967295u, 1ull}},
      {"5/1/2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = parse_attachment_id(c.id);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), core::ProviderError::Kind::NotFound);
      EXPECT_EQ(r.error().detail(), "invalid attachment_id: \"" + c.id + "\"");
    }
  }
}

TEST(BackendHelpers, MessageDateFallsBackToInternalDate) {
  RawMessage m = raw(1, "<a@x>");
  m.date = "not a date";
  m.internal_date = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  EXPECT_EQ(message_date(m), core::Instant(std::chrono::seconds(1700000000)));
  m.internal_date.reset();
  EXPECT_EQ(message_date(m), std::nullopt);
  m.date = "Mon, 1 Jan 2024 10:00:00 +0100";
  EXPECT_EQ(message_date(m), core::Instant(std::chrono::seconds(1704099600)));
}

// ---- the backend over a fake session ----

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<FakeSession>();
    smtp_ = std::make_shared<RecordingSmtp>();
    session_->on_list_special_use = [] {
      return test::SR<std::vector<MailboxEntry>>(std::vector<MailboxEntry>{
          {"INBOX", "/", {}},
          {"Sent", "/", {"\\Sent"}},
          {"Drafts", "/", {"\\Drafts"}},
          {"Archive", "/", {"\\Archive"}},
          {"Trash", "/", {"\\Trash"}},
          {"Work", "/", {}},
      });
    };
    set_log_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { set_log_sink_for_testing({}); }

  std::shared_ptr<ImapBackend> backend(std::string account = "acct") {
    return std::make_shared<ImapBackend>(ctx_.get_executor(), core::AccountId{std::move(account)},
                                         session_, smtp_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return run_fake(ctx_, std::move(op));
  }
  std::string pub(std::string_view key, std::string_view account = "acct") {
    return ids::published_message_id(account, key);
  }

  boost::asio::io_context ctx_;
  std::shared_ptr<FakeSession> session_;
  std::shared_ptr<RecordingSmtp> smtp_;
  std::vector<std::string> log_;
};

TEST_F(BackendTest, FolderMapIsListedOnceAndAFailedListingIsNotKept) {
  auto b = backend();
  int lists = 0;
  bool failing = true;
  auto entries = session_->on_list_special_use;
  session_->on_list_special_use = [&] {
    ++lists;
    if (failing) return test::SR<std::vector<MailboxEntry>>(fail(SessionError::network("gone")));
    return entries();
  };
  auto first = run(b->folder_map());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), core::ProviderError::Kind::Network);
  // The name-only rule still knows the inbox; a custom name stays custom.
  EXPECT_EQ(run(b->mailbox_role("INBOX")), core::FolderRole(core::FolderRole::Kind::Inbox));
  EXPECT_EQ(run(b->mailbox_delimiter()), ".");
  failing = false;
  auto second = run(b->folder_map());
  ASSERT_TRUE(second);
  auto third = run(b->folder_map());
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get());
  const int after = lists;
  EXPECT_EQ(run(b->mailbox_role("Archive")), core::FolderRole(core::FolderRole::Kind::Archive));
  EXPECT_EQ(lists, after);  // the stored map answers
}

TEST_F(BackendTest, DelimiterIsTheFirstNonBlankCharacterOfTheFirstListedOne) {
  struct Case {
    std::vector<MailboxEntry> entries;
    std::string want;
  };
  const Case cases[] = {
      {{{"INBOX", " /", {}}, {"A.B", ".", {}}}, "/"},
      {{{"INBOX", std::nullopt, {}}, {"X", "  ", {}}, {"A.B", ".", {}}}, "."},
      {{{"INBOX", std::nullopt, {}}, {"A", std::nullopt, {}}}, "."},
      {{{"INBOX", std::nullopt, {}}, {"A", "|", {}}}, "|"},
  };
  for (const auto& c : cases) {
    session_->on_list_special_use = [&] { return test::SR<std::vector<MailboxEntry>>(c.entries); };
    EXPECT_EQ(run(backend()->mailbox_delimiter()), c.want);
  }
}

TEST_F(BackendTest, DisconnectSucceedsWithoutAConnection) {
  auto b = backend();
  EXPECT_TRUE(run(b->disconnect()));
  EXPECT_EQ(session_->calls, std::vector<std::string>{"logout"});
}

TEST_F(BackendTest, RegistrationCachesEveryCopyOnceAndSharesKeysWithinOneCall) {
  auto b = backend();
  // The same message twice in one call (same sender, subject and date): one key, two UIDs.
  auto keys = run(b->register_and_resolve("INBOX", {raw(3, "<a@x>"), raw(9, "<a@x>")}));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], (*keys)[1]);
  EXPECT_EQ(b->cached_copies(pub((*keys)[0])),
            (std::vector<CopyLocation>{{"INBOX", 3}, {"INBOX", 9}}));
  // Fetched again at the same place: nothing doubles.
  ASSERT_TRUE(run(b->register_and_resolve("INBOX", {raw(3, "<a@x>")})));
  ASSERT_TRUE(run(b->register_and_resolve("Archive", {raw(1, "<a@x>")})));
  EXPECT_EQ(b->cached_copies(pub((*keys)[0])),
            (std::vector<CopyLocation>{{"Archive", 1}, {"INBOX", 3}, {"INBOX", 9}}));
  // A different message reusing the Message-ID gets a key of its own.
  auto other = run(b->register_and_resolve("INBOX", {raw(12, "<a@x>", "Other subject")}));
  ASSERT_TRUE(other);
  EXPECT_NE((*other)[0], (*keys)[0]);
}

TEST_F(BackendTest, VanishedCopiesLeaveIndexAndCache) {
  auto b = backend();
  RawMessage parent = raw(1, "<p@x>", "Plan");
  RawMessage reply = raw(2, "<r@x>", "Re: Plan");
  reply.in_reply_to = "<p@x>";
  reply.references = {"<p@x>"};
  auto keys = run(b->register_and_resolve("INBOX", {parent, reply}));
  ASSERT_TRUE(keys);
  const auto thread = b->with_index([&](MessageIndex& i) { return i.tid_of((*keys)[0]); });
  ASSERT_TRUE(thread);
  EXPECT_EQ(b->with_index([&](MessageIndex& i) { return i.tid_of((*keys)[1]); }), thread);
  b->cache_uid_copy("imap/stranger", "INBOX", 77);

  // A UID the index never knew: only the cache loses the pair.
  auto unknown = b->resolve_vanished("INBOX", {77}, 10, 5);
  EXPECT_TRUE(unknown.threads.empty());
  EXPECT_TRUE(unknown.messages.empty());
  EXPECT_TRUE(b->cached_copies("imap/stranger").empty());

  // The reply loses its last copy while its parent stays: the message goes, the thread lives.
  auto gone = b->resolve_vanished("INBOX", {2}, 10, 5);
  EXPECT_EQ(gone.messages, std::vector<core::MessageId>{core::MessageId{pub((*keys)[1])}});
  EXPECT_TRUE(gone.threads.empty());
  EXPECT_TRUE(b->cached_copies(pub((*keys)[1])).empty());

  // The parent goes too: now the thread is gone from INBOX.
  auto last = b->resolve_vanished("INBOX", {1, 1}, 11, 10);
  EXPECT_EQ(last.threads, std::vector<core::ThreadId>{core::ThreadId{"imap/" + *thread}});
  EXPECT_EQ(last.messages, std::vector<core::MessageId>{core::MessageId{pub((*keys)[0])}});
}

TEST_F(BackendTest, ThreadHeaders) {
  auto b = backend();
  // Unknown key: one message, nothing unread, starred from its own flags in any case.
  RawMessage lone = raw(5, "<lone@x>", "Lone", {"\\flagged"});
  lone.attachment_hint = true;
  auto h = b->to_thread_header(lone, "<lone@x>", core::FolderRole::Kind::Archive);
  EXPECT_EQ(h.thread_id.text, "imap/" + ids::thread_id("acct", "<lone@x>"));
  EXPECT_EQ(h.account_id.text, "acct");
  EXPECT_EQ(h.message_count, 1u);
  EXPECT_EQ(h.unread_count, 0u);
  EXPECT_TRUE(h.starred);
  EXPECT_TRUE(h.has_attachment);
  EXPECT_EQ(h.subject, "Lone");
  EXPECT_EQ(h.snippet, std::nullopt);
  EXPECT_EQ(h.participants, (std::vector<core::EmailAddress>{{"Alice", "alice@example.test"}}));
  EXPECT_EQ(h.labels, std::vector<core::FolderRole>{core::FolderRole::Kind::Archive});
  EXPECT_EQ(h.last_message_at, core::Instant(std::chrono::seconds(1704103200)));

  // Known thread: counts and the flag come from the index; a bounce gets its label.
  RawMessage seen = raw(1, "<s@x>", "Topic", {"\\Seen"});
  RawMessage unseen = raw(2, "<u@x>", "Re: Topic", {});
  unseen.in_reply_to = "<s@x>";
  unseen.delivery_status = true;
  auto keys = run(b->register_and_resolve("INBOX", {seen, unseen}));
  ASSERT_TRUE(keys);
  auto t = b->to_thread_header(unseen, (*keys)[1], core::FolderRole::Kind::Inbox);
  EXPECT_EQ(t.message_count, 2u);
  EXPECT_EQ(t.unread_count, 1u);
  EXPECT_FALSE(t.starred);
  EXPECT_EQ(t.labels, (std::vector<core::FolderRole>{core::FolderRole::Kind::Inbox,
                                                     core::FolderRole::custom("delivery-status")}));
  EXPECT_EQ(t.thread_id,
            b->to_thread_header(seen, (*keys)[0], core::FolderRole::Kind::Inbox).thread_id);
}

// A reply (References name only the message it answers) has copies in two mailboxes; the
// message it answers, which names an older root, arrives and later goes. Each time the
// reply moves to another thread, and the header announcing that names every mailbox still
// holding a copy of it, body copy first: no pass of the other copy's mailbox announces
// the reply again (that copy did not change), and the store adds a header's labels to the
// thread's, so a mailbox left out here is missing from the conversation for good. A copy
// this account moved away is no longer where the message is.
TEST_F(BackendTest, AMessageMovedToAnotherThreadIsAnnouncedInEveryMailboxHoldingIt) {
  using K = core::FolderRole::Kind;
  struct Case {
    const char* name;
    std::vector<std::string> reply_in;      // fetch order: the last is the body copy
    std::optional<std::string> moved_away;  // the reply's copy there moved by this account
    std::vector<core::FolderRole> labels;
  };
  const std::vector<Case> kCases{
      {"inbox, then archive", {"INBOX", "Archive"}, std::nullopt, {K::Archive, K::Inbox}},
      {"archive, then inbox", {"Archive", "INBOX"}, std::nullopt, {K::Inbox, K::Archive}},
      {"inbox, then sent", {"INBOX", "Sent"}, std::nullopt, {K::Sent, K::Inbox}},
      {"sent, then inbox", {"Sent", "INBOX"}, std::nullopt, {K::Inbox, K::Sent}},
      {"archive, then inbox moved away", {"Archive", "INBOX"}, "INBOX", {K::Archive}},
  };
  const std::string parent_thread = "imap/" + ids::thread_id("acct", "g2@x");
  const std::string root_thread = "imap/" + ids::thread_id("acct", "g1@x");
  auto ids_of = [](const core::SyncBatch& batch) {
    std::vector<std::string> out;
    for (const auto& h : batch.updated) out.push_back("updated " + h.thread_id.text);
    for (const auto& id : batch.removed) out.push_back("removed " + id.text);
    return out;
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = backend();
    RawMessage reply = raw(7, "<g3@x>", "Ferry timetable");
    reply.in_reply_to = "<g2@x>";
    reply.references = {"<g2@x>"};
    for (const auto& mailbox : c.reply_in) {
      ASSERT_TRUE(run(b->register_and_resolve(mailbox, {reply})));
    }
    if (c.moved_away) run(b->note_moved_copy(pub("<g3@x>"), *c.moved_away, 7, "Trash"));
    core::SyncBatch alone;
    run(b->announce_rethreading(alone));
    EXPECT_EQ(ids_of(alone), std::vector<std::string>{});

    RawMessage parent = raw(1, "<g2@x>", "Ferry timetable");
    parent.in_reply_to = "<g1@x>";
    parent.references = {"<g1@x>"};
    ASSERT_TRUE(run(b->register_and_resolve("INBOX", {parent})));
    core::SyncBatch arrived;
    run(b->announce_rethreading(arrived));
    EXPECT_EQ(ids_of(arrived),
              (std::vector<std::string>{"updated " + root_thread, "removed " + parent_thread}));
    if (!arrived.updated.empty()) {
      EXPECT_EQ(arrived.updated[0].labels, c.labels);
      EXPECT_EQ(arrived.updated[0].message_count, 2u);
    }

    b->resolve_vanished("INBOX", {1}, 10, 5);
    core::SyncBatch gone;
    run(b->announce_rethreading(gone));
    EXPECT_EQ(ids_of(gone),
              (std::vector<std::string>{"updated " + parent_thread, "removed " + root_thread}));
    if (!gone.updated.empty()) {
      EXPECT_EQ(gone.updated[0].labels, c.labels);
      EXPECT_EQ(gone.updated[0].message_count, 1u);
    }
  }
}

// ---- index loading and the sync entry's flush ----

class SyncFixture : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    session_->on_select = [this](const std::string&) { return test::SR<MailboxStatus>(status_); };
  }
  void serve_newest(std::vector<RawMessage> messages, std::uint32_t count) {
    session_->on_newest = [=](const std::string&, std::size_t) {
      return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(
          std::pair{messages, count});
    };
  }
  // A first sync of an INBOX of two messages (UIDVALIDITY 42, UIDNEXT 3, modseq 100) by a
  // backend of its own writing to `store`, as before a restart; the cursor it ends on.
  core::SyncCursor first_inbox_sync(const std::shared_ptr<MemoryIndexStore>& store) {
    auto b = backend();
    b->attach_index_store(store);
    return first_inbox_sync(*b);
  }
  // The same first sync by `b` itself.
  core::SyncCursor first_inbox_sync(ImapBackend& b) {
    status_ = {42, 3, 100};
    serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
    auto first = run(b.sync(std::nullopt));
    EXPECT_TRUE(first) << first.error().text();
    return first ? first->cursor : core::SyncCursor{};
  }
  // Nothing vanished since the cursor, and a UID SEARCH of the mailbox answers `uids`.
  void serve_present(std::vector<std::uint32_t> uids) {
    session_->on_vanished = [](const std::string&, std::uint32_t, std::uint64_t,
                               const std::vector<std::uint32_t>&) {
      return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
    };
    session_->on_search = [uids = std::move(uids)](const std::string&, const std::string&) {
      return test::SR<std::vector<std::uint32_t>>(uids);
    };
  }
  // No message arrived above the cursor's UIDNEXT.
  // The subjects of every message the reads of these threads give, appended in read order.
  void read_subjects(ImapBackend& b, const std::vector<core::ThreadHeader>& threads,
                     std::vector<std::string>& into) {
    for (const auto& header : threads) {
      auto got = run(b.fetch_thread_messages(header.thread_id));
      ASSERT_TRUE(got) << got.error().text();
      for (const auto& m : *got) into.push_back(m.subject.value_or(""));
    }
  }
  void serve_nothing_new() {
    session_->on_since = [](const std::string&, std::uint32_t) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
    };
  }
  MailboxStatus status_{42, 1, std::nullopt};
};

TEST_F(SyncFixture, WithoutAStoreLoadingIsImmediateAndChangesAreDropped) {
  auto b = backend();
  EXPECT_TRUE(run(b->ensure_index_loaded()));
  status_.uid_next = 3;
  serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
  auto batch = run(b->sync(std::nullopt));
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->added.size(), 2u);
  EXPECT_FALSE(b->with_index([](MessageIndex& i) { return i.has_pending("INBOX"); }));
  EXPECT_EQ(b->with_index([](MessageIndex& i) { return i.validity("INBOX"); }), 42u);
}

TEST_F(SyncFixture, PersistedIndexReloadsWithTheSameIdentifiersAndCopies) {
  auto store = std::make_shared<MemoryIndexStore>();
  std::string id_a;
  {
    auto b = backend();
    b->attach_index_store(store);
    status_.uid_next = 3;
    // Two messages with one Message-ID in two mailboxes.
    serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
    auto batch = run(b->sync(std::nullopt));
    ASSERT_TRUE(batch) << batch.error().text();
    serve_newest({raw(7, "<a@x>")}, 1);
    status_.uid_next = 8;
    auto work = run(b->sync(ImapCursor{"Work", 0, 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(work) << work.error().text();
    id_a = pub(b->key_for_copy("INBOX", 1, ""));
    EXPECT_EQ(store->applies, 2);
  }
  const int loads_before = store->loads;
  auto b = backend();
  b->attach_index_store(store);
  ASSERT_TRUE(run(b->ensure_index_loaded()));
  ASSERT_TRUE(run(b->ensure_index_loaded()));
  EXPECT_EQ(store->loads, loads_before + 1);
  EXPECT_EQ(b->cached_copies(id_a), (std::vector<CopyLocation>{{"INBOX", 1}, {"Work", 7}}));
  EXPECT_EQ(pub(b->key_for_copy("Work", 7, "")), id_a);
}

TEST_F(SyncFixture, LoadFailuresAreReturnedAndRetried) {
  auto store = std::make_shared<MemoryIndexStore>();
  store->fail_load = true;
  auto b = backend();
  b->attach_index_store(store);
  auto first = run(b->ensure_index_loaded());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), core::ProviderError::Kind::Store);
  // An unreadable stored mailbox is cleared so the next pass rebuilds it.
  store->fail_load = false;
  store->mailboxes["Broken"] = PersistedMailbox{"Broken", {{3, core::json::Value()}}, 9};
  ASSERT_TRUE(run(b->ensure_index_loaded()));
  EXPECT_EQ(store->loads, 2);
  EXPECT_EQ(store->cleared, std::vector<std::string>{"Broken"});
}

TEST_F(SyncFixture, AFailedIndexWriteFailsThePassAndIsWrittenByTheNext) {
  auto store = std::make_shared<MemoryIndexStore>();
  store->fail_apply = true;
  auto b = backend();
  b->attach_index_store(store);
  status_.uid_next = 2;
  serve_newest({raw(1, "<a@x>")}, 1);
  auto failed = run(b->sync(std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "local store error: IMAP index: disk full");
  EXPECT_TRUE(b->with_index([](MessageIndex& i) { return i.has_pending("INBOX"); }));
  store->fail_apply = false;
  serve_newest({}, 1);
  session_->on_search = [](const std::string&, const std::string&) {
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  };
  ASSERT_TRUE(run(b->sync(std::nullopt)));
  EXPECT_EQ(store->mailboxes["INBOX"].entries.size(), 1u);
  EXPECT_FALSE(b->with_index([](MessageIndex& i) { return i.has_pending("INBOX"); }));
}

TEST_F(SyncFixture, EntriesHandedOverWithTheirBatchStayJournaledUntilTheyAreStored) {
  auto store = std::make_shared<MemoryIndexStore>();
  store->stores_batches = true;
  auto b = backend();
  b->attach_index_store(store);
  status_.uid_next = 2;
  serve_newest({raw(1, "<a@x>")}, 1);
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->index_rows);
  EXPECT_EQ(first->index_rows->mailbox, "INBOX");
  EXPECT_EQ(first->index_rows->uid_validity, 42u);
  ASSERT_EQ(first->index_rows->upserts.size(), 1u);
  EXPECT_EQ(first->index_rows->upserts[0].first, 1u);
  EXPECT_EQ(store->applies, 0);
  // The UIDVALIDITY is known at once: the window's bodies are read under it before the
  // batch is stored.
  EXPECT_EQ(b->with_index([](MessageIndex& i) { return i.validity("INBOX"); }), 42u);

  // The batch was not stored (nothing said so): the next pass hands the entry over again.
  serve_newest({}, 1);
  session_->on_search = [](const std::string&, const std::string&) {
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  };
  auto again = run(b->sync(std::nullopt));
  ASSERT_TRUE(again) << again.error().text();
  ASSERT_TRUE(again->index_rows);
  EXPECT_EQ(again->index_rows->upserts, first->index_rows->upserts);
  EXPECT_GE(again->index_rows->through, first->index_rows->through);

  b->index_rows_stored(*again->index_rows);
  EXPECT_FALSE(b->with_index([](MessageIndex& i) { return i.has_pending("INBOX"); }));
  EXPECT_EQ(b->with_index([](MessageIndex& i) { return i.validity("INBOX"); }), 42u);
  auto quiet = run(b->sync(std::nullopt));
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_FALSE(quiet->index_rows);
  EXPECT_EQ(store->applies, 0);
}

// ---- sync paths ----

TEST_F(SyncFixture, FirstFillOfAnEmptyMailbox) {
  auto b = backend();
  status_ = {42, 1, 7};
  serve_newest({}, 0);
  auto batch = run(b->sync(std::nullopt));
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_TRUE(batch->added.empty());
  EXPECT_EQ(batch->cursor, core::SyncCursor(ImapCursor{"INBOX", 42, 1, 7, std::nullopt}));
  EXPECT_EQ(std::count_if(session_->calls.begin(), session_->calls.end(),
                          [](const std::string& c) { return c.starts_with("search"); }),
            0);
}

TEST_F(SyncFixture, FirstFillRecordsBackfillAndBackfillWalksDown) {
  auto b = backend();
  b->set_sync_window(200);
  status_ = {42, 1001, std::nullopt};
  std::vector<RawMessage> newest;
  for (std::uint32_t u = 801; u <= 1000; ++u)
    newest.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
  serve_newest(newest, 1000);
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->added.size(), 200u);
  EXPECT_EQ(first->cursor, core::SyncCursor(ImapCursor{"INBOX", 42, 1001, std::nullopt, 800}));

  session_->on_seq_range = [](const std::string&, std::uint32_t s, std::uint32_t e) {
    std::vector<RawMessage> out;
    for (std::uint32_t u = s; u <= e; ++u) out.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
    return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{out, 1000u});
  };
  serve_nothing_new();
  core::SyncCursor cursor = first->cursor;
  const std::optional<std::uint32_t> expected_next[] = {600, 400, 200, std::nullopt};
  for (auto want : expected_next) {
    auto step = run(b->sync(cursor));
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(step->added.size(), 200u);
    const auto& c = std::get<ImapCursor>(step->cursor);
    EXPECT_EQ(c.backfill_next_seq, want);
    EXPECT_EQ(c.uid_next, 1001u);
    cursor = step->cursor;
  }
  EXPECT_NE(std::find(session_->calls.begin(), session_->calls.end(), "seq INBOX 1:200"),
            session_->calls.end());
}

// A backfill step taken ahead (while the caller stores the window before it) answers the
// sync of the same cursor without a word to the server, and lists what that sync would. The
// store, busy meanwhile, is asked of the roots the index cannot resolve only then. The step
// is dropped, and taken again, for another cursor, once the index changed meanwhile (another
// mailbox's new mail was registered), or when the store names another thread for a root.
TEST_F(SyncFixture, AStepTakenAheadAnswersItsCursorWhileTheIndexIsUnchanged) {
  enum class Between { Nothing, OtherCursor, OtherMailboxFilled, StoreKnowsTheRoot };
  struct Case {
    const char* name;
    Between between;
    bool passed_again;
  };
  const Case cases[] = {
      {"nothing happened meanwhile", Between::Nothing, false},
      {"the sync asks another cursor", Between::OtherCursor, true},
      {"another mailbox's new mail was registered", Between::OtherMailboxFilled, true},
      {"the store names another thread for a root", Between::StoreKnowsTheRoot, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<MemoryIndexStore>();
    store->stores_batches = true;
    auto b = backend();
    b->attach_index_store(store);
    b->set_sync_window(2);
    status_ = {42, 5, std::nullopt};
    serve_newest({raw(3, "<n3@x>"), raw(4, "<n4@x>")}, 4);
    auto first = run(b->sync(std::nullopt));
    ASSERT_TRUE(first) << first.error().text();
    // UID 1 replies to a message the index has never seen.
    session_->on_seq_range = [](const std::string&, std::uint32_t s, std::uint32_t e) {
      std::vector<RawMessage> out;
      for (std::uint32_t u = s; u <= e; ++u) {
        out.push_back(raw(u, "<n" + std::to_string(u) + "@x>"));
        if (u == 1) {
          out.back().in_reply_to = "<lost@x>";
          out.back().references = {"<lost@x>"};
        }
      }
      return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{out, 4u});
    };
    serve_nothing_new();
    if (c.between == Between::StoreKnowsTheRoot) store->reference_threads["<lost@x>"] = "imap/kept";

    session_->calls.clear();
    store->reference_queries.clear();
    run(b->sync_ahead(first->cursor));
    EXPECT_NE(std::find(session_->calls.begin(), session_->calls.end(), "seq INBOX 1:2"),
              session_->calls.end());
    EXPECT_TRUE(store->reference_queries.empty());
    core::SyncCursor asked = first->cursor;
    if (c.between == Between::OtherCursor) {
      // As if UID 4 had not been seen: the server is asked whether anything is there.
      std::get<ImapCursor>(asked).uid_next = 4;
      session_->on_search = [](const std::string&, const std::string&) {
        return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
      };
    }
    if (c.between == Between::OtherMailboxFilled) {
      serve_newest({raw(1, "<archived@x>")}, 1);
      auto other =
          run(b->sync(core::SyncCursor{ImapCursor{"Archive", 0, 1, std::nullopt, std::nullopt}}));
      ASSERT_TRUE(other) << other.error().text();
      ASSERT_EQ(other->added.size(), 1u);
    }

    session_->calls.clear();
    auto step = run(b->sync(asked));
    ASSERT_TRUE(step) << step.error().text();
    const bool passed_again = std::find(session_->calls.begin(), session_->calls.end(),
                                        "seq INBOX 1:2") != session_->calls.end();
    EXPECT_EQ(passed_again, c.passed_again) << ::testing::PrintToString(session_->calls);
    if (!c.passed_again) EXPECT_TRUE(session_->calls.empty());
    // The root was asked of the store once, whichever pass asked it.
    std::size_t lost_asked = 0;
    for (const auto& q : store->reference_queries) {
      lost_asked += static_cast<std::size_t>(std::count(q.begin(), q.end(), "<lost@x>"));
    }
    EXPECT_EQ(lost_asked, 1u);
    std::map<std::string, std::string> thread_of;
    for (const auto& h : step->added) thread_of[h.subject.value_or("")] = h.thread_id.text;
    ASSERT_EQ(thread_of.size(), 2u);
    ASSERT_TRUE(thread_of.contains("About <n1@x>"));
    EXPECT_EQ(thread_of["About <n1@x>"] == "imap/kept", c.between == Between::StoreKnowsTheRoot);
    const auto& cursor = std::get<ImapCursor>(step->cursor);
    EXPECT_EQ(cursor.backfill_next_seq, std::nullopt);
    EXPECT_EQ(cursor.uid_next, 5u);
  }
}

// A step taken ahead whose window moves a message of an earlier window to another thread
// (n2 arrives replying to n1, and n3, which replied to n2, joins n1's thread) announces
// that move with its own step, as the step would without being taken ahead: the pass of
// another mailbox in between, which found nothing, does not carry it.
TEST_F(SyncFixture, AStepTakenAheadAnnouncesTheMovesItsWindowCausedWithItself) {
  auto threads_of = [](const core::SyncBatch& batch) {
    std::vector<std::string> out;
    for (const auto& h : batch.added) out.push_back("added " + h.thread_id.text);
    for (const auto& h : batch.updated) out.push_back("updated " + h.thread_id.text);
    for (const auto& id : batch.removed) out.push_back("removed " + id.text);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::vector<std::string>> steps;
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "taken ahead" : "taken in turn");
    auto b = backend();
    b->set_sync_window(2);
    status_ = {42, 5, std::nullopt};
    auto n3 = raw(3, "<n3@x>");
    n3.in_reply_to = "<n2@x>";
    n3.references = {"<n2@x>"};
    serve_newest({n3, raw(4, "<n4@x>")}, 4);
    auto first = run(b->sync(std::nullopt));
    ASSERT_TRUE(first) << first.error().text();
    session_->on_seq_range = [](const std::string&, std::uint32_t s, std::uint32_t e) {
      std::vector<RawMessage> out;
      for (std::uint32_t u = s; u <= e; ++u)
        out.push_back(raw(u, "<n" + std::to_string(u) + "@x>"));
      out.back().in_reply_to = "<n1@x>";
      out.back().references = {"<n1@x>"};
      return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{out, 4u});
    };
    serve_nothing_new();
    if (ahead) {
      run(b->sync_ahead(first->cursor));
      // An empty Archive that has not moved: nothing to list, nothing to announce.
      session_->on_status = [](const std::string&) {
        return test::SR<std::optional<MailboxPeek>>(MailboxPeek{{9, 1, std::nullopt}, 0});
      };
      auto archive =
          run(b->sync(core::SyncCursor{ImapCursor{"Archive", 9, 1, std::nullopt, std::nullopt}}));
      ASSERT_TRUE(archive) << archive.error().text();
      EXPECT_EQ(threads_of(*archive), std::vector<std::string>{});
      session_->on_status = nullptr;
    }
    session_->calls.clear();
    auto step = run(b->sync(first->cursor));
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_EQ(session_->calls.empty(), ahead) << ::testing::PrintToString(session_->calls);
    steps.push_back(threads_of(*step));
  }
  ASSERT_EQ(steps.size(), 2u);
  // The move is announced: n3's old thread is gone, and n3 is read with n1's thread.
  EXPECT_NE(std::find_if(steps[0].begin(), steps[0].end(),
                         [](const std::string& s) { return s.starts_with("removed "); }),
            steps[0].end())
      << ::testing::PrintToString(steps[0]);
  EXPECT_EQ(steps[1], steps[0]);
}

// The bodies a first fill or a backfill window brought along are the ones the thread reads
// of that window use: none of them is asked of the server again. A body not brought along
// is asked as before.
TEST_F(SyncFixture, BodiesBroughtAlongWithAWindowAreNotAskedAgain) {
  auto b = backend();
  b->set_sync_window(2);
  status_ = {42, 5, std::nullopt};
  auto message = [](std::uint32_t uid) {
    RawMessage m = raw(uid, "<w" + std::to_string(uid) + "@x>");
    m.size = 100;
    return m;
  };
  auto body = [](std::uint32_t uid, const char* how) {
    return "From: a@x\r\nSubject: " + std::string(how) + " " + std::to_string(uid) + "\r\n\r\ntext\r\n";
  };
  serve_newest({message(3), message(4)}, 4);
  session_->window_bodies["INBOX"] = {{3, body(3, "along")}, {4, body(4, "along")}};
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  session_->on_seq_range = [&](const std::string&, std::uint32_t, std::uint32_t) {
    session_->window_bodies["INBOX"] = {{1, body(1, "along")}};
    return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{std::vector{message(1), message(2)}, 4u});
  };
  serve_nothing_new();
  auto step = run(b->sync(first->cursor));
  ASSERT_TRUE(step) << step.error().text();
  session_->on_bodies = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> out;
    for (auto uid : uids) out.emplace(uid, body(uid, "asked"));
    return test::SR<std::map<std::uint32_t, std::string>>(std::move(out));
  };
  session_->calls.clear();
  std::vector<std::string> subjects;
  read_subjects(*b, first->added, subjects);
  read_subjects(*b, step->added, subjects);
  ASSERT_FALSE(HasFatalFailure());
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"along 1", "along 3", "along 4", "asked 2"}));
  EXPECT_EQ(session_->calls, std::vector<std::string>{"bodies INBOX 2"});
}

// A backfill window whose bodies came along brings older messages of threads met in earlier
// windows: the step asks the bodies of those earlier members the cache does not hold, in one
// fetch, so that the window's thread reads ask the session nothing (where they would wait
// for the next window's read ahead). A member still held is not asked again.
TEST_F(SyncFixture, AStepAsksTheBodiesOfEarlierMembersItsThreadReadsNeed) {
  auto b = backend();
  b->set_sync_window(2);
  status_ = {42, 5, std::nullopt};
  auto message = [](std::uint32_t uid, std::optional<std::uint32_t> replies_to) {
    RawMessage m = raw(uid, "<e" + std::to_string(uid) + "@x>");
    m.size = 100;
    if (replies_to) {
      m.in_reply_to = "<e" + std::to_string(*replies_to) + "@x>";
      m.references = {*m.in_reply_to};
    }
    return m;
  };
  auto body = [](std::uint32_t uid, const char* how) {
    return "From: a@x\r\nSubject: " + std::string(how) + " " + std::to_string(uid) +
           "\r\n\r\ntext\r\n";
  };
  // 3 replies to 1 and 4 to 2; only 3's body came with the first window.
  serve_newest({message(3, 1), message(4, 2)}, 4);
  session_->window_bodies["INBOX"] = {{3, body(3, "along")}};
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  session_->on_seq_range = [&](const std::string&, std::uint32_t, std::uint32_t) {
    session_->window_bodies["INBOX"] = {{1, body(1, "along")}, {2, body(2, "along")}};
    return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(
        std::pair{std::vector{message(1, std::nullopt), message(2, std::nullopt)}, 4u});
  };
  session_->on_bodies = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> out;
    for (auto uid : uids) out.emplace(uid, body(uid, "asked"));
    return test::SR<std::map<std::uint32_t, std::string>>(std::move(out));
  };
  serve_nothing_new();
  session_->calls.clear();
  auto step = run(b->sync(first->cursor));
  ASSERT_TRUE(step) << step.error().text();
  ASSERT_TRUE(step->bodies_at_hand);
  EXPECT_EQ(std::count(session_->calls.begin(), session_->calls.end(), "bodies INBOX 4"), 1)
      << ::testing::PrintToString(session_->calls);
  EXPECT_EQ(std::count_if(session_->calls.begin(), session_->calls.end(),
                          [](const std::string& c) { return c.starts_with("bodies"); }),
            1);

  session_->calls.clear();
  std::vector<std::string> subjects;
  read_subjects(*b, step->added, subjects);
  ASSERT_FALSE(HasFatalFailure());
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"along 1", "along 2", "along 3", "asked 4"}));
  EXPECT_TRUE(session_->calls.empty()) << ::testing::PrintToString(session_->calls);
}

// The bodies of a backfill window read ahead are parsed on the parse pool before the step
// takes the window, and its thread reads use those messages instead of parsing the window's
// bodies again: the same messages a read without the pool gives, none asked of the server.
TEST_F(SyncFixture, AWindowReadAheadIsParsedBeforeItsStepTakesIt) {
  auto message = [](std::uint32_t uid) {
    RawMessage m = raw(uid, "<r" + std::to_string(uid) + "@x>");
    m.size = 100;
    m.flags = {"\\Seen"};
    m.date = "Tue, 15 Dec 2026 10:0" + std::to_string(uid) + ":00 +0000";
    return m;
  };
  auto body = [](std::uint32_t uid, const char* how) {
    return "From: a@x\r\nDate: Tue, 15 Dec 2026 10:0" + std::to_string(uid) +
           ":00 +0000\r\nSubject: " + std::string(how) + " " + std::to_string(uid) +
           "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
           "Content-Type: text/plain\r\n\r\ntext " + std::to_string(uid) +
           "\r\n--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";
  };
  struct Read {
    std::vector<core::Message> messages;
    std::vector<std::string> calls;
  };
  auto backfill = [&](bool pool) {
    auto b = backend();
    b->set_sync_window(2);
    if (pool) b->set_parse_pool(core::BlockingPool(ctx_.get_executor()));
    status_ = {42, 5, std::nullopt};
    serve_newest({message(3), message(4)}, 4);
    session_->window_bodies["INBOX"] = {{3, body(3, "along")}, {4, body(4, "along")}};
    // UID 1's body as read ahead is told apart from the one the step brings, to show which
    // parse its read used; UID 2's is the same.
    session_->read_ahead["INBOX"] = ImapSession::ReadAhead{
        42, {message(1), message(2)}, {{1, body(1, "ahead")}, {2, body(2, "along")}}};
    auto first = run(b->sync(std::nullopt));
    EXPECT_TRUE(first) << first.error().text();
    session_->on_seq_range = [&](const std::string&, std::uint32_t, std::uint32_t) {
      session_->window_bodies["INBOX"] = {{1, body(1, "along")}, {2, body(2, "along")}};
      return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(
          std::pair{std::vector{message(1), message(2)}, 4u});
    };
    serve_nothing_new();
    auto step = run(b->sync(first->cursor));
    EXPECT_TRUE(step) << step.error().text();
    session_->calls.clear();
    Read read;
    for (const auto& header : step->added) {
      auto got = run(b->fetch_thread_messages(header.thread_id));
      EXPECT_TRUE(got) << got.error().text();
      if (got) read.messages.insert(read.messages.end(), got->begin(), got->end());
    }
    std::sort(read.messages.begin(), read.messages.end(),
              [](const auto& x, const auto& y) { return x.message_id.text < y.message_id.text; });
    read.calls = session_->calls;
    session_->read_ahead.clear();
    return read;
  };
  const Read plain = backfill(false);
  const Read ahead = backfill(true);
  EXPECT_TRUE(plain.calls.empty());
  EXPECT_TRUE(ahead.calls.empty());
  ASSERT_EQ(plain.messages.size(), 2u);
  ASSERT_EQ(ahead.messages.size(), 2u);
  std::vector<std::string> subjects;
  for (std::size_t i = 0; i < 2; ++i) {
    subjects.push_back(plain.messages[i].subject.value_or("") + " / " +
                       ahead.messages[i].subject.value_or(""));
    if (ahead.messages[i].subject == plain.messages[i].subject) {
      EXPECT_EQ(ahead.messages[i], plain.messages[i]);
      EXPECT_EQ(ahead.messages[i].attachments.size(), 1u);
      EXPECT_TRUE(ahead.messages[i].is_read);
    }
  }
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"along 1 / ahead 1", "along 2 / along 2"}));
}

TEST_F(SyncFixture, AnEmptyWindowIsConfirmedBySearchBeforeTheCursorMoves) {
  struct Case {
    std::vector<std::uint32_t> search;
    bool ok;
  };
  const Case cases[] = {{{40}, true}, {{57, 60}, false}};
  for (const auto& c : cases) {
    auto b = backend();
    status_ = {42, 1000, std::nullopt};
    serve_nothing_new();
    session_->on_search = [&](const std::string&, const std::string& criteria) {
      if (criteria == "UID 57:*") return test::SR<std::vector<std::uint32_t>>(c.search);
      return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
    };
    session_->on_for_uids = [](const std::string&, const std::vector<std::uint32_t>&) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
    };
    auto batch = run(b->sync(ImapCursor{"INBOX", 42, 57, std::nullopt, std::nullopt}));
    if (c.ok) {
      ASSERT_TRUE(batch) << batch.error().text();
      EXPECT_EQ(std::get<ImapCursor>(batch->cursor).uid_next, 257u);
    } else {
      ASSERT_FALSE(batch);
      EXPECT_EQ(batch.error().detail(),
                "INBOX: the server answered the header FETCH from UID 57 with no messages, but "
                "UID SEARCH finds 2 there — keeping the sync position so they are fetched on a "
                "later cycle");
    }
  }
}

TEST_F(SyncFixture, CursorChecks) {
  auto b = backend();
  auto graph = run(b->sync(core::SyncCursor(core::sync_cursor::Graph{})));
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().kind(), core::ProviderError::Kind::Remote);
  EXPECT_EQ(graph.error().detail(), "IMAP backend given a non-IMAP cursor");

  // A positioned cursor of an older UIDVALIDITY: the mailbox is forgotten, then a resync.
  auto store = std::make_shared<MemoryIndexStore>();
  b->attach_index_store(store);
  ASSERT_TRUE(run(b->register_and_resolve("INBOX", {raw(5, "<a@x>")})));
  auto reset = run(b->sync(ImapCursor{"INBOX", 41, 1200, std::nullopt, std::nullopt}));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind(), core::ProviderError::Kind::CursorInvalid);
  EXPECT_EQ(store->cleared, std::vector<std::string>{"INBOX"});
  EXPECT_TRUE(b->cached_copies(pub("<a@x>")).empty());

  // A fresh placeholder (all zero) is an absent cursor, not a UIDVALIDITY change.
  serve_newest({}, 0);
  auto fresh = run(b->sync(ImapCursor{"INBOX", 0, 0, std::nullopt, std::nullopt}));
  ASSERT_TRUE(fresh) << fresh.error().text();
}

TEST_F(SyncFixture, CondstoreDeltaAppliesFlagsAndVanishedAndNeverPassesTheSelectMark) {
  auto b = backend();
  const core::SyncCursor first = first_inbox_sync(*b);
  status_ = {42, 4, 120};
  session_->on_changed = [](const std::string&, std::uint64_t since) {
    EXPECT_EQ(since, 100u);
    RawMessage m = raw(1, "<a@x>", "", {"\\Seen", "\\Flagged"});
    m.modseq = 110;
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{m});
  };
  session_->on_since = [](const std::string&, std::uint32_t after) {
    EXPECT_EQ(after, 2u);
    RawMessage m = raw(3, "<c@x>");
    m.modseq = 125;  // arrived after the SELECT: the cursor must not pass 120
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{m});
  };
  session_->on_vanished = [](const std::string&, std::uint32_t, std::uint64_t,
                             const std::vector<std::uint32_t>& known) {
    EXPECT_EQ(known, (std::vector<std::uint32_t>{1, 2}));
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{2});
  };
  auto delta = run(b->sync(first));
  ASSERT_TRUE(delta) << delta.error().text();
  EXPECT_EQ(delta->added.size(), 1u);
  ASSERT_EQ(delta->updated.size(), 1u);
  EXPECT_TRUE(delta->updated[0].starred);
  EXPECT_EQ(delta->removed_messages, std::vector<core::MessageId>{core::MessageId{pub("<b@x>")}});
  EXPECT_EQ(delta->cursor, core::SyncCursor(ImapCursor{"INBOX", 42, 4, 120, std::nullopt}));
  EXPECT_EQ(b->with_index([](MessageIndex& i) { return i.live("<a@x>")->flags; }),
            (std::vector<std::string>{"\\Seen", "\\Flagged"}));
}

// A flag pickup asks the server for flags only: the thread header of a message the index
// holds is the one its own fetch gave (subject, sender, date from the index), with the new
// star state and the Content-Type's hint from the answer. A changed message no pass has
// registered yet is read whole by UID before its header is built.
TEST_F(SyncFixture, AFlagPickupBuildsHeadersFromTheIndexAndReadsUnknownMessagesWhole) {
  auto b = backend();
  status_ = {42, 3, 100};
  RawMessage a = raw(1, "<a@x>", "Topic");
  a.from = "Ann <ann@example.test>";
  a.date = "Tue, 2 Jan 2024 11:30:00 +0100";
  serve_newest({a}, 1);
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->added.size(), 1u);

  status_ = {42, 3, 120};
  RawMessage unknown = raw(2, "<u@x>", "Other", {"\\Seen"});
  session_->on_changed = [a, unknown](const std::string&, std::uint64_t) {
    RawMessage starred = a;
    starred.flags = {"\\Flagged"};
    starred.modseq = 110;
    starred.attachment_hint = true;
    RawMessage read = unknown;
    read.modseq = 111;
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{starred, read});
  };
  session_->on_for_uids = [unknown](const std::string&, const std::vector<std::uint32_t>& uids) {
    EXPECT_EQ(uids, std::vector<std::uint32_t>{2});
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{unknown});
  };
  serve_nothing_new();
  serve_present({1, 2});
  auto delta = run(b->sync(first->cursor));
  ASSERT_TRUE(delta) << delta.error().text();
  ASSERT_EQ(delta->updated.size(), 2u);
  core::ThreadHeader want = first->added[0];
  want.starred = true;
  want.has_attachment = true;
  EXPECT_EQ(delta->updated[0], want);
  EXPECT_EQ(delta->updated[1].subject, "Other");
  EXPECT_EQ(delta->updated[1].unread_count, 0u);
  EXPECT_EQ(std::count(session_->calls.begin(), session_->calls.end(), "for-uids INBOX 1"), 1);
}

TEST_F(SyncFixture, AnEmptyVanishedAnswerIsTakenAsNoDeletionOnlyFromAQresyncServer) {
  // A flag change on a CONDSTORE server while <b@x> (UID 2) was expunged. A server without
  // QRESYNC reports no VANISHED at all, so the known range is searched and the deletion
  // found; with QRESYNC the SELECT's VANISHED is the whole answer, so none is searched.
  struct Case {
    bool qresync;
    bool searched;
  };
  for (const auto& c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.qresync);
    auto b = backend();
    session_->qresync = c.qresync;
    const core::SyncCursor first = first_inbox_sync(*b);
    session_->calls.clear();
    status_ = {42, 3, 101};
    session_->on_changed = [](const std::string&, std::uint64_t) {
      RawMessage m = raw(1, "<a@x>", "", {"\\Seen"});
      m.modseq = 101;
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{m});
    };
    serve_nothing_new();
    serve_present({1});
    auto delta = run(b->sync(first));
    ASSERT_TRUE(delta) << delta.error().text();
    EXPECT_EQ(delta->updated.size(), 1u);
    const bool searched = std::find(session_->calls.begin(), session_->calls.end(),
                                    "search INBOX UID 1:2") != session_->calls.end();
    EXPECT_EQ(searched, c.searched);
    EXPECT_EQ(delta->removed_messages,
              c.searched ? std::vector<core::MessageId>{core::MessageId{pub("<b@x>")}}
                         : std::vector<core::MessageId>{});
  }
}

TEST_F(SyncFixture, WithQresyncAnUnchangedMailboxEndsItsPassAtTheSelect) {
  struct Case {
    bool qresync;
    std::uint32_t uid_next;
    std::uint64_t modseq;
    bool read_again;
  };
  const Case cases[] = {
      {true, 3, 100, false},  // nothing moved: no further command
      {false, 3, 100, true},  // without QRESYNC an expunge need not raise the modseq
      {true, 3, 101, true},   // a flag change or an expunge
      {true, 4, 100, true},   // a delivery the server has not yet given a modseq step
  };
  for (const auto& c : cases) {
    auto b = backend();
    session_->qresync = c.qresync;
    const core::SyncCursor first = first_inbox_sync(*b);
    session_->calls.clear();
    status_ = {42, c.uid_next, c.modseq};
    session_->on_changed = [](const std::string&, std::uint64_t) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
    };
    serve_nothing_new();
    serve_present({1, 2});
    auto again = run(b->sync(first));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->added.empty() && again->updated.empty() && again->removed.empty());
    const bool changes_read =
        std::find(session_->calls.begin(), session_->calls.end(), "changed INBOX 100") !=
        session_->calls.end();
    EXPECT_EQ(changes_read, c.read_again) << c.qresync << " " << c.uid_next << " " << c.modseq;
    if (!c.read_again) {
      EXPECT_EQ(session_->calls, std::vector<std::string>{"select INBOX"});
      EXPECT_EQ(again->cursor, first);
    }
  }
}

// A backend started again over its stored index: a mailbox whose STATUS shows the numbers
// of the stored cursor is neither selected nor fetched; one that moved in any of them, or
// whose stored index is missing, gets the full pass.
TEST_F(SyncFixture, ARestartedBackendPassesOverMailboxesWhoseStatusDidNotMove) {
  struct Case {
    const char* what;
    bool qresync;
    MailboxPeek inbox;
    bool index_kept;
    bool selected;
    bool invalid = false;
  };
  const Case cases[] = {
      {"nothing moved", true, {{42, 3, 100}, 2}, true, false},
      {"new mail", true, {{42, 4, 100}, 3}, true, true},
      {"a flag change or expunge only", true, {{42, 3, 101}, 2}, true, true},
      {"a new generation", true, {{43, 3, 100}, 2}, true, true, true},
      {"no QRESYNC to vouch for flags", false, {{42, 3, 100}, 2}, true, true},
      {"the stored index is gone", true, {{42, 3, 100}, 2}, false, true},
  };
  // Told by the index once loaded, or (heads) by the stored mailboxes without loading it.
  for (const bool heads : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (heads ? ", from the stored heads" : ""));
    auto store = std::make_shared<MemoryIndexStore>();
    session_->qresync = c.qresync;
    session_->on_status = nullptr;
    core::SyncCursor inbox;
    core::SyncCursor empty;
    {
      auto b = backend();
      b->attach_index_store(store);
      status_ = {42, 3, 100};
      serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
      auto first = run(b->sync(std::nullopt));
      ASSERT_TRUE(first) << first.error().text();
      inbox = first->cursor;
      status_ = {7, 5, 9};
      serve_newest({}, 0);
      auto work = run(b->sync(ImapCursor{"Work", 0, 1, std::nullopt, std::nullopt}));
      ASSERT_TRUE(work) << work.error().text();
      empty = work->cursor;
    }
    if (!c.index_kept) store->mailboxes.erase("INBOX");
    store->tells_heads = heads;
    const int loads_before = store->loads;

    auto b = backend();
    b->attach_index_store(store);
    session_->calls.clear();
    session_->on_status = [&](const std::string& mailbox) {
      return test::SR<std::optional<MailboxPeek>>(
          mailbox == "INBOX" ? c.inbox : MailboxPeek{{7, 5, 9}, 0});
    };
    status_ = c.inbox.status;
    serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
    session_->on_seq_range = [](const std::string&, std::uint32_t, std::uint32_t) {
      return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(
          std::pair{std::vector<RawMessage>{raw(1, "<a@x>"), raw(2, "<b@x>")}, 2u});
    };
    session_->on_changed = [](const std::string&, std::uint64_t) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
    };
    session_->on_since = [](const std::string&, std::uint32_t) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{raw(3, "<c@x>")});
    };
    serve_present({1, 2, 3});
    session_->on_for_uids = [](const std::string&, const std::vector<std::uint32_t>&) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
    };

    auto again = run(b->sync(inbox));
    const auto& calls = session_->calls;
    EXPECT_EQ(calls.front(), "status INBOX");
    if (c.invalid) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind(), core::ProviderError::Kind::CursorInvalid);
      EXPECT_NE(std::find(calls.begin(), calls.end(), "select INBOX"), calls.end());
      continue;
    }
    ASSERT_TRUE(again) << again.error().text();
    if (c.selected) {
      auto select = std::find(calls.begin(), calls.end(), "select INBOX");
      ASSERT_NE(select, calls.end());
      // And read on from there: a rebuild, the changes or the new mail.
      EXPECT_NE(select + 1, calls.end());
      if (c.inbox.status.uid_next == 4) {
        EXPECT_EQ(again->added.size(), 1u);
        EXPECT_EQ(std::get<ImapCursor>(again->cursor).uid_next, 4u);
      }
      // A pass that reads anything reads it against the whole loaded index.
      EXPECT_EQ(store->loads, loads_before + 1);
    } else {
      EXPECT_EQ(session_->calls, std::vector<std::string>{"status INBOX"});
      EXPECT_EQ(again->cursor, inbox);
      EXPECT_TRUE(again->added.empty() && again->updated.empty() && again->removed.empty());
      EXPECT_EQ(store->loads, loads_before + (heads ? 0 : 1));
    }

    // The empty mailbox is passed over on any server while it stays empty.
    session_->calls.clear();
    auto quiet = run(b->sync(empty));
    ASSERT_TRUE(quiet) << quiet.error().text();
    EXPECT_EQ(session_->calls, std::vector<std::string>{"status Work"});
    EXPECT_EQ(quiet->cursor, empty);
    if (heads && !c.selected) {
      EXPECT_EQ(store->loads, loads_before);
      EXPECT_EQ(store->head_reads, 1);
    }
    // A lookup after passes that loaded nothing loads the index and finds the copies.
    auto found = run(b->lookup_uid(pub(b->key_for_copy("INBOX", 1, "<a@x>"))));
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, (CopyLocation{"INBOX", 1}));
    EXPECT_EQ(store->loads, loads_before + 1);
  }
}

// A restarted backend whose passes found nothing loads its index while it waits for push,
// and the folder discovery before the passes names the stored mailboxes without loading it.
TEST_F(SyncFixture, AnIndexLeftUnloadedByQuietPassesLoadsWhileTheAccountWaits) {
  auto store = std::make_shared<MemoryIndexStore>();
  store->tells_heads = true;
  session_->qresync = true;
  const core::SyncCursor inbox = first_inbox_sync(store);
  ASSERT_FALSE(HasFailure());
  // "Old" is held by the stored index but no longer listed: it keeps its scope so that its
  // pass finds it gone.
  store->mailboxes["Old"] = store->mailboxes["INBOX"];
  store->mailboxes["Old"].mailbox = "Old";
  session_->on_list_special_use = [] {
    return test::SR<std::vector<MailboxEntry>>(std::vector<MailboxEntry>{{"INBOX", "/", {}}});
  };
  const int loads_before = store->loads;
  auto b = backend();
  b->attach_index_store(store);
  auto scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes) << scopes.error().text();
  std::vector<std::string> keys;
  for (const auto& s : *scopes) keys.push_back(s.scope_key);
  EXPECT_EQ(keys, (std::vector<std::string>{"INBOX", "Old"}));
  session_->on_status = [](const std::string&) {
    return test::SR<std::optional<MailboxPeek>>(MailboxPeek{{42, 3, 100}, 2});
  };
  ASSERT_TRUE(run(b->sync(inbox)));
  EXPECT_EQ(store->loads, loads_before);
  EXPECT_FALSE(b->with_index([](MessageIndex& i) { return i.key_at("INBOX", 1).has_value(); }));
  auto pushed = run(b->wait_for_push(std::chrono::milliseconds(0)));
  ASSERT_TRUE(pushed) << pushed.error().text();
  EXPECT_EQ(*pushed, core::PushOutcome::Unsupported);
  EXPECT_EQ(store->loads, loads_before + 1);
  EXPECT_TRUE(b->with_index([](MessageIndex& i) { return i.key_at("INBOX", 1).has_value(); }));
  // Once loaded, the index answers: the heads are not asked again.
  const int heads_before = store->head_reads;
  ASSERT_TRUE(run(b->sync(inbox)));
  ASSERT_TRUE(run(b->list_sync_scopes()));
  EXPECT_EQ(store->head_reads, heads_before);
  EXPECT_EQ(store->loads, loads_before + 1);
}

// The load a push wait starts runs beside the wait: the wait itself, and a pass the stored
// mailboxes answer, end without waiting for a slow load (a large index takes seconds, and
// a wake-up meanwhile would wait for all of it); the index is loaded once, when it ends.
TEST_F(SyncFixture, ASlowIndexLoadHoldsNeitherThePushWaitNorAQuietPass) {
  auto store = std::make_shared<MemoryIndexStore>();
  store->tells_heads = true;
  session_->qresync = true;
  const core::SyncCursor inbox = first_inbox_sync(store);
  ASSERT_FALSE(HasFailure());
  session_->on_status = [](const std::string&) {
    return test::SR<std::optional<MailboxPeek>>(MailboxPeek{{42, 3, 100}, 2});
  };
  WakeSignal gate(ctx_.get_executor());
  store->hold_load = &gate;
  const int loads_before = store->loads;
  auto b = backend();
  b->attach_index_store(store);
  ASSERT_TRUE(run(b->sync(inbox)));

  auto pushed = orlin::testing::run_now(ctx_, b->wait_for_push(std::chrono::milliseconds(0)));
  ASSERT_TRUE(pushed && *pushed) << "the push wait waited for the index load";
  ASSERT_TRUE(**pushed) << (**pushed).error().text();
  EXPECT_EQ(store->loads, loads_before + 1);
  auto quiet = orlin::testing::run_now(ctx_, b->sync(inbox));
  ASSERT_TRUE(quiet && *quiet) << "a quiet pass waited for the index load";
  ASSERT_TRUE(**quiet) << (**quiet).error().text();
  EXPECT_EQ((**quiet)->cursor, inbox);
  // The mailbox the session holds selected (the push wait's inbox) is asked no STATUS: its
  // SELECT answers instead, and an unmoved one does not wait for the load either; one that
  // moved does, since its pass reads against the whole index.
  session_->on_status = [](const std::string&) {
    return test::SR<std::optional<MailboxPeek>>(std::optional<MailboxPeek>{});
  };
  session_->calls.clear();
  status_ = {42, 3, 100};
  auto selected = orlin::testing::run_now(ctx_, b->sync(inbox));
  ASSERT_TRUE(selected && *selected) << "a quiet pass of the selected mailbox waited for the load";
  ASSERT_TRUE(**selected) << (**selected).error().text();
  EXPECT_EQ((**selected)->cursor, inbox);
  EXPECT_EQ(session_->calls, (std::vector<std::string>{"status INBOX", "select INBOX"}));
  status_ = {42, 3, 101};
  session_->on_changed = [](const std::string&, std::uint64_t) {
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
  };
  auto moved = orlin::testing::run_now(ctx_, b->sync(inbox));
  EXPECT_FALSE(moved && *moved) << "a pass of a moved mailbox ended without the index";
  EXPECT_FALSE(b->with_index([](MessageIndex& i) { return i.key_at("INBOX", 1).has_value(); }));

  gate.notify();
  orlin::testing::settle(ctx_);
  status_ = {42, 3, 100};
  EXPECT_TRUE(b->with_index([](MessageIndex& i) { return i.key_at("INBOX", 1).has_value(); }));
  // Loaded: the next wait starts no second load, and the index answers the passes.
  store->hold_load = nullptr;
  ASSERT_TRUE(run(b->wait_for_push(std::chrono::milliseconds(0))));
  ASSERT_TRUE(run(b->sync(inbox)));
  EXPECT_EQ(store->loads, loads_before + 1);
}

// The mailbox the session holds selected (the push wait's inbox) that moved is selected once
// by a restarted backend: the pass reads the SELECT that told it moved, and asks for new
// mail only when that SELECT's UIDNEXT passed the cursor's.
TEST_F(SyncFixture, AMovedMailboxHeldSelectedIsSelectedOncePerPass) {
  struct Case {
    const char* what;
    std::uint32_t uid_next;
    std::vector<std::string> calls;
    std::size_t added;
  };
  const Case cases[] = {
      {"a flag change",
       3,
       {"status INBOX", "select INBOX", "select-held INBOX", "changed INBOX 100",
        "vanished INBOX 100"},
       0},
      {"a flag change and new mail",
       4,
       {"status INBOX", "select INBOX", "select-held INBOX", "changed INBOX 100",
        "vanished INBOX 100", "since INBOX 2"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = std::make_shared<MemoryIndexStore>();
    store->tells_heads = true;
    session_->qresync = true;
    session_->on_status = nullptr;
    const core::SyncCursor inbox = first_inbox_sync(store);
    ASSERT_FALSE(HasFailure());
    auto b = backend();
    b->attach_index_store(store);
    session_->on_status = [](const std::string&) {
      return test::SR<std::optional<MailboxPeek>>(std::optional<MailboxPeek>{});
    };
    status_ = {42, c.uid_next, 101};
    session_->on_changed = [](const std::string&, std::uint64_t) {
      RawMessage m = raw(1, "<a@x>", "", {"\\Flagged"});
      m.modseq = 101;
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{m});
    };
    session_->on_since = [](const std::string&, std::uint32_t) {
      return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{raw(3, "<c@x>")});
    };
    serve_present({1, 2});
    session_->calls.clear();
    auto pass = run(b->sync(inbox));
    ASSERT_TRUE(pass) << pass.error().text();
    // What the mailbox is asked (the index's load may list the folders meanwhile).
    std::vector<std::string> asked = session_->calls;
    std::erase(asked, "list-special-use");
    EXPECT_EQ(asked, c.calls);
    ASSERT_EQ(pass->updated.size(), 1u);
    EXPECT_TRUE(pass->updated.front().starred);
    EXPECT_EQ(pass->added.size(), c.added);
    const auto& next = std::get<ImapCursor>(pass->cursor);
    EXPECT_EQ(next.uid_next, c.uid_next);
    EXPECT_EQ(next.highest_mod_seq, 101u);
  }
}

// The steps of a backfill read the selection the first fill made instead of selecting the
// mailbox for each window; every step still brings its own window of older messages.
TEST_F(SyncFixture, BackfillStepsShareTheFirstFillsSelection) {
  auto b = backend();
  b->set_sync_window(200);
  status_ = {42, 1001, 5};
  session_->qresync = true;
  std::vector<RawMessage> newest;
  for (std::uint32_t u = 801; u <= 1000; ++u)
    newest.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
  serve_newest(newest, 1000);
  session_->on_status = [](const std::string&) {
    return test::SR<std::optional<MailboxPeek>>(MailboxPeek{{42, 1001, 5}, 1000});
  };
  session_->on_seq_range = [](const std::string&, std::uint32_t s, std::uint32_t e) {
    std::vector<RawMessage> out;
    for (std::uint32_t u = s; u <= e; ++u) out.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
    return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{out, 1000u});
  };
  serve_nothing_new();
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first) << first.error().text();
  core::SyncCursor cursor = first->cursor;
  std::vector<std::uint32_t> windows;
  while (std::get<ImapCursor>(cursor).backfill_next_seq) {
    auto step = run(b->sync(cursor));
    ASSERT_TRUE(step) << step.error().text();
    windows.push_back(static_cast<std::uint32_t>(step->added.size()));
    cursor = step->cursor;
  }
  EXPECT_EQ(windows, (std::vector<std::uint32_t>{200, 200, 200, 200}));
  const auto& calls = session_->calls;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "select INBOX"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "select-held INBOX"), 4);
  // A mailbox mid-way through its backfill is never passed over on its STATUS.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("status"); }),
            0);
}

// A backfill reads its windows over a connection of its own, where its mailbox stays
// selected while the account's session serves the other mailboxes. The lane is let go when
// the backfill ends or its connection breaks (the account's session reads that window
// again, and the next step opens another lane), and a server that refuses a second
// connection gets the backfill over the account's session.
TEST_F(SyncFixture, ABackfillReadsItsWindowsOverALaneOfItsOwn) {
  struct Case {
    const char* name;
    bool refuse_lane;       // the first lane's login is refused
    bool lose_second_read;  // the first lane's connection breaks on its second window
    std::vector<std::string> first_lane_windows;
    std::vector<std::string> second_lane_windows;
    std::vector<std::string> account_windows;
  };
  const std::vector<Case> cases = {
      {"lane",
       false,
       false,
       {"seq INBOX 601:800", "seq INBOX 401:600", "seq INBOX 201:400", "seq INBOX 1:200"},
       {},
       {}},
      {"refused",
       true,
       false,
       {},
       {},
       {"seq INBOX 601:800", "seq INBOX 401:600", "seq INBOX 201:400", "seq INBOX 1:200"}},
      {"lost",
       false,
       true,
       {"seq INBOX 601:800", "seq INBOX 401:600"},
       {"seq INBOX 201:400", "seq INBOX 1:200"},
       {"seq INBOX 401:600"}}};
  auto windows_of = [](const test::FakeSession& s) {
    std::vector<std::string> out;
    for (const auto& c : s.calls) {
      if (c.starts_with("seq ")) out.push_back(c);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    status_ = {42, 1001, 5};
    std::vector<RawMessage> newest;
    for (std::uint32_t u = 801; u <= 1000; ++u)
      newest.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
    serve_newest(newest, 1000);
    auto serve_windows = [&](test::FakeSession& s, int break_at) {
      s.on_select = [this](const std::string&) { return test::SR<MailboxStatus>(status_); };
      s.on_since = [](const std::string&, std::uint32_t) {
        return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{});
      };
      s.on_seq_range = [reads = 0, break_at](const std::string&, std::uint32_t from,
                                             std::uint32_t to) mutable {
        if (++reads == break_at) {
          return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(
              fail(SessionError::network("connection reset by peer")));
        }
        std::vector<RawMessage> out;
        for (std::uint32_t u = from; u <= to; ++u)
          out.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
        return test::SR<std::pair<std::vector<RawMessage>, std::uint32_t>>(std::pair{out, 1000u});
      };
    };
    serve_windows(*session_, 0);
    auto first_lane = std::make_shared<test::FakeSession>();
    auto second_lane = std::make_shared<test::FakeSession>();
    serve_windows(*first_lane, c.lose_second_read ? 2 : 0);
    serve_windows(*second_lane, 0);
    if (c.refuse_lane) first_lane->login_error = SessionError::remote("too many connections");
    session_->siblings = {first_lane, second_lane};

    auto b = backend();
    b->set_sync_window(200);
    auto first = run(b->sync(std::nullopt));
    ASSERT_TRUE(first) << first.error().text();
    core::SyncCursor cursor = first->cursor;
    std::vector<std::size_t> added;
    for (int i = 0; i < 10 && std::get<ImapCursor>(cursor).backfill_next_seq; ++i) {
      auto step = run(b->sync(cursor));
      ASSERT_TRUE(step) << step.error().text();
      added.push_back(step->added.size());
      cursor = step->cursor;
    }
    EXPECT_EQ(added, (std::vector<std::size_t>{200, 200, 200, 200}));
    EXPECT_EQ(std::get<ImapCursor>(cursor).backfill_next_seq, std::nullopt);
    EXPECT_EQ(windows_of(*first_lane), c.first_lane_windows);
    EXPECT_EQ(windows_of(*second_lane), c.second_lane_windows);
    EXPECT_EQ(windows_of(*session_), c.account_windows);
    // Beyond its first fill, the account's session selects the mailbox only for the windows
    // it reads itself.
    EXPECT_EQ(std::count(session_->calls.begin(), session_->calls.end(), "select-held INBOX"),
              static_cast<std::ptrdiff_t>(c.account_windows.size()));
    // Every lane that logged in is logged out; a refused one is not tried again.
    for (const auto* lane : {first_lane.get(), second_lane.get()}) {
      if (lane->calls.empty() || c.refuse_lane) continue;
      EXPECT_EQ(lane->calls.front(), "login");
      EXPECT_EQ(lane->calls.back(), "logout");
    }
    if (c.refuse_lane) {
      EXPECT_EQ(first_lane->calls, std::vector<std::string>{"login"});
      EXPECT_TRUE(second_lane->calls.empty());
    }
  }
}

TEST_F(SyncFixture, WithoutCondstoreFlagsAreReReadAndDeletionsFoundBySearch) {
  auto b = backend();
  status_ = {42, 81, std::nullopt};
  std::vector<RawMessage> eighty;
  for (std::uint32_t u = 1; u <= 80; ++u)
    eighty.push_back(raw(u, "<m" + std::to_string(u) + "@x>"));
  serve_newest(eighty, 80);
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first);
  serve_nothing_new();
  std::vector<std::uint32_t> asked;
  session_->on_for_uids = [&](const std::string&, const std::vector<std::uint32_t>& uids) {
    asked = uids;
    std::vector<RawMessage> out;
    for (auto u : uids) {
      out.push_back(raw(u, "<m" + std::to_string(u) + "@x>", "",
                        u == 70 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{}));
    }
    return test::SR<std::vector<RawMessage>>(out);
  };
  session_->on_search = [](const std::string&, const std::string& criteria) {
    EXPECT_EQ(criteria, "UID 1:80");
    std::vector<std::uint32_t> present;
    for (std::uint32_t u = 1; u <= 80; ++u) {
      if (u != 5) present.push_back(u);
    }
    return test::SR<std::vector<std::uint32_t>>(present);
  };
  auto step = run(b->sync(first->cursor));
  ASSERT_TRUE(step) << step.error().text();
  // The 50 newest and the next chunk of older ones: here the 30 left, so every message.
  ASSERT_EQ(asked.size(), 80u);
  EXPECT_EQ(*std::min_element(asked.begin(), asked.end()), 1u);
  ASSERT_EQ(step->updated.size(), 1u);
  EXPECT_EQ(step->removed_messages, std::vector<core::MessageId>{core::MessageId{pub("<m5@x>")}});
  EXPECT_EQ(step->removed.size(), 1u);
  EXPECT_TRUE(b->cached_copies(pub("<m5@x>")).empty());
}

TEST_F(SyncFixture, AMailboxTheServerNoLongerHasIsForgottenAndItsThreadsLeaveIt) {
  auto store = std::make_shared<MemoryIndexStore>();
  auto b = backend();
  b->attach_index_store(store);
  status_.uid_next = 3;
  serve_newest({raw(1, "<a@x>"), raw(2, "<b@x>")}, 2);
  ASSERT_TRUE(run(b->sync(std::nullopt)));
  status_.uid_next = 9;
  // <a@x> has a copy in both mailboxes; <w@x> lives in Work alone.
  serve_newest({raw(7, "<a@x>"), raw(8, "<w@x>")}, 2);
  auto work = run(b->sync(ImapCursor{"Work", 0, 0, std::nullopt, std::nullopt}));
  ASSERT_TRUE(work) << work.error().text();
  const core::SyncCursor work_cursor = work->cursor;
  const auto thread_of = [&](std::string_view mailbox, std::uint32_t uid) {
    const std::string key = b->key_for_copy(mailbox, uid, "");
    auto tid = b->with_index([&](MessageIndex& i) { return i.tid_of(key); });
    EXPECT_TRUE(tid) << key;
    return core::ThreadId{"imap/" + tid.value_or("")};
  };
  const core::ThreadId thread_a = thread_of("INBOX", 1);
  const core::ThreadId thread_w = thread_of("Work", 8);

  // A SELECT that says Work does not exist, before any discovery has listed the folders
  // without it (it may have been renamed: its messages are about to be found under the new
  // name), fails the pass and forgets nothing.
  const auto gone_select = [](const std::string&) {
    return test::SR<MailboxStatus>(fail(
        SessionError::remote("SELECT Work refused by the server (NO): Mailbox doesn't exist: Work")));
  };
  session_->on_select = gone_select;
  auto early = run(b->sync(work_cursor));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), core::ProviderError::Kind::NotFound);
  EXPECT_EQ(early.error().detail(),
            "mailbox \"Work\" no longer exists on the server; the folders are listed again before "
            "its messages are forgotten");
  EXPECT_EQ(b->cached_copies(pub("<w@x>")), (std::vector<CopyLocation>{{"Work", 8}}));
  EXPECT_TRUE(store->cleared.empty());
  session_->on_select = {};

  // Another client deleted Work: the listing no longer has it, but the index does, so it
  // stays a sync scope (not a folder of the tree) until its pass has forgotten it.
  session_->on_list_special_use = [] {
    return test::SR<std::vector<MailboxEntry>>(
        std::vector<MailboxEntry>{{"INBOX", "/", {}}, {"Archive", "/", {"\\Archive"}}});
  };
  const auto keys_of = [](const std::vector<core::SyncScope>& scopes) {
    std::vector<std::string> out;
    for (const auto& s : scopes) out.push_back(s.scope_key);
    return out;
  };
  auto scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes);
  EXPECT_EQ(keys_of(*scopes), (std::vector<std::string>{"INBOX", "Archive", "Work"}));
  EXPECT_EQ(scopes->back().role, core::FolderRole::custom("Work"));
  auto tree = run(b->list_folder_tree());
  ASSERT_TRUE(tree);
  EXPECT_EQ(keys_of(*tree), (std::vector<std::string>{"INBOX", "Archive"}));

  // Failures that do not say the mailbox is gone fail the pass and forget nothing.
  const SessionError kept[] = {
      SessionError::remote("SELECT Work refused by the server (NO): [SERVERBUG] try later"),
      SessionError::network("connection lost during SELECT"),
      SessionError::remote("SELECT Nonexistent refused by the server (BAD): syntax"),
  };
  for (const auto& e : kept) {
    SCOPED_TRACE(e.text);
    session_->on_select = [&](const std::string&) { return test::SR<MailboxStatus>(fail(e)); };
    EXPECT_FALSE(run(b->sync(work_cursor)));
    EXPECT_EQ(b->cached_copies(pub("<w@x>")), (std::vector<CopyLocation>{{"Work", 8}}));
  }

  session_->on_select = gone_select;
  const auto listings = std::count(session_->calls.begin(), session_->calls.end(),
                                   std::string("list-special-use"));
  auto gone = run(b->sync(work_cursor));
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->cursor, work_cursor);
  std::vector<core::ThreadId> removed = gone->removed;
  std::sort(removed.begin(), removed.end());
  std::vector<core::ThreadId> want{thread_a, thread_w};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_EQ(gone->removed_messages, std::vector<core::MessageId>{core::MessageId{pub("<w@x>")}});
  EXPECT_TRUE(gone->added.empty());
  EXPECT_TRUE(gone->updated.empty());
  EXPECT_EQ(b->cached_copies(pub("<a@x>")), (std::vector<CopyLocation>{{"INBOX", 1}}));
  EXPECT_TRUE(b->cached_copies(pub("<w@x>")).empty());
  EXPECT_EQ(store->cleared, std::vector<std::string>{"Work"});
  EXPECT_FALSE(store->mailboxes.contains("Work"));
  // The folder map is listed again on its next use.
  EXPECT_EQ(run(b->mailbox_role("Archive")), core::FolderRole::Kind::Archive);
  EXPECT_EQ(std::count(session_->calls.begin(), session_->calls.end(),
                       std::string("list-special-use")),
            listings + 1);
  scopes = run(b->list_sync_scopes());
  ASSERT_TRUE(scopes);
  EXPECT_EQ(keys_of(*scopes), (std::vector<std::string>{"INBOX", "Archive"}));
}

// ---- copy location ----

TEST_F(BackendTest, LookupPrefersByRoleThenUidAndHonoursThePreferredMailbox) {
  auto b = backend();
  const std::string m = "imap/msg";
  b->cache_uid_copy(m, "INBOX", 7);
  b->cache_uid_copy(m, "Work", 3);
  EXPECT_EQ(*run(b->lookup_uid(m)), (CopyLocation{"INBOX", 7}));
  const std::string n = "imap/other";
  b->cache_uid_copy(n, "Sent", 2);
  b->cache_uid_copy(n, "Archive", 1);
  EXPECT_EQ(*run(b->lookup_uid(n)), (CopyLocation{"Sent", 2}));
  b->cache_uid_copy(m, "Work", 2);
  EXPECT_EQ(*run(b->lookup_uid_pref(m, "WORK")), (CopyLocation{"Work", 2}));
  const std::string z = "imap/zero";
  b->cache_uid_copy(z, "INBOX", 0);
  auto zero = run(b->lookup_uid(z));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().detail(), "message imap/zero maps to invalid UID 0");
  EXPECT_TRUE(session_->calls.empty());
}

TEST_F(BackendTest, UnknownCopiesAreConfirmedOnTheServerByMessageId) {
  auto b = backend();
  const std::string m = pub("<hit@x>");
  // The server refuses UID SEARCH HEADER: the plain search with the quoted criteria follows.
  session_->on_search_header = [](const std::string&, const std::string&, const std::string& v) {
    EXPECT_EQ(v, "");
    return test::SR<std::vector<std::uint32_t>>(fail(SessionError::remote("BAD")));
  };
  session_->on_search = [](const std::string& mailbox, const std::string& criteria) {
    EXPECT_EQ(criteria, "HEADER Message-ID \"\"");
    if (mailbox == "Work")
      return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 4, 9});
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  };
  session_->on_header_field = [](const std::string&, const std::vector<std::uint32_t>&,
                                 const std::string&) {
    return test::SR<std::vector<std::pair<std::uint32_t, std::optional<std::string>>>>(
        std::vector<std::pair<std::uint32_t, std::optional<std::string>>>{
            {0, "<hit@x>"}, {4, "<other@x>"}, {9, " <hit@x> "}});
  };
  auto found = run(b->lookup_uid(m));
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, (CopyLocation{"Work", 9}));
  EXPECT_EQ(b->cached_copies(m), (std::vector<CopyLocation>{{"Work", 9}}));
  auto none = run(b->lookup_uid(pub("<absent@x>")));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().detail(), "no IMAP UID known for message " + pub("<absent@x>"));

  // With the folder listing failing only INBOX is searched.
  auto c = backend();
  session_->on_list_special_use = [] {
    return test::SR<std::vector<MailboxEntry>>(fail(SessionError::network("down")));
  };
  session_->calls.clear();
  EXPECT_FALSE(run(c->lookup_uid(m)));
  EXPECT_EQ(std::count_if(session_->calls.begin(), session_->calls.end(),
                          [](const std::string& s) { return s.starts_with("search-header"); }),
            1);
  EXPECT_EQ(session_->calls[1], "search-header INBOX Message-ID ");
}

TEST_F(BackendTest, MovedMessagesAreFollowedAndNeverLookedForElsewhere) {
  auto b = backend();
  const std::string m = pub("<mv@x>");
  b->cache_uid_copy(m, "INBOX", 10);
  b->cache_uid_copy(m, "Work", 4);
  run(b->note_moved_copy(m, "INBOX", 10, "Archive"));
  b->cache_uid_copy(m, "Trash", 1);  // another copy elsewhere does not count
  // Not visible in Archive yet.
  session_->on_search_header = [](const std::string&, const std::string&, const std::string&) {
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{});
  };
  // The cache still holds copies elsewhere: those answer, best role first.
  EXPECT_EQ(*run(b->lookup_uid(m)), (CopyLocation{"Trash", 1}));
  EXPECT_EQ(b->cached_copies(m), (std::vector<CopyLocation>{{"Trash", 1}, {"Work", 4}}));
  auto moved = b->moved_copies().latest(m);
  ASSERT_TRUE(moved);
  auto following =
      run(b->moved_copy_now(m, moved->second, moved->first, "no other mailbox's copy is used"));
  ASSERT_FALSE(following);
  EXPECT_EQ(following.error().detail(),
            "message " + m +
                " was moved from INBOX to Archive, and its copy in Archive is not "
                "found yet (UID 10 no longer exists in INBOX); no other mailbox's copy is used");
  // Two copies confirmed in the destination: the larger UID is taken and cached.
  session_->on_search_header = [](const std::string&, const std::string&, const std::string&) {
    return test::SR<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{3, 8});
  };
  session_->on_header_field = [](const std::string&, const std::vector<std::uint32_t>& uids,
                                 const std::string&) {
    std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
    for (auto u : uids) out.emplace_back(u, "<mv@x>");
    return test::SR<decltype(out)>(out);
  };
  auto now = run(b->moved_copy_now(m, moved->second, moved->first, "n"));
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (CopyLocation{"Archive", 8}));
  const auto cached = b->cached_copies(m);
  EXPECT_NE(std::find(cached.begin(), cached.end(), CopyLocation{"Archive", 8}), cached.end());
}

// Flags another client changed on two messages of a three-message thread reach each message
// from the index, without a word to the server: the same messages with the same read, star
// and folder state as a fetch of the thread would give. A thread with a moved member (whose
// copy must be found on the server first) and a thread not synced are left out.
TEST_F(SyncFixture, MessageStatesAnswerEachMessageOfAThreadFromTheIndexAlone) {
  auto b = backend();
  status_ = {42, 4, 100};
  RawMessage a = raw(1, "<a@x>", "Topic", {"\\Seen"});
  RawMessage r1 = raw(2, "<r1@x>", "Re: Topic");
  r1.in_reply_to = "<a@x>";
  RawMessage r2 = raw(3, "<r2@x>", "Re: Topic", {"\\Seen"});
  r2.in_reply_to = "<a@x>";
  serve_newest({a, r1, r2}, 3);
  auto first = run(b->sync(std::nullopt));
  ASSERT_TRUE(first);

  status_ = {42, 4, 120};
  session_->on_changed = [r1, a](const std::string&, std::uint64_t) {
    RawMessage read_starred = r1;
    read_starred.flags = {"\\Seen", "\\Flagged"};
    read_starred.modseq = 110;
    RawMessage unread = a;
    unread.flags = {};
    unread.modseq = 111;
    return test::SR<std::vector<RawMessage>>(std::vector<RawMessage>{read_starred, unread});
  };
  serve_nothing_new();
  serve_present({1, 2, 3});
  auto delta = run(b->sync(first->cursor));
  ASSERT_TRUE(delta) << delta.error().text();
  ASSERT_FALSE(delta->updated.empty());
  const core::ThreadId thread = delta->updated[0].thread_id;

  const std::size_t asked = session_->calls.size();
  auto states = run(b->message_states({thread, core::ThreadId{"imap/not-synced"}}));
  ASSERT_TRUE(states) << states.error().text();
  EXPECT_EQ(session_->calls.size(), asked);
  auto by_id = [](const core::MessageState& x, const core::MessageState& y) {
    return x.message_id.text < y.message_id.text;
  };
  std::sort(states->begin(), states->end(), by_id);
  const std::vector<core::FolderRole> inbox{core::FolderRole::Kind::Inbox};
  std::vector<core::MessageState> want{
      {core::MessageId{pub("<a@x>")}, thread, inbox, false, false},
      {core::MessageId{pub("<r1@x>")}, thread, inbox, true, true},
      {core::MessageId{pub("<r2@x>")}, thread, inbox, true, false},
  };
  std::sort(want.begin(), want.end(), by_id);
  EXPECT_EQ(*states, want);

  // What a fetch of the thread stores for each message.
  session_->on_bodies = [](const std::string&, const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::string> out;
    const char* mids[] = {"", "<a@x>", "<r1@x>", "<r2@x>"};
    for (auto uid : uids) {
      out.emplace(uid, std::string("Message-ID: ") + mids[uid] +
                           "\r\nFrom: Alice <alice@example.test>\r\nSubject: Topic\r\n\r\nHi\r\n");
    }
    return test::SR<std::map<std::uint32_t, std::string>>(out);
  };
  auto fetched = run(b->fetch_thread_messages(thread));
  ASSERT_TRUE(fetched) << fetched.error().text();
  std::vector<core::MessageState> from_fetch;
  for (const auto& m : *fetched) {
    from_fetch.push_back({m.message_id, m.thread_id, m.labels, m.is_read, m.is_starred});
  }
  std::sort(from_fetch.begin(), from_fetch.end(), by_id);
  EXPECT_EQ(from_fetch, want);

  run(b->note_moved_copy(pub("<r2@x>"), "INBOX", 3, "Archive"));
  auto after_move = run(b->message_states({thread}));
  ASSERT_TRUE(after_move);
  EXPECT_TRUE(after_move->empty());
}

}  // namespace
}  // namespace orlin::imap
