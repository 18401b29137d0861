#pragma once
// The store key: the raw 256-bit key that encrypts the database and every sibling file
// holding mail data. The host hands it over as the very first bytes of standard input,
// in one frame:
//
//   4 bytes   payload length N, big-endian, 1 <= N <= 256
//   N bytes   {"store_key":"<64 hex digits>"}  (JSON; white space between tokens allowed)
//   1 byte    0x0A
//
// `read_bootstrap_key` reads exactly those bytes with blocking reads (nothing past the
// newline, nothing past the length when it is out of range), so the command stream that
// follows stays untouched. `install_process_key` fills the process-wide cell once; every
// keyed open takes the key from there.
//
// No text produced here ever contains a byte of the frame: errors carry fixed reasons.
// Every buffer that held key material is overwritten with zeros before it is released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.h"

namespace orlin::store {

// Overwrites every byte with zero in a way the optimiser may not remove.
void wipe(void* data, std::size_t size);
inline void wipe(std::span<std::uint8_t> bytes) { wipe(bytes.data(), bytes.size()); }

// Owned key-bearing text (the raw key literal, the PRAGMA key statement). Zeroed before
// its memory is released; move-only so that no stray copy outlives it.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::size_t reserve);
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString();

  // Appending never reallocates past the capacity given at construction without first
  // wiping the old buffer.
  void append(std::string_view s);
  void push_back(char c) { append(std::string_view(&c, 1)); }

  const char* c_str() const { return s_.c_str(); }
  std::string_view view() const { return s_; }
  std::size_t size() const { return s_.size(); }

 private:
  void wipe_buffer();
  std::string s_;
};

// Why the key frame could not be read.
struct KeyError {
  enum class Kind { FrameMissing, FrameMalformed, AlreadyInstalled };
  Kind kind = Kind::FrameMissing;
  std::string_view reason;  // one of the fixed reasons below; empty for AlreadyInstalled

  std::string display() const;
  bool operator==(const KeyError&) const = default;
};

namespace key_reason {
inline constexpr std::string_view kStdinClosedBefore = "stdin closed before the store key frame";
inline constexpr std::string_view kStdinReadFailed = "stdin read failed before the store key frame";
inline constexpr std::string_view kLengthOutOfRange = "bootstrap frame length out of range";
inline constexpr std::string_view kStdinClosedInside = "stdin closed inside the store key frame";
inline constexpr std::string_view kMissingNewline = "bootstrap frame missing its newline";
inline constexpr std::string_view kExpectedObject = "expected {\"store_key\":\"<64 hex>\"}";
inline constexpr std::string_view kNot64Hex = "store key must be 64 hex digits";
inline constexpr std::string_view kAllZeros = "store key is all zeros";
}  // namespace key_reason

// Exactly 32 key bytes, never all zero. Each copy zeroes its bytes when destroyed.
class StoreKey {
 public:
  static constexpr std::size_t kSize = 32;

  static Result<StoreKey, KeyError> from_hex(std::string_view hex);
  static Result<StoreKey, KeyError> from_bytes(std::span<const std::uint8_t, kSize> bytes);

  StoreKey(const StoreKey&) = default;
  StoreKey& operator=(const StoreKey&) = default;
  ~StoreKey();

  // x'<64 lowercase hex digits>' (67 characters): SQLCipher's raw-key literal.
  SecretString raw_key_literal() const;

  bool operator==(const StoreKey& o) const { return bytes_ == o.bytes_; }

 private:
  StoreKey() = default;
  std::array<std::uint8_t, kSize> bytes_{};
};

// Where the frame comes from: standard input in the daemon, a scripted source in tests.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  // Reads at most buf.size() bytes; 0 means end of input.
  virtual Result<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) = 0;
};

// Blocking reads of one file descriptor (retrying EINTR); it never reads ahead.
class FdKeyInput final : public KeyInput {
 public:
  explicit FdKeyInput(int fd) : fd_(fd) {}
  Result<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

// Fills `buf` completely. End of input first: FrameMissing with `eof_reason`; any other
// read failure: FrameMissing "stdin read failed before the store key frame".
Result<void, KeyError> read_exact_or(KeyInput& in, std::span<std::uint8_t> buf,
                                     std::string_view eof_reason);

// Reads and checks one key frame.
Result<StoreKey, KeyError> read_bootstrap_key(KeyInput& in);

// The JSON payload of a frame (without length and newline).
Result<StoreKey, KeyError> parse_bootstrap_payload(std::span<const std::uint8_t> payload);

// Fills the process cell once; a second call zeroes the offered key and fails with
// AlreadyInstalled, leaving the first key in place. Thread-safe.
Result<void, KeyError> install_process_key(StoreKey key);

// The installed key, or null. The key lives as long as the process.
const StoreKey* process_key();

}  // namespace orlin::store
