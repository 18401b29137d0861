#pragma once
// Fixtures of the record modules' tests: version 13 databases and mail rows written with
// plain SQL (threads, messages, full-text rows, accounts, cursors, folders), so that the
// side records can be tested without the mail writer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "store/db.h"

namespace orlin::store::testing {

// A fresh version 13 database (with the send-copy tables) at `path`, with the store's own
// settings: WAL, synchronous = NORMAL, foreign keys on.
Connection open_v13_file(const std::filesystem::path& path);
// The same schema in memory.
Connection open_v13_memory();

struct ThreadSpec {
  std::string thread_id;
  std::string account_id = "acct";
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::string labels_json = R"(["inbox"])";
  std::string primary_folder = "inbox";
  std::int64_t last_message_at_ms = 0;
  std::int64_t message_count = 1;
};
// Returns the thread's rowid.
std::int64_t insert_thread(Connection& conn, const ThreadSpec& t);
// A full-text row at the thread's rowid.
void index_thread(Connection& conn, std::int64_t rowid, const std::string& subject,
                  const std::string& body, const std::string& participants = "");

struct MessageSpec {
  std::string message_id;
  std::string thread_id;
  std::string account_id = "acct";
  std::optional<std::string> subject;
  std::string from_json = R"({"display_name":null,"email":"from@example.org"})";
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::string bcc_json = "[]";
  std::int64_t date_ms = 0;
  std::string labels_json = R"(["inbox"])";
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::string attach_json = "[]";
  std::optional<std::string> message_id_header;
};
void insert_message(Connection& conn, const MessageSpec& m);

void insert_account(Connection& conn, const std::string& account_id, const std::string& email);
void insert_cursor(Connection& conn, const std::string& account_id, const std::string& mailbox,
                   const std::string& cursor_json, std::int64_t updated_at_ms);
void insert_folder(Connection& conn, const std::string& account_id, const std::string& scope_key,
                   const std::string& role);
void insert_submission(Connection& conn, const std::string& draft_id, const std::string& account_id,
                       const std::string& message_id_header, std::int64_t submitted_at_ms,
                       const std::string& filing_state,
                       const std::optional<std::string>& sent_append_ref = std::nullopt,
                       const std::optional<std::string>& retained_blob_ref = std::nullopt);

}  // namespace orlin::store::testing
