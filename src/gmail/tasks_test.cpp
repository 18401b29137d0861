// Mail tasks: the label delta each task sends, the refusals made before any request, trash
// emptying in batches and label folders (create, rename with the subtree, delete).

#include <gtest/gtest.h>

#include "core/json.h"
#include "gmail/backend_test_support.h"
#include "gmail/codecs.h"

namespace orlin::gmail {
namespace {

using core::FolderRole;
using core::MessageId;
using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::Rig;
using test::RouteTransport;
using test::run;
using K = ProviderError::Kind;
namespace mt = core::mail_task;

// The names are chosen to trip up a rename of L1. "Projects/Workshop" begins with the text
// "Projects/Work" but is not nested below it, and "projects/new" differs from "Projects/NEW" only
// in case. No label is named plain "Projects".
constexpr std::string_view kLabels =
    R"({"labels":[{"id":"INBOX","name":"INBOX"},{"id":"TRASH","name":"TRASH"},)"
    R"({"id":"L1","name":"Projects/Work"},{"id":"L2","name":"Projects/Work/A"},)"
    R"({"id":"L3","name":"Projects/Work/A/deep"},{"id":"L4","name":"Projects/Workshop"},)"
    R"({"id":"L5","name":"projects/new"},{"id":"L6","name":"Home"}]})";

HttpResponse ok(std::string body = "{}") { return HttpResponse{std::move(body), {}, 200}; }

// A request without a JSON body gives an empty string, so a wrong request shows up as a text
// mismatch and not as a read of an empty optional.
std::string body_of(const HttpRequest& r) {
  return r.json_body ? core::json::to_text(*r.json_body) : std::string();
}

// Answers /labels from kLabels and everything else with {}.
void serve_labels(Rig& rig) {
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    // The method is checked as well as the path because creating a label posts to the same /labels
    // address; that POST must get the plain answer, not the listing.
    if (r.url.ends_with("/labels") && r.method == rest::HttpMethod::Get) {
      return ok(std::string(kLabels));
    }
    return ok();
  };
}

// Runs each task against its own rig and compares only the last request, since turning a label
// name into an id may read /labels first. Bodies are compared as text, so the order of the ids
// counts, and both arrays must be present even when empty.
TEST(GmailTasks, MessageTasksSendOneLabelDelta) {
  struct Case {
    const char* name;
    core::MailTask task;
    std::string path;
    std::string body;
  };
  // The "gml/" in front belongs to the host's form of the id; the paths expected below carry only
  // "m1".
  const MessageId m{"gml/m1"};
  // A move removes INBOX, TRASH and SPAM except its own target, then the source label if that
  // resolves and is not yet listed. Moving to Spam from L6 removes INBOX, TRASH and L6; from the
  // unknown "Gone" to Trash it removes just INBOX and SPAM. An Inbox source adds nothing, as INBOX
  // is already there.
  std::vector<Case> cases = {
      {"read", mt::SetUnread{m, false}, "/messages/m1/modify",
       R"({"addLabelIds":[],"removeLabelIds":["UNREAD"]})"},
      {"unread", mt::SetUnread{m, true}, "/messages/m1/modify",
       R"({"addLabelIds":["UNREAD"],"removeLabelIds":[]})"},
      {"star", mt::SetStarred{m, true}, "/messages/m1/modify",
       R"({"addLabelIds":["STARRED"],"removeLabelIds":[]})"},
      {"unstar", mt::SetStarred{m, false}, "/messages/m1/modify",
       R"({"addLabelIds":[],"removeLabelIds":["STARRED"]})"},
      {"archive", mt::Archive{m}, "/messages/m1/modify",
       R"({"addLabelIds":[],"removeLabelIds":["INBOX"]})"},
      {"add system label", mt::AddLabel{m, FolderRole::Kind::Spam}, "/messages/m1/modify",
       R"({"addLabelIds":["SPAM"],"removeLabelIds":[]})"},
      {"remove user label by name", mt::RemoveLabel{m, FolderRole::custom("Home")},
       "/messages/m1/modify", R"({"addLabelIds":[],"removeLabelIds":["L6"]})"},
      {"move to spam from a user label",
       mt::Move{m, FolderRole::Kind::Spam, FolderRole::custom("L6")}, "/messages/m1/modify",
       R"({"addLabelIds":["SPAM"],"removeLabelIds":["INBOX","TRASH","L6"]})"},
      {"move to trash from an unknown label",
       mt::Move{m, FolderRole::Kind::Trash, FolderRole::custom("Gone")}, "/messages/m1/modify",
       R"({"addLabelIds":["TRASH"],"removeLabelIds":["INBOX","SPAM"]})"},
      {"move to inbox", mt::Move{m, FolderRole::Kind::Inbox, std::nullopt}, "/messages/m1/modify",
       R"({"addLabelIds":["INBOX"],"removeLabelIds":["TRASH","SPAM"]})"},
      {"move to archive", mt::Move{m, FolderRole::Kind::Archive, FolderRole::Kind::Inbox},
       "/messages/m1/modify", R"({"addLabelIds":[],"removeLabelIds":["INBOX","TRASH","SPAM"]})"},
      {"move out of a label path keeps it",
       mt::Move{m, FolderRole::custom("L6"), FolderRole::custom("labelpath:Projects")},
       "/messages/m1/modify",
       R"({"addLabelIds":["L6"],"removeLabelIds":["INBOX","TRASH","SPAM"]})"},
      {"the prefix only once", mt::Archive{MessageId{"gml/gml/x"}}, "/messages/gml%2Fx/modify",
       R"({"addLabelIds":[],"removeLabelIds":["INBOX"]})"},
      // Any other id is kept, but can never add a path segment.
      {"other ids encoded", mt::Archive{MessageId{"GML/../x"}}, "/messages/GML%2F..%2Fx/modify",
       R"({"addLabelIds":[],"removeLabelIds":["INBOX"]})"},
  };
  // The reference is not const because the task is moved out of its case; a case can therefore be
  // run only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    serve_labels(rig);
    ASSERT_TRUE(run(rig.backend->execute_task(std::move(c.task))));
    const auto& log = rig.transport->log;
    // Stops the test before back() is called on an empty log, which would be undefined behaviour.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(rig.transport->paths().back(), c.path);
    EXPECT_EQ(log.back().method, rest::HttpMethod::Post);
    EXPECT_EQ(body_of(log.back()), c.body);
  }
}

// Each of these tasks must be refused from its own arguments alone. The error text is compared in
// full, so rewording a refusal in the backend means changing it here too.
TEST(GmailTasks, RefusalsSendNothing) {
  struct Case {
    const char* name;
    core::MailTask task;
    K kind;
    std::string detail;
  };
  const MessageId m{"gml/m1"};
  std::vector<Case> cases = {
      {"archive is not a label", mt::AddLabel{m, FolderRole::Kind::Archive}, K::Remote,
       "Gmail has no Archive/All label id \u2014 archive by removing INBOX, never by posting ALL"},
      {"all is not a label", mt::RemoveLabel{m, FolderRole::Kind::All}, K::Remote,
       "Gmail has no Archive/All label id \u2014 archive by removing INBOX, never by posting ALL"},
      {"focused inbox", mt::SetFocusedOverride{"a@b", true}, K::Unsupported,
       "Focused Inbox overrides are a Microsoft Graph concept; Gmail has none"},
      {"nest under inbox", mt::CreateFolder{"x", "INBOX"}, K::Unsupported,
       "Gmail cannot nest a label under the system folder 'INBOX' \u2014 choose a user label or "
       "the top level"},
      {"nest under important", mt::CreateFolder{"x", "IMPORTANT"}, K::Unsupported,
       "Gmail cannot nest a label under the system folder 'IMPORTANT' \u2014 choose a user label "
       "or the top level"},
      {"nest under a category", mt::CreateFolder{"x", "CATEGORY_SOCIAL"}, K::Unsupported,
       "Gmail cannot nest a label under the system folder 'CATEGORY_SOCIAL' \u2014 choose a user "
       "label or the top level"},
      {"blank name", mt::CreateFolder{" \t", std::nullopt}, K::Remote,
       "a Gmail label needs a non-empty name"},
      {"empty label path", mt::CreateFolder{"x", "labelpath://"}, K::NotFound,
       "empty Gmail label path as a parent"},
      {"rename sent", mt::RenameFolder{"SENT", "x"}, K::Unsupported,
       "refusing to rename system label 'SENT' \u2014 custom labels only"},
      {"rename to blank", mt::RenameFolder{"L1", "  "}, K::Remote,
       "a Gmail label needs a non-empty name"},
      {"delete sent", mt::DeleteFolder{"SENT"}, K::Unsupported,
       "refusing to delete system label 'SENT' \u2014 custom labels only"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Labels are served although none should be asked for: a task that did read them would get a
    // good answer and then be caught by the log check, not by a transport failure.
    serve_labels(rig);
    auto r = run(rig.backend->execute_task(std::move(c.task)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    // Stricter than looking for a missing change request: even a harmless GET of /labels would
    // fail this.
    EXPECT_TRUE(rig.transport->log.empty());
  }
}

TEST(GmailTasks, UnknownLabelFailsClosedBeforeTheMessageIsTouched) {
  Rig rig;
  serve_labels(rig);
  auto r =
      run(rig.backend->execute_task(mt::AddLabel{MessageId{"gml/m1"}, FolderRole::custom("Nope")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  // An unknown name can be told only from the label list, so reads are allowed here and only a
  // /modify request is ruled out.
  for (const auto& p : rig.transport->paths()) EXPECT_EQ(p.find("/modify"), std::string::npos);
  // A move whose target is unknown fails the same way; only an unknown source is skipped.
  auto moved = run(rig.backend->execute_task(
      mt::Move{MessageId{"gml/m1"}, FolderRole::custom("Nope"), FolderRole::custom("Gone")}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), K::NotFound);
  // The rig is shared by both tasks and its log keeps growing, so this pass covers the requests of
  // the first task again along with those of the move.
  for (const auto& p : rig.transport->paths()) EXPECT_EQ(p.find("/modify"), std::string::npos);
}

TEST(GmailTasks, EmptyTrashPagesThenDeletesInThousands) {
  struct Case {
    std::size_t messages;
    std::vector<std::size_t> chunks;
  } cases[] = {{0, {}}, {1, {1}}, {1000, {1000}}, {2500, {1000, 1000, 500}}};
  // The listing page (100) and the delete batch (1000) differ in size on purpose. 2500 messages
  // take 25 pages and must be regrouped into batches of 1000, 1000 and 500; 1000 must give one
  // full batch with no empty one after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages);
    Rig rig;
    std::vector<std::size_t> chunks;
    std::vector<std::string> deleted;
    rig.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.url.ends_with("/messages/batchDelete")) {
        const auto* ids = r.json_body ? array_member(*r.json_body, "ids") : nullptr;
        chunks.push_back(ids ? ids->size() : 0);
        for (const auto& id : *ids) deleted.push_back(*id.as_string());
        // Success here is a 204 with an empty body, so the task must not insist on a JSON answer.
        return HttpResponse{"", {}, 204};
      }
      // Pages of 100 with a token naming the next offset; one malformed entry per page.
      std::size_t offset = 0;
      if (auto at = r.url.find("&pageToken=o"); at != std::string::npos) {
        // 12 is the length of "&pageToken=o", which leaves the digits at the front:
        // "&pageToken=o300" gives 300. std::stoul stops at the first character that is not a
        // digit, so later parameters do no harm.
        offset = std::stoul(r.url.substr(at + 12));
      }
      // The id is a number where a string is expected, and the task must skip that entry without
      // failing the page. It also guarantees a trailing comma to remove below, even when the trash
      // is empty.
      std::string body = R"({"messages":[{"id":7},)";
      for (std::size_t i = offset; i < std::min(c.messages, offset + 100); ++i) {
        body += R"({"id":"t)" + std::to_string(i) + R"("},)";
      }
      body.pop_back();
      body += "]";
      // The token is left out once nothing remains: with 1000 messages the page at offset 900 is
      // the last, because 900 + 100 is not below 1000.
      if (offset + 100 < c.messages)
        body += R"(,"nextPageToken":"o)" + std::to_string(offset + 100) + "\"";
      return ok(body + "}");
    };
    ASSERT_TRUE(run(rig.backend->execute_task(mt::EmptyTrash{})));
    // For an empty trash this also proves that no batchDelete was sent, since a call with no ids
    // would have recorded a 0.
    EXPECT_EQ(chunks, c.chunks);
    ASSERT_EQ(deleted.size(), c.messages);
    // Ids must arrive in listing order, with none lost or repeated where a page or a batch ends.
    for (std::size_t i = 0; i < deleted.size(); ++i) EXPECT_EQ(deleted[i], "t" + std::to_string(i));
    const auto paths = rig.transport->paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.front(), "/messages?labelIds=TRASH&maxResults=100");
  }
}

TEST(GmailTasks, EmptyTrashDeletesNothingWhenAPageFails) {
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    // Only the second page carries a token, so the first one succeeds and yields the id "a" before
    // the listing breaks off.
    if (r.url.find("pageToken") != std::string::npos) return HttpResponse{"{}", {}, 400};
    return ok(R"({"messages":[{"id":"a"}],"nextPageToken":"n"})");
  };
  auto r = run(rig.backend->execute_task(mt::EmptyTrash{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "Gmail HTTP 400");
  // Had the task deleted page by page, "a" would already be gone; the whole listing has to succeed
  // before the first delete.
  for (const auto& p : rig.transport->paths()) EXPECT_EQ(p.find("batchDelete"), std::string::npos);
}

TEST(GmailTasks, CreateLabelNamesItsParentAndEmptiesTheCache) {
  struct Case {
    const char* name;
    std::optional<std::string> parent;
    std::string sent_name;
  } cases[] = {
      {"top level", std::nullopt, "Reports"},
      {"blank parent", " ", "Reports"},
      {"label path", "labelpath:/Projects/Work/", "Projects/Work/Reports"},
      {"parent by id", "L1", "Projects/Work/Reports"},
      {"parent by name", "Home", "Home/Reports"},
  };
  // The name is trimmed and the parent written out as a full path: "  Reports " under L1 becomes
  // "Projects/Work/Reports". A label path loses its outer slashes, and a blank parent counts as
  // none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    serve_labels(rig);
    ASSERT_TRUE(run(rig.backend->execute_task(mt::CreateFolder{"  Reports ", c.parent})));
    const auto& last = rig.transport->log.back();
    EXPECT_EQ(rig.transport->paths().back(), "/labels");
    // Looking up a parent reads the same /labels path, so only the method tells the create from
    // the listing.
    EXPECT_EQ(last.method, rest::HttpMethod::Post);
    EXPECT_EQ(body_of(last), R"({"name":")" + c.sent_name + R"("})");
    // A list read before the create lacks the new label, so it must not answer later lookups.
    EXPECT_FALSE(rig.backend->has_label_cache());
  }
  Rig rig;
  serve_labels(rig);
  auto r = run(rig.backend->execute_task(mt::CreateFolder{"x", "Nowhere"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  EXPECT_EQ(r.error().detail(),
            "Gmail parent label 'Nowhere' not found \u2014 refusing to create a label under an "
            "unknown parent (fail-closed)");
  // Exactly one request, the lookup of the parent; the create itself was never posted.
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/labels"});
  // A refused create still empties the cache.
  ASSERT_TRUE(run(rig.backend->refresh_label_name_map()));
  // The route is replaced only after the refresh, which needs a good answer. The cache is thus
  // filled when the create meets the 409, and the check below shows that the failed create emptied
  // it.
  rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return HttpResponse{"{}", {}, 409};
  };
  EXPECT_FALSE(run(rig.backend->execute_task(mt::CreateFolder{"x", std::nullopt})));
  EXPECT_FALSE(rig.backend->has_label_cache());
}

TEST(GmailTasks, RenameMovesTheSubtreeParentsFirst) {
  struct Case {
    const char* name;
    std::string key;
    std::string new_name;
    std::vector<std::string> renames;  // "id=name" in order
  } cases[] = {
      {"keeps the parent part",
       "L1",
       "Jobs",
       {"L1=Projects/Jobs", "L2=Projects/Jobs/A", "L3=Projects/Jobs/A/deep"}},
      {"takes a name that already has it",
       "L1",
       "Projects/Jobs",
       {"L1=Projects/Jobs", "L2=Projects/Jobs/A", "L3=Projects/Jobs/A/deep"}},
      {"a leaf", "L3", " flat ", {"L3=Projects/Work/A/flat"}},
      {"a top-level label", "L6", "House", {"L6=House"}},
  };
  // Only the last segment of the label changes, and nested names swap the old prefix for the new:
  // "Projects/Work/A" becomes "Projects/Jobs/A". A new name that already holds the parent part
  // does not get it twice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    serve_labels(rig);
    ASSERT_TRUE(run(rig.backend->execute_task(mt::RenameFolder{c.key, c.new_name})));
    std::vector<std::string> renames;
    for (const auto& r : rig.transport->log) {
      if (r.method != rest::HttpMethod::Patch) continue;
      // The id is whatever follows the last slash of the address, as in /labels/L2.
      const auto id = r.url.substr(r.url.rfind('/') + 1);
      renames.push_back(id + "=" + *string_member(*r.json_body, "name"));
    }
    // Comparing whole lists checks the order, parents before children, and that nothing else was
    // renamed: L4, "Projects/Workshop", must not appear.
    EXPECT_EQ(renames, c.renames);
    EXPECT_FALSE(rig.backend->has_label_cache());
  }
}

TEST(GmailTasks, RenameRefusesANameTakenInAnotherCase) {
  Rig rig;
  serve_labels(rig);
  // "NEW" keeps its parent part and becomes "Projects/NEW", which collides with L5,
  // "projects/new", once case is ignored.
  auto r = run(rig.backend->execute_task(mt::RenameFolder{"L1", "NEW"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Remote);
  EXPECT_EQ(r.error().detail(),
            "a Gmail label named 'Projects/NEW' already exists (L5) \u2014 renaming 'L1' refused");
  // The clash must be found before the first PATCH, or part of the subtree could already have
  // moved.
  for (const auto& req : rig.transport->log) EXPECT_NE(req.method, rest::HttpMethod::Patch);
  auto missing = run(rig.backend->execute_task(mt::RenameFolder{"L99", "x"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "Gmail label 'L99' not found \u2014 nothing to rename");
}

TEST(GmailTasks, RenameReportsNestedLabelsThatDidNotFollow) {
  Rig rig;
  rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Get) return ok(std::string(kLabels));
    // L3 is the deepest of the three labels, so L1 and L2 have been renamed by the time this
    // refusal arrives, and the error has to report a partial result.
    if (r.url.ends_with("/labels/L3")) return HttpResponse{"{}", {}, 400};
    return ok();
  };
  auto r = run(rig.backend->execute_task(mt::RenameFolder{"L1", "Jobs"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Remote);
  EXPECT_EQ(r.error().detail(),
            "renamed 'L1' to 'Projects/Jobs', but 1 nested label(s) did not follow (provider "
            "rejected the request: Gmail HTTP 400): L3 \u2192 Projects/Jobs/A/deep");
  // The task failed, yet two names did change on the server, so the cached list is out of date all
  // the same.
  EXPECT_FALSE(rig.backend->has_label_cache());

  // When the label itself fails, no nested rename is tried.
  Rig first;
  std::size_t patches = 0;
  first.transport->route = [&](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.method == rest::HttpMethod::Get) return ok(std::string(kLabels));
    // Counts everything that is not a GET, so a repeated attempt at L1 would show up as well as a
    // nested rename.
    ++patches;
    return HttpResponse{"{}", {}, 404};
  };
  auto failed = run(first.backend->execute_task(mt::RenameFolder{"L1", "Jobs"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), K::NotFound);
  EXPECT_EQ(patches, 1u);
}

TEST(GmailTasks, DeleteLabelAnswers) {
  struct Case {
    const char* key;
    std::uint16_t status;
    // No kind means that the delete is expected to succeed.
    std::optional<K> kind;
    std::string detail;
    std::string path;
  } cases[] = {
      {"STARRED", 204, std::nullopt, "", "/labels/STARRED"},
      {"L6", 429, K::Network, "Gmail rate-limited (429)", "/labels/L6"},
      {"L6", 409, K::Remote, "Gmail mutation HTTP 409", "/labels/L6"},
      {"a/b", 204, std::nullopt, "", "/labels/a%2Fb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Rig rig;
    // Fills the cache first; otherwise finding none after the delete would prove nothing.
    ASSERT_TRUE(run(rig.backend->refresh_label_name_map()));
    rig.transport->route = [&](const HttpRequest&) -> RouteTransport::Answer {
      return HttpResponse{"", {}, c.status};
    };
    auto r = run(rig.backend->execute_task(mt::DeleteFolder{c.key}));
    // Checked before the outcome, because the request must go out and the cache be emptied whether
    // or not the server agrees. The key "a/b" has to stay one path segment, hence "a%2Fb".
    EXPECT_EQ(rig.transport->paths().back(), c.path);
    EXPECT_EQ(rig.transport->log.back().method, rest::HttpMethod::Delete);
    EXPECT_FALSE(rig.backend->has_label_cache());
    if (!c.kind) {
      EXPECT_TRUE(r);
      // A successful result holds no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

}  // namespace
}  // namespace orlin::gmail
