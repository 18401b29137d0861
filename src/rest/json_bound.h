#pragma once
// The bound on the number of JSON values a REST answer may hold before it is parsed.
//
// A parsed value costs tens of bytes whatever its text: an answer at the size ceiling made
// of tiny values would take over ten times its size in memory. Neither Gmail nor Graph
// answers with more values than the bound (a Gmail thread of a hundred messages in full, or
// a Graph page of a hundred messages, holds some tens of thousands). Pure; any thread.

#include <cstddef>
#include <string_view>

namespace orlin::rest {

inline constexpr std::size_t kMaxJsonValues = 2'000'000;

// The number of values in a JSON text, at least: separators and openings outside strings.
std::size_t json_value_count(std::string_view text);

}  // namespace orlin::rest
