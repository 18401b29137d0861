/*
 * Checks how start-up picks the token store, names the token file beside the database, and words
 * and numbers a store that would not open. The path and failure tests are plain function calls.
 * The token-choice tests spawn choose_token_stores on an io_context that advances only while the
 * test thread polls it, while the openers block on a separate thread pool. Time for the opener's
 * limit comes from a manual clock, so ten seconds pass without waiting. Results are judged by the
 * returned TokenStores, the opener call counts and the captured log lines.
 */
#include "daemon/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/captured_log.h"

namespace orlin::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::CapturedLog;

// Openers with no store to give, as on a desktop without a keychain or a writable folder.
constexpr std::string_view kNoStores = "neither token store can be opened on this test machine";
TokenStoreOpeners openers_without_stores() {
  return TokenStoreOpeners{
      [](const fs::path&, bool) -> Result<TokenStorePtr, std::string> {
        return fail(std::string(kNoStores));
      },
      [](const fs::path&) -> Result<TokenStorePtr, std::string> {
        return fail(std::string(kNoStores));
      },
  };
}

TEST(TokenFilePath, ReplacesTheLastComponentOfTheDatabasePath) {
  // Three shapes of path: a directory part is kept; a bare "mail.db" has an empty parent, so the
  // name stands alone without "./"; "/" has no filename at all, which selects the "." branch.
  EXPECT_EQ(token_file_path("/data/mail.db"), fs::path("/data/orlin-mail-tokens.json"));
  EXPECT_EQ(token_file_path("mail.db"), fs::path("orlin-mail-tokens.json"));
  EXPECT_EQ(token_file_path("/"), fs::path("./orlin-mail-tokens.json"));
}

TEST(StoreOpenFailure, LineAndStatusByKind) {
  using store::StoreError;
  struct Case {
    StoreError error;
    int status;
  };
  // The status depends on the error's kind alone, so both key classes give 77. Corrupt,
  // unavailable and open have no case of their own and share the default, 1.
  const Case cases[] = {
      {StoreError::schema_too_new(14, 13), 78},
      {StoreError::key_unavailable(store::KeyClass::Rejected), 77},
      {StoreError::key_unavailable(store::KeyClass::Missing), 77},
      {StoreError::corrupt("x"), 1},
      {StoreError::unavailable("busy", "locked"), 1},
      {StoreError::open("unable to open database file"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(store_open_failure_status(c.error), c.status);
    // The path holds quotes and a space to show that it is quoted and escaped as one unit, while
    // the error's own text is appended as it is.
    EXPECT_EQ(store_open_failure_text("/d/a \"b\".db", c.error),
              "failed to open store at \"/d/a \\\"b\\\".db\": " + c.error.display());
  }
}

// A device store the factory never looks inside.
TokenStorePtr fake_store() {
  // The pointer shares ownership of the int but has the address typed as a TokenStore. Releasing
  // it frees the int and runs no TokenStore destructor. It may be compared but not dereferenced.
  // Each call makes a distinct pointer, so a test that checks identity must keep one and return
  // that same one.
  auto owner = std::make_shared<int>(0);
  return TokenStorePtr(owner, reinterpret_cast<auth::TokenStore*>(owner.get()));
}

class TokenChoiceTest : public ::testing::Test {
 protected:
  // Starts the choice and polls the loop (and the pool) until it has finished, advancing
  // the manual clock by `advance` once the opener's time limit is armed.
  TokenStores choose(bool allow, bool force, TokenStoreOpeners openers,
                     std::optional<core::Clock::Duration> advance = std::nullopt) {
    // The database path is fixed here, so the token file is /data/orlin-mail-tokens.json in each
    // test that uses this helper; nothing is created there because the openers are fakes.
    auto handle = core::spawn(
        io_.get_executor(), choose_token_stores("/data/mail.db", allow, force, std::move(openers),
                                                core::BlockingPool(pool_.get_executor()), clock_));
    bool advanced = false;
    for (int i = 0; i < 5000; ++i) {
      // poll() leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing. Without the restart, a completion handed back later by the pool would not be
      // processed.
      io_.restart();
      io_.poll();
      if (auto outcome = handle.try_join()) {
        EXPECT_TRUE(outcome->has_value());
        return outcome->has_value() ? **outcome : TokenStores{};
      }
      if (advance && !advanced && clock_.pending_sleepers() == 1) {
        clock_.advance(*advance);
        advanced = true;
      }
      // With 5000 rounds the loop gives up after at least five real seconds, so a stuck choice
      // fails the test instead of hanging it.
      std::this_thread::sleep_for(1ms);  // hand-offs to the pool thread, not simulated time
    }
    ADD_FAILURE() << "the choice did not finish";
    return {};
  }

  // Members are destroyed in reverse order: the pool stops and joins its threads first, while io_
  // still exists to receive their completions, and the clock goes last because suspended tasks
  // hold a reference to it.
  core::ManualClock clock_;
  asio::io_context io_;
  // Two threads are needed: a hanging device opener occupies one for as long as it blocks, and the
  // fallback file opener must run on the other.
  asio::thread_pool pool_{2};
  int device_calls_ = 0;
  int file_calls_ = 0;
};

const std::string kPathQuoted = "\"/data/orlin-mail-tokens.json\"";

TEST_F(TokenChoiceTest, WithoutTheAllowFlagTheHostVaultIsUsedSilently) {
  CapturedLog log;
  TokenStoreOpeners openers{[&](const fs::path&, bool) -> Result<TokenStorePtr, std::string> {
                              ++device_calls_;
                              return fake_store();
                            },
                            nullptr};
  // With the allow flag false the choice returns before it touches the openers, so the null file
  // opener is harmless and force, passed as true, changes nothing.
  auto stores = choose(false, true, openers);
  EXPECT_TRUE(stores.host_vault);
  EXPECT_EQ(stores.device_store, nullptr);
  EXPECT_NE(stores.vault, nullptr) << "the host vault's reads need its registry";
  EXPECT_NE(stores.broker, nullptr);
  EXPECT_EQ(device_calls_, 0);
  EXPECT_TRUE(log.get().empty()) << "the force-file flag alone has no effect";
}

TEST_F(TokenChoiceTest, OpenedDeviceStoreIsAnnouncedWithTheForceFileMark) {
  auto store = fake_store();
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force-file" : "keychain");
    CapturedLog log;
    // Optional, so that an opener that was not called differs from one called with false.
    std::optional<bool> seen_force;
    // The file opener is left null: calling an empty std::function throws, so a needless fallback
    // could not pass unnoticed.
    TokenStoreOpeners openers{[&](const fs::path& p, bool f) -> Result<TokenStorePtr, std::string> {
                                EXPECT_EQ(p, fs::path("/data/orlin-mail-tokens.json"));
                                seen_force = f;
                                return store;
                              },
                              nullptr};
    auto stores = choose(true, force, openers);
    EXPECT_FALSE(stores.host_vault);
    EXPECT_EQ(stores.device_store, store);
    EXPECT_EQ(stores.vault, nullptr) << "no vault registry beside a device-local store";
    EXPECT_NE(stores.broker, nullptr);
    EXPECT_EQ(seen_force, force);
    EXPECT_EQ(log.get(), std::vector<std::string>{
                             "orlin-mail-engined: ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE set \u2014 "
                             "using a device-local token store at/near " +
                             kPathQuoted +
                             " (keychain-backed on macOS unless ORLIN_FORCE_FILE_TOKEN_STORE; "
                             "plaintext-file fallback otherwise)" +
                             (force ? " [FORCE-FILE]" : "") +
                             ". Production uses the host-backed encrypted store."});
  }
}

TEST_F(TokenChoiceTest, NoDeviceStoreToOpenIsSaidOnce) {
  CapturedLog log;
  // An error returned in time is final. Only a timeout or a panic leads to the file opener, so the
  // log holds the single "unavailable" line with no "degrading" line before it.
  auto stores = choose(true, false, openers_without_stores());
  EXPECT_FALSE(stores.host_vault);
  EXPECT_EQ(stores.device_store, nullptr);
  EXPECT_EQ(log.get(),
            std::vector<std::string>{
                "orlin-mail-engined: device-local token store unavailable at " + kPathQuoted +
                ": neither token store can be opened on this test machine "
                "(standalone accounts will poll offline; brokered + IMAP unaffected)"});
}

// Runs the real credential openers against a real directory, so it spawns the choice itself
// instead of using choose(). The process id in the directory name keeps concurrent runs apart.
TEST_F(TokenChoiceTest, CredentialOpenersGiveTheFileStoreWhenForced) {
  const auto dir = fs::temp_directory_path() / ("orlin-token-choice-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  CapturedLog log;
  auto handle = core::spawn(
      io_.get_executor(),
      choose_token_stores(dir / "mail.db", true, true,
                          credential_token_store_openers(core::BlockingPool(pool_.get_executor())),
                          core::BlockingPool(pool_.get_executor()), clock_));
  // Two layers: the optional is empty until the task finishes, and the Result inside holds an
  // error if the task threw. The assertion after the loop checks both.
  std::optional<Result<TokenStores, core::TaskError>> outcome;
  for (int i = 0; i < 5000 && !outcome; ++i) {
    io_.restart();
    io_.poll();
    outcome = handle.try_join();
    if (!outcome) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_NE((**outcome).device_store, nullptr);
  EXPECT_TRUE(fs::exists(dir / "orlin-mail-tokens.json"));
  // The token file must be readable and writable by its owner alone, mode 0600.
  EXPECT_EQ((fs::status(dir / "orlin-mail-tokens.json").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(log.get().size(), 1u);
  EXPECT_TRUE(
      log.get()[0].ends_with(" [FORCE-FILE]. Production uses the host-backed encrypted store."));
  fs::remove_all(dir);
}

TEST_F(TokenChoiceTest, PanickingOpenerFallsBackToTheFileStore) {
  CapturedLog log;
  auto store = fake_store();
  TokenStoreOpeners openers{[&](const fs::path&, bool) -> Result<TokenStorePtr, std::string> {
                              // at(1) on an empty vector throws std::out_of_range, whose message
                              // in libstdc++ starts with "vector::_M_range_check"; the log
                              // expectation below relies on that wording.
                              return std::vector<TokenStorePtr>{}.at(1);  // a bug: throws
                            },
                            [&](const fs::path&) -> Result<TokenStorePtr, std::string> {
                              ++file_calls_;
                              return store;
                            }};
  // The silent reporter is in place only while the choice runs. It is reset before the assertions,
  // so a failing one cannot leave it installed for later tests.
  core::set_panic_reporter([](std::string_view) {});
  auto stores = choose(true, false, openers);
  core::set_panic_reporter({});
  EXPECT_EQ(stores.device_store, store);
  EXPECT_EQ(file_calls_, 1);
  auto lines = log.get();
  // First the panic line, then the usual announcement, since a store obtained through the fallback
  // is reported like any other.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      "orlin-mail-auth: device token-store open task panicked: vector::_M_range_check"));
  EXPECT_TRUE(lines[0].ends_with(
      " \u2014 degrading to the plaintext file store (tokens preserved on disk)"));
  EXPECT_TRUE(lines[1].starts_with("orlin-mail-engined: ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE set"));
}

TEST_F(TokenChoiceTest, HangingOpenerIsAbandonedAfterTenSeconds) {
  CapturedLog log;
  std::promise<void> release;
  // std::function needs a copyable callable, which a plain future would not allow, hence the
  // shared one. If an assertion returns early, destroying the promise also makes the future ready,
  // so the blocked thread ends and the pool can be joined.
  auto released = release.get_future().share();
  TokenStoreOpeners openers{
      [released](const fs::path&, bool) -> Result<TokenStorePtr, std::string> {
        released.wait();  // a keychain dialog nobody answers
        return fake_store();
      },
      [&](const fs::path&) -> Result<TokenStorePtr, std::string> {
        ++file_calls_;
        return fail(std::string("permission denied"));
      }};
  auto handle = core::spawn(io_.get_executor(),
                            choose_token_stores("/data/mail.db", true, false, openers,
                                                core::BlockingPool(pool_.get_executor()), clock_));
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(1ms);
    }
  };
  // The clock may move only after the time limit is armed; the one pending sleeper is that limit.
  // Advancing sooner would not count towards the ten seconds.
  for (int i = 0; i < 200 && clock_.pending_sleepers() == 0; ++i) settle();
  ASSERT_EQ(clock_.pending_sleepers(), 1u);
  // 9 s is still below the 10 s limit, so the choice must be pending; one more second reaches it
  // exactly.
  clock_.advance(9s);
  settle();
  EXPECT_FALSE(handle.try_join().has_value()) << "still waiting after 9 s";
  clock_.advance(1s);
  std::optional<Result<TokenStores, core::TaskError>> outcome;
  for (int i = 0; i < 200 && !outcome; ++i) {
    settle();
    outcome = handle.try_join();
  }
  // Released only after the outcome was collected, which proves that the choice finished while the
  // device opener was still blocked.
  release.set_value();  // lets the pool thread go; the abandoned result is dropped
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ((*outcome)->device_store, nullptr);
  EXPECT_EQ(file_calls_, 1);
  // The second line carries the file opener's error, because its result replaces that of the
  // abandoned opener.
  EXPECT_EQ(log.get(),
            (std::vector<std::string>{
                "orlin-mail-auth: device token-store open exceeded 10s (locked keychain dialog?) "
                "\u2014 degrading to the plaintext file store (tokens preserved on disk; a later "
                "start re-runs migration)",
                "orlin-mail-engined: device-local token store unavailable at " + kPathQuoted +
                    ": permission denied (standalone accounts will poll offline; brokered + IMAP "
                    "unaffected)",
            }));
}

}  // namespace
}  // namespace orlin::daemon
