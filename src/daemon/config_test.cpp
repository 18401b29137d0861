#include "daemon/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "store/db.h"
#include "store/encryption.h"
#include "store/store_key.h"

namespace orlin::daemon {
namespace {

TEST(DaemonConfig, DefaultsAreTheOnlyValuesTheDaemonUses) {
  const DaemonConfig c;
  EXPECT_EQ(c.push_wait, std::chrono::seconds(120));
  EXPECT_EQ(c.push_wait_cap, std::chrono::seconds(1740));
  EXPECT_EQ(c.quiet_waits_before_sync, 2u);
  EXPECT_EQ(c.backoff.base, std::chrono::seconds(1));
  EXPECT_EQ(c.backoff.max, std::chrono::seconds(300));
  EXPECT_EQ(c.sync_window, 200u);
  EXPECT_TRUE(c.push_enabled);
  EXPECT_EQ(c.cadence, account::AdaptiveCadence{});
}

TEST(EnvFlag, OnlyOneOrTrueInAnyCaseSwitchesAFlagOn) {
  const struct {
    std::optional<std::string_view> value;
    bool set;
  } cases[] = {
      {"1", true},           {"true", true}, {"TRUE", true},   {"True", true}, {"tRuE", true},
      {std::nullopt, false}, {"", false},    {" 1", false},    {"1 ", false},  {"yes", false},
      {"on", false},         {"2", false},   {"truex", false}, {"tru", false}, {"0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + std::string(*c.value) + "\"" : "absent");
    EXPECT_EQ(writer::flag_value_set(c.value), c.set);
  }
}

class QueueOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlin-queue-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    db_ = dir_ / "mail.db";
    queue_ = dir_ / "orlin-mail-opqueue.sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  QueueOpener keyed_opener() {
    return [this](const fs::path& p) { return store::OpQueueStore::open_with_key(p, &key_); };
  }
  static std::int64_t fixed_ms() { return 1700000000123; }

  fs::path dir_, db_, queue_;
  store::StoreKey key_ = *store::StoreKey::from_hex(std::string(64, 'a'));
};

TEST_F(QueueOpenTest, OpensOrCreatesTheQueueBesideTheDatabase) {
  auto opened = DaemonState::open_or_recover(db_, keyed_opener(), fixed_ms);
  ASSERT_TRUE(opened.has_value());
  EXPECT_FALSE(opened->recovery.has_value());
  EXPECT_EQ(opened->state.db_path, db_);
  EXPECT_TRUE(fs::exists(queue_));
  // The queue works: an op goes in and is read back.
  auto q = opened->state.queue->lock();
  ASSERT_TRUE(q->insert_pending(store::NewOp{"a", R"({"op":"archive"})", "t", std::nullopt}));
  EXPECT_EQ(*q->live_count("a"), 1u);
}

TEST_F(QueueOpenTest, UnusableQueueIsMovedAsideWithItsLogAndAFreshOneStarts) {
  write_file(queue_, "this is not a database at all");
  write_file(fs::path(queue_.string() + "-wal"), "old log");
  const fs::path moved = dir_ / "orlin-mail-opqueue.sqlite.unusable-1700000000123";
  int calls = 0;
  auto opener = [&](const fs::path& p) {
    if (++calls == 2) {
      // What the fresh open finds: the queue and its log moved under the same new name.
      EXPECT_EQ(read_file(moved), "this is not a database at all");
      EXPECT_EQ(read_file(fs::path(moved.string() + "-wal")), "old log");
      EXPECT_FALSE(fs::exists(fs::path(moved.string() + "-shm"))) << "a missing -shm is skipped";
      EXPECT_FALSE(fs::exists(queue_));
      EXPECT_FALSE(fs::exists(fs::path(queue_.string() + "-wal")));
    }
    return store::OpQueueStore::open_with_key(p, &key_);
  };
  auto opened = DaemonState::open_or_recover(db_, opener, fixed_ms);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(opened->recovery.has_value());
  EXPECT_EQ(opened->recovery->moved_to, moved);
  EXPECT_EQ(opened->recovery->reason,
            "corrupt persisted state: file is neither a SQLite database nor whole SQLCipher pages");
  // The moved file went through the store's sweep of plaintext siblings: it is sealed in
  // an encrypted container, and neither it nor its old log stays readable anywhere.
  EXPECT_TRUE(fs::exists(fs::path(moved.string() + ".sealed")));
  for (const auto& e : fs::directory_iterator(dir_)) {
    SCOPED_TRACE(e.path().string());
    const std::string bytes = read_file(e.path());
    EXPECT_EQ(bytes.find("this is not a database"), std::string::npos);
    EXPECT_EQ(bytes.find("old log"), std::string::npos) << "the fresh queue has a fresh log";
  }
  EXPECT_EQ(*opened->state.queue->lock()->live_count("a"), 0u);
  EXPECT_EQ(queue_recovery_notice(*opened->recovery),
            "offline op queue was unusable (corrupt persisted state: file is neither a SQLite "
            "database nor whole SQLCipher pages); moved it to " +
                moved.string() +
                " and started with an empty queue. Any mail changes made while offline and not "
                "yet synced were LOST and must be re-applied.");
}

TEST_F(QueueOpenTest, FailuresThatAreNotTheFilesLeaveItInPlace) {
  using store::StoreError;
  struct Case {
    const char* name;
    StoreError error;
    bool file_present;
    int status;
    bool left_in_place;
  };
  const Case cases[] = {
      {"key rejected", StoreError::key_unavailable(store::KeyClass::Rejected), true, 77, true},
      {"busy", StoreError::unavailable("busy", "database is locked"), true, 1, true},
      {"disk full", StoreError::unavailable("full", "database or disk is full"), true, 1, true},
      {"generic open failure", StoreError::open("unable to open database file"), true, 1, true},
      {"no file at all", StoreError::corrupt("x"), false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(queue_);
    if (c.file_present) write_file(queue_, "pending operations");
    int calls = 0;
    auto opened = DaemonState::open_or_recover(
        db_,
        [&](const fs::path&) -> store::StoreResult<store::OpQueueStore> {
          ++calls;
          return fail(c.error);
        },
        fixed_ms);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().error, c.error);
    EXPECT_EQ(opened.error().left_in_place, c.left_in_place);
    EXPECT_EQ(queue_fatal_status(opened.error()), c.status);
    EXPECT_EQ(calls, 1) << "no second open";
    if (c.file_present) EXPECT_EQ(read_file(queue_), "pending operations");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()),
              c.file_present ? 1 : 0)
        << "nothing was moved";
  }
}

// Real queue files, as the store reports them: only a file that is itself unusable is moved.
TEST_F(QueueOpenTest, RealQueueFilesAreMovedAsideOnlyWhenTheFileIsUnusable) {
  auto make_queue = [&] {
    auto q = store::OpQueueStore::open_with_key(queue_, &key_);
    ASSERT_TRUE(q.has_value());
    ASSERT_TRUE(q->insert_pending(store::NewOp{"a", R"({"op":"archive"})", "t", std::nullopt}));
  };
  auto keyed = [&]() -> std::optional<store::Connection> {
    auto c = store::Connection::open(queue_.string(), store::kStoreOpenFlags);
    if (!c || !store::key_connection(*c, key_)) return std::nullopt;
    return std::move(*c);
  };
  std::optional<store::Connection> holder;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool moved;
    int status;  // when not moved
  };
  const Case cases[] = {
      {"plaintext header over garbage",
       [&] { write_file(queue_, std::string("SQLite format 3\0", 16) + std::string(4080, 'x')); },
       true, 0},
      {"cut in the middle of a page",
       [&] {
         make_queue();
         fs::resize_file(queue_, 100);
       },
       true, 0},
      {"a table the queue cannot use",
       [&] {
         auto c = keyed();
         ASSERT_TRUE(c && c->exec("CREATE TABLE offline_op_queue(x)"));
       },
       true, 0},
      {"held by another writer",
       [&] {
         make_queue();
         holder = keyed();
         ASSERT_TRUE(holder && holder->exec("PRAGMA locking_mode = EXCLUSIVE") &&
                     holder->exec("BEGIN EXCLUSIVE") &&
                     holder->exec("DELETE FROM offline_op_queue"));
       },
       false, 1},
      // A damaged first page looks like another key: kept, and the daemon refuses with 77.
      {"first page damaged",
       [&] {
         make_queue();
         std::string b = read_file(queue_);
         for (std::size_t i = 100; i < 4000; ++i) b[i] = static_cast<char>(b[i] ^ 0x5a);
         write_file(queue_, b);
       },
       false, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.prepare();
    const std::string before = read_file(queue_);
    auto opened = DaemonState::open_or_recover(db_, keyed_opener(), fixed_ms);
    if (c.moved) {
      ASSERT_TRUE(opened.has_value()) << opened.error().error.display();
      ASSERT_TRUE(opened->recovery.has_value());
      EXPECT_EQ(opened->recovery->moved_to,
                dir_ / "orlin-mail-opqueue.sqlite.unusable-1700000000123");
      EXPECT_EQ(*opened->state.queue->lock()->live_count("a"), 0u);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(queue_fatal_status(opened.error()), c.status) << opened.error().error.debug();
    EXPECT_TRUE(opened.error().left_in_place);
    EXPECT_FALSE(fs::exists(dir_ / "orlin-mail-opqueue.sqlite.unusable-1700000000123"));
    if (holder) {
      // The writer gives up its change: the pending operation is still there.
      holder.reset();
      auto q = store::OpQueueStore::open_with_key(queue_, &key_);
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(*q->live_count("a"), 1u);
    } else {
      EXPECT_EQ(read_file(queue_), before);
    }
  }
}

TEST_F(QueueOpenTest, CompanionThatCannotFollowPutsTheQueueBack) {
  write_file(queue_, "garbage");
  write_file(fs::path(queue_.string() + "-wal"), "old log");
  const fs::path moved = dir_ / "orlin-mail-opqueue.sqlite.unusable-1700000000123";
  // A non-empty directory where the log would go makes its rename fail.
  fs::create_directories(fs::path(moved.string() + "-wal") / "occupied");
  int calls = 0;
  auto opener = [&](const fs::path& p) {
    ++calls;
    return store::OpQueueStore::open_with_key(p, &key_);
  };
  auto opened = DaemonState::open_or_recover(db_, opener, fixed_ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(calls, 1) << "no fresh queue beside the old log";
  EXPECT_TRUE(opened.error().left_in_place);
  EXPECT_EQ(queue_fatal_status(opened.error()), 1);
  EXPECT_EQ(read_file(queue_), "garbage");
  EXPECT_EQ(read_file(fs::path(queue_.string() + "-wal")), "old log");
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(QueueOpenTest, SecondOpenFailureIsReportedAndNothingIsRetried) {
  write_file(queue_, "garbage");
  int calls = 0;
  auto opened = DaemonState::open_or_recover(
      db_,
      [&](const fs::path&) -> store::StoreResult<store::OpQueueStore> {
        if (++calls == 1) return fail(store::StoreError::corrupt("not a database"));
        return fail(store::StoreError::unavailable("cantopen", "unable to open database file"));
      },
      fixed_ms);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(opened.error().error.display(),
            "store unavailable (cantopen): unable to open database file");
  EXPECT_EQ(queue_fatal_text(opened.error()),
            "FATAL \u2014 cannot open the durable offline op queue: store unavailable "
            "(cantopen): unable to open database file. Moving the file aside did not help (or "
            "there was no file to move \u2014 check the data directory exists and is "
            "writable). Refusing to start: running with an in-memory queue would silently DROP "
            "every offline mutation on restart.");
}

TEST(DaemonNotices, FatalAndRebuildingTexts) {
  EXPECT_EQ(queue_fatal_text({store::StoreError::key_unavailable(store::KeyClass::Rejected), true}),
            "FATAL \u2014 the durable offline op queue is encrypted and cannot be opened: " +
                store::StoreError::key_unavailable(store::KeyClass::Rejected).display() +
                ". Left in place.");
  EXPECT_EQ(queue_fatal_text({store::StoreError::unavailable("busy", "database is locked"), true}),
            "FATAL \u2014 cannot open the durable offline op queue: store unavailable (busy): "
            "database is locked. The queue file was left in place with its pending operations. "
            "Refusing to start: running with an in-memory queue would silently DROP every "
            "offline mutation on restart.");
  EXPECT_EQ(mail_store_rebuilding_message("/d/mail.db.corrupt-1-2", "corrupt persisted state: x"),
            "Rebuilding your mailbox from the server\u2026 The local mail database was unusable "
            "(corrupt persisted state: x); moved it to /d/mail.db.corrupt-1-2 and started empty. "
            "Messages will be re-downloaded.");
}

}  // namespace
}  // namespace orlin::daemon
