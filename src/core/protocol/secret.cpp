#include "core/protocol/secret.h"

#include <openssl/crypto.h>

#include <ostream>

namespace orlin::core {

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  // A short string lives in the object itself and a moved-from one keeps its old bytes
  // there; growing to the capacity (no allocation) makes all of them part of the value.
  value_.resize(value_.capacity());
  OPENSSL_cleanse(value_.data(), value_.size());
  value_.clear();
}

void PrintTo(const Secret& /*secret*/, std::ostream* os) { *os << "<redacted>"; }

}  // namespace orlin::core
