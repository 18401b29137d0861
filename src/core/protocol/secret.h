#pragma once
// A password, token or header value that must never reach a log line or a debug form.
//
// The only way to the text is `expose()`, which callers use exactly where the secret is
// needed (a login, a request header, the JSON written to the host). There is no formatter
// and no stream operator, so `fmt::format("{}", secret)` does not compile; the test
// printer shows "<redacted>". The bytes are wiped when a value is destroyed, overwritten or
// moved from. Plain value otherwise: copied freely, compared by content, no locking.

#include <iosfwd>
#include <string>
#include <utility>

namespace orlin::core {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }

  bool operator==(const Secret&) const = default;

 private:
  // Zeroes every byte the string owns, spare capacity included, then empties it.
  void wipe() noexcept;

  std::string value_;
};

// GoogleTest's printer: "<redacted>", never the text.
void PrintTo(const Secret& secret, std::ostream* os);

}  // namespace orlin::core
