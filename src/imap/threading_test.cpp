/*
 * Checks the threading rules against FakeView, an in-memory index whose tables each test fills by
 * hand. Most tests run a table of rows, so a new case is a new row and SCOPED_TRACE tells which
 * one failed. The view answers subject and newest-date lookups straight from its tables and
 * derives nothing from the messages, so a test must keep keys, subjects and roots in step itself.
 */
#include "imap/threading.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/text.h"

namespace orlin::imap {
namespace {

using std::chrono::seconds;

const core::Instant kT0 = core::Instant(seconds(1'700'000'000));

// A view over fixed tables: messages by key, subject candidates and newest dates by root.
struct FakeView final : ThreadingView {
  std::map<std::string, ThreadingHeaders, std::less<>> messages;
  std::map<std::string, std::vector<std::string>, std::less<>> subjects;
  std::map<std::string, core::Instant, std::less<>> newest;

  // Tries the id as passed, then without its brackets, then with them: "c@x" finds a message filed
  // as "<c@x>" on the third try, "<b@x>" one filed as "b@x" on the second.
  const ThreadingHeaders* headers(std::string_view id) const override {
    auto find = [&](std::string_view k) -> const ThreadingHeaders* {
      auto it = messages.find(k);
      return it == messages.end() ? nullptr : &it->second;
    };
    if (auto* h = find(id)) return h;
    auto t = core::trim_white_space(id);
    if (t.size() > 1 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 2);
    if (auto* h = find(t)) return h;
    return find("<" + std::string(t) + ">");
  }
  std::vector<std::pair<std::string_view, const ThreadingHeaders*>> subject_candidates(
      std::string_view s) const override {
    std::vector<std::pair<std::string_view, const ThreadingHeaders*>> out;
    auto it = subjects.find(s);
    if (it == subjects.end()) return out;
    // at() throws for a key without a message, so each key listed in subjects needs an entry in
    // messages. The pointers and views handed out refer into the tables and last only while those
    // entries stay in place.
    for (const auto& k : it->second) out.emplace_back(k, &messages.at(k));
    return out;
  }
  std::optional<core::Instant> newest_in_ancestry(std::string_view root) const override {
    auto it = newest.find(root);
    if (it == newest.end()) return std::nullopt;
    return it->second;
  }
};

ThreadingHeaders msg(std::string mid, std::vector<std::string> refs = {},
                     std::optional<std::string> irt = std::nullopt) {
  ThreadingHeaders h;
  h.mid = std::move(mid);
  h.references = std::move(refs);
  h.in_reply_to = std::move(irt);
  return h;
}

TEST(WalkToRoot, FollowsFirstReferencesThenInReplyTo) {
  FakeView v;
  // From "<c@x>" the walk takes "<b@x>" and ignores "<z@x>", finds the message filed as "b@x", and
  // follows its In-Reply-To to "<a@x>", which the view lacks and which is therefore the result.
  v.messages["<c@x>"] = msg("<c@x>", {"<b@x>", "<z@x>"});
  v.messages["b@x"] = msg("b@x", {}, "<a@x>");  // filed without brackets
  v.messages["<loop1@x>"] = msg("<loop1@x>", {"<loop2@x>"});
  v.messages["<loop2@x>"] = msg("<loop2@x>", {"<loop1@x>"});
  v.messages["<self@x>"] = msg("<self@x>", {"<self@x>"});
  v.messages["<to-self-2@x>"] = msg("<to-self-2@x>", {"<self@x>"});
  struct Case {
    const char* name;
    std::string start, root;
  };
  const std::vector<Case> kCases{
      {"stops at the first id the view does not hold, as written", "<c@x>", "<a@x>"},
      {"a start the view lacks is its own root", "<none@x>", "<none@x>"},
      {"a cycle stops at the first id seen twice", "<loop1@x>", "<loop1@x>"},
      {"a cycle entered from the other side", "<loop2@x>", "<loop2@x>"},
      {"a message naming itself", "<self@x>", "<self@x>"},
      {"a message whose parent names itself", "<to-self-2@x>", "<self@x>"},
      {"found without brackets when written with them", "<b@x>", "<a@x>"},
      {"found with brackets when written without them", "c@x", "<a@x>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_to_root(c.start, v), c.root);
  }
}

TEST(RootMessageIdIn, ChoosesTheReferenceToWalkFrom) {
  FakeView v;
  // p and q lead to different roots, so the result shows which header the walk began with.
  v.messages["<p@x>"] = msg("<p@x>", {"<root-p@x>"});
  v.messages["<q@x>"] = msg("<q@x>", {"<root-q@x>"});
  struct Case {
    const char* name;
    ThreadingHeaders h;
    // Kept apart because ancestry_root goes by the first References entry whenever there is one,
    // while root_message_id_in may prefer In-Reply-To: the second row gives root-q for one and
    // root-p for the other.
    std::string ancestry, root;
  };
  const std::vector<Case> kCases{
      {"In-Reply-To among References: walk from the first References entry",
       msg("<m@x>", {"<q@x>", " p@x "}, "<p@x>"), "<root-q@x>", "<root-q@x>"},
      {"In-Reply-To missing from References: walk from In-Reply-To",
       msg("<m@x>", {"<q@x>"}, "<p@x>"), "<root-q@x>", "<root-p@x>"},
      {"blank In-Reply-To without References: walked as written", msg("<m@x>", {}, "<>"), "<>",
       "<>"},
      {"blank In-Reply-To with References: first References entry", msg("<m@x>", {"<p@x>"}, "  "),
       "<root-p@x>", "<root-p@x>"},
      {"References only", msg("<m@x>", {"<p@x>", "<q@x>"}), "<root-p@x>", "<root-p@x>"},
      {"no reference and no subject: its own root", msg("<m@x>"), "<m@x>", "<m@x>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ancestry_root(c.h, v), c.ancestry);
    EXPECT_EQ(root_message_id_in(c.h, v), c.root);
  }
}

TEST(RootMessageIdIn, SubjectThreadingNeedsSubjectParticipantAndDateWithinSevenDays) {
  FakeView v;
  // Files a message under "status report" without setting its subject field, since candidates are
  // filtered by address and not by subject again. The root is named as a reference but gets no
  // message, so ancestry_root ends there.
  auto earlier = [&](std::string key, std::string from, std::string root) {
    auto h = msg(key);
    h.from = std::move(from);
    if (root != key) h.references = {root};
    v.messages[key] = h;
    v.subjects["status report"].push_back(key);
    return h;
  };
  earlier("<b1@x>", "Bob <BOB@x.org>", "<b-root@x>");
  earlier("<a1@x>", "carol@x.org", "<a-root@x>");
  earlier("<z1@x>", "Bob <bob@x.org>", "<z-root@x>");
  // For a message at kT0 that shares only bob's address, b-root is 3600 s away and z-root 0 s, yet
  // b-root wins as the smaller text; nearness does not count. a-root sorts before both but belongs
  // to carol.
  v.newest["<b-root@x>"] = kT0 - seconds(3600);
  v.newest["<a-root@x>"] = kT0 + seconds(7 * 24 * 3600);  // exactly seven days later
  v.newest["<z-root@x>"] = kT0;

  // The message under test is not put into the view, so "<new@x>" as a result means that no
  // candidate was accepted.
  auto fresh = [](std::optional<std::string> subject, std::optional<std::string> from,
                  std::vector<std::string> to, std::optional<core::Instant> date) {
    auto h = msg("<new@x>");
    h.subject = std::move(subject);
    h.from = std::move(from);
    h.recipients = std::move(to);
    h.date = date;
    return h;
  };
  struct Case {
    const char* name;
    ThreadingHeaders h;
    std::string root;
  };
  // With a-root's newest date at kT0 plus 7 days, a Date of kT0 is 604800 s away and still
  // qualifies, one nanosecond earlier is too far, and kT0 plus 14 days is again 604800 s away on
  // the other side.
  const std::vector<Case> kCases{
      {"shares bob: the smaller of two qualifying roots wins",
       fresh("Re: [team] AW: Status  Report", "ann@x.org", {"Bob <bob@X.org>"}, kT0), "<b-root@x>"},
      {"shares carol only: exactly seven days qualifies",
       fresh("status report", "Carol <carol@x.org>", {}, kT0), "<a-root@x>"},
      {"seven days and a nanosecond more does not",
       fresh("status report", "Carol <carol@x.org>", {}, kT0 - std::chrono::nanoseconds(1)),
       "<new@x>"},
      {"seven days before the candidate's newest counts the other way too",
       fresh("status report", "carol@x.org", {}, kT0 + seconds(14 * 24 * 3600)), "<a-root@x>"},
      {"no shared participant", fresh("status report", "dave@x.org", {}, kT0), "<new@x>"},
      {"no date", fresh("status report", "bob@x.org", {}, std::nullopt), "<new@x>"},
      {"no participant address", fresh("status report", "Bob", {"undisclosed"}, kT0), "<new@x>"},
      {"subject empty after prefixes", fresh("Re: ", "bob@x.org", {}, kT0), "<new@x>"},
      {"another subject", fresh("status reports", "bob@x.org", {}, kT0), "<new@x>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(root_message_id_in(c.h, v), c.root);
  }
}

// The message is its own only candidate, with a newest date at distance 0, and has to come out as
// its own root.
TEST(RootMessageIdIn, SkipsItselfAmongTheCandidates) {
  FakeView v;
  auto h = msg("<new@x>");
  h.subject = "hello";
  h.from = "bob@x.org";
  h.date = kT0;
  v.messages["<new@x>"] = h;
  v.subjects["hello"] = {"<new@x>"};
  v.newest["<new@x>"] = kT0;
  EXPECT_EQ(root_message_id_in(h, v), "<new@x>");
}

TEST(NormalizeSubject, RemovesPrefixesAndTags) {
  struct Case {
    std::string_view in, out;
  };
  // The size must match the rows: one too large adds empty rows that pass unnoticed, one too small
  // does not compile. The last row depends on trimming that knows non-ASCII spaces and on
  // lower-casing that leaves Ä alone.
  constexpr std::array<Case, 13> kCases{{
      {"RE: Fwd: [list] AW: Hello", "hello"},
      {"Hello", "hello"},
      {"  re:re:  hello   world ", "hello world"},
      {"[list]", "[list]"},
      {"[List]  ", "[list]"},
      {"Re: [LIST]", "[list]"},
      {"re : hello", "re : hello"},
      {"[a] [b] Sv: Vs: Antw: WG: TR: RV: Fw: x", "x"},
      {"[unclosed tag", "[unclosed tag"},
      {"Réponse", "réponse"},
      {"", ""},
      {"Re:", ""},
      {"Re:\u00a0[x]\u2003Äpfel", "Äpfel"},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_subject(c.in), c.out);
  }
}

TEST(ExtractEmail, ReadsAddressesOfHeaderTexts) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const std::vector<Case> kCases{
      {"Ann Example <Ann.Example@Example.ORG>", "ann.example@example.org"},
      {"  BOB@X.ORG ", "bob@x.org"},
      {"Ann Example", std::nullopt},
      {"", std::nullopt},
      {"> odd < ann@x", "> odd < ann@x"},
      {"Team <>", std::nullopt},
      {"Team <list> ann@x", "team <list> ann@x"},
      {"< Ann@X >", "ann@x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extract_email(c.in), c.out);
  }
}

TEST(ParticipantSet, CollectsFromAndRecipients) {
  ThreadingHeaders h;
  h.from = "Ann <ANN@x>";
  // "ANN@x" and "ann@X" fold into one entry, and "nobody" has no @ and adds nothing.
  h.recipients = {"bob@x", "Ann <ann@X>", "nobody"};
  EXPECT_EQ(participant_set(h), (std::set<std::string>{"ann@x", "bob@x"}));
  EXPECT_TRUE(participant_set(ThreadingHeaders{}).empty());
}

}  // namespace
}  // namespace orlin::imap
