#pragma once
// An optional value held in the value's own size, a value no caller passes standing for
// none.
//
// The message index keeps for every message four optional header texts, two optional dates
// and an optional size: as std::optional each took twice its value's size with the flag and
// its padding, 56 bytes a message of the index's largest map. The interface is the part of
// std::optional the index and its callers use, and converts to and from std::optional.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/provider/model.h"
#include "imap/shared_text.h"

namespace orlin::imap {

// Traits: `absent()` is the held value meaning none; `is_absent(v)` tells it; `present(v)`
// makes a given value storable (never the absent one).
template <class T, class Traits>
class CompactOptional {
 public:
  using value_type = T;

  CompactOptional() = default;
  CompactOptional(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
    requires(std::constructible_from<T, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
  CompactOptional(U&& v)  // NOLINT(google-explicit-constructor)
      : value_(Traits::present(T(std::forward<U>(v)))) {}
  template <class U>
    requires std::constructible_from<T, const U&>
  CompactOptional(const std::optional<U>& o)  // NOLINT(google-explicit-constructor)
      : value_(o ? Traits::present(T(*o)) : Traits::absent()) {}

  CompactOptional& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  template <class U>
    requires(std::constructible_from<T, U &&> &&
             !std::same_as<std::remove_cvref_t<U>, CompactOptional> &&
             !std::same_as<std::remove_cvref_t<U>, std::nullopt_t>)
  CompactOptional& operator=(U&& v) {
    value_ = Traits::present(T(std::forward<U>(v)));
    return *this;
  }
  template <class U>
    requires std::constructible_from<T, const U&>
  CompactOptional& operator=(const std::optional<U>& o) {
    value_ = o ? Traits::present(T(*o)) : Traits::absent();
    return *this;
  }

  bool has_value() const noexcept { return !Traits::is_absent(value_); }
  explicit operator bool() const noexcept { return has_value(); }
  // Read only: a value written through a reference could be the absent one.
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }
  const T& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return value_;
  }
  template <class U>
  T value_or(U&& fallback) const {
    return has_value() ? value_ : T(std::forward<U>(fallback));
  }
  void reset() noexcept { value_ = Traits::absent(); }
  template <class... Args>
  const T& emplace(Args&&... args) {
    value_ = Traits::present(T(std::forward<Args>(args)...));
    return value_;
  }

  template <class U>
    requires std::constructible_from<U, const T&>
  operator std::optional<U>() const {  // NOLINT(google-explicit-constructor)
    return has_value() ? std::optional<U>(U(value_)) : std::nullopt;
  }

  friend bool operator==(const CompactOptional& a, const CompactOptional& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.value_ == b.value_;
  }
  friend bool operator==(const CompactOptional& a, std::nullopt_t) noexcept {
    return !a.has_value();
  }
  template <class U>
  friend bool operator==(const CompactOptional& a, const std::optional<U>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.value_ == *b;
  }
  template <class U>
    requires(!std::same_as<U, CompactOptional> && !std::same_as<U, std::nullopt_t> &&
             requires(const T& t, const U& u) { t == u; })
  friend bool operator==(const CompactOptional& a, const U& b) {
    return a.has_value() && a.value_ == b;
  }

 private:
  T value_ = Traits::absent();
};

struct OptionalTextTraits {
  static SharedText absent() noexcept { return SharedText(); }
  static bool is_absent(const SharedText& t) noexcept { return t.null(); }
  static SharedText present(SharedText t) noexcept {
    return t.null() ? SharedText::empty_marker() : std::move(t);
  }
};

// Dates and instants at the far end of the clock's range are no header's or server's.
struct OptionalInstantTraits {
  static constexpr core::Instant absent() noexcept { return core::Instant::min(); }
  static constexpr bool is_absent(core::Instant t) noexcept { return t == core::Instant::min(); }
  static constexpr core::Instant present(core::Instant t) noexcept {
    return t == core::Instant::min() ? t + core::Instant::duration(1) : t;
  }
};

// RFC822.SIZE is a 32-bit number (RFC 3501 §9), far below the marker.
struct OptionalSizeTraits {
  static constexpr std::uint64_t absent() noexcept {
    return std::numeric_limits<std::uint64_t>::max();
  }
  static constexpr bool is_absent(std::uint64_t v) noexcept { return v == absent(); }
  static constexpr std::uint64_t present(std::uint64_t v) noexcept {
    return v == absent() ? v - 1 : v;
  }
};

using OptionalText = CompactOptional<SharedText, OptionalTextTraits>;
using OptionalInstant = CompactOptional<core::Instant, OptionalInstantTraits>;
using OptionalSize = CompactOptional<std::uint64_t, OptionalSizeTraits>;

}  // namespace orlin::imap
