/*
 * Reads the store key from a framed input, checks it and publishes it once for the whole process.
 * The path runs from read_bootstrap_key through parse_bootstrap_payload and store_key_member to
 * StoreKey::from_hex and from_bytes; install_process_key then puts the result in one atomic cell
 * that process_key reads. Buffers that held key material are zeroed on success and failure alike,
 * and errors carry a fixed reason, never the input.
 */
#include "store/store_key.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "core/json.h"

namespace orlin::store {

// OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
// away.
void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

// ---- SecretString ----

SecretString::SecretString(std::size_t reserve) { s_.reserve(reserve); }

SecretString::SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {
  other.wipe_buffer();
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  // Without this check a self-move would wipe the secret it is meant to keep. The old buffer is
  // wiped before the move, since the assignment may release it.
  if (this != &other) {
    wipe_buffer();
    s_ = std::move(other.s_);
    other.wipe_buffer();
  }
  return *this;
}

SecretString::~SecretString() { wipe_buffer(); }

void SecretString::wipe_buffer() {
  // The whole capacity: a short string moved out leaves its bytes in the inline buffer.
  wipe(s_.data(), s_.capacity());
  // Cleansing leaves the length unchanged; clear() is what makes the string empty.
  s_.clear();
}

// Grows by hand because std::string's own reallocation would free the old buffer with the secret
// still in it. `s` must not view this string's own buffer, which is wiped before the final append.
void SecretString::append(std::string_view s) {
  if (s_.size() + s.size() > s_.capacity()) {
    std::string bigger;
    bigger.reserve(2 * (s_.size() + s.size()));
    bigger.append(s_);
    wipe_buffer();
    s_ = std::move(bigger);
  }
  s_.append(s);
}

// ---- KeyError ----

std::string KeyError::display() const {
  switch (kind) {
    case Kind::FrameMissing:
      return "store key frame missing: " + std::string(reason);
    case Kind::FrameMalformed:
      return "store key frame malformed: " + std::string(reason);
    case Kind::AlreadyInstalled:
      return "store key already installed for this process";
  }
  return {};
}

namespace {

KeyError missing(std::string_view reason) { return {KeyError::Kind::FrameMissing, reason}; }
KeyError malformed(std::string_view reason) { return {KeyError::Kind::FrameMalformed, reason}; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // `n` counts the continuation bytes and `cp` gathers the code point. E2 82 AC gives n = 2 and
    // cp = 0x2, then 0x82, then 0x20AC.
    std::size_t n;
    std::uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      n = 1;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 2;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point that needs n continuation bytes; a lower one is an overlong form. C0 AF
    // decodes to 0x2F, below 0x80, and is refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The value of the one `store_key` member, as a view into the payload itself: the key is
// never copied out of the frame buffer. Every JSON failure is the same "expected" text.
Result<std::string_view, KeyError> store_key_member(std::string_view text) {
  using core::json::Parser;
  const KeyError expected = malformed(key_reason::kExpectedObject);
  // Checked before the parser runs, so whitespace ahead of the brace is refused too.
  if (text.empty() || text.front() != '{') return fail(expected);

  Parser p(text);
  if (!p.begin_container()) return fail(expected);
  std::string_view value;
  bool seen = false;
  bool first = true;
  while (true) {
    auto more = p.next_object_key(first);
    if (!more) return fail(expected);
    if (!*more) break;
    first = false;
    p.eat();  // the key's opening quote
    auto key = p.parse_string_body();
    // Any other member name fails, and so does a second `store_key`; an empty object is caught by
    // `seen` at the end.
    if (!key || *key != "store_key" || seen) return fail(expected);
    seen = true;
    if (!p.object_colon()) return fail(expected);
    if (p.peek_after_whitespace() != '"') return fail(expected);
    p.eat();
    const std::size_t start = p.index();
    while (true) {
      auto b = p.peek();
      // A backslash would need unescaping into a copy; control characters are not JSON.
      if (!b || *b == '\\' || *b < 0x20) return fail(expected);
      if (*b == '"') break;
      p.eat();
    }
    // Runs from after the opening quote up to, but not including, the closing one. The view is
    // valid only while the payload buffer is.
    value = text.substr(start, p.index() - start);
    p.eat();  // closing quote
    if (!valid_utf8(value)) return fail(expected);
  }
  p.leave_container();
  if (!p.end_object() || !p.expect_end() || !seen) return fail(expected);
  return value;
}

// Null means no key is installed yet.
std::atomic<const StoreKey*>& process_key_cell() {
  static std::atomic<const StoreKey*> cell{nullptr};
  return cell;
}

}  // namespace

// ---- StoreKey ----

StoreKey::~StoreKey() { wipe(bytes_.data(), bytes_.size()); }

Result<StoreKey, KeyError> StoreKey::from_hex(std::string_view hex) {
  if (hex.size() != 2 * kSize) return fail(malformed(key_reason::kNot64Hex));
  std::array<std::uint8_t, kSize> buf{};
  for (std::size_t i = 0; i < kSize; ++i) {
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits decoded before the bad one are already key bytes, so this exit wipes them as
      // well.
      wipe(buf);
      return fail(malformed(key_reason::kNot64Hex));
    }
    // "a7" gives hi = 10 and lo = 7, so 10 << 4 | 7 = 0xA7.
    buf[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  auto key = from_bytes(buf);
  wipe(buf);
  return key;
}

Result<StoreKey, KeyError> StoreKey::from_bytes(std::span<const std::uint8_t, kSize> bytes) {
  std::uint8_t any = 0;
  for (auto b : bytes) any |= b;
  if (any == 0) return fail(malformed(key_reason::kAllZeros));
  StoreKey k;
  for (std::size_t i = 0; i < kSize; ++i) k.bytes_[i] = bytes[i];
  return k;
}

SecretString StoreKey::raw_key_literal() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Room for x, two quotes and two digits per byte, the exact final length, so the literal is
  // built without moving the key to a bigger buffer.
  SecretString out(3 + 2 * kSize);
  out.append("x'");
  for (auto b : bytes_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  out.push_back('\'');
  return out;
}

// ---- reading the frame ----

Result<std::size_t, std::error_code> FdKeyInput::read(std::span<std::uint8_t> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that interrupts the read is no failure; the same read is tried again. A result of 0
    // is passed on as the end of input.
    if (errno == EINTR) continue;
    return fail(std::error_code(errno, std::generic_category()));
  }
}

// Loops because one read may return fewer bytes than asked for: a 4-byte prefix may arrive as 1
// and then 3. `eof_reason` lets the caller tell an input closed before the frame from one closed
// inside it.
Result<void, KeyError> read_exact_or(KeyInput& in, std::span<std::uint8_t> buf,
                                     std::string_view eof_reason) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = in.read(buf.subspan(filled));
    if (!n) return fail(missing(key_reason::kStdinReadFailed));
    if (*n == 0) return fail(missing(eof_reason));
    filled += *n;
  }
  return {};
}

Result<StoreKey, KeyError> read_bootstrap_key(KeyInput& in) {
  std::array<std::uint8_t, 4> len_bytes{};
  TRY(read_exact_or(in, len_bytes, key_reason::kStdinClosedBefore));
  // Big-endian length of the payload without its newline: 00 00 00 50 means 80 bytes, so 81 more
  // are read.
  const std::uint32_t n = std::uint32_t{len_bytes[0]} << 24 | std::uint32_t{len_bytes[1]} << 16 |
                          std::uint32_t{len_bytes[2]} << 8 | std::uint32_t{len_bytes[3]};
  // Tested before the allocation, so the input cannot ask for a buffer of more than 257 bytes.
  if (n == 0 || n > 256) return fail(malformed(key_reason::kLengthOutOfRange));

  std::vector<std::uint8_t> buf(n + 1, 0);
  // The lambda confines the early returns, including those of TRY, so that every outcome reaches
  // the wipe below.
  Result<StoreKey, KeyError> result = [&]() -> Result<StoreKey, KeyError> {
    TRY(read_exact_or(in, buf, key_reason::kStdinClosedInside));
    if (buf[n] != 0x0A) return fail(malformed(key_reason::kMissingNewline));
    return parse_bootstrap_payload(std::span<const std::uint8_t>(buf).first(n));
  }();
  wipe(buf);
  return result;
}

Result<StoreKey, KeyError> parse_bootstrap_payload(std::span<const std::uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::string_view hex = TRY(store_key_member(text));
  return StoreKey::from_hex(hex);
}

Result<void, KeyError> install_process_key(StoreKey key) {
  // Leaked on purpose: the installed key lives as long as the process.
  auto* fresh = new StoreKey(key);
  const StoreKey* empty = nullptr;
  // Release ordering publishes the key's bytes along with the pointer, paired with the acquire
  // load in process_key(). The strong form matters: a spurious failure would be reported as
  // AlreadyInstalled.
  if (process_key_cell().compare_exchange_strong(empty, fresh, std::memory_order_acq_rel)) {
    return {};
  }
  delete fresh;  // its destructor zeroes the offered key; `key` zeroes itself on return
  return fail(KeyError{KeyError::Kind::AlreadyInstalled, {}});
}

// Null until an install succeeds; after that the pointer never changes and is never freed, so
// callers may keep it.
const StoreKey* process_key() { return process_key_cell().load(std::memory_order_acquire); }

}  // namespace orlin::store
