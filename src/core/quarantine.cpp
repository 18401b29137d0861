/*
 * Decides whether an unattended action would delete mail or send it to a junk or trash folder, and
 * words the refusal. The three refusal functions cover tasks, server rules and local rules; they
 * share one test for destination folders and one closing sentence, so the verdicts and the wording
 * agree. An empty optional means that these checks do not object.
 */
#include "core/quarantine.h"


#include <algorithm>
#include <array>
#include <type_traits>

#include "core/text.h"
#include "core/provider/headers.h"

namespace orlin::core {
namespace {

// Junk, trash and deleted-items folder names in the languages mail clients commonly use,
// in full Unicode lower case.
constexpr std::array<std::string_view, 21> kSuppressionNames = {
    "bin",
    "spam",
    "junk",
    "trash",
    "deleted",
    "cestino",
    "lixeira",
    "bulkmail",
    "papelera",
    "junk mail",
    "bulk mail",
    "corbeille",
    "junk email",
    "papierkorb",
    "prullenbak",
    "junk e-mail",
    "deleted items",
    "\u043a\u043e\u0440\u0437\u0438\u043d\u0430",  // "корзина"
    "deleted messages",
    "correo no deseado",
    "posta indesiderata",
};

// Exact match only, so the caller must already have trimmed and lower-cased the text, and new list
// entries must be in lower case.
bool is_suppression_name(std::string_view s) {
  return std::find(kSuppressionNames.begin(), kSuppressionNames.end(), s) !=
         kSuppressionNames.end();
}

// Callers end their part with ": " because the sentence is appended directly.
std::string refusal(std::string_view what) {
  std::string out(what);
  out += quarantine_sentence();
  return out;
}

}  // namespace

std::string quarantine_sentence() {
  std::string out =
      "automated actions never delete or junk mail \u2014 quarantine it instead (moves it to "
      "the '";
  out += kQuarantineFolder;
  out += "' folder, where it stays recoverable); nothing was changed";
  return out;
}

bool is_suppression_target(const FolderRole& role) {
  switch (role.kind()) {
    case FolderRole::Kind::Spam:
    case FolderRole::Kind::Trash:
      return true;
    case FolderRole::Kind::Inbox:
    case FolderRole::Kind::Sent:
    case FolderRole::Kind::Drafts:
    case FolderRole::Kind::Archive:
    case FolderRole::Kind::All:
      return false;
    case FolderRole::Kind::Custom:
      break;
  }
  // Trimmed and lower-cased once, up front; `leaf` below is a view into this string, which
  // therefore has to outlive it.
  const std::string name = unicode_lower(trim_white_space(role.name()));
  // IMAP servers nest with "/" or "." ("INBOX.Junk", "[Gmail]/Trash"): judge the leaf.
  const auto sep = name.find_last_of("/.");
  const std::string_view leaf =
      sep == std::string::npos ? std::string_view(name) : std::string_view(name).substr(sep + 1);
  // The leaf is trimmed again because a space may follow the separator: "Archive/ Deleted Items "
  // leaves " deleted items".
  return is_suppression_name(trim_white_space(leaf)) || is_suppression_name(name);
}

std::optional<std::string> automated_task_refusal(const MailTask& task) {
  return std::visit(
      [](const auto& t) -> std::optional<std::string> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, mail_task::AddLabel>) {
          if (!is_suppression_target(t.label)) return std::nullopt;
          return refusal("label " + t.label.text() + " refused: ");
        } else if constexpr (std::is_same_v<T, mail_task::Move>) {
          // Only where the mail ends up matters: moving out of the trash is a rescue.
          if (!is_suppression_target(t.to)) return std::nullopt;
          return refusal("move to " + t.to.text() + " refused: ");
        } else if constexpr (std::is_same_v<T, mail_task::DiscardDraft>) {
          return refusal("discard draft refused: ");
        } else if constexpr (std::is_same_v<T, mail_task::EmptyTrash>) {
          return refusal("empty trash refused: ");
        } else if constexpr (std::is_same_v<T, mail_task::DeleteFolder>) {
          return refusal("delete folder refused: ");
        } else {
          // Every other task may run, so a type newly added to MailTask is allowed until it gets a
          // branch above.
          return std::nullopt;
        }
      },
      task);
}

std::optional<std::string> provider_rule_refusal(const MailRule& rule) {
  const auto& a = rule.actions;
  if (a.delete_mail) return refusal("rule '" + rule.name + "' would delete mail: ");
  // Each pointer leads to an optional role, hence the double dereference. The move is looked at
  // first, and only the first hit is reported.
  for (const auto* role : {&a.move_to_folder, &a.add_label}) {
    if (*role && is_suppression_target(**role)) {
      return refusal("rule '" + rule.name + "' would send mail to " + (*role)->text() + ": ");
    }
  }
  return std::nullopt;
}

std::optional<std::string> local_rule_refusal(const LocalRule& rule) {
  const auto& a = rule.actions;
  // The folder is plain text here, so it is wrapped as a custom role to go through the name check.
  if (a.move_to_folder && is_suppression_target(FolderRole::custom(*a.move_to_folder))) {
    return refusal("local rule would move mail to '" + *a.move_to_folder + "': ");
  }
  if (a.add_label && is_suppression_target(*a.add_label)) {
    return refusal("local rule would label mail " + a.add_label->text() + ": ");
  }
  return std::nullopt;
}

}  // namespace orlin::core
