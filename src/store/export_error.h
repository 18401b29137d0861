#pragma once
// The error of the mailbox export and the attachment listing, which read the store
// through their own read-only connections. Each case has one fixed display text.

#include <cstdint>
#include <string>

namespace orlin::store {

struct ExportError {
  enum class Kind {
    AccountIdEmpty,    // "account id is empty"
    FolderKeyEmpty,    // "folder key is empty"
    NoLocalAccount,    // "no local account <id>"
    Unreadable,        // "message <id> is unreadable: <text>"
    StoreUnavailable,  // "store unavailable: <text>"
    Plain,             // <text> unchanged
    Cancelled,         // "export cancelled after <count> messages"
    WriteFailed,       // "export write failed: <text>"
  };

  Kind kind = Kind::Plain;
  std::string id;    // account or message identifier
  std::string text;  // reason, error text or the plain text
  std::uint64_t count = 0;

  static ExportError account_id_empty() { return {Kind::AccountIdEmpty, {}, {}, 0}; }
  static ExportError folder_key_empty() { return {Kind::FolderKeyEmpty, {}, {}, 0}; }
  static ExportError no_local_account(std::string id) {
    return {Kind::NoLocalAccount, std::move(id), {}, 0};
  }
  static ExportError unreadable(std::string message_id, std::string reason) {
    return {Kind::Unreadable, std::move(message_id), std::move(reason), 0};
  }
  static ExportError store_unavailable(std::string text) {
    return {Kind::StoreUnavailable, {}, std::move(text), 0};
  }
  static ExportError plain(std::string text) { return {Kind::Plain, {}, std::move(text), 0}; }
  static ExportError cancelled(std::uint64_t messages) {
    return {Kind::Cancelled, {}, {}, messages};
  }
  static ExportError write_failed(std::string text) {
    return {Kind::WriteFailed, {}, std::move(text), 0};
  }

  std::string display() const;
  bool operator==(const ExportError&) const = default;
};

}  // namespace orlin::store
