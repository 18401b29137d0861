#pragma once
// Where an IMAP backend last saw each message: the copies (mailbox, UID) of every message it
// registered or located, by published message id, each list ascending by mailbox, then UID.
//
// It holds every message of the account (some 100,000 in a large one), nearly all with one
// copy. A published id ("imap/" + base58 of a SHA-256 digest) is filed by its 32-byte digest
// rather than its 49-byte text, which took an allocation of its own; a message's one copy sits
// in place beside it as a mailbox number and a UID, and only a message with more copies keeps
// a list, in a table of its own. Where a tree of strings and vectors spent some 200 bytes a
// message, and text keys with a small vector of copies some 125, this spends about 50. An id
// of any other form is filed by its text. No lock of its own: the backend's copy mutex guards
// it. Nothing fails; unknown ids and copies give empty results or change nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "imap/moved_copies.h"
#include "imap/shared_text.h"

namespace orlin::imap {

class CopyCache {
 public:
  // Lists the copy under the message unless it is listed already.
  void add(std::string_view message_id, std::string_view mailbox, std::uint32_t uid);
  // Takes the copy off the message's list; a message left without copies is forgotten.
  void remove(std::string_view message_id, std::string_view mailbox, std::uint32_t uid);
  // The message's copies, ascending; empty when none is known.
  std::vector<CopyLocation> find(std::string_view message_id) const;
  // Takes the copy off every message's list (a walk of every message).
  void forget_copy(std::string_view mailbox, std::uint32_t uid);
  // Takes every copy in the mailbox off every list (a walk of every message).
  void forget_mailbox(std::string_view mailbox);
  // Messages with at least one copy.
  std::size_t size() const;

  // A copy: the number of its mailbox's name (see names_) and its UID.
  struct Loc {
    std::uint32_t mailbox = 0;
    std::uint32_t uid = 0;
    bool operator==(const Loc&) const = default;
  };
  using Digest = std::array<unsigned char, 32>;
  // add() of "imap/" + the base58 text of `digest`, filed without decoding the text (a
  // restart files every message of the account).
  void add_digest(const Digest& digest, std::string_view mailbox, std::uint32_t uid);
  struct DigestHash {
    // The digest is already uniformly spread: its first bytes are a hash.
    std::size_t operator()(const Digest& d) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  // The messages filed under one form of id: those with one copy, and apart, those with
  // more (each list ascending, at least two long). A message is in exactly one of the two.
  template <class Key, class Hash>
  struct Table {
    boost::unordered_flat_map<Key, Loc, Hash, std::equal_to<>> single;
    boost::unordered_flat_map<Key, std::vector<Loc>, Hash, std::equal_to<>> several;
  };

 private:
  // The number of the mailbox's name, numbering it when new; none from `number_of` for a
  // name never numbered.
  std::uint32_t number(std::string_view mailbox);
  const std::uint32_t* number_of(std::string_view mailbox) const;
  // Byte order of the mailbox names, then UID.
  bool before(const Loc& a, const Loc& b) const;

  template <class Key, class Hash, class K>
  void add_to(Table<Key, Hash>& table, const K& key, Loc loc);
  template <class Key, class Hash, class K>
  void remove_from(Table<Key, Hash>& table, const K& key, Loc loc);
  template <class Key, class Hash, class K>
  void find_in(const Table<Key, Hash>& table, const K& key, std::vector<CopyLocation>& out) const;
  template <class Key, class Hash, class Pred>
  void forget_where(Table<Key, Hash>& table, Pred gone);

  Table<Digest, DigestHash> by_digest_;
  Table<SharedText, TextHash> by_text_;
  // Every mailbox name a copy was ever filed under, by number (a forgotten mailbox keeps its
  // number: an account has a few dozen names).
  std::vector<SharedText> names_;
  boost::unordered_flat_map<SharedText, std::uint32_t, TextHash, std::equal_to<>> numbers_;
};

}  // namespace orlin::imap
