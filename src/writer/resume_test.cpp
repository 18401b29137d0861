/*
 * Runs the cursor load against a table-driven reader and compares three things: the cursors
 * returned, the store calls made and the lines logged. A small helper drives the coroutine to its
 * end on a private `io_context`, so the tests read like plain function calls. The placeholder
 * configuration is checked separately, by comparing it whole with one built by hand.
 */
#include "writer/resume.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "testing/captured_log.h"

namespace orlin::writer {
namespace {

namespace asio = boost::asio;

// Answers from tables and records every call in order.
struct FakeReader final : CursorReader {
  // Starts as a successful but empty listing, so a test that sets nothing takes the path to the
  // default mailboxes.
  store::StoreResult<std::vector<std::string>> mailboxes = std::vector<std::string>{};
  std::map<std::string, store::StoreResult<std::optional<core::SyncCursor>>> cursors;
  std::vector<std::string> calls;

  asio::awaitable<store::StoreResult<std::vector<std::string>>> list_cursor_mailboxes(
      std::string account_id) override {
    calls.push_back("list " + account_id);
    co_return mailboxes;
  }
  asio::awaitable<store::StoreResult<std::optional<core::SyncCursor>>> load_cursor(
      std::string account_id, std::string mailbox) override {
    calls.push_back("load " + account_id + "/" + mailbox);
    auto it = cursors.find(mailbox);
    // A mailbox missing from the table answers like one without a row: success with no cursor
    // inside, not an error.
    if (it == cursors.end()) co_return std::optional<core::SyncCursor>{};
    co_return it->second;
  }
};

using testing::CapturedLog;

// The second field is fixed, so two of these cursors differ only by mailbox and `uid_next`.
core::SyncCursor imap(std::string mailbox, std::uint32_t uid_next) {
  return core::sync_cursor::Imap{std::move(mailbox), 7, uid_next, std::nullopt, std::nullopt};
}

std::vector<core::SyncCursor> resume(FakeReader& reader) {
  asio::io_context io;
  auto handle = core::spawn(io.get_executor(), load_resume_cursors(reader, "acct"));
  io.run();
  // There are two layers to get through: whether the task has ended at all, and whether it ended
  // with a value. The fallback to an empty vector keeps a failed expectation from dereferencing
  // nothing.
  auto outcome = handle.try_join();
  EXPECT_TRUE(outcome && outcome->has_value());
  return outcome && *outcome ? **outcome : std::vector<core::SyncCursor>{};
}

TEST(ResumeCursors, StoredMailboxesAreResumedInStoreOrderWithoutDefaults) {
  FakeReader reader;
  reader.mailboxes = std::vector<std::string>{"INBOX", "Archive"};
  reader.cursors.emplace("INBOX", std::optional<core::SyncCursor>(imap("INBOX", 10)));
  reader.cursors.emplace("Archive", std::optional<core::SyncCursor>(imap("Archive", 20)));
  CapturedLog log;
  EXPECT_EQ(resume(reader),
            (std::vector<core::SyncCursor>{imap("INBOX", 10), imap("Archive", 20)}));
  // Sent is not in the listing and is not loaded: the defaults replace an empty list and never add
  // to a filled one.
  EXPECT_EQ(reader.calls,
            (std::vector<std::string>{"list acct", "load acct/INBOX", "load acct/Archive"}));
  EXPECT_TRUE(log.lines.empty());
}

TEST(ResumeCursors, WithoutStoredCursorsTheDefaultPairIsTriedAndNothingComesBack) {
  FakeReader reader;
  EXPECT_TRUE(resume(reader).empty());
  EXPECT_EQ(reader.calls,
            (std::vector<std::string>{"list acct", "load acct/INBOX", "load acct/Sent"}));
}

// The failed listing gives the first log line and switches to INBOX and Sent; INBOX then fails
// with the second line, and Sent still comes back.
TEST(ResumeCursors, FailuresAreReportedOnceAndOnlySkipTheirMailbox) {
  FakeReader reader;
  reader.mailboxes = fail(store::StoreError::sqlite("disk I/O error"));
  reader.cursors.emplace("INBOX", fail(store::StoreError::serde("missing field `backend`")));
  reader.cursors.emplace("Sent", std::optional<core::SyncCursor>(imap("Sent", 3)));
  CapturedLog log;
  EXPECT_EQ(resume(reader), std::vector<core::SyncCursor>{imap("Sent", 3)});
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "orlin-mail-engined: cursor enumeration failed for acct: sqlite error: disk I/O "
                "error; falling back to default mailbox set",
                "orlin-mail-engined: skipping corrupt cursor for acct/INBOX: serialization error: "
                "missing field `backend`",
            }));
}

TEST(ConfigPlaceholder, CarriesTheSummaryAndNothingSecret) {
  core::AccountSummary summary;
  summary.account_id = core::AccountId{"gmail-1"};
  summary.email = "ann@example.com";
  // The kind and the sync time are filled in here but have no counterpart in `expected`, so the
  // whole-object comparison would show it if they altered the configuration.
  summary.kind = core::MailboxKind::Shared;
  summary.last_synced_at_ms = 5;
  for (const auto& display : {std::optional<std::string>("Ann"), std::optional<std::string>()}) {
    summary.display_name = display;
    core::AccountConfig expected;
    expected.account_id = core::AccountId{"gmail-1"};
    expected.email = "ann@example.com";
    expected.display_name = display;
    expected.imap.security = core::TransportSecurity::None;
    expected.smtp.security = core::TransportSecurity::None;
    EXPECT_EQ(config_placeholder(summary), expected);
  }
}

}  // namespace
}  // namespace orlin::writer
