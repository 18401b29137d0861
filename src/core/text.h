#pragma once
// Text words shared across the daemon. To trim removes leading and trailing characters
// with the Unicode White_Space property; ASCII lower case folds only A-Z; a case-insensitive
// comparison compares bytes after ASCII lower case of both sides. Pure functions over UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace orlin::core {

std::string_view trim_white_space(std::string_view s);

// Length in bytes of the White_Space character that `s` starts with; 0 if none. Multi-byte
// ones begin with a lead byte, so a scan of UTF-8 never matches inside another character.
std::size_t white_space_len_at_front(std::string_view s);

// Byte-wise equality after folding only the ASCII letters A-Z to lower case.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Folds only A-Z; every other byte is kept.
std::string ascii_lower(std::string_view s);

// Full Unicode lower case in the root locale (so that КОРЗИНА or a capital sharp s fold as
// a person would read them), for the few comparisons that need more than ASCII.
std::string unicode_lower(std::string_view s);

}  // namespace orlin::core
