#pragma once
// Shared fixtures of the store tests: private temporary directories, test keys, raw
// connections, and databases in the layouts older engines wrote.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/store_key.h"

namespace orlin::store::testing {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path file(std::string_view name) const { return path_ / std::string(name); }

 private:
  fs::path path_;
};

// A key whose 64 hex digits are `digit` repeated ('a' gives 0xaa bytes).
StoreKey test_key(char digit = 'a');
std::string key_hex(char digit = 'a');

// A read-write connection, keyed when `key` is given. Fails the test when it cannot open.
Connection raw_open(const fs::path& path, const StoreKey* key);

// Runs a batch; fails the test (with SQLite's text) on error.
void exec(Connection& conn, std::string_view sql);
// The first column of the first row as text ("NULL" for NULL, "<no row>" without a row,
// "<error: ...>" on failure).
std::string query_text(Connection& conn, std::string_view sql);
std::int64_t query_int(Connection& conn, std::string_view sql);
// Every row's first column, as text.
std::vector<std::string> query_column(Connection& conn, std::string_view sql);
// The statements `run` has `conn` execute whose text holds `fragment`, in the order they ran:
// the very statements a read runs, to take their plans.
std::vector<std::string> statements_run(Connection& conn, std::string_view fragment,
                                        const std::function<void()>& run);
// SQLite's plan of `sql` on `conn`: the detail of each of its steps.
std::vector<std::string> query_plan(Connection& conn, const std::string& sql);

mode_t file_mode(const fs::path& path);
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
std::string random_bytes(std::size_t n, unsigned seed = 7);

// Table names (rootpage > 0 and virtual) of a database, sorted.
std::vector<std::string> table_names(Connection& conn);
// A description of every table's columns and every index, for comparing two layouts.
std::string layout_description(Connection& conn);

// The layout an engine of schema version 2 wrote, with a small mailbox in it:
//  - IMAP thread "imap-t1" (inbox + custom "Work", unread) with two messages, one with a
//    text body and one with an HTML body, and a Message-ID edge;
//  - Gmail thread "gml/t2" labelled inbox and trash, with message "gml/m5" (HTML body)
//    and two "~sib-" copies of it from the same sender with the same subject;
//  - thread "imap-t3" whose labels_json is unreadable (primary folder "archive");
//  - an account and a sync cursor.
void write_v2_fixture(const fs::path& path, const StoreKey* key);

// Mail rows in a version 13 store (threads, messages, accounts, settings, calendar
// accounts and the send journal), written with plain SQL.
void seed_v13_rows(Connection& conn);

}  // namespace orlin::store::testing
