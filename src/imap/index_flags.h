#pragma once
// The flags of one message of the IMAP index ("\Seen", "\Flagged", keywords), as an
// immutable list whose copies share one allocation.
//
// A mailbox holds a handful of distinct flag sets across all its messages; as a
// std::vector<std::string> each message held its own list and a string per flag (some 70
// bytes a message). The index files every message's list against one handle per distinct
// list (MessageIndex), so a message keeps a pointer. The list reads as the
// std::vector<std::string> the rest of the system passes around; a change (assignment,
// push_back) makes a list of its own and never touches another message's.
//
// The count is atomic: an index and copies of its records may be destroyed on different
// threads. The empty list allocates nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlin::imap {

class FlagList {
 public:
  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  FlagList() = default;
  explicit FlagList(std::vector<std::string> flags) : rep_(make(std::move(flags))) {}
  FlagList(std::initializer_list<std::string> flags)
      : FlagList(std::vector<std::string>(flags)) {}

  FlagList(const FlagList& other) noexcept : rep_(other.rep_) { retain(); }
  FlagList(FlagList&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  FlagList& operator=(const FlagList& other) noexcept {
    if (rep_ != other.rep_) FlagList(other).swap(*this);
    return *this;
  }
  FlagList& operator=(FlagList&& other) noexcept {
    FlagList(std::move(other)).swap(*this);
    return *this;
  }
  FlagList& operator=(std::vector<std::string> flags) {
    FlagList(std::move(flags)).swap(*this);
    return *this;
  }
  FlagList& operator=(std::initializer_list<std::string> flags) {
    FlagList(flags).swap(*this);
    return *this;
  }
  ~FlagList() { release(); }

  void swap(FlagList& other) noexcept { std::swap(rep_, other.rep_); }

  const std::vector<std::string>& list() const noexcept { return rep_ ? rep_->flags : empty_list(); }
  operator const std::vector<std::string>&() const noexcept { return list(); }  // NOLINT

  const_iterator begin() const noexcept { return list().begin(); }
  const_iterator end() const noexcept { return list().end(); }
  std::size_t size() const noexcept { return list().size(); }
  bool empty() const noexcept { return list().empty(); }
  const std::string& operator[](std::size_t i) const { return list()[i]; }
  const std::string& front() const { return list().front(); }
  const std::string& back() const { return list().back(); }
  // A list of its own with `flag` added.
  void push_back(std::string flag) {
    auto flags = list();
    flags.push_back(std::move(flag));
    *this = std::move(flags);
  }

  // Both name the same allocation (or are both empty): equal without comparing the flags.
  bool shares(const FlagList& other) const noexcept { return rep_ == other.rep_; }
  // No other handle names this allocation (false for the empty list).
  bool sole() const noexcept { return rep_ && rep_->refs.load(std::memory_order_acquire) == 1; }

  friend bool operator==(const FlagList& a, const FlagList& b) noexcept {
    return a.rep_ == b.rep_ || a.list() == b.list();
  }
  friend bool operator==(const FlagList& a, const std::vector<std::string>& b) noexcept {
    return a.list() == b;
  }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::vector<std::string> flags;
  };

  static const std::vector<std::string>& empty_list() noexcept {
    static const std::vector<std::string> none;
    return none;
  }
  static Rep* make(std::vector<std::string> flags) {
    if (flags.empty()) return nullptr;
    // Exactly as many strings as flags: the list is never grown in place.
    flags.shrink_to_fit();
    return new Rep{1, std::move(flags)};
  }
  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete rep_;
    rep_ = nullptr;
  }

  Rep* rep_ = nullptr;
};

// Hashing by the flags, for the index's table of distinct lists.
struct FlagListHash {
  std::size_t operator()(const FlagList& f) const noexcept {
    std::size_t h = f.size();
    for (const auto& flag : f) {
      h ^= std::hash<std::string_view>{}(flag) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
  }
};

}  // namespace orlin::imap
