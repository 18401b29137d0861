/*
 * Picks the root id that groups a message into a conversation, reading headers and a view of the
 * index and storing nothing. root_message_id_in chooses a starting id from the reference headers
 * and lets walk_to_root climb from it. A message without such headers is compared by subject:
 * normalize_subject makes the lookup key, participant_set the addresses to intersect, and
 * ancestry_root the root of each candidate.
 */
#include "imap/threading.h"

#include <array>
#include <unordered_set>

#include "core/text.h"
#include "imap/ids.h"

namespace orlin::imap {

namespace {

// Reply and forward prefixes of common mail clients, English, German, Scandinavian,
// Finnish, Dutch, French and Spanish, tested in this order; the colon must follow the
// letters directly.
constexpr std::array<std::string_view, 10> kPrefixes{
    "re:", "fwd:", "fw:", "aw:", "sv:", "vs:", "antw:", "wg:", "tr:", "rv:"};

// The first entry of References, else In-Reply-To; none for a message with neither.
const SharedText* parent_of(const ThreadingHeaders& h) {
  if (!h.references.empty()) return &h.references.front();
  if (h.in_reply_to) return &*h.in_reply_to;
  return nullptr;
}

bool shares_address(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const auto& x : a) {
    if (b.contains(x)) return true;
  }
  return false;
}

}  // namespace

std::string walk_to_root(std::string_view start, const ThreadingView& view) {
  std::string current(start);
  std::unordered_set<std::string> visited;
  for (;;) {
    // Recording the id before the lookup bounds the walk: from a, whose parent is b, whose parent
    // is a, the second insert of a fails and a is returned. Ids are compared as written, so one id
    // with and without brackets counts as two.
    if (!visited.insert(current).second) break;  // a reference cycle
    const auto* h = view.headers(current);
    if (!h) break;
    const auto* parent = parent_of(*h);
    if (!parent || *parent == current) break;
    current = *parent;
  }
  return current;
}

std::string ancestry_root(const ThreadingHeaders& h, const ThreadingView& view) {
  if (const auto* parent = parent_of(h)) return walk_to_root(*parent, view);
  return h.mid.str();
}

std::string root_message_id_in(const ThreadingHeaders& h, const ThreadingView& view) {
  if (h.in_reply_to) {
    // Both sides are compared in canonical form, so brackets or blanks around an id do not hide a
    // match. On a match the walk starts at the first References entry, the oldest ancestor;
    // without one it starts at In-Reply-To.
    const auto canon = ids::canon_message_id(*h.in_reply_to);
    if (canon) {
      for (const auto& r : h.references) {
        if (ids::canon_message_id(r) == canon) return walk_to_root(h.references.front(), view);
      }
      return walk_to_root(*h.in_reply_to, view);
    }
    // A blank In-Reply-To (or "<>") leads nowhere of its own.
    if (h.references.empty()) return walk_to_root(*h.in_reply_to, view);
    return walk_to_root(h.references.front(), view);
  }
  if (!h.references.empty()) return walk_to_root(h.references.front(), view);

  // No reference of any kind: subject threading.
  const auto subject = normalize_subject(h.subject.value_or(""));
  if (subject.empty()) return h.mid.str();
  const auto mine = participant_set(h);
  if (mine.empty()) return h.mid.str();
  if (!h.date) return h.mid.str();
  const auto d = *h.date;

  std::set<std::string> roots;
  for (const auto& [key, candidate] : view.subject_candidates(subject)) {
    // The message may already be indexed under its own subject; unskipped, its own id could sort
    // before another conversation's root and win.
    if (key == h.mid) continue;
    if (!shares_address(mine, participant_set(*candidate))) continue;
    // Several candidates of one conversation collapse to one root here, so its newest date is
    // looked up once.
    roots.insert(ancestry_root(*candidate, view));
  }
  // std::set orders texts by bytes, so the first qualifying root is the smallest.
  for (const auto& r : roots) {
    const auto newest = view.newest_in_ancestry(r);
    if (!newest) continue;
    const auto distance = *newest > d ? *newest - d : d - *newest;
    if (distance <= kSubjectThreadWindow) return r;
  }
  return h.mid.str();
}

std::string normalize_subject(std::string_view subject) {
  auto s = subject;
  for (;;) {
    s = core::trim_white_space(s);
    bool removed = false;
    for (auto p : kPrefixes) {
      if (s.size() >= p.size() && core::equals_ascii_ci(s.substr(0, p.size()), p)) {
        s.remove_prefix(p.size());
        removed = true;
        break;
      }
    }
    if (removed) continue;
    if (s.starts_with('[')) {
      const auto close = s.find(']');
      if (close != std::string_view::npos) {
        const auto rest = core::trim_white_space(s.substr(close + 1));
        // A tag with nothing behind it stays, so "[list]" keeps a subject to thread by instead of
        // becoming empty.
        if (!rest.empty()) {
          s = rest;
          continue;
        }
      }
    }
    break;
  }
  return ids::normalize(s);
}

std::optional<std::string> extract_email(std::string_view text) {
  const auto t = core::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  const auto open = t.find('<');
  const auto close = t.find('>');
  // The first > must come after the first <; otherwise, as in "> odd < ann@x", the whole text is
  // tried.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
    auto inner = core::ascii_lower(core::trim_white_space(t.substr(open + 1, close - open - 1)));
    if (!inner.empty() && inner.find('@') != std::string::npos) return inner;
  }
  if (t.find('@') != std::string_view::npos) return core::ascii_lower(t);
  return std::nullopt;
}

std::set<std::string> participant_set(const ThreadingHeaders& h) {
  std::set<std::string> out;
  if (h.from) {
    if (auto e = extract_email(*h.from)) out.insert(std::move(*e));
  }
  for (const auto& r : h.recipients) {
    if (auto e = extract_email(r)) out.insert(std::move(*e));
  }
  return out;
}

}  // namespace orlin::imap
