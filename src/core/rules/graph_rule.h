#pragma once
// The Microsoft Graph message-rule form of a server rule: the body the Graph backend posts
// to the inbox's messageRules. Graph has no star action, so a starring rule is refused
// rather than changed; a sender domain can only be matched as a substring of the sender,
// which is reported as a warning. Pure function; any thread.

#include "core/provider/error.h"
#include "core/result.h"
#include "core/rules/mail_rule.h"

namespace orlin::core {

// {"actions":{...},"conditions":{...},"displayName":...,"isEnabled":...,"sequence":...}
// with keys in ascending order; the rule's id is never written. Fails with the emptiness
// guard's refusal, then with the star refusal (both Unsupported).
Result<ProviderJson, ProviderError> rule_to_graph_json(const MailRule& rule);

}  // namespace orlin::core
