#pragma once
// Stable identifiers of an IMAP account's messages and threads.
//
// Every identifier is derived from the account identifier and header texts only, so the
// same message or thread gets the same identifier on every device, after every restart and
// after a resync, without any server-side identifier. An identifier is the Bitcoin base58
// text of the SHA-256 digest of a byte string made by plain concatenation of parts; the
// separators (a zero byte, the marker words "thread", "weak", "sibling") are parts
// themselves, never escapes, so a message identifier, a thread identifier and a weak key
// cannot hash the same bytes for one account unless a Message-ID holds zero bytes.
//
// The account identifier is used byte for byte. "Trim" removes Unicode White_Space at both
// ends. Callers publish message and thread identifiers as "imap/" + the text.
//
// Pure functions: no state, no failure, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orlin::imap::ids {

// The prefix of published IMAP message and thread identifiers.
inline constexpr std::string_view kPublishedPrefix = "imap/";

// Bitcoin base58 of `bytes` read as one big-endian number, with one "1" per leading zero
// byte.
std::string base58(std::span<const unsigned char> bytes);

// The 32 bytes whose base58 is `text` (a message or thread identifier without its prefix);
// none when `text` holds a character outside the alphabet or stands for more or fewer than
// 32 bytes. Every text stands for one byte string at most, so equal digests mean equal texts.
std::optional<std::array<unsigned char, 32>> digest_of_base58(std::string_view text);

// base58 of SHA-256 over the parts fed in order (no separators are added).
std::string hash_base58(std::span<const std::string_view> parts);

// base58(SHA-256(account ∥ 0x00 ∥ trim(key))). Brackets, case and inner blanks of the key
// stay as they are.
std::string message_id(std::string_view account, std::string_view key);

// base58(SHA-256(account ∥ 0x00 "thread" 0x00 ∥ trim(root))).
std::string thread_id(std::string_view account, std::string_view root);

// The key of a message: the strong form (equal to message_id over the Message-ID) unless
// the Message-ID trims to empty or to exactly "<unknown>"; then the weak form over the UID
// and the four normalised fallback texts.
std::string message_key(std::string_view account, std::string_view mid, std::uint32_t uid,
                        std::string_view f1, std::string_view f2, std::string_view f3,
                        std::string_view f4);

// Splits on runs of Unicode White_Space, drops empty pieces, joins with one space and
// folds only ASCII A-Z to lower case.
std::string normalize(std::string_view s);

// Not hashed: trim(base) ∥ 0x00 "sibling" 0x00 ∥ normalize(a) ∥ 0x00 ∥ normalize(b) ∥ 0x00
// ∥ normalize(c); an absent text counts as empty and its separators stay.
std::string sibling_key(std::string_view base, std::optional<std::string_view> a,
                        std::optional<std::string_view> b, std::optional<std::string_view> c);

// The canonical form of a Message-ID value: trimmed, one enclosing pair of angle brackets
// removed, trimmed again; none when nothing is left. Letter case is kept.
std::optional<std::string> canon_message_id(std::string_view value);

// The Message-ID that stands in for a missing one: "<uid-N." + hash of the mailbox name +
// "@orlin-imap-synthetic>". One per copy, so messages without a Message-ID in two mailboxes
// that share a UID never pass for one message or one conversation.
std::string substitute_message_id(std::string_view mailbox, std::uint32_t uid);

// "imap/" + message_id(account, key): how the rest of the system names the message.
std::string published_message_id(std::string_view account, std::string_view key);

// The SHA-256 digest message_id(account, key) is the base58 text of, for a caller that
// files the message by its digest (decoding the text back costs more than hashing).
std::array<unsigned char, 32> message_digest(std::string_view account, std::string_view key);

}  // namespace orlin::imap::ids
