#include "transfer/import_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "store/store_key.h"
#include "transfer/test_support.h"

namespace orlin::transfer {
namespace {

using core::ImportPhaseWire;
using testing::TempDir;
using testing::write_file;

std::string mbox_of(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages)
    out += "From sender@example.org Tue Dec  1 10:00:00 2026\n" + m + "\n\n";
  return out;
}

std::vector<std::string> numbered(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(testing::message("<m" + std::to_string(i) + "@example.org>",
                                   "Subject " + std::to_string(i), "Body " + std::to_string(i)));
  }
  return out;
}

// Sets the job's cancel flag once `after` messages are done.
class CancellingReporter final : public ImportReporter {
 public:
  CancellingReporter(std::shared_ptr<std::atomic<bool>> flag, std::uint64_t after)
      : flag_(std::move(flag)), after_(after) {}
  void report(const ImportProgress& p) override {
    seen.push_back(p);
    if (p.messages_done >= after_) flag_->store(true);
  }
  std::vector<ImportProgress> seen;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::uint64_t after_;
};

// Small batches, so that a cancel lands inside a file of a few hundred messages.
constexpr std::size_t kBatch = 64;

class ImportRunnerTest : public ::testing::Test {
 protected:
  ImportRunnerTest() {
    auto opened = testing::open_store(dir_.file("mail.sqlite"));
    raw_ = opened.get();
    store_ = std::make_shared<MutexImportStore>(std::move(opened));
  }

  ImportRequest request(const fs::path& source, std::string account = "acct") {
    ImportRequest r;
    r.account_id = std::move(account);
    r.source = source;
    r.checkpoint_path =
        checkpoint_path_for(dir_.path() / "import-checkpoints", r.account_id, source.string());
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    r.batch_messages = kBatch;
    return r;
  }

  Result<ImportProgress, ImportError> run(const ImportRequest& r, ImportReporter& reporter) {
    SharedStoreImportSink sink(r.account_id, store_);
    return run_import(r, sink, reporter);
  }
  Result<ImportProgress, ImportError> run(const ImportRequest& r) {
    testing::RecordingReporter reporter;
    return run(r, reporter);
  }

  std::vector<core::Message> stored(const std::string& key, const std::string& account = "acct") {
    auto id = core::MessageId{import_message_id(account, key)};
    auto m = raw_->stored_message(id);
    EXPECT_TRUE(m);
    std::vector<core::Message> out;
    if (m && *m) out.push_back(**m);
    return out;
  }

  std::int64_t message_rows() {
    return *raw_->connection().query_int64("SELECT COUNT(*) FROM message");
  }

  TempDir dir_;
  store::SqliteMailStore* raw_ = nullptr;
  std::shared_ptr<MutexImportStore> store_;
};

TEST_F(ImportRunnerTest, MboxImportStoresEachMessageOnceAsItsOwnThread) {
  auto msgs = numbered(3);
  msgs.push_back(testing::message("<m1@example.org>", "Other body, same id", "x"));
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(msgs));
  testing::RecordingReporter reporter;
  auto done = run(request(src), reporter);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->phase, ImportPhaseWire::Done);
  EXPECT_EQ(done->messages_done, 4u);
  EXPECT_EQ(done->messages_total, 4u);
  EXPECT_EQ(done->imported, 3u);
  EXPECT_EQ(done->skipped, 1u);
  EXPECT_EQ(done->failed, 0u);
  EXPECT_EQ(done->bytes_done, fs::file_size(src));
  EXPECT_EQ(done->bytes_total, fs::file_size(src));
  EXPECT_EQ(done->eta_secs, 0u);
  EXPECT_EQ(message_rows(), 3);

  auto m = stored("mid:<m1@example.org>");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subject, "Subject 1");
  EXPECT_EQ(m[0].thread_id.text, m[0].message_id.text);
  EXPECT_EQ(m[0].message_id.text.substr(0, 7), "import/");
  EXPECT_FALSE(m[0].is_read);
  EXPECT_EQ(m[0].labels, std::vector<core::FolderRole>{core::FolderRole::custom("Imported")});
  ASSERT_TRUE(m[0].message_id_header);

  // Phases in order: detecting, parsing, committing..., done.
  ASSERT_GE(reporter.seen.size(), 3u);
  EXPECT_EQ(reporter.seen[0].phase, ImportPhaseWire::Detecting);
  EXPECT_EQ(reporter.seen[1].phase, ImportPhaseWire::Parsing);
  EXPECT_EQ(reporter.seen[2].phase, ImportPhaseWire::Committing);
  EXPECT_EQ(reporter.seen.back().phase, ImportPhaseWire::Done);

  // The same file into a second account: every message again, under other ids.
  auto other = run(request(src, "acct2"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->imported, 3u);
  EXPECT_EQ(message_rows(), 6);
}

TEST_F(ImportRunnerTest, CancelledImportResumesAtItsOffsetWithoutRewritingStoredRows) {
  const auto msgs = numbered(130);
  const fs::path src = dir_.file("big.mbox");
  write_file(src, mbox_of(msgs));
  auto req = request(src);
  // One batch a transaction: two batches share one only when the second is parsed by the
  // time the first is written, so with two the second and the short third could be stored
  // together before the cancel, and the whole file imported.
  req.span_batches = 1;
  // Cancelled during the second batch: the batch is finished first.
  CancellingReporter canceller(req.cancel, 100);
  auto first = run(req, canceller);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ImportError::cancelled_error());
  const std::uint64_t handled = 2 * kBatch;
  auto cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->messages_done, handled);
  const std::string file = testing::read_file(src);
  const auto start_of = [&](std::uint64_t n) {
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < n; ++i) pos = file.find("From sender", pos + 1);
    return pos;
  };
  EXPECT_EQ(cp->byte_offset, start_of(handled));
  EXPECT_EQ(message_rows(), static_cast<std::int64_t>(handled));

  // What the user does meanwhile survives the resume.
  ASSERT_TRUE(
      raw_->set_message_starred("acct", stored("mid:<m5@example.org>")[0].message_id, true));

  // A crash after message 128 left the checkpoint behind, at message 100.
  ImportCheckpoint behind = *cp;
  behind.byte_offset = start_of(100);
  behind.messages_done = behind.imported = 100;
  ASSERT_TRUE(save_checkpoint(req.checkpoint_path, behind));

  req.cancel->store(false);
  testing::RecordingReporter reporter;
  auto second = run(req, reporter);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->messages_total, std::nullopt);  // a resumed run does not count
  EXPECT_EQ(second->messages_done, 130u);
  EXPECT_EQ(second->skipped, handled - 100);
  EXPECT_EQ(second->imported, 100 + 130 - handled);
  EXPECT_EQ(message_rows(), 130);
  EXPECT_TRUE(stored("mid:<m5@example.org>")[0].is_starred);
}

TEST_F(ImportRunnerTest, BatchesParsedAheadKeepTheOrderOfTheSerialWalk) {
  // Later batches repeat Message-IDs of earlier ones with other content: they are parsed
  // before the earlier batch is stored, and must still be skipped, the first copy kept.
  auto msgs = numbered(3 * kBatch + 10);
  msgs[kBatch + 6] = testing::message("<m5@example.org>", "Second copy", "changed");
  msgs[2 * kBatch + 1] = testing::message("<m5@example.org>", "Third copy", "changed");
  // And an earlier batch holds the first copy of a message of the last batch.
  msgs[2 * kBatch + 2] = testing::message("<m200@example.org>", "Earlier copy of 200", "x");
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(msgs));
  const auto n = static_cast<std::uint64_t>(msgs.size());

  struct Case {
    const char* name;
    std::string account;
    std::size_t parsing_batches;
  };
  const Case cases[] = {{"parsed, then stored", "serial", 0},
                        {"parsed ahead", "ahead", 2},
                        {"parsed far ahead", "far", 8}};
  std::vector<std::vector<ImportProgress>> runs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = request(src, c.account);
    req.parsing_batches = c.parsing_batches;
    testing::RecordingReporter reporter;
    auto done = run(req, reporter);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->messages_done, n);
    EXPECT_EQ(done->imported, n - 3);
    EXPECT_EQ(done->skipped, 3u);
    EXPECT_EQ(done->bytes_done, fs::file_size(src));
    const auto five = stored("mid:<m5@example.org>", c.account);
    ASSERT_EQ(five.size(), 1u);
    EXPECT_EQ(five[0].subject, "Subject 5");
    const auto two_hundred = stored("mid:<m200@example.org>", c.account);
    ASSERT_EQ(two_hundred.size(), 1u);
    EXPECT_EQ(two_hundred[0].subject, "Earlier copy of 200");
    auto cp = load_checkpoint(req.checkpoint_path);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->byte_offset, fs::file_size(src));
    EXPECT_EQ(cp->messages_done, n);
    // Progress message by message, in source order, the same whichever way it was parsed.
    std::vector<ImportProgress> counted;
    for (auto p : reporter.seen) {
      if (p.phase != ImportPhaseWire::Committing) continue;
      p.eta_secs.reset();
      counted.push_back(std::move(p));
    }
    ASSERT_EQ(counted.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(counted[i].messages_done, i + 1);
    runs.push_back(std::move(counted));
  }
  EXPECT_EQ(message_rows(), static_cast<std::int64_t>(3 * (n - 3)));
  for (std::size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) {
      EXPECT_EQ(runs[r][i].bytes_done, runs[0][i].bytes_done) << i;
      EXPECT_EQ(runs[r][i].skipped, runs[0][i].skipped) << i;
    }
  }
}

TEST(PrepareBatch, ParsingInSlicesGivesWhatOneThreadGives) {
  // Copies of one message inside the batch, one of them across the slices' boundaries.
  auto texts = numbered(7);
  texts[4] = texts[1];
  texts[6] = texts[1];
  auto batch_of = [&] {
    std::vector<RawImportMessage> batch;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      RawImportMessage m;
      m.bytes = texts[i];
      m.index = i;
      batch.push_back(std::move(m));
    }
    return batch;
  };
  const PreparedBatch one = prepare_batch(batch_of(), "acct", 1);
  for (std::size_t workers : {2u, 3u, 16u}) {
    SCOPED_TRACE(workers);
    const PreparedBatch sliced = prepare_batch(batch_of(), "acct", workers);
    ASSERT_EQ(sliced.items.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE(i);
      const PreparedMessage& item = sliced.items[i];
      EXPECT_EQ(item.key, one.items[i].key);
      EXPECT_EQ(item.first, one.items[i].first);
      // Every first copy is parsed, under the identifier its key gives; no copy is.
      ASSERT_EQ(item.built.has_value(), !item.first.has_value());
      EXPECT_TRUE(sliced.raw[i].bytes.empty());
      if (!item.built) continue;
      EXPECT_EQ(item.id.text, import_message_id("acct", item.key));
      EXPECT_EQ(item.built->delta.messages.at(0).message,
                one.items[i].built->delta.messages.at(0).message);
    }
  }
  EXPECT_EQ(one.items[4].first, 1u);
  EXPECT_EQ(one.items[6].first, 1u);
}

TEST_F(ImportRunnerTest, BatchesSharingATransactionEndAsEachStoredAlone) {
  // Three batches; the last repeats a message of the first with other content.
  auto texts = numbered(12);
  texts[10] = testing::message("<m2@example.org>", "Second copy", "changed");
  auto batches_of = [&](const std::string& account) {
    std::vector<PreparedBatch> out;
    for (std::size_t from = 0; from < texts.size(); from += 4) {
      std::vector<RawImportMessage> raw;
      for (std::size_t i = from; i < from + 4; ++i) {
        RawImportMessage m;
        m.bytes = texts[i];
        m.index = i;
        m.offset = 100 * (i + 1);
        raw.push_back(std::move(m));
      }
      out.push_back(prepare_batch(std::move(raw), account));
    }
    return out;
  };
  struct Run {
    std::vector<ImportProgress> seen;
    std::vector<std::uint64_t> offsets;  // the offset of the last message of each report
  };
  auto run_batches = [&](const std::string& account, bool shared) {
    ImportRequest req = request(dir_.file("unused.mbox"), account);
    ImportProgress progress;
    ImportCheckpoint checkpoint;
    IngestContext ctx{req, progress, checkpoint, ImportClock::now()};
    SharedStoreImportSink sink(account, store_);
    testing::RecordingReporter reporter;
    Run out;
    auto reported = [&](const RawImportMessage& last) { out.offsets.push_back(last.offset); };
    std::vector<PreparedBatch> batches = batches_of(account);
    if (shared) {
      std::size_t next = 1;
      store_prepared_batches(
          batches[0],
          [&]() -> PreparedBatch* {
            // Asked with the batches before written but not committed.
            EXPECT_TRUE(raw_->connection().in_transaction());
            return next < batches.size() ? &batches[next++] : nullptr;
          },
          sink, ctx, reporter, true, reported);
      EXPECT_EQ(next, batches.size());
      EXPECT_FALSE(raw_->connection().in_transaction());
    } else {
      for (auto& b : batches) {
        store_prepared_batch(b, sink, ctx, reporter, true);
        reported(b.raw.back());
      }
    }
    for (auto& p : reporter.seen) p.eta_secs.reset();
    out.seen = std::move(reporter.seen);
    return out;
  };
  auto expect_same = [](const Run& shared, const Run& alone) {
    // Shared, the messages are reported as each transaction commits them, whichever batch
    // it ends in.
    ASSERT_FALSE(shared.offsets.empty());
    EXPECT_EQ(shared.offsets.back(), alone.offsets.back());
    EXPECT_TRUE(std::is_sorted(shared.offsets.begin(), shared.offsets.end(),
                               std::less_equal<std::uint64_t>()));
    ASSERT_EQ(shared.seen.size(), alone.seen.size());
    for (std::size_t i = 0; i < alone.seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(shared.seen[i].messages_done, alone.seen[i].messages_done);
      EXPECT_EQ(shared.seen[i].bytes_done, alone.seen[i].bytes_done);
      EXPECT_EQ(shared.seen[i].imported, alone.seen[i].imported);
      EXPECT_EQ(shared.seen[i].skipped, alone.seen[i].skipped);
      EXPECT_EQ(shared.seen[i].failed, alone.seen[i].failed);
      EXPECT_EQ(shared.seen[i].error, alone.seen[i].error);
    }
  };

  const Run alone = run_batches("alone", false);
  const Run shared = run_batches("shared", true);
  ASSERT_EQ(alone.seen.size(), texts.size());
  EXPECT_EQ(alone.seen.back().imported, 11u);
  EXPECT_EQ(alone.seen.back().skipped, 1u);
  EXPECT_EQ(alone.offsets, (std::vector<std::uint64_t>{400, 800, 1200}));
  expect_same(shared, alone);
  const auto two = stored("mid:<m2@example.org>", "shared");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].subject, "Subject 2");

  // A message the store refuses in the last batch rolls the shared transaction back; each
  // batch is then written as it would be alone, and only that message fails.
  ASSERT_TRUE(raw_->connection().exec(
      "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON message WHEN NEW.subject = 'Subject 9' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  const Run refused_alone = run_batches("refused alone", false);
  const Run refused_shared = run_batches("refused shared", true);
  EXPECT_EQ(refused_alone.seen.back().imported, 10u);
  EXPECT_EQ(refused_alone.seen.back().failed, 1u);
  expect_same(refused_shared, refused_alone);
  EXPECT_TRUE(stored("mid:<m9@example.org>", "refused shared").empty());
  for (int i : {0, 5, 11}) {
    EXPECT_EQ(stored("mid:<m" + std::to_string(i) + "@example.org>", "refused shared").size(),
              1u);
  }
  ASSERT_TRUE(raw_->connection().exec("DROP TRIGGER refuse_one"));
  EXPECT_EQ(message_rows(), 4 * 11 - 2);
}

TEST_F(ImportRunnerTest, ShortFirstBatchIsCommittedAloneAndTheResumeTakesTheRest) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(numbered(200)));
  auto req = request(src);
  req.first_batch_messages = 8;
  CancellingReporter canceller(req.cancel, 1);  // cancelled once the first batch is stored
  ASSERT_FALSE(run(req, canceller));
  // The first batch alone, or with the full one after it when that was parsed in time.
  const auto stored_first = static_cast<std::uint64_t>(message_rows());
  ASSERT_TRUE(stored_first == 8 || stored_first == 8 + kBatch) << stored_first;
  const auto cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->messages_done, stored_first);

  req.cancel->store(false);
  auto resumed = run(req);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->messages_done, 200u);
  EXPECT_EQ(resumed->skipped, 0u);
  EXPECT_EQ(message_rows(), 200);
}

TEST_F(ImportRunnerTest, ReplacedSourceStartsFreshAndSkipsWhatIsStored) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(numbered(200)));
  auto req = request(src);
  CancellingReporter canceller(req.cancel, 55);  // one batch stored, or two in one transaction
  ASSERT_FALSE(run(req, canceller));
  const auto stored_first = static_cast<std::uint64_t>(message_rows());
  ASSERT_TRUE(stored_first == kBatch || stored_first == 2 * kBatch) << stored_first;
  const auto cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp);
  ASSERT_GT(cp->byte_offset, 0u);

  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::uint64_t imported;
    std::uint64_t skipped;
  };
  // Larger, with new messages first: resuming at the old offset would lose them.
  auto larger = numbered(10, 1000);
  for (auto& m : numbered(200)) larger.push_back(m);
  const Case cases[] = {
      {"shrunk", numbered(20), 0, 20},
      {"replaced by a larger file", larger, 10 + 200 - stored_first, stored_first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_checkpoint(req.checkpoint_path, *cp));
    write_file(src, mbox_of(c.messages));
    req.cancel->store(false);
    auto done = run(req);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->messages_total, c.messages.size());
    EXPECT_EQ(done->messages_done, c.messages.size());
    EXPECT_EQ(done->imported, c.imported);
    EXPECT_EQ(done->skipped, c.skipped);
  }
  EXPECT_EQ(message_rows(), 210);
}

TEST_F(ImportRunnerTest, MaildirFlagsAndOrder) {
  const fs::path md = dir_.file("Maildir");
  fs::create_directories(md / "cur");
  fs::create_directories(md / "new");
  fs::create_directories(md / "tmp");
  write_file(md / "cur" / "1.host:2,SF", testing::message("<a@x>", "seen and flagged", "a"));
  write_file(md / "cur" / "2.host:2,", testing::message("<b@x>", "plain", "b"));
  write_file(md / "cur" / ".hidden:2,S", testing::message("<h@x>", "hidden", "h"));
  write_file(md / "new" / "3.host:2,S", testing::message("<c@x>", "new", "c"));
  write_file(md / "new" / "4.host", "  \n");
  write_file(md / "tmp" / "5.host", testing::message("<t@x>", "tmp", "t"));
  auto done = run(request(md));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->messages_total, 4u);
  EXPECT_EQ(done->imported, 3u);
  EXPECT_EQ(done->failed, 1u);
  EXPECT_EQ(done->bytes_total, std::nullopt);
  auto a = stored("mid:<a@x>");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].is_read);
  EXPECT_TRUE(a[0].is_starred);
  auto c = stored("mid:<c@x>");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_FALSE(c[0].is_read);
  EXPECT_TRUE(stored("mid:<h@x>").empty());
  EXPECT_TRUE(stored("mid:<t@x>").empty());
}

TEST_F(ImportRunnerTest, MaildirEntriesThatCannotBeReadFailInTheirPlaceAmongBatches) {
  // The walk reads ahead of the batches it stores: an entry that holds no message counts
  // as failed only once every message before it is counted, in source order, naming its
  // own file, and the messages after it go on in batches.
  const fs::path md = dir_.file("Maildir");
  fs::create_directories(md / "cur");
  fs::create_directories(md / "new");
  fs::create_directories(md / "tmp");
  const int n = 3 * static_cast<int>(kBatch) + 10;
  const std::set<int> blank = {0, 5, static_cast<int>(kBatch) - 1, static_cast<int>(kBatch),
                               2 * static_cast<int>(kBatch) + 3, n - 1};
  auto name = [](int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d.host:2,", i);
    return std::string(buf);
  };
  for (int i = 0; i < n; ++i) {
    write_file(md / "cur" / name(i),
               blank.contains(i) ? std::string("  \n")
                                 : testing::message("<m" + std::to_string(i) + "@x>",
                                                    "Subject " + std::to_string(i), "b"));
  }
  testing::RecordingReporter reporter;
  auto done = run(request(md), reporter);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->messages_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(done->failed, blank.size());
  EXPECT_EQ(done->imported, n - blank.size());
  EXPECT_EQ(message_rows(), static_cast<std::int64_t>(n - blank.size()));

  std::uint64_t last = 0;
  std::uint64_t failed = 0;
  for (const auto& p : reporter.seen) {
    if (p.messages_done == last) continue;
    ASSERT_EQ(p.messages_done, last + 1);
    const int i = static_cast<int>(last);
    last = p.messages_done;
    SCOPED_TRACE(i);
    if (blank.contains(i)) {
      ++failed;
      EXPECT_EQ(p.current_file, (md / "cur" / name(i)).string());
    }
    EXPECT_EQ(p.failed, failed);
    EXPECT_EQ(p.imported, p.messages_done - failed);
  }
  EXPECT_EQ(last, static_cast<std::uint64_t>(n));

  // Cancelled part way and run again, the walk counts each entry once.
  auto req = request(md, "acct2");
  req.span_batches = 1;
  CancellingReporter canceller(req.cancel, kBatch + 1);
  ASSERT_FALSE(run(req, canceller));
  const auto cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp && cp->entries_done);
  EXPECT_GT(*cp->entries_done, 0u);
  EXPECT_LT(*cp->entries_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(cp->messages_done, *cp->entries_done);
  req.cancel->store(false);
  auto resumed = run(req);
  ASSERT_TRUE(resumed) << resumed.error().text;
  EXPECT_EQ(resumed->messages_total, static_cast<std::uint64_t>(n));
  EXPECT_EQ(resumed->messages_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(resumed->failed, blank.size());
  EXPECT_EQ(resumed->imported, n - blank.size());
  EXPECT_EQ(resumed->skipped, 0u);
}

TEST_F(ImportRunnerTest, CheckpointKeepsUpWithEveryTransaction) {
  // A job stopped at any moment resumes after what it stored: whenever the store lock is
  // taken, the checkpoint on disk holds every stored message but those of the transaction
  // before, whose save may still be under way. Saved only after a whole span of batches,
  // the checkpoint lagged by up to all of them (4,096), and a resumed job counted its own
  // messages as skipped.
  const int n = 6000;
  const fs::path src = dir_.file("big.mbox");
  write_file(src, mbox_of(numbered(n)));
  ImportRequest req = request(src);
  req.batch_messages = ImportRequest{}.batch_messages;
  class Watcher final : public ImportStore {
   public:
    Watcher(ImportStore& inner, store::SqliteMailStore& raw, const ImportRequest& req)
        : inner_(inner), raw_(raw), req_(req) {}
    bool with_lock(const std::function<void(store::MailStore&)>& job) override {
      return inner_.with_lock([&](store::MailStore& s) {
        const auto cp = load_checkpoint(req_.checkpoint_path);
        const std::int64_t counted = cp ? static_cast<std::int64_t>(cp->imported) : 0;
        const std::int64_t rows =
            *raw_.connection().query_int64("SELECT COUNT(*) FROM message");
        max_lag = std::max(max_lag, rows - counted);
        if (rows > 0) ++holds;
        job(s);
      });
    }
    std::int64_t max_lag = 0;
    std::size_t holds = 0;

   private:
    ImportStore& inner_;
    store::SqliteMailStore& raw_;
    const ImportRequest& req_;
  };
  auto watcher = std::make_shared<Watcher>(*store_, *raw_, req);
  SharedStoreImportSink sink(req.account_id, watcher);
  testing::RecordingReporter reporter;
  auto done = run_import(req, sink, reporter);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->imported, static_cast<std::uint64_t>(n));
  EXPECT_GT(watcher->holds, 2u);
  EXPECT_LT(watcher->max_lag, static_cast<std::int64_t>(req.batch_messages));
}

TEST_F(ImportRunnerTest, EmlSourcesAndTheirFailures) {
  const fs::path emls = dir_.file("emls");
  fs::create_directories(emls);
  write_file(emls / "a.eml", testing::message("", "no id", "same bytes"));
  write_file(emls / "b.eml", testing::message("", "no id", "same bytes"));
  write_file(emls / "c.eml", testing::message("", "no id", "same bytes!"));
  write_file(emls / "d.eml", "");
  auto done = run(request(emls));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->messages_total, 4u);
  EXPECT_EQ(done->imported, 2u);
  EXPECT_EQ(done->skipped, 1u);
  EXPECT_EQ(done->failed, 1u);
  EXPECT_EQ(done->error, "skipped malformed " + (emls / "d.eml").string());

  const fs::path one = dir_.file("one.eml");
  write_file(one, "Subject: html only\nContent-Type: text/html\n\n<p>Hello <b>there</b></p>");
  done = run(request(one));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->imported, 1u);
  EXPECT_EQ(done->messages_total, std::nullopt);

  const fs::path notes = dir_.file("notes.txt");
  write_file(notes, mbox_of(numbered(2)));
  done = run(request(notes));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->imported, 2u);

  struct Case {
    const char* name;
    fs::path source;
    std::string error;
  };
  write_file(dir_.file("plain.txt"), "Subject: hi\n\n");
  fs::create_directories(dir_.file("empty-dir"));
  const Case cases[] = {
      {"missing", dir_.file("none.mbox"), "No such file or directory (os error 2)"},
      {"unknown file", dir_.file("plain.txt"),
       "could not detect import format for " + dir_.file("plain.txt").string()},
      {"unknown directory", dir_.file("empty-dir"),
       "could not detect import format for " + dir_.file("empty-dir").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingReporter reporter;
    auto r = run(request(c.source), reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    ASSERT_EQ(reporter.seen.size(), 1u);
    EXPECT_EQ(reporter.seen[0].phase, ImportPhaseWire::Detecting);
  }
}

TEST_F(ImportRunnerTest, EmlFolderIsStoredInBatchesAndResumesAfterACancel) {
  const fs::path emls = dir_.file("emls");
  fs::create_directories(emls);
  const int n = 3 * static_cast<int>(kBatch) + 10;
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d.eml", i);
    write_file(emls / name, testing::message("<e" + std::to_string(i) + "@x>",
                                             "Subject " + std::to_string(i), "b"));
  }
  auto req = request(emls);
  req.span_batches = 1;  // one batch a transaction, so that the cancel lands after the second
  // Counts the holds of the store lock that stored messages: each is one transaction.
  class WriteCounter final : public ImportStore {
   public:
    WriteCounter(ImportStore& inner, store::SqliteMailStore& raw) : inner_(inner), raw_(raw) {}
    bool with_lock(const std::function<void(store::MailStore&)>& job) override {
      return inner_.with_lock([&](store::MailStore& s) {
        const auto before = rows();
        job(s);
        if (rows() != before) ++writes;
      });
    }
    std::size_t writes = 0;

   private:
    std::int64_t rows() { return *raw_.connection().query_int64("SELECT COUNT(*) FROM message"); }
    ImportStore& inner_;
    store::SqliteMailStore& raw_;
  };
  auto counter = std::make_shared<WriteCounter>(*store_, *raw_);
  std::size_t& commits = counter->writes;
  auto run_counting = [&](ImportReporter& reporter) {
    commits = 0;
    SharedStoreImportSink sink(req.account_id, counter);
    return run_import(req, sink, reporter);
  };

  CancellingReporter canceller(req.cancel, kBatch + 1);
  auto first = run_counting(canceller);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ImportError::cancelled_error());
  EXPECT_EQ(commits, 2u);
  const std::uint64_t handled = 2 * kBatch;
  EXPECT_EQ(message_rows(), static_cast<std::int64_t>(handled));
  auto cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->messages_done, handled);
  EXPECT_EQ(cp->imported, handled);
  EXPECT_EQ(cp->byte_offset, 0u);

  EXPECT_EQ(cp->entries_done, handled);

  // The resumed walk goes on after the files handled: none is counted twice, and the
  // cancelled run's messages are not taken for copies found stored.
  req.cancel->store(false);
  testing::RecordingReporter reporter;
  auto second = run_counting(reporter);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(commits, 2u);
  EXPECT_EQ(second->messages_total, static_cast<std::uint64_t>(n));
  EXPECT_EQ(second->messages_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(second->imported, static_cast<std::uint64_t>(n));
  EXPECT_EQ(second->skipped, 0u);
  EXPECT_EQ(second->failed, 0u);
  EXPECT_EQ(message_rows(), n);
  cp = load_checkpoint(req.checkpoint_path);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->messages_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(cp->entries_done, static_cast<std::uint64_t>(n));
  // Progress message by message, in the files' order.
  std::uint64_t last = handled;
  for (const auto& p : reporter.seen) {
    if (p.phase != ImportPhaseWire::Committing || p.messages_done == last) continue;
    ASSERT_EQ(p.messages_done, last + 1);
    last = p.messages_done;
  }
  EXPECT_EQ(last, static_cast<std::uint64_t>(n));

  // Run again once complete, or over a folder whose files changed, the walk starts over
  // with its counters at 0: what is stored already is skipped.
  auto third = run_counting(reporter);
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(third->messages_done, static_cast<std::uint64_t>(n));
  EXPECT_EQ(third->skipped, static_cast<std::uint64_t>(n));
  EXPECT_EQ(third->imported, 0u);
  req.cancel->store(false);
  CancellingReporter again(req.cancel, kBatch + 1);
  ASSERT_FALSE(run_counting(again));
  req.cancel->store(false);
  write_file(emls / "0000a.eml", testing::message("<new@x>", "New", "b"));
  auto changed = run_counting(reporter);
  ASSERT_TRUE(changed) << changed.error().text;
  EXPECT_EQ(changed->messages_total, static_cast<std::uint64_t>(n + 1));
  EXPECT_EQ(changed->messages_done, static_cast<std::uint64_t>(n + 1));
  EXPECT_EQ(changed->imported, 1u);
  EXPECT_EQ(changed->skipped, static_cast<std::uint64_t>(n));
  EXPECT_EQ(message_rows(), n + 1);
}

TEST_F(ImportRunnerTest, CancelEndsAnImportInsideALineThatRunsOnForATerabyte) {
  // A separator, a header, then a sparse terabyte without a line feed: the reader never
  // reached the end of that one line, and a cancel checked only between messages was never
  // seen. Each case cancels at another point: before the walk, or while it reads.
  const fs::path src = dir_.file("hole.mbox");
  write_file(src, "From a@x\nSubject: hole\n");
  ASSERT_EQ(::truncate(src.c_str(), off_t{1} << 40), 0);
  class CancelAt final : public ImportReporter {
   public:
    CancelAt(std::shared_ptr<std::atomic<bool>> flag, ImportPhaseWire phase)
        : flag_(std::move(flag)), phase_(phase) {}
    void report(const ImportProgress& p) override {
      if (p.phase == phase_) flag_->store(true);
    }

   private:
    std::shared_ptr<std::atomic<bool>> flag_;
    ImportPhaseWire phase_;
  };
  for (bool while_reading : {false, true}) {
    SCOPED_TRACE(while_reading);
    ImportRequest req = request(src);
    std::jthread later;
    CancelAt canceller(req.cancel, while_reading ? ImportPhaseWire::Done : ImportPhaseWire::Parsing);
    if (while_reading) {
      later = std::jthread([flag = req.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag->store(true);
      });
    }
    auto done = run(req, canceller);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), ImportError::cancelled_error());
    const auto cp = load_checkpoint(req.checkpoint_path);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->byte_offset, 0u);
    EXPECT_EQ(cp->messages_done, 0u);
  }
}

TEST_F(ImportRunnerTest, NamedPipesAreRefusedWithoutWaitingForAWriter) {
  // Nothing ever writes to these pipes: an import that opened one to read would wait in
  // open() for good, out of reach of a cancel.
  const fs::path pipes = dir_.file("pipes");
  fs::create_directories(pipes);
  auto make_fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; };
  const std::string kPipeSource = "not a regular file or folder (a named pipe)";
  const std::string kPipeEntry = "not a regular file (a named pipe)";

  // Sources that are pipes fail the job, whatever their names say.
  for (const char* name : {"in.mbox", "one.eml", "notes.txt"}) {
    SCOPED_TRACE(name);
    make_fifo(pipes / name);
    testing::RecordingReporter reporter;
    auto r = run(request(pipes / name), reporter);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ImportError::io(kPipeSource));
    ASSERT_EQ(reporter.seen.size(), 1u);
    EXPECT_EQ(reporter.seen[0].phase, ImportPhaseWire::Detecting);
  }

  // Inside a folder source a pipe is one failed message among the others: in a maildir's
  // cur, in a cur that is a link to a folder holding one, and among .eml files.
  const fs::path md = dir_.file("Maildir");
  fs::create_directories(md / "cur");
  write_file(md / "cur" / "1.host:2,S", testing::message("<p1@x>", "before", "a"));
  make_fifo(md / "cur" / "2.host:2,S");
  write_file(md / "cur" / "3.host:2,S", testing::message("<p3@x>", "after", "c"));
  const fs::path linked = dir_.file("Linked");
  fs::create_directories(linked);
  fs::create_directory_symlink(md / "cur", linked / "cur");
  const fs::path emls = dir_.file("emls");
  fs::create_directories(emls);
  write_file(emls / "a.eml", testing::message("<p1@x>", "before", "a"));
  make_fifo(emls / "b.eml");
  write_file(emls / "c.eml", testing::message("<p3@x>", "after", "c"));
  struct Case {
    const char* name;
    fs::path source;
    std::string account;
    fs::path pipe;
  };
  const Case cases[] = {
      {"maildir", md, "maildir", md / "cur" / "2.host:2,S"},
      {"linked cur", linked, "linked", linked / "cur" / "2.host:2,S"},
      {"eml folder", emls, "emls", emls / "b.eml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingReporter reporter;
    auto done = run(request(c.source, c.account), reporter);
    ASSERT_TRUE(done) << done.error().text;
    EXPECT_EQ(done->imported, 2u);
    EXPECT_EQ(done->failed, 1u);
    EXPECT_EQ(done->error, kPipeEntry);
    bool named = false;
    for (const auto& p : reporter.seen) {
      if (p.failed == 1 && p.current_file == c.pipe.string()) named = true;
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(stored("mid:<p3@x>", c.account).size(), 1u);
  }
}

TEST_F(ImportRunnerTest, StoreFailureFailsOneMessageAndALaterRunStoresIt) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(numbered(3)));
  ASSERT_TRUE(raw_->connection().exec(
      "CREATE TEMP TRIGGER refuse_one BEFORE INSERT ON message WHEN NEW.subject = 'Subject 1' "
      "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  auto req = request(src);
  auto done = run(req);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->failed, 1u);
  EXPECT_EQ(done->imported, 2u);
  ASSERT_TRUE(done->error);
  EXPECT_NE(done->error->find("refused by the test"), std::string::npos) << *done->error;
  EXPECT_TRUE(stored("mid:<m1@example.org>").empty());
  // The batch's transaction failed as a whole; its other messages were stored one by one,
  // each whole.
  for (int i : {0, 2}) {
    const auto kept = stored("mid:<m" + std::to_string(i) + "@example.org>");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].subject, "Subject " + std::to_string(i));
    ASSERT_TRUE(kept[0].body_text);
    EXPECT_NE(kept[0].body_text->find("Body " + std::to_string(i)), std::string::npos);
  }

  ASSERT_TRUE(raw_->connection().exec("DROP TRIGGER refuse_one"));
  ASSERT_TRUE(fs::remove(*req.checkpoint_path));
  done = run(req);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->imported, 1u);
  EXPECT_EQ(done->skipped, 2u);

  // A poisoned lock fails every message with its own text; the job still ends.
  write_file(src, mbox_of(numbered(2, 50)));
  store_->poison();
  done = run(request(src));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->failed, 2u);
  EXPECT_EQ(done->error, "store mutex poisoned during import");
}

// Reads the store's page cache, log checkpoint and kept log size settings whenever progress
// is reported.
class CacheWatcher final : public ImportReporter {
 public:
  explicit CacheWatcher(store::SqliteMailStore& store) : store_(store) {}
  void report(const ImportProgress&) override {
    seen.push_back(*store_.connection().query_int64("PRAGMA cache_size"));
    frames.push_back(*store_.connection().query_int64("PRAGMA wal_autocheckpoint"));
    kept_log.push_back(*store_.connection().query_int64("PRAGMA journal_size_limit"));
  }
  std::vector<std::int64_t> seen;
  std::vector<std::int64_t> frames;
  std::vector<std::int64_t> kept_log;

 private:
  store::SqliteMailStore& store_;
};

TEST_F(ImportRunnerTest, PageCacheIsRaisedWhileTheImportRunsAndRestoredAfter) {
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(numbered(3)));
  const std::int64_t own = *raw_->connection().query_int64("PRAGMA cache_size");
  ASSERT_LT(own, 0);  // KiB, below the import's
  ASSERT_LT(-own, kImportPageCacheKib);
  // The daemon's writer checkpoints its log itself, at a threshold below the import's.
  ASSERT_TRUE(raw_->take_over_wal_checkpointing());
  const std::int64_t own_frames = *raw_->connection().query_int64("PRAGMA wal_autocheckpoint");
  ASSERT_GT(own_frames, 0);
  ASSERT_LT(own_frames, kImportCheckpointFrames);
  const std::int64_t own_kept = *raw_->connection().query_int64("PRAGMA journal_size_limit");
  ASSERT_GE(own_kept, 0);
  ASSERT_LT(own_kept, kImportLogKeptBytes);
  CacheWatcher watcher(*raw_);
  ASSERT_TRUE(run(request(src), watcher));
  EXPECT_EQ(watcher.seen.back(), -kImportPageCacheKib);
  EXPECT_EQ(watcher.frames.back(), kImportCheckpointFrames);
  EXPECT_EQ(watcher.kept_log.back(), kImportLogKeptBytes);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA cache_size"), own);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA wal_autocheckpoint"), own_frames);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA journal_size_limit"), own_kept);

  // A job that ends early (cancelled before its first message) gives them back too.
  auto cancelled = request(src);
  cancelled.cancel->store(true);
  CacheWatcher stopped(*raw_);
  EXPECT_FALSE(run(cancelled, stopped));
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA cache_size"), own);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA wal_autocheckpoint"), own_frames);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA journal_size_limit"), own_kept);

  // Checkpoints left to others (a threshold of 0) stay so.
  ASSERT_TRUE(raw_->connection().exec("PRAGMA wal_autocheckpoint = 0"));
  CacheWatcher unchecked(*raw_);
  auto again = request(src, "acct2");
  ASSERT_TRUE(run(again, unchecked));
  EXPECT_EQ(unchecked.frames.back(), 0);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA wal_autocheckpoint"), 0);
  // So does a log kept whatever its size (no limit, -1).
  ASSERT_TRUE(raw_->connection().exec("PRAGMA journal_size_limit = -1"));
  CacheWatcher unlimited(*raw_);
  ASSERT_TRUE(run(request(src, "acct3"), unlimited));
  EXPECT_EQ(unlimited.kept_log.back(), -1);
  EXPECT_EQ(*raw_->connection().query_int64("PRAGMA journal_size_limit"), -1);

  // The same for an encrypted store, the daemon's kind.
  const auto key = *store::StoreKey::from_hex(std::string(64, '7'));
  auto opened = store::SqliteMailStore::open_with_key(dir_.file("enc.sqlite"), &key);
  ASSERT_TRUE(opened) << opened.error().display();
  store::SqliteMailStore& encrypted = **opened;
  auto shared = std::make_shared<MutexImportStore>(std::move(*opened));
  SharedStoreImportSink sink("acct", shared);
  CacheWatcher sealed(encrypted);
  auto req = request(src);
  req.checkpoint_path.reset();
  ASSERT_TRUE(run_import(req, sink, sealed));
  EXPECT_EQ(sealed.seen.back(), -kImportPageCacheKib);
  EXPECT_EQ(*encrypted.connection().query_int64("PRAGMA cache_size"), own);
}

TEST_F(ImportRunnerTest, LogIsFoldedIntoTheDatabaseByTheTimeTheImportEnds) {
  // With the writer's own checkpoints off, only the import's folding on the maintenance
  // connection can move the batches' pages out of the log.
  ASSERT_TRUE(raw_->has_wal_maintenance());
  ASSERT_TRUE(raw_->connection().exec("PRAGMA wal_autocheckpoint = 0"));
  const fs::path src = dir_.file("in.mbox");
  write_file(src, mbox_of(numbered(3 * kBatch + 5)));
  auto req = request(src);
  req.log_fold_frames = 1;  // after every batch, the last one among them
  auto done = run(req);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->imported, 3 * kBatch + 5);
  for (int i : {0, static_cast<int>(3 * kBatch + 4)}) {
    EXPECT_EQ(stored("mid:<m" + std::to_string(i) + "@example.org>").size(), 1u) << i;
  }
  // A log folded whole leaves the database file exactly as long as the database.
  const std::int64_t pages = *raw_->connection().query_int64("PRAGMA page_count");
  const std::int64_t page_size = *raw_->connection().query_int64("PRAGMA page_size");
  EXPECT_EQ(fs::file_size(dir_.file("mail.sqlite")),
            static_cast<std::uintmax_t>(pages * page_size));
}

TEST(UpdateEta, NeedsThreeMessagesAndATotal) {
  const auto t0 = ImportClock::now();
  ImportProgress p;
  p.messages_done = 2;
  p.messages_total = 10;
  update_eta(p, t0, t0 + std::chrono::seconds(1));
  EXPECT_EQ(p.eta_secs, std::nullopt);
  p.messages_done = 4;
  update_eta(p, t0, t0 + std::chrono::seconds(1));
  EXPECT_EQ(p.eta_secs, 2u);  // 4/s, 6 left: 1.5 s rounded up
  p.messages_total.reset();
  update_eta(p, t0, t0 + std::chrono::seconds(1));
  EXPECT_EQ(p.eta_secs, std::nullopt);
  p.messages_total = 4;
  update_eta(p, t0, t0);
  EXPECT_EQ(p.eta_secs, 0u);
}

}  // namespace
}  // namespace orlin::transfer
