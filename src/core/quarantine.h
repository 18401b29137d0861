#pragma once
// Refusals of unattended destructive actions. Automated tasks, server rules that the
// provider applies unattended and local rules applied after each sync must never delete
// mail or push it into a junk or trash folder; every refusal text ends in one sentence
// that points to the quarantine folder instead.
//
// A refusal is a result, not an error: nothing here fails. Callers answer with the text
// and change nothing. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/provider/model.h"
#include "core/provider/task.h"
#include "core/rules/local_rule.h"
#include "core/rules/mail_rule.h"

namespace orlin::core {

inline constexpr std::string_view kQuarantineFolder = "Orlin Quarantine";

// "automated actions never delete or junk mail — quarantine it instead (moves it to the
// 'Orlin Quarantine' folder, where it stays recoverable); nothing was changed"
std::string quarantine_sentence();

// Whether a role is a junk, trash or deleted-items destination: Spam and Trash, or a custom
// folder whose full-Unicode-lower-cased, trimmed name, or its last segment after '/' or
// '.', is one of the known junk and trash names of several languages.
bool is_suppression_target(const FolderRole& role);

// The refusal of a task an automation wants to run, or none when it may run: a label or
// move into a suppression target, and always discard_draft, empty_trash, delete_folder.
std::optional<std::string> automated_task_refusal(const MailTask& task);

// The refusal of a server rule before it is created or changed: delete first, then a move
// or label into a suppression target.
std::optional<std::string> provider_rule_refusal(const MailRule& rule);

// The refusal of a local rule whose move target (as a custom folder name) or label is a
// suppression target.
std::optional<std::string> local_rule_refusal(const LocalRule& rule);

}  // namespace orlin::core
