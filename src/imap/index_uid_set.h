#pragma once
// The UIDs of one mailbox the IMAP index knows, as a sorted set.
//
// A mailbox's UIDs are mostly dense runs (RFC 3501 §2.3.1.1: they ascend as messages
// arrive), so they are kept as one 64-bit word per run of 64 UIDs, in a sorted vector of
// (UID / 64, bits): under a byte per UID where a tree spent a 48-byte node on each.
// Scattered UIDs cost at most a 16-byte word each. Inserting a UID below the others (a
// backfill walks a mailbox downwards) moves the words above it, one per 64 UIDs.
//
// Iterates in ascending order. No word is ever zero. Not thread-safe (the index's mutex
// guards it).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include <boost/container/flat_map.hpp>

namespace orlin::imap {

class UidSet {
  using Words = boost::container::flat_map<std::uint32_t, std::uint64_t>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::uint32_t*;
    using reference = std::uint32_t;

    const_iterator() = default;
    std::uint32_t operator*() const {
      return (word_->first << 6) | static_cast<std::uint32_t>(std::countr_zero(bits_));
    }
    const_iterator& operator++() {
      bits_ &= bits_ - 1;  // the lowest UID left of this word goes
      if (bits_ == 0) {
        ++word_;
        load();
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return word_ == other.word_ && bits_ == other.bits_;
    }

   private:
    friend class UidSet;
    const_iterator(Words::const_iterator word, Words::const_iterator end)
        : word_(word), end_(end) {
      load();
    }
    void load() { bits_ = word_ == end_ ? 0 : word_->second; }

    Words::const_iterator word_{};
    Words::const_iterator end_{};
    std::uint64_t bits_ = 0;  // the UIDs of *word_ not yet visited
  };
  using iterator = const_iterator;
  using value_type = std::uint32_t;

  // True when the UID was not in the set.
  bool insert(std::uint32_t uid) {
    auto& bits = words_[uid >> 6];
    const auto bit = std::uint64_t{1} << (uid & 63);
    if (bits & bit) return false;
    bits |= bit;
    ++size_;
    return true;
  }
  // The number of UIDs removed (0 or 1).
  std::size_t erase(std::uint32_t uid) {
    auto it = words_.find(uid >> 6);
    const auto bit = std::uint64_t{1} << (uid & 63);
    if (it == words_.end() || !(it->second & bit)) return 0;
    it->second &= ~bit;
    if (it->second == 0) words_.erase(it);
    --size_;
    return 1;
  }
  bool contains(std::uint32_t uid) const {
    auto it = words_.find(uid >> 6);
    return it != words_.end() && (it->second >> (uid & 63) & 1) != 0;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {words_.begin(), words_.end()}; }
  const_iterator end() const { return {words_.end(), words_.end()}; }

  bool operator==(const UidSet&) const = default;

 private:
  Words words_;
  std::size_t size_ = 0;
};

}  // namespace orlin::imap
