#pragma once
// Threading rules of IMAP accounts: where a message's reference chain leads (its ancestry
// root) and which conversation it belongs to (its thread root), read through a read-only
// view of the account's message index.
//
// A message with References or In-Reply-To threads by its reference chain; one without
// any joins an earlier conversation with the same normalised subject, a shared participant
// address and a newest message at most seven days from its Date; otherwise it is its own
// root. Roots are returned as written in the header that named them (brackets and case
// kept); the index stores them canonical.
//
// Pure functions over `ThreadingView`: nothing fails, blocks or changes the index.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "imap/index_optional.h"
#include "imap/shared_text.h"

namespace orlin::imap {

// The threading fields of one indexed message. The texts are shared: an index holds them
// for every message it knows, and the same ids, senders and recipients recur across a
// mailbox (see MessageIndex, which files each distinct text once).
struct ThreadingHeaders {
  SharedText mid;            // Message-ID as fetched (also the default key)
  OptionalText in_reply_to;  // In-Reply-To as fetched
  TextList references;       // References ids, oldest ancestor first
  OptionalText subject;
  OptionalText from;         // From as written (display name and address)
  TextList recipients;       // recipient header values
  OptionalInstant date;      // Date header as a UTC instant
  bool operator==(const ThreadingHeaders&) const = default;
};

// What the rules read of an index. Pointers stay valid while the index is unchanged.
class ThreadingView {
 public:
  virtual ~ThreadingView() = default;
  // The live message filed under a Message-ID or key, found as passed, without one pair of
  // angle brackets, or with them added; none when the index holds none of the three.
  virtual const ThreadingHeaders* headers(std::string_view id) const = 0;
  // The live messages filed under a normalised subject, in ascending key order.
  virtual std::vector<std::pair<std::string_view, const ThreadingHeaders*>> subject_candidates(
      std::string_view normalized_subject) const = 0;
  // The newest Date among the live messages whose ancestry root is `root`.
  virtual std::optional<core::Instant> newest_in_ancestry(std::string_view root) const = 0;
};

// Two messages of one conversation without references thread together only this close.
inline constexpr auto kSubjectThreadWindow = std::chrono::seconds{7 * 24 * 3600};

// Follows first References entries (else In-Reply-To) through the view from `start`;
// stops at an id the view does not hold, at a message naming itself, or at the first id
// seen twice (a reference cycle). Returns the last id as written.
std::string walk_to_root(std::string_view start, const ThreadingView& view);

// Where the message's own reference chain leads; its `mid` when it has none.
std::string ancestry_root(const ThreadingHeaders& h, const ThreadingView& view);

// The root that decides the message's thread (reference chain, else subject threading).
std::string root_message_id_in(const ThreadingHeaders& h, const ThreadingView& view);

// Reply and forward prefixes ("Re:", "AW:", "Fwd:", ...) and leading list tags removed,
// white space collapsed, ASCII lower case. May be empty.
std::string normalize_subject(std::string_view subject);

// The lower-case address of a header text: the inside of its first <...> when that holds
// an "@", else the whole text when it holds one; none otherwise.
std::optional<std::string> extract_email(std::string_view text);

// The participant addresses of From and every recipient.
std::set<std::string> participant_set(const ThreadingHeaders& h);

}  // namespace orlin::imap
