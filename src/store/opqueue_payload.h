#pragma once
// The format version of the payloads kept in the offline operation queue.
//
// Every `task_json` the queue stores is a JSON object carrying the member "v" with the
// integer 1, the only format this engine writes and accepts. The version is stamped on
// every write (`version_task`) and checked whenever a row that is still to be executed is
// read (`check_task_version`): a payload written in a format this engine does not know is
// never decoded and run as something else. Such a row stays in the table untouched; the
// read fails instead.
//
// Stored form: compact JSON with the members of every object in ascending key order (a key
// given twice keeps its last value). Readers must not depend on member order.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace orlin::store {

inline constexpr std::string_view kTaskVersionKey = "v";
inline constexpr std::uint64_t kTaskVersion = 1;

// The payload with "v": 1 added or rewritten. Serde with the parser's text for text that
// is not JSON; Serde "offline op task must be a JSON object" for any other value; Serde
// with the unsupported-version message when the payload already carries another version.
StoreResult<std::string> version_task(std::string_view task_json);

// None when the payload has no "v" or carries exactly the integer 1; otherwise the message
// "unsupported offline op payload version <v as compact JSON>; row retained" (or the
// parser's text for text that is not JSON).
std::optional<std::string> check_task_version(std::string_view task_json);

}  // namespace orlin::store
