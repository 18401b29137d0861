#pragma once
// Where an IMAP backend last saw each message: the copies (mailbox, UID) of every message it
// registered or located, by published message id, each list ascending by mailbox, then UID.
//
// It holds every message of the account (some 100,000 in a large one), nearly all with one
// copy: the lists are kept in place beside their ids in an open table, and the copies name
// their mailbox through one handle per mailbox name, where a tree of strings and vectors spent
// some 200 bytes a message. No lock of its own: the backend's copy mutex guards it. Nothing
// fails; unknown ids and copies give empty results or change nothing.

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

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
  std::size_t size() const { return by_id_.size(); }

 private:
  struct Loc {
    SharedText mailbox;
    std::uint32_t uid = 0;
    auto operator<=>(const Loc&) const = default;
    bool operator==(const Loc&) const = default;
  };
  using Locs = boost::container::small_vector<Loc, 1>;

  // Drops the messages left without copies.
  void drop_empty();

  boost::unordered_flat_map<SharedText, Locs, TextHash, std::equal_to<>> by_id_;
  // One handle per mailbox name the lists hold (and a few names they no longer hold).
  boost::unordered_flat_set<SharedText, TextHash, std::equal_to<>> mailboxes_;
};

}  // namespace orlin::imap
