#pragma once
// An immutable text whose copies share one allocation.
//
// The message index files every message key under a dozen maps (its copies, placement,
// thread, subject and their reverse sets), and roots and thread ids under two each: as
// std::string every filing held its own allocation, most of the index's memory at 100,000
// messages. A copy of a `SharedText` is a pointer and a reference count; the text itself is
// never changed once made. Equality, ordering and hashing are those of the text, so a
// `SharedText` key is looked up by any string_view.
//
// The count is atomic: an index and its copies (a test's snapshot of the maps) may be
// destroyed on different threads. The empty text allocates nothing.

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orlin::imap {

class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) : rep_(make(text)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const char* text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT

  SharedText(const SharedText& other) noexcept : rep_(other.rep_) { retain(); }
  SharedText(SharedText&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept {
    if (rep_ != other.rep_) {
      SharedText(other).swap(*this);
    }
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    SharedText(std::move(other)).swap(*this);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& other) noexcept { std::swap(rep_, other.rep_); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->text(), rep_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  // Implicit so that a header field kept as shared text still reads as the string it was.
  operator std::string() const { return str(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  // Both name the same allocation (or are both empty): equal without comparing the text.
  bool shares(const SharedText& other) const noexcept { return rep_ == other.rep_; }
  // No other handle names this allocation (false for the empty text).
  bool sole() const noexcept { return rep_ && rep_->refs.load(std::memory_order_acquire) == 1; }

  // For an optional text kept in one handle (index_optional.h): the empty text as a handle
  // that is not null, so that a null handle can stand for no text at all. It reads, compares
  // and hashes as the empty text does.
  static SharedText empty_marker() noexcept {
    SharedText t;
    t.rep_ = &empty_rep_;
    t.retain();
    return t;
  }
  bool null() const noexcept { return rep_ == nullptr; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SharedText& a, const char* b) noexcept {
    return a.view() == std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    if (a.rep_ == b.rep_) return std::strong_ordering::equal;
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const char* b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(std::string_view a, const SharedText& b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b.view();
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    // The text follows the header in the same allocation.
    const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
  };

  static Rep* make(std::string_view text) {
    if (text.empty()) return nullptr;
    // No text the index files comes near 4 GiB (IMAP header values); one that did could not
    // be told apart from a shorter one.
    if (text.size() > UINT32_MAX) std::abort();
    void* mem = ::operator new(sizeof(Rep) + text.size());
    auto* rep = static_cast<Rep*>(mem);
    new (&rep->refs) std::atomic<std::uint32_t>(1);
    rep->size = static_cast<std::uint32_t>(text.size());
    std::memcpy(rep->text(), text.data(), text.size());
    return rep;
  }
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->refs.~atomic();
      ::operator delete(static_cast<void*>(rep_));
    }
    rep_ = nullptr;
  }

  // Its count starts far above what copies can reach, so it is never freed.
  static inline Rep empty_rep_{{1u << 30}, 0};

  Rep* rep_ = nullptr;
};

// Hashing for maps keyed by text that are looked up by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A list of texts each kept as a `SharedText` (a message's References and recipient
// headers), read and assigned as the list of strings the rest of the system passes around.
class TextList : public std::vector<SharedText> {
 public:
  TextList() = default;
  TextList(std::initializer_list<SharedText> items) : std::vector<SharedText>(items) {}
  TextList(const std::vector<std::string>& items) { fill(items); }  // NOLINT
  TextList& operator=(const std::vector<std::string>& items) {
    fill(items);
    return *this;
  }
  TextList& operator=(std::initializer_list<SharedText> items) {
    std::vector<SharedText>::operator=(items);
    return *this;
  }
  operator std::vector<std::string>() const {  // NOLINT
    return std::vector<std::string>(begin(), end());
  }
  friend bool operator==(const TextList& a, const TextList& b) {
    return static_cast<const std::vector<SharedText>&>(a) ==
           static_cast<const std::vector<SharedText>&>(b);
  }
  friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SharedText& x, const std::string& y) { return x == y; });
  }

 private:
  void fill(const std::vector<std::string>& items) {
    clear();
    // Exactly as many handles as texts: most lists hold one or two.
    shrink_to_fit();
    reserve(items.size());
    for (const auto& t : items) emplace_back(t);
  }
};

}  // namespace orlin::imap

template <>
struct fmt::formatter<orlin::imap::SharedText> : fmt::formatter<std::string_view> {
  auto format(const orlin::imap::SharedText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
