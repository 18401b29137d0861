#pragma once
// Test support: checks the invariants the message index promises after every operation and
// returns a description of each one broken (empty when all hold).

#include <string>
#include <vector>

#include "imap/message_index.h"

namespace orlin::imap::testing {

std::vector<std::string> invariant_violations(const MessageIndex& index);

}  // namespace orlin::imap::testing
