#pragma once
// UTF-8 checks for text that arrives as raw bytes from messages. Pure; any thread.

#include <string>
#include <string_view>

namespace orlin::mime {

// Whether `bytes` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode "best practice" that WHATWG decoders follow).
std::string lossy_utf8(std::string_view bytes);

// The longest prefix of valid UTF-8 `text` that is at most `max_bytes` long and does not
// end inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace orlin::mime
