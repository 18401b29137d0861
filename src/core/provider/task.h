#pragma once
// One change to an account's mail that a backend makes on the server. The same JSON form
// travels in host commands, in the offline queue's rows and inside the send-later
// schedule: an object whose "op" key names the case, with the case's fields beside it.
//
// Writing never fails: compact text with "op" first and the fields in declaration order,
// or the same keys and values as a parsed JSON value. Reading accepts the object form
// ("op" anywhere among the keys, exactly once; unknown keys such as the queue's "v"
// skipped) or the array form (the op first, then the fields in order; only the last,
// optional field of "move", "save_draft" and "create_folder" may be left off). It yields
// a whole task or the JSON reader's error text, never a partial task.
//
// A task has no equality of its own; it owns all its texts. Empty texts are valid fields
// and nothing here validates identifiers or the send confirmation token.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/json_write.h"
#include "core/provider/model.h"
#include "core/result.h"

namespace orlin::core {

namespace mail_task {
struct SetUnread {
  static constexpr std::string_view kTag = "set_unread";
  MessageId message_id;
  bool unread = false;  // true marks the message unread
};
struct SetStarred {
  static constexpr std::string_view kTag = "set_starred";
  MessageId message_id;
  bool starred = false;
};
struct AddLabel {
  static constexpr std::string_view kTag = "add_label";
  MessageId message_id;
  FolderRole label;
};
struct RemoveLabel {
  static constexpr std::string_view kTag = "remove_label";
  MessageId message_id;
  FolderRole label;
};
struct Archive {
  static constexpr std::string_view kTag = "archive";
  MessageId message_id;
};
struct Move {
  static constexpr std::string_view kTag = "move";
  MessageId message_id;
  FolderRole to;                   // declared, written and read before `from`
  std::optional<FolderRole> from;  // left out when absent
};
struct SaveDraft {
  static constexpr std::string_view kTag = "save_draft";
  std::string draft_id;  // chosen by the host; stamped into X-Orlin-Draft-Id by backends
  std::string rfc822;
  // Written as null when absent. Read also from a bare address text.
  std::optional<EmailAddress> from_identity;
};
struct SendDraft {
  static constexpr std::string_view kTag = "send_draft";
  std::string draft_id;
  // The send confirmation token "<nonce>;sha256=<64 lower hex>"; checked only where the
  // draft is sent.
  std::string intent;
};
struct DiscardDraft {
  static constexpr std::string_view kTag = "discard_draft";
  std::string draft_id;
};
struct EmptyTrash {
  static constexpr std::string_view kTag = "empty_trash";
};
struct CreateFolder {
  static constexpr std::string_view kTag = "create_folder";
  std::string name;
  std::optional<std::string> parent;  // the backend's folder name; left out when absent
};
struct RenameFolder {
  static constexpr std::string_view kTag = "rename_folder";
  std::string key;
  std::string new_name;
};
struct DeleteFolder {
  static constexpr std::string_view kTag = "delete_folder";
  std::string key;
};
struct SetFocusedOverride {
  static constexpr std::string_view kTag = "set_focused_override";
  std::string sender_address;
  bool focused = false;  // true: Focused, false: Other
};
}  // namespace mail_task

// The case number (the variant index, 0 to 13) is what the host may send as "op".
using MailTask =
    std::variant<mail_task::SetUnread, mail_task::SetStarred, mail_task::AddLabel,
                 mail_task::RemoveLabel, mail_task::Archive, mail_task::Move, mail_task::SaveDraft,
                 mail_task::SendDraft, mail_task::DiscardDraft, mail_task::EmptyTrash,
                 mail_task::CreateFolder, mail_task::RenameFolder, mail_task::DeleteFolder,
                 mail_task::SetFocusedOverride>;

// The "op" name of a task.
std::string_view op_name(const MailTask& t);

void write_json(json::Writer& w, const MailTask& t);
// Compact text, as the offline queue stores it.
std::string to_json(const MailTask& t);
// The same keys and values as a parsed tree, for nesting in a stored schedule.
json::Value to_json_value(const MailTask& t);

// Whether "op" may also be the case number. Only a task inside a host command allows it;
// stored tasks name their case.
enum class NumericOp : bool { Refuse, Allow };

Result<MailTask, json::Error> read_mail_task(const json::Value& v,
                                             NumericOp numeric_op = NumericOp::Refuse);
// A queue row's task text (names only).
Result<MailTask, json::Error> parse_mail_task(std::string_view text);

}  // namespace orlin::core
