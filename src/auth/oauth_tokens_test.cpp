/*
 * Checks the token record's text forms and the file-backed store built on them. The first tests
 * take dates, JSON and wire records through parser and writer, comparing exact text and error
 * messages. The store tests open a file in a fresh temporary directory, drive the store's
 * coroutines to completion through `run`, then look at both the cached answer and the bytes on
 * disk. That pairing matters because a put updates memory even when the flush to disk fails. The
 * last tests cover concurrent puts and truncated file content.
 */
#include "auth/oauth_tokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/file_token_store.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/net_peers.h"

namespace orlin::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass it just literals known to be valid dates.
SysNanos at(std::string_view text) { return *parse_rfc3339(text); }

// Each accepted input is parsed to an instant and printed again in UTC, so the offset has to be
// subtracted: 10:00 at -01:30 becomes 11:30Z. The refused ones cover a day that does not exist, a
// missing offset, hour 24 and a dot with no digits after it.
TEST(Rfc3339, ReadsAnyOffsetAndWritesUtc) {
  struct Case {
    const char* in;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2026-03-01T10:00:00.250Z", "2026-03-01T10:00:00.250Z"},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"},
      {"2026-03-01 10:00:00-01:30", "2026-03-01T11:30:00Z"},
      {"2026-03-01t10:00:00.000001z", "2026-03-01T10:00:00.000001Z"},
      {"2026-03-01T10:00:00.123456789Z", "2026-03-01T10:00:00.123456789Z"},
      {"2026-02-30T10:00:00Z", nullptr},
      {"2026-03-01T10:00:00", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"yesterday", nullptr},
      {"2026-03-01T10:00:00.Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_rfc3339(c.in);
    if (!c.utc) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      // The printed fraction grows in groups of three digits: .250 keeps three, .000001 needs six
      // and .123456789 needs nine.
      EXPECT_EQ(core::json::format_rfc3339_auto(*t), c.utc);
    }
  }
}

TEST(OAuthTokensJson, WritesAllKeysAndReadsLeniently) {
  // Aggregate initialisation follows the field order of the struct, so reordering its fields would
  // silently shift the optional strings here.
  OAuthTokens t{"at",         std::nullopt, at("2026-03-01T10:00:00.250Z"),
                {"s1", "s2"}, "tid",        std::nullopt};
  EXPECT_EQ(
      tokens_to_json(t),
      R"({"access_token":"at","refresh_token":null,"expires_at":"2026-03-01T10:00:00.250Z","scopes":["s1","s2"],"subject_tenant_id":"tid","subject_object_id":null})");
  // The round trip shows that a written null comes back as an absent optional, not as an empty
  // string.
  EXPECT_EQ(parse_tokens_json(tokens_to_json(t)), t);
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: read
  } cases[] = {
      {"scopes missing, unknown key",
       R"({"expires_at":"2026-03-01T10:00:00Z","x":1,"access_token":"a"})", nullptr},
      {"array of six", R"(["a",null,"2026-03-01T10:00:00Z",[],null,null])", nullptr},
      {"array too short", R"(["a",null])",
       "invalid length 2, expected struct OAuthTokens with 6 elements"},
      {"no expires_at", R"({"access_token":"a"})", "missing field `expires_at`"},
      {"scopes null", R"({"access_token":"a","expires_at":"2026-03-01T10:00:00Z","scopes":null})",
       "invalid type: null, expected a sequence"},
      {"duplicate key",
       R"({"access_token":"a","access_token":"b","expires_at":"2026-03-01T10:00:00Z"})",
       "duplicate field `access_token`"},
      {"bad date", R"({"access_token":"a","expires_at":"soon"})",
       "invalid value: string \"soon\", expected an RFC 3339 date-time"},
      {"wrong type", R"("a")", "invalid type: string \"a\", expected struct OAuthTokens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_tokens_json(c.json);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Holds for both accepted cases for different reasons: the object has no `scopes` key, and
      // the array gives an empty list.
      EXPECT_TRUE(got->scopes.empty());
    }
  }
}

TEST(OAuthTokens, FromExpiresInAndWireForms) {
  const SysNanos now = at("2026-03-01T12:00:00Z");
  EXPECT_EQ(OAuthTokens::from_expires_in("a", "r", 3600, {"s"}, now).expires_at, now + 1h);
  // A lifetime of zero expires exactly at `now`; no minimum is added.
  EXPECT_EQ(OAuthTokens::from_expires_in("a", std::nullopt, 0, {}, now).expires_at, now);
  // An absurd lifetime is clamped instead of overflowing.
  EXPECT_EQ(OAuthTokens::from_expires_in("a", std::nullopt, INT64_MAX, {}, now).expires_at,
            SysNanos::max());
  // Just one of the two subject ids is set, so the round trip below would notice if the conversion
  // swapped or dropped them.
  OAuthTokens t{"a", "r", now, {}, std::nullopt, "oid"};
  EXPECT_EQ(to_wire(t).expires_at, "2026-03-01T12:00:00+00:00");
  t.expires_at = now + 500ms;
  EXPECT_EQ(to_wire(t).expires_at, "2026-03-01T12:00:00.500+00:00");
  // `now` is passed as the fallback but the expiry is half a second later, so equality also proves
  // that the written date was parsed and the fallback not taken.
  EXPECT_EQ(from_wire(to_wire(t), now), t);
  auto w = to_wire(t);
  w.expires_at = "not a date";
  EXPECT_EQ(from_wire(w, now).expires_at, now);  // expired at once
}

// Reads in binary mode so that comparisons are byte for byte. A file that cannot be opened gives
// an empty string, not a failure.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `stat` follows symbolic links, so for a link this is the mode of its target. The mask drops the
// file type bits and leaves the permissions.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs one coroutine to its end on an io_context of its own, which outlives the operation because
// it is local here. For void the `if constexpr` drops the return, as there is no value to move
// out.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context ctx;
  auto out = testing::run_now(ctx, std::move(op));
  if constexpr (!std::is_void_v<T>) return std::move(**out);
}

// The record a read found (none when it failed or found nothing).
std::optional<OAuthTokens> found(Result<std::optional<OAuthTokens>, AuthError> r) {
  if (!r) return std::nullopt;
  return *r;
}

// Follows one file through open, put, reopen and remove. The exact text comparison also fixes the
// indentation and the lack of a final newline.
TEST(FileTokenStore, CreatesRestrictedFileAndPersistsPuts) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "orlin-mail-tokens.json";
  auto store = FileTokenStore::open(path);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(run((*store)->get("a")), std::optional<OAuthTokens>{});

  // The empty file that open left behind opens again as an empty store.
  ASSERT_TRUE(FileTokenStore::open(path));
  EXPECT_EQ(run((*store)->get_durable("a")), std::optional<OAuthTokens>{});

  OAuthTokens t{"at", std::nullopt, at("2026-03-01T10:00:00Z"), {}, std::nullopt, std::nullopt};
  run((*store)->put("a", t));
  EXPECT_EQ(read_all(path),
            "{\n  \"a\": {\n    \"access_token\": \"at\",\n    \"refresh_token\": null,\n    "
            "\"expires_at\": "
            "\"2026-03-01T10:00:00Z\",\n    \"scopes\": [],\n    \"subject_tenant_id\": null,\n    "
            "\"subject_object_id\": null\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  // The flush goes through a sibling with the suffix .tmp, which must be gone once the put has
  // returned.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  t.scopes = {"x", "y"};
  run((*store)->put("b", t));
  // A second store on the same path starts from the file alone, so finding "b" there proves that
  // the first store wrote it out.
  auto reopened = FileTokenStore::open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(run((*reopened)->get("b")), std::optional<OAuthTokens>(t));
  // Removing an account that is not in the store has to pass without an error.
  run((*reopened)->remove("nobody"));
  run((*reopened)->remove("a"));
  // The search text includes both quotes, so the token value "at" of the remaining record cannot
  // match it.
  EXPECT_EQ(read_all(path).find("\"a\""), std::string::npos);

  // get_durable reads the file as it is now; get keeps serving the cache.
  std::ofstream(path, std::ios::trunc)
      << R"({"b":{"access_token":"other","expires_at":"2026-03-01T10:00:00Z"}})";
  EXPECT_EQ(found(run((*reopened)->get_durable("b")))->access_token, "other");
  EXPECT_EQ(found(run((*reopened)->get("b")))->access_token, "at");
}

// Opening parses the whole file, so bad content is reported at once and not at the first get.
// Bytes that are not UTF-8 count as an I/O error, while text that decodes but does not parse is a
// JSON error.
TEST(FileTokenStore, OpenFailuresAndBlankFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;
    const char* error_prefix;  // nullptr: opens
  } cases[] = {
      {"blank", "  \n\t", nullptr},
      {"duplicate accounts, later wins",
       R"({"a":{"access_token":"1","expires_at":"2026-03-01T10:00:00Z"},"a":{"access_token":"2","expires_at":"2026-03-01T10:00:00Z"}})",
       nullptr},
      {"no expires_at", R"({"a":{"access_token":"1"}})", "JSON error: missing field `expires_at`"},
      {"trailing text", "{} x", "JSON error: "},
      {"not an object", "[]", "JSON error: invalid type: sequence, expected a map"},
      {"not UTF-8", "{\"\xff\":1}", "I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write("t.json", c.content);
    auto got = FileTokenStore::open(p);
    if (c.error_prefix) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error_prefix)) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
    }
  }
  // Picks the duplicate-account case by position, so a case inserted before it in the table would
  // change what is tested here.
  auto dup = FileTokenStore::open(dir.write("d.json", cases[1].content));
  EXPECT_EQ(found(run((*dup)->get("a")))->access_token, "2");
  // Open creates a missing file but not its missing parent directories.
  auto missing_dir = FileTokenStore::open(dir.path() / "no" / "such" / "t.json");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, AuthErrorKind::Io);
}

TEST(FileTokenStore, FailedFlushKeepsCacheAndReports) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  testing::TempDir dir;
  const fs::path sub = dir.path() / "ro";
  fs::create_directory(sub);
  auto store = FileTokenStore::open(sub / "t.json");
  ASSERT_TRUE(store);
  // Without write permission on the directory no sibling file can be created in it, although the
  // existing token file can still be reached. The store was opened before this, since opening
  // creates the file.
  fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
  testing::CapturedLog log;
  OAuthTokens t{"at", std::nullopt, at("2026-03-01T10:00:00Z"), {}, std::nullopt, std::nullopt};
  run((*store)->put("a", t));
  // Permissions are restored before the checks so that a failing assertion cannot leave behind a
  // directory that resists cleanup.
  fs::permissions(sub, fs::perms::owner_all);
  EXPECT_EQ(run((*store)->get("a")), std::optional<OAuthTokens>(t));
  ASSERT_EQ(log.get().size(), 1u);
  EXPECT_TRUE(log.get()[0].starts_with(
      "orlin-mail-auth: FileTokenStore failed to persist token for account 'a': I/O error: "));
  EXPECT_TRUE(log.get()[0].ends_with(" (in-memory cache updated; token will not survive restart)"));
  // The file still has the zero bytes that open gave it: a failed flush leaves the old content
  // untouched.
  EXPECT_EQ(fs::file_size(sub / "t.json"), 0u);
}

TEST(FileTokenStore, BlockedTemporaryFileReportsAndKeepsCache) {
  // A temporary sibling that cannot be created (a directory in its place) fails the flush
  // whatever the user's privileges.
  testing::TempDir dir;
  const fs::path path = dir.path() / "t.json";
  auto store = FileTokenStore::open(path);
  ASSERT_TRUE(store);
  // Placed after the open, so that the flush of the put is the first to meet it.
  fs::create_directory(path.string() + ".tmp");
  testing::CapturedLog log;
  OAuthTokens t{"at", std::nullopt, at("2026-03-01T10:00:00Z"), {}, std::nullopt, std::nullopt};
  run((*store)->put("a", t));
  EXPECT_EQ(found(run((*store)->get("a"))), t);
  // The removal fails to flush too, yet the cache must forget the account. Its message has a
  // different ending from that of a put, checked below.
  run((*store)->remove("a"));
  EXPECT_EQ(found(run((*store)->get("a"))), std::nullopt);
  const auto lines = log.get();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      "orlin-mail-auth: FileTokenStore failed to persist token for account 'a': I/O error: "));
  EXPECT_TRUE(lines[1].starts_with(
      "orlin-mail-auth: FileTokenStore failed to persist removal of account 'a': I/O error: "));
  EXPECT_TRUE(lines[1].ends_with(" (in-memory cache updated)"));
  EXPECT_EQ(fs::file_size(path), 0u);
}

// Plants something at the temporary path before a put and checks that the flush neither writes
// through it nor inherits its mode.
TEST(FileTokenStore, TemporarySiblingIsAlwaysMadeFresh) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tmp, const fs::path& elsewhere)> plant;
  };
  const Case kCases[] = {
      {"a stale world-readable one",
       [](const fs::path& tmp, const fs::path&) {
         // The old content is longer than the start of a record, so reusing the file without
         // truncating it could leave a tail that breaks the JSON.
         std::ofstream(tmp) << "stale bytes, longer than what the flush writes ..........";
         fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
       }},
      {"a symbolic link to another file",
       [](const fs::path& tmp, const fs::path& elsewhere) { fs::create_symlink(elsewhere, tmp); }},
      {"a dangling symbolic link",
       [](const fs::path& tmp, const fs::path& elsewhere) {
         fs::create_symlink(elsewhere.string() + ".absent", tmp);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "t.json";
    const fs::path elsewhere = dir.write("elsewhere", "not yours");
    auto store = FileTokenStore::open(path);
    ASSERT_TRUE(store);
    c.plant(path.string() + ".tmp", elsewhere);
    OAuthTokens t{"at", std::nullopt, at("2026-03-01T10:00:00Z"), {}, std::nullopt, std::nullopt};
    run((*store)->put("a", t));
    EXPECT_EQ(mode_of(path), 0600u);
    // Renaming a planted link into place would turn the token file itself into a link, which
    // `mode_of` alone would not reveal.
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(found(run((*store)->get_durable("a"))), t);
    EXPECT_EQ(read_all(elsewhere), "not yours");
    EXPECT_FALSE(fs::exists(elsewhere.string() + ".absent"));
    // `symlink_status` does not follow the link, so a dangling link left behind is still noticed;
    // a plain `exists` on the path would report it as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path.string() + ".tmp")));
  }
}

// Eight threads write twenty records each, every thread to its own account, so the final state is
// known: eight accounts, all at "t19". If a flush with an older copy of the map could land after a
// newer one, an account would show an earlier token or be missing.
TEST(FileTokenStore, ConcurrentPutsLeaveTheLatestCacheOnDisk) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "t.json";
  auto store = *FileTokenStore::open(path);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        OAuthTokens t{"t" + std::to_string(k),
                      std::nullopt,
                      at("2026-03-01T10:00:00Z"),
                      {},
                      std::nullopt,
                      std::nullopt};
        // A failed ASSERT returns from the lambda, so it ends this thread's loop and not the test.
        ASSERT_TRUE(store->try_put("acc" + std::to_string(i), t));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Reads the file directly, since the cache would be right even if the disk were behind.
  auto reread = FileTokenStore::read_file(path);
  ASSERT_TRUE(reread) << reread.error().text();
  ASSERT_EQ(reread->size(), 8u);
  for (const auto& [acc, t] : *reread) EXPECT_EQ(t.access_token, "t19") << acc;
}

}  // namespace
}  // namespace orlin::auth

namespace orlin::auth {
namespace {

// Cuts the file text at each length short of the full one, as an interrupted write might. This
// works because the text ends with its closing brace: with a final newline, the prefix lacking
// just that newline would read as a full map.
TEST(TokenFileText, EveryPrefixFailsCleanlyOrReadsNothing) {
  const std::string full = token_map_to_pretty_json(
      {{"a", OAuthTokens{"at", "rt", at("2026-03-01T10:00:00Z"), {"s"}, "t", "o"}}});
  ASSERT_TRUE(parse_token_map(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(n);
    auto got = parse_token_map(std::string_view(full).substr(0, n));
    if (got) EXPECT_TRUE(got->empty());  // only the empty prefix reads, as no accounts
  }
}

}  // namespace
}  // namespace orlin::auth
