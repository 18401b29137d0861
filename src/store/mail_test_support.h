#pragma once
// Fixtures of the mail-data tests: a fresh version 13 database on a private file, builders
// for the thread and message rows of a batch, and a checker of the invariants every
// committed write keeps (counts equal a recount of the memberships, memberships equal what
// the thread rows say, every thread has its full-text row).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "store/db.h"
#include "store/mail_records.h"
#include "store/test_support.h"

namespace orlin::store::testing {

// A fresh schema-13 database (plaintext, foreign keys on, WAL) in its own directory.
class MailDb {
 public:
  MailDb();
  Connection& conn() { return conn_; }
  const fs::path& path() const { return path_; }

 private:
  TempDir dir_;
  fs::path path_;
  Connection conn_;
};

core::Instant at_ms(std::int64_t ms);

// A thread of a batch, built by chained setters: BatchThread("t").labels({...}).at(5000).
class BatchThread {
 public:
  explicit BatchThread(std::string id) : id_(std::move(id)) {}
  BatchThread& account(std::string a) { return set(account_, std::move(a)); }
  BatchThread& labels(std::vector<core::FolderRole> l) { return set(labels_, std::move(l)); }
  BatchThread& at(std::int64_t ms) { return set(last_ms_, ms); }
  BatchThread& counts(std::uint32_t messages, std::uint32_t unread) {
    messages_ = messages;
    return set(unread_, unread);
  }
  BatchThread& subject(std::optional<std::string> s) { return set(subject_, std::move(s)); }
  BatchThread& participants(std::vector<core::EmailAddress> p) {
    return set(participants_, std::move(p));
  }
  BatchThread& with_attachment() { return set(has_attachment_, true); }
  ThreadRow row() const;

 private:
  template <class T, class V>
  BatchThread& set(T& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }
  std::string id_;
  std::string account_ = "acct";
  std::vector<core::FolderRole> labels_ = {core::FolderRole::Kind::Inbox};
  std::int64_t last_ms_ = 1000;
  std::uint32_t messages_ = 1;
  std::uint32_t unread_ = 0;
  std::optional<std::string> subject_ = "Subject";
  std::vector<core::EmailAddress> participants_ = {{std::nullopt, "ann@example.org"}};
  bool has_attachment_ = false;
};

// A message of a batch: BatchMessage("m", "t").text("body").read().
class BatchMessage {
 public:
  BatchMessage(std::string id, std::string thread)
      : id_(std::move(id)), thread_(std::move(thread)) {}
  BatchMessage& account(std::string a) { return set(account_, std::move(a)); }
  BatchMessage& from(std::string f) { return set(from_, std::move(f)); }
  BatchMessage& subject(std::optional<std::string> s) { return set(subject_, std::move(s)); }
  BatchMessage& text(std::optional<std::string> b) { return set(body_text_, std::move(b)); }
  BatchMessage& html(std::optional<std::string> b) { return set(body_html_, std::move(b)); }
  BatchMessage& labels(std::vector<core::FolderRole> l) { return set(labels_, std::move(l)); }
  BatchMessage& at(std::int64_t ms) { return set(date_ms_, ms); }
  BatchMessage& read() { return set(is_read_, true); }
  BatchMessage& header(std::string h) { return set(message_id_header_, std::move(h)); }
  BatchMessage& rev(std::int64_t r) { return set(body_rev_, r); }
  BatchMessage& attachment(std::string name) {
    attachments_.push_back({"att-" + name, std::move(name), "application/pdf", 10, std::nullopt});
    return *this;
  }
  MessageRow row() const;

 private:
  template <class T, class V>
  BatchMessage& set(T& field, V&& v) {
    field = std::forward<V>(v);
    return *this;
  }
  std::string id_;
  std::string thread_;
  std::string account_ = "acct";
  std::string from_ = "ann@example.org";
  std::optional<std::string> subject_ = "Subject";
  std::optional<std::string> body_text_;
  std::optional<std::string> body_html_;
  std::vector<core::FolderRole> labels_ = {core::FolderRole::Kind::Inbox};
  std::int64_t date_ms_ = 1000;
  bool is_read_ = false;
  std::optional<std::string> message_id_header_;
  std::int64_t body_rev_ = 0;
  std::vector<core::AttachmentRef> attachments_;
};

core::SyncCursor imap_cursor(std::string mailbox, std::uint32_t uid_next = 10);
core::SyncCursor gmail_cursor(std::uint64_t history_id = 1);

// Every broken invariant as one line; empty when all hold.
std::vector<std::string> invariant_violations(Connection& conn);
// Thread identifiers whose full-text row matches the FTS5 expression, ascending.
std::vector<std::string> fts_matches(Connection& conn, std::string_view match);
// Every row of the mail tables (and the full-text sizes) as text, for comparing a store
// before and after an operation that must leave it unchanged.
std::string mail_snapshot(Connection& conn);
// "folder:total/unread" of one account's counts, ascending by folder, zero rows left out.
std::string counts_of(Connection& conn, std::string_view account_id);

}  // namespace orlin::store::testing
