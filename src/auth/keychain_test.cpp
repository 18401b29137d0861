/*
 * Exercises the keychain store end to end against a shell script that plays the secret tool, so
 * real child processes, pipes and exit codes are involved. FakeTool writes the script into a
 * temporary directory and steers it through environment variables, which run_tool passes on to the
 * child. The tests climb through the layers: the backend's command line and error texts, the
 * probe, the cache, the migration from the token file, and the choice of store at start-up. The
 * environment is shared by the whole process, so only one FakeTool may be in use at a time.
 */
#include "auth/keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A stand-in for secret-tool with the same command line: items are files in $FAKE_KC_DIR,
// every argument vector is appended to $FAKE_KC_DIR/argv.log, and $FAKE_KC_MODE makes it
// fail in chosen ways.
constexpr const char* kFakeTool = R"SH(#!/bin/sh
dir="$FAKE_KC_DIR"
echo "$*" >> "$dir/argv.log"
cmd="$1"; shift
case "$FAKE_KC_MODE" in
  early-$cmd) exit 5 ;;
  fail-$cmd) echo "  boom: no secret service  " >&2; exit 3 ;;
  kill-$cmd) kill -9 $$ ;;
  notfound44-$cmd) exit 44 ;;
esac
if [ "$cmd" = store ]; then shift; fi
key=$(echo "$2-$4" | tr '/' '_')
case "$cmd" in
  store) cat > "$dir/item.$key" ;;
  lookup)
    [ -f "$dir/item.$key" ] || exit 1
    if [ "$FAKE_KC_MODE" = mangle ]; then sed 's/"access_token":"/"access_token":"x/' "$dir/item.$key"
    elif [ "$FAKE_KC_MODE" = space ]; then printf '%s ' "$(cat "$dir/item.$key")"
    else cat "$dir/item.$key"; fi ;;
  clear) rm -f "$dir/item.$key" ;;
esac
)SH";

// Owns the script's directory, which also holds the stored items and the argument log. Each
// instance therefore starts with no items and an empty log.
class FakeTool {
 public:
  FakeTool() {
    path_ = dir_.write("secret-tool", kFakeTool);
    // The script is started directly through posix_spawn, so the file needs its execute
    // permission.
    fs::permissions(path_, fs::perms::owner_all);
    setenv("FAKE_KC_DIR", dir_.path().c_str(), 1);
    // An empty mode matches none of the script's failure cases, so the tool behaves normally until
    // a test picks one.
    mode("");
  }
  ~FakeTool() {
    unsetenv("FAKE_KC_DIR");
    unsetenv("FAKE_KC_MODE");
  }
  // Takes effect on the next run of the tool, because each child gets the environment as it is
  // when spawned. A mode names the command it hits: "fail-store" leaves lookup and clear working.
  void mode(const char* m) { setenv("FAKE_KC_MODE", m, 1); }
  std::shared_ptr<SecretToolBackend> backend() const {
    return std::make_shared<SecretToolBackend>(path_.string());
  }
  // Before the first run there is no log file, and the result is an empty string.
  std::string argv_log() const {
    std::ifstream in(dir_.path() / "argv.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes an item directly, as another client of the secret store would.
  void put_raw(const std::string& account, const std::string& value) const {
    // The name has to match the key the script builds from service and account,
    // "item.<service>-<account>". The service is spelled out here, so it must change together with
    // kKeychainService.
    dir_.write("item.com.orlin.mail.oauth-tokens-" + account, value);
  }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  fs::path path_;
};

const std::string kService(kKeychainService);

// Walks one item through its life and pins down what counts as missing, what is trimmed and what
// is rejected.
TEST(SecretToolBackend, CommandLineSemantics) {
  FakeTool tool;
  auto b = tool.backend();
  // The script exits 1 without output when the item file is absent, which must come back as an
  // empty optional and not as an error.
  EXPECT_EQ(b->get(kService, "a"), std::optional<std::string>{});
  EXPECT_TRUE(b->del(kService, "a"));  // absent counts as deleted
  ASSERT_TRUE(b->set(kService, "a", "s3cret value"));
  EXPECT_EQ(b->get(kService, "a"), std::optional<std::string>("s3cret value"));
  // The secret travels on standard input, never in an argument vector.
  EXPECT_EQ(tool.argv_log().find("s3cret"), std::string::npos);
  // The script logs its arguments joined by spaces, so the label runs on into the attributes
  // without quotes.
  EXPECT_NE(tool.argv_log().find("store --label=Orlin Mail OAuth tokens (a) service "
                                 "com.orlin.mail.oauth-tokens account a"),
            std::string::npos);
  // Pairs of stored bytes and expected value. The last two show that an item which is empty, or
  // becomes empty after trimming, is still found: exit 0 separates it from a missing one.
  struct Case {
    const char* raw;
    const char* value;
  } lf[] = {{"v\n", "v"}, {"v\n\n", "v\n"}, {"", ""}, {"\n", ""}};
  for (const auto& c : lf) {
    SCOPED_TRACE(c.raw);
    tool.put_raw("b", c.raw);
    EXPECT_EQ(b->get(kService, "b"), std::optional<std::string>(c.value));
  }
  // The byte 0xff cannot occur in UTF-8, so the value is refused even though the tool exits 0.
  tool.put_raw("bad", "\xff\xfe");
  EXPECT_EQ(b->get(kService, "bad").error().text(),
            "keychain error: security find: non-UTF8 secret bytes: invalid utf-8 sequence");
  ASSERT_TRUE(b->del(kService, "a"));
  EXPECT_EQ(b->get(kService, "a"), std::optional<std::string>{});
}

// Fixes the exact error texts for each way a run can end: a non-zero exit, a signal, and a tool
// that cannot be started.
TEST(SecretToolBackend, FailureTexts) {
  FakeTool tool;
  auto b = tool.backend();
  // The script prints its message with blanks on both sides; the expected text has none because
  // stderr is trimmed.
  tool.mode("fail-store");
  EXPECT_EQ(b->set(kService, "a", "v").error().text(),
            "keychain error: security add-generic-password failed (status exit status: 3): boom: "
            "no secret service");
  tool.mode("fail-lookup");
  EXPECT_EQ(b->get(kService, "a").error().text(),
            "keychain error: security find-generic-password failed (status exit status: 3): boom: "
            "no secret service");
  tool.mode("fail-clear");
  EXPECT_EQ(b->del(kService, "a").error().text(),
            "keychain error: security delete-generic-password failed (status exit status: 3): "
            "boom: no secret service");
  // A killed process has no exit code, so the status part switches to the signal form. Nothing was
  // written to stderr, hence the empty end of the text.
  tool.mode("kill-lookup");
  EXPECT_EQ(b->get(kService, "a").error().text(),
            "keychain error: security find-generic-password failed (status signal: 9 (SIGKILL)): ");
  // A tool that exits without reading a large secret does not take the process down.
  tool.mode("early-store");
  // 1 << 20 is 1,048,576 bytes, far more than a Linux pipe holds by default (65,536). The write
  // therefore cannot complete before the tool exits, and run_tool meets the broken pipe while
  // input is still pending.
  EXPECT_EQ(b->set(kService, "a", std::string(1 << 20, 'v')).error().text(),
            "keychain error: security add-generic-password failed (status exit status: 5): ");
  // The macOS tool's code for a missing item: lookup turns it into an empty optional, clear into
  // success.
  tool.mode("notfound44-lookup");
  EXPECT_EQ(b->get(kService, "a"), std::optional<std::string>{});
  tool.mode("notfound44-clear");
  EXPECT_TRUE(b->del(kService, "a"));
  // No process is created here, so the message comes from the spawn error and there is no exit
  // status.
  auto missing = std::make_shared<SecretToolBackend>((tool.dir().path() / "no-such-tool").string());
  EXPECT_EQ(missing->set(kService, "a", "v").error().text(),
            "keychain error: spawn security add: No such file or directory");
  EXPECT_EQ(missing->get(kService, "a").error().text(),
            "keychain error: spawn security find: No such file or directory");
  EXPECT_EQ(missing->del(kService, "a").error().text(),
            "keychain error: spawn security delete: No such file or directory");
  // The probe stops at its failed write, so an absent tool reads as an unavailable keychain.
  EXPECT_FALSE(missing->is_available());
}

TEST(SecretToolBackend, ProbeNeedsTheExactValueBackAndCleansUp) {
  FakeTool tool;
  auto b = tool.backend();
  EXPECT_TRUE(b->is_available());
  // The script would leave the probe item as a file of this name if the probe did not delete it.
  EXPECT_FALSE(fs::exists(tool.dir().path() /
                          "item.com.orlin.mail.oauth-tokens-__orlin_mail_keychain_probe__"));
  // In this mode lookup appends a blank: "probe " comes back for "probe". Only a line feed is
  // trimmed, so the comparison fails.
  tool.mode("space");
  EXPECT_FALSE(b->is_available());
  tool.mode("fail-store");
  EXPECT_FALSE(b->is_available());
}

// Records differ only in the access token, so "A", "B" and "C" are enough to tell which write a
// read has seen.
OAuthTokens tokens(std::string access) {
  return OAuthTokens{std::move(access), "rt",         *parse_rfc3339("2026-03-01T10:00:00.5Z"),
                     {"s2", "s1"},      std::nullopt, "oid"};
}

// Follows one account through the cache and the tool, changing the tool's item behind the store's
// back to see which of the two answers.
TEST(KeychainTokenStore, CacheOverTheTool) {
  FakeTool tool;
  asio::io_context ctx;
  auto store =
      std::make_shared<KeychainTokenStore>(tool.backend(), core::BlockingPool(ctx.get_executor()));
  // Drives one operation to its end on ctx and strips the wrappers around its result. The plain
  // auto return type makes a copy, so nothing refers to the temporary afterwards.
  auto run = [&](auto op) { return **testing::run_now(ctx, std::move(op)); };
  run(store->put("acc", tokens("A")));
  // Reads the item file itself and not the store, since a get would be answered from the cache. If
  // the tool never ran, the empty text fails the comparison.
  EXPECT_EQ(parse_tokens_json(tool.argv_log().empty() ? "" : [&] {
              std::ifstream in(tool.dir().path() / "item.com.orlin.mail.oauth-tokens-acc");
              std::stringstream ss;
              ss << in.rdbuf();
              return ss.str();
            }()),
            tokens("A"));
  // Another writer changes the item: get serves the cache, get_durable the tool.
  tool.put_raw("acc", tokens_to_json(tokens("B")));
  EXPECT_EQ(*run(store->get("acc")), tokens("A"));
  // B is not put into the cache by this read; the remove below clears both places.
  EXPECT_EQ(*run(store->get_durable("acc")), tokens("B"));
  run(store->remove("acc"));
  // With the cache entry gone this get has to ask the tool, which has no item any more.
  EXPECT_EQ(*run(store->get("acc")), std::nullopt);
  // This account was never cached, so the bad text reaches the parser.
  tool.put_raw("junk", "{not json");
  EXPECT_TRUE(run(store->get("junk")).error().text().starts_with("JSON error: "));

  // A failed write is reported and the cache keeps the record for this run.
  testing::CapturedLog log;
  tool.mode("fail-store");
  run(store->put("acc", tokens("C")));
  // The earlier remove emptied both places and this store failed, so C can only come from the
  // cache.
  EXPECT_EQ(*run(store->get("acc")), tokens("C"));
  // Exactly one line: the get above was a cache hit and logged nothing.
  ASSERT_EQ(log.get().size(), 1u);
  EXPECT_EQ(log.get()[0],
            "orlin-mail-auth: KeychainTokenStore failed to persist token for account 'acc': "
            "keychain error: security "
            "add-generic-password failed (status exit status: 3): boom: no secret service "
            "(in-memory cache updated; "
            "token may not survive restart)");
}

// Takes the token file through the migration's outcomes: absent, without accounts, verification
// failed, abandoned, and done. The same fake tool serves all of them, so later steps meet items
// left by earlier ones.
TEST(KeychainTokenStore, MigrationFromTheTokenFile) {
  FakeTool tool;
  asio::io_context ctx;
  const core::BlockingPool pool(ctx.get_executor());
  testing::TempDir dir;
  const fs::path file = dir.path() / "orlin-mail-tokens.json";
  {
    // No file: nothing to do.
    KeychainTokenStore store(tool.backend(), pool);
    EXPECT_TRUE(store.migrate_from_file(file));
  }
  // An empty object, an empty file and blank space all mean "no accounts", and in each case the
  // file is removed.
  for (const char* empty : {"{}", "", "  \n"}) {
    SCOPED_TRACE(empty);
    dir.write("orlin-mail-tokens.json", empty);
    KeychainTokenStore store(tool.backend(), pool);
    EXPECT_TRUE(store.migrate_from_file(file));
    EXPECT_FALSE(fs::exists(file));
  }
  // None of the runs so far may have written to the tool.
  EXPECT_EQ(tool.argv_log().find("store"), std::string::npos);

  const std::string content = token_map_to_pretty_json({{"a", tokens("A")}, {"b", tokens("B")}});
  dir.write("orlin-mail-tokens.json", content);
  {
    // The script puts an x in front of the access token on lookup, so "A" is read back as "xA".
    // That still parses, which leaves the comparison as the check that catches it. Account a is
    // named because it is migrated first.
    tool.mode("mangle");
    KeychainTokenStore store(tool.backend(), pool);
    auto r = store.migrate_from_file(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "keychain error: migration verify: keychain readback for 'a' does not match the "
              "written token bundle");
    EXPECT_TRUE(fs::exists(file));
    tool.mode("");
  }
  {
    // An opener whose caller gave up keeps the file: the file store may be using it.
    std::atomic<bool> abandoned{true};
    KeychainTokenStore store(tool.backend(), pool);
    // Both accounts are written and verified before the flag is looked at; it is the deletion that
    // is refused.
    EXPECT_FALSE(store.migrate_from_file(file, &abandoned));
    EXPECT_TRUE(fs::exists(file));
  }
  auto store = std::make_shared<KeychainTokenStore>(tool.backend(), pool);
  // Writes over the items the earlier attempts left behind, so a repeated migration must succeed.
  ASSERT_TRUE(store->migrate_from_file(file));
  EXPECT_FALSE(fs::exists(file));
  // Answered from the cache, which the migration filled with the file's records.
  EXPECT_EQ(*(**testing::run_now(ctx, store->get("b"))), tokens("B"));
}

// Covers each path through the opener. The dynamic casts tell which kind of store came back, and
// the log lines tell why.
TEST(DeviceTokenStore, OpenerChoices) {
  FakeTool tool;
  asio::io_context ctx;
  const core::BlockingPool pool(ctx.get_executor());
  testing::TempDir dir;
  const fs::path file = dir.path() / "orlin-mail-tokens.json";
  {
    auto s = open_device_token_store(file, /*force_file=*/true, tool.backend(), pool, nullptr);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::dynamic_pointer_cast<FileTokenStore>(*s));
    EXPECT_EQ(tool.argv_log(), "");  // the tool never ran
  }
  {
    testing::CapturedLog log;
    // Makes the probe's write fail, so the opener never reaches the migration.
    tool.mode("fail-store");
    auto s = open_device_token_store(file, false, tool.backend(), pool, nullptr);
    ASSERT_TRUE(s);
    EXPECT_TRUE(std::dynamic_pointer_cast<FileTokenStore>(*s));
    EXPECT_EQ(log.get(), std::vector<std::string>{
                             "orlin-mail-auth: macOS keychain unavailable (headless/locked?) "
                             "\u2014 falling back to the plaintext file store"});
    tool.mode("");
  }
  {
    dir.write("orlin-mail-tokens.json", "{broken");
    testing::CapturedLog log;
    auto s = open_device_token_store(file, false, tool.backend(), pool, nullptr);
    ASSERT_FALSE(s);  // the fallback meets the same broken file
    // The probe succeeds here, so the only line is the one about the migration.
    ASSERT_EQ(log.get().size(), 1u);
    EXPECT_TRUE(log.get()[0].starts_with(
        "orlin-mail-auth: keychain token-store migration failed: JSON error: "));
    EXPECT_TRUE(log.get()[0].ends_with(
        " \u2014 falling back to the plaintext file store (existing tokens preserved on disk)"));
  }
  {
    dir.write("orlin-mail-tokens.json", token_map_to_pretty_json({{"a", tokens("A")}}));
    auto s = open_device_token_store(file, false, tool.backend(), pool, nullptr);
    ASSERT_TRUE(s);
    // The cast and the missing file belong together: the keychain store is handed out only after
    // the file's records were moved.
    EXPECT_TRUE(std::dynamic_pointer_cast<KeychainTokenStore>(*s));
    EXPECT_FALSE(fs::exists(file));
  }
  {
    // Once the file opener ran, a late device opener leaves the file alone.
    dir.write("orlin-mail-tokens.json", token_map_to_pretty_json({{"a", tokens("A")}}));
    auto openers = device_store_openers(tool.backend(), pool);
    // Opening the file store sets the shared flag, as start-up does when the device opener ran out
    // of time.
    ASSERT_TRUE(openers.open_file(file));
    // The probe passes and the record is copied and verified, but the deletion step sees the flag
    // and fails. The opener then falls back to the file store, and the file is still there.
    auto late = openers.open_device(file, false);
    ASSERT_TRUE(late);
    EXPECT_TRUE(std::dynamic_pointer_cast<FileTokenStore>(*late));
    EXPECT_TRUE(fs::exists(file));
  }
}

}  // namespace
}  // namespace orlin::auth
