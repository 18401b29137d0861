#pragma once
// The Gmail filter form of a server rule: the body the Gmail backend posts to
// /settings/filters. Gmail has no folders, no importance field and forwards only to
// addresses verified beforehand; each approximation becomes a warning, never a silent
// change. Pure functions; any thread.

#include <string>

#include "core/provider/error.h"
#include "core/provider/model.h"
#include "core/result.h"
#include "core/rules/mail_rule.h"

namespace orlin::core {

// How a provider names a folder or label: "INBOX", "SENT", "DRAFT" (singular), "SPAM",
// "TRASH", "ARCHIVE", "ALL", or a custom role's own name unchanged. The Graph form uses it
// too.
std::string role_to_provider_ref(const FolderRole& role);

// {"action":{...},"criteria":{...}} with keys in ascending order. Fails only with the
// emptiness guard's refusal.
Result<ProviderJson, ProviderError> rule_to_gmail_json(const MailRule& rule);

}  // namespace orlin::core
