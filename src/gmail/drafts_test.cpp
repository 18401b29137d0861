// Drafts and the send made exactly once: binding and finding drafts by their stamp, saving,
// the journaled drafts.send and what each answer does to the journal, and discarding.

#include "gmail/drafts.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/log.h"
#include "gmail/backend_test_support.h"
#include "gmail/codecs.h"
#include "sending/confirmed_send.h"
#include "testing/captured_log.h"

namespace orlin::gmail {
namespace {

using core::ProviderError;
using test::HttpRequest;
using test::HttpResponse;
using test::MemoryJournal;
using test::Rig;
using test::RouteTransport;
using test::run;
using test::run_journaled;
using test::TransportError;
using K = ProviderError::Kind;
using State = sending::SendRecordState;
namespace mt = core::mail_task;

// The bytes already carry the stamp d1, so a rig that stores them holds a draft which can be found
// without having been saved first.
constexpr std::string_view kMessage =
    "X-Orlin-Draft-Id: d1\r\nFrom: me@example.com\r\nTo: you@example.com\r\n"
    "Subject: hello\r\n\r\nbody\r\n";

// The token is a nonce, then ";sha256=" and the digest of the confirmed bytes. The backend
// compares that digest with the draft it reads back before sending.
std::string intent_for(std::string_view bytes) {
  return "nonce-1;sha256=" + sending::send_content_digest(bytes);
}

HttpResponse ok(std::string body = "{}") { return HttpResponse{std::move(body), {}, 200}; }

// A Gmail drafts collection: "g1" holds kMessage stamped d1, and /drafts/send answers with
// `send_answer`.
struct DraftRig : Rig {
  std::string stored{kMessage};
  // Read when the request arrives, so a test can change it between two sends of the same rig.
  RouteTransport::Answer send_answer = ok(R"({"id":"m9","threadId":"t9"})");
  // Counts requests to "/drafts/send" whatever they are answered with, so a refused send counts
  // too.
  std::size_t sends = 0;

  DraftRig() {
    // The route captures this rig by address and reads its members on each request, so the rig
    // must stay where it was built for as long as the transport is used.
    transport->route = [this](const HttpRequest& r) -> RouteTransport::Answer {
      const auto at = r.url.find("/users/me");
      // 9 is the length of "/users/me", so the path kept starts with the '/' that follows it.
      const std::string path = r.url.substr(at + 9);
      if (path == "/drafts/send") {
        ++sends;
        return send_answer;
      }
      if (path == "/drafts") {
        if (r.method == rest::HttpMethod::Post) return ok(R"({"id":"g2"})");
        // g1 shows its stamp in the listing itself, with spaces around it and the header name in
        // lower case. g0 is listed without headers, so a search has to ask for its metadata before
        // it can rule it out.
        return ok(
            R"({"drafts":[{"id":"g1","message":{"id":"m1","payload":{"headers":[{"name":"x-orlin-draft-id","value":" d1 "}]}}},)"
            R"({"id":"g0","message":{"id":"m0"}}]})");
      }
      if (path.starts_with("/drafts/g0?format=metadata")) {
        return ok(
            R"({"id":"g0","message":{"id":"m0","payload":{"headers":[{"name":"X-Orlin-Draft-Id","value":"other"}]}}})");
      }
      if (path == "/drafts/g1?format=raw") {
        // The answer is built from the current value of stored, which is how a test plays a draft
        // edited in Gmail after its confirmation.
        return ok(R"({"id":"g1","message":{"id":"m1","raw":")" + encode_base64url(stored) +
                  R"("}})");
      }
      if (path == "/settings/sendAs") {
        return ok(R"({"sendAs":[{"sendAsEmail":"me@example.com","isDefault":true}]})");
      }
      // Whatever is not named above succeeds with an empty object, including the update and the
      // deletion of a draft.
      return ok();
    };
  }
  // The default intent covers kMessage, not stored, so changing stored alone is enough to make the
  // digests differ.
  Result<void, ProviderError> send(std::shared_ptr<MemoryJournal> journal,
                                   std::string intent = intent_for(kMessage)) {
    return run_journaled(std::move(journal),
                         backend->execute_task(mt::SendDraft{"d1", std::move(intent)}));
  }
};

// The rows cover, in turn: a name in other case with values to trim, a blank and a non-string
// stamp passed over for a later one, a longer header name with an empty message id, and a message
// with no headers at all.
TEST(GmailDraftPieces, StampAndMessageIdOfADraft) {
  struct Case {
    const char* json;
    std::optional<std::string> stamp;
    std::optional<std::string> message_id;
  } cases[] = {
      {R"({"message":{"id":" m1 ","payload":{"headers":[{"name":"X-ORLIN-DRAFT-ID","value":" d1 "}]}}})",
       "d1", "m1"},
      {R"({"message":{"payload":{"headers":[{"name":"X-Orlin-Draft-Id","value":"  "},)"
       R"({"name":"X-Orlin-Draft-Id","value":7},{"name":"X-Orlin-Draft-Id","value":"d2"}]}}})",
       "d2", std::nullopt},
      {R"({"message":{"id":"","payload":{"headers":[{"name":"X-Orlin-Draft-Idx","value":"d3"}]}}})",
       std::nullopt, std::nullopt},
      {R"({"message":{"id":"m4"}})", std::nullopt, "m4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = core::json::parse(c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(draft_id_stamp(*v), c.stamp);
    EXPECT_EQ(draft_message_id(*v), c.message_id);
  }
}

TEST(GmailDraftPieces, SendOutcomes) {
  using Answer = Result<HttpResponse, TransportError>;
  // Ends with an open parenthesis: each uncertain row adds its own detail and the closing one.
  const std::string unknown =
      "[send-uncertain] send outcome unknown: the send of Gmail draft 'g1' was interrupted "
      "before Gmail's reply was read, so the message MAY already have been delivered. It has "
      "NOT been retried automatically \u2014 check the Sent folder before sending again (";
  // An empty kind marks an answer that counts as sent. For the others the full text is compared,
  // because that text is what tells an uncertain send from a definite refusal.
  struct Case {
    const char* name;
    Answer answer;
    std::optional<K> kind;
    std::string detail;
  } cases[] = {
      {"200", HttpResponse{"{}", {}, 200}, std::nullopt, ""},
      {"204", HttpResponse{"", {}, 204}, std::nullopt, ""},
      {"never reached", fail(TransportError::network("connect refused")), K::Network,
       "the send never reached Gmail \u2014 nothing was sent (connect refused)"},
      {"auth", fail(TransportError::auth("token revoked")), K::Auth, "token revoked"},
      {"stall", fail(TransportError::indeterminate("read Timeout after the request")), K::Network,
       unknown + "read T-imeout after the request)"},
      {"401", HttpResponse{"{}", {}, 401}, K::Auth, "Gmail returned 401"},
      {"404", HttpResponse{"{}", {}, 404}, K::NotFound,
       "Gmail returned 404 for drafts.send \u2014 the draft is gone (already sent, or deleted in "
       "the Gmail UI); nothing was sent by this attempt"},
      {"400", HttpResponse{"{}", {}, 400}, K::Remote,
       "Gmail refused the send with HTTP 400 before dispatching it \u2014 nothing was sent"},
      {"429", HttpResponse{"{}", {}, 429}, K::Remote,
       "Gmail refused the send with HTTP 429 before dispatching it \u2014 nothing was sent"},
      {"503", HttpResponse{"{}", {}, 503}, K::Network, unknown + "Gmail answered HTTP 5-03)"},
      {"302", HttpResponse{"{}", {}, 302}, K::Network, unknown + "Gmail answered HTTP 302)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = classify_send_outcome("g1", c.answer);
    if (!c.kind) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    // The kind alone would not do: a send that never reached Gmail and one that stalled after the
    // request are both Network errors, but only the second carries the marker.
    EXPECT_EQ(send_is_uncertain(r.error()), c.detail.starts_with("[send-uncertain]"));
  }
  // Matching ignores case and leaves the letters as they were. Every match gets its '-', even two
  // that touch, and HTTP codes inside the text are cut too, which is why 503 reads "5-03" in the
  // rows above.
  EXPECT_EQ(defuse_transient_words("TEMPORARILY Unavailable: 500/502/429, timeouttimeout"),
            "T-EMPORARILY U-navailable: 5-00/5-02/4-29, t-imeoutt-imeout");
}

TEST(GmailSaveDraft, CreatesBindsThenUpdatesInPlace) {
  DraftRig rig;
  auto save = [&](std::string id, std::optional<core::EmailAddress> from = std::nullopt) {
    return run(
        rig.backend->execute_task(mt::SaveDraft{std::move(id), "raw bytes", std::move(from)}));
  };
  // No draft stamped "new" on the server: created and bound.
  ASSERT_TRUE(save("new"));
  // "g2" is the id the rig gives in answer to the POST, so the binding comes from that answer and
  // not from a listing.
  EXPECT_EQ(rig.backend->bound_draft("new"), "g2");
  // Refers into the log, so it has to be read before log.clear() below.
  const auto& created = rig.transport->log.back();
  EXPECT_EQ(created.method, rest::HttpMethod::Post);
  // The bytes had no stamp, so the stamp line is put in front of them before they are encoded.
  EXPECT_EQ(core::json::to_text(*created.json_body),
            R"({"message":{"raw":")" +
                encode_base64url(std::string("X-Orlin-Draft-Id: new\r\nraw bytes")) + R"("}})");
  // The next save updates it without listing.
  rig.transport->log.clear();
  ASSERT_TRUE(save("new"));
  EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/drafts/g2"});
  EXPECT_EQ(rig.transport->log.back().method, rest::HttpMethod::Put);
  // After a restart the stamped draft is found again, updated and bound.
  rig.transport->log.clear();
  ASSERT_TRUE(save("d1"));
  // This rig has not saved d1 yet, so it has no binding for it, just as after a restart. Three
  // requests follow: the listing, the metadata of g0, whose headers the listing left out, and the
  // update of g1. No metadata is asked for g1, since its stamp was already in the listing.
  EXPECT_EQ(
      rig.transport->paths(),
      (std::vector<std::string>{
          "/drafts", "/drafts/g0?format=metadata&metadataHeaders=X-Orlin-Draft-Id", "/drafts/g1"}));
  EXPECT_EQ(rig.backend->bound_draft("d1"), "g1");
}

TEST(GmailSaveDraft, RefusalsAndFallbacks) {
  {
    SCOPED_TRACE("sender differing only in case");
    DraftRig rig;
    auto r = run(rig.backend->execute_task(
        mt::SaveDraft{"d1", "x", core::EmailAddress{std::nullopt, "Me@example.com"}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(),
              "from_identity 'Me@example.com' is not among authorized sendAs aliases; rejecting "
              "fail-closed");
    EXPECT_EQ(rig.transport->paths(), std::vector<std::string>{"/settings/sendAs"});
  }
  {
    SCOPED_TRACE("two drafts carry the stamp");
    DraftRig rig;
    // Both entries show the same stamp in the listing. Picking either could leave the other to be
    // sent as well, so the save has to fail; the loop at the end proves that nothing was written.
    rig.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      return ok(
          R"({"drafts":[)"
          R"({"id":"a","message":{"payload":{"headers":[{"name":"X-Orlin-Draft-Id","value":"d1"}]}}},)"
          R"({"id":"b","message":{"payload":{"headers":[{"name":"X-Orlin-Draft-Id","value":"d1"}]}}}]})");
    };
    auto r = run(rig.backend->execute_task(mt::SaveDraft{"d1", "x", std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(),
              "ambiguous Gmail draft match for 'd1' \u2014 refusing to guess (would send twice)");
    for (const auto& req : rig.transport->log) EXPECT_EQ(req.method, rest::HttpMethod::Get);
  }
  {
    SCOPED_TRACE("deleted in Gmail meanwhile");
    DraftRig rig;
    ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"n", "x", std::nullopt})));
    // A copy of the old route, taken before the field is replaced, so that the new one can pass
    // other requests on without calling itself.
    auto route = rig.transport->route;
    // The first save bound "n" to g2. Its update now answers 404, which must lead to a new draft
    // and not to an error, and the binding has to move from g2 to g3.
    rig.transport->route = [route](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.method == rest::HttpMethod::Put) return HttpResponse{"{}", {}, 404};
      if (r.method == rest::HttpMethod::Post) return ok(R"({"id":"g3"})");
      return route(r);
    };
    ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"n", "y", std::nullopt})));
    EXPECT_EQ(rig.backend->bound_draft("n"), "g3");
  }
  {
    SCOPED_TRACE("create answer without an id");
    DraftRig rig;
    // The POST succeeds but names no draft. Without an id there is nothing to bind, so the save
    // reports an error and leaves no binding behind.
    rig.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
      if (r.method == rest::HttpMethod::Post) return ok(R"({"message":{}})");
      return ok();
    };
    auto r = run(rig.backend->execute_task(mt::SaveDraft{"n", "x", std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "Gmail drafts.create response missing the draft id");
    EXPECT_FALSE(rig.backend->bound_draft("n"));
  }
}

TEST(GmailSendDraft, AcceptedSendIsFiledPurgedAndUnbound) {
  DraftRig rig;
  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(rig.send(journal));
  EXPECT_EQ(rig.sends, 1u);
  const auto& send = rig.transport->log.back();
  EXPECT_EQ(core::json::to_text(*send.json_body), R"({"id":"g1"})");
  // The send must not be marked as one that may be repeated: a second delivery could follow if the
  // first attempt had reached Gmail and only its answer was lost.
  EXPECT_FALSE(send.retryable);
  // The order is the point: the journal is looked up and the intent recorded before the send, and
  // the later calls follow its success. The id kept with "accepted" is the Gmail draft id behind
  // the "gmail-draft:" prefix.
  EXPECT_EQ(journal->calls,
            (std::vector<std::string>{"lookup d1", "record_intent d1", "accepted d1 gmail-draft:g1",
                                      "filed d1", "draft_purged d1"}));
  EXPECT_EQ(journal->state("d1"), State::Filed);
  EXPECT_FALSE(rig.backend->bound_draft("d1"));
  // Sent once: never again, and the copy saved again since (g1 carries the stamp) is the
  // sent message's: it leaves Drafts.
  rig.transport->log.clear();
  // The same journal is used again and now holds the draft as filed. The binding is gone, so g1
  // can only be found by its stamp in the listing before it is deleted.
  auto again = rig.send(journal);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::NotFound);
  EXPECT_EQ(again.error().detail(),
            "draft 'd1' was already sent (Gmail accepted it); Orlin will not send it again");
  std::vector<std::string> deleted;
  for (const auto& r : rig.transport->log) {
    // Keeps the last path segment with its slash, so "/g1" stands for the deletion of that draft.
    if (r.method == rest::HttpMethod::Delete) deleted.push_back(r.url.substr(r.url.rfind('/')));
  }
  EXPECT_EQ(deleted, std::vector<std::string>{"/g1"});
  EXPECT_EQ(rig.sends, 1u);
}

// Both rows leave open whether Gmail took the message: a server error after the request, and a
// connection that stalled while the answer was awaited.
TEST(GmailSendDraft, UncertainOutcomesStayRecordedAndAreNeverResent) {
  struct Case {
    const char* name;
    RouteTransport::Answer answer;
    std::string detail_end;
  } cases[] = {
      {"503", HttpResponse{"{}", {}, 503}, "(Gmail answered HTTP 5-03)"},
      {"stall after the request", fail(TransportError::indeterminate("read timeout")),
       "(read t-imeout)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig rig;
    rig.send_answer = c.answer;
    auto journal = std::make_shared<MemoryJournal>();
    auto r = rig.send(journal);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Network);
    EXPECT_TRUE(r.error().detail().starts_with("[send-uncertain] send outcome unknown"));
    EXPECT_TRUE(r.error().detail().ends_with(c.detail_end)) << r.error().detail();
    // The record stays Submitted and the binding is kept, unlike after an accepted send. That
    // record is what blocks the next attempt.
    EXPECT_EQ(journal->state("d1"), State::Submitted);
    EXPECT_EQ(rig.backend->bound_draft("d1"), "g1");
    EXPECT_EQ(rig.sends, 1u);
    // The next send of the draft makes no request at all.
    rig.transport->log.clear();
    // The rig would now accept a send, so a second attempt that did go out would succeed and be
    // counted. The empty log shows that the journal record alone stops it.
    rig.send_answer = ok();
    auto again = rig.send(journal);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), K::Network);
    EXPECT_EQ(again.error().detail(),
              "[send-uncertain] draft 'd1' was handed to Gmail earlier and Orlin never learned "
              "whether it was accepted, so it will NOT be sent again automatically \u2014 check "
              "Sent, and if it did not arrive confirm a resend");
    EXPECT_TRUE(rig.transport->log.empty());
    EXPECT_EQ(rig.sends, 1u);
  }
}

// A 400 says that nothing was dispatched, so keeping the record would block the draft for no
// reason.
TEST(GmailSendDraft, DefiniteRefusalReleasesSoALaterSendMayGo) {
  DraftRig rig;
  rig.send_answer = HttpResponse{"{}", {}, 400};
  auto journal = std::make_shared<MemoryJournal>();
  auto r = rig.send(journal);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "Gmail refused the send with HTTP 400 before dispatching it \u2014 nothing was sent");
  // Releasing removes the record altogether, so the next send finds no entry and goes through the
  // full course, ending as Filed with two sends counted.
  EXPECT_EQ(journal->state("d1"), std::nullopt);
  EXPECT_EQ(journal->calls.back(), "release d1");
  rig.send_answer = ok();
  ASSERT_TRUE(rig.send(journal));
  EXPECT_EQ(rig.sends, 2u);
  EXPECT_EQ(journal->state("d1"), State::Filed);
}

TEST(GmailSendDraft, RefusedBeforeAnythingIsSent) {
  const std::string edited = std::string(kMessage) + "edited elsewhere\r\n";
  struct Case {
    const char* name;
    // Runs on the fresh rig and journal of its row before the send, to bring about the state that
    // row is named for.
    std::function<void(DraftRig&, MemoryJournal&)> setup;
    std::string intent;
    bool with_journal;
    K kind;
    std::string detail;
    // Whether the refusal comes before the first request of any sort. The send itself must not
    // happen in any row.
    bool any_request;
  };
  std::vector<Case> cases = {
      {"no journal", [](DraftRig&, MemoryJournal&) {}, intent_for(kMessage), false, K::Unsupported,
       "send_draft refused before Gmail was contacted: no send journal is current to record the "
       "send of draft 'd1' in, so it could not be protected against a second delivery \u2014 "
       "nothing was sent",
       false},
      {"edited after confirmation", [&](DraftRig& r, MemoryJournal&) { r.stored = edited; },
       intent_for(kMessage), true, K::Unsupported,
       "send_draft refused: the draft's bytes are not the bytes that were confirmed "
       "(confirmed-content digest mismatch) \u2014 nothing was sent (draft 'd1')",
       true},
      {"token without a digest", [](DraftRig&, MemoryJournal&) {}, "nonce-only", true,
       K::Unsupported,
       "send_draft refused: the intent token's confirmed-content digest is malformed (expected "
       "`<nonce>;sha256=<64 lowercase hex>`) \u2014 nothing was sent (draft 'd1')",
       true},
      {"already filed",
       [](DraftRig&, MemoryJournal& j) {
         j.records["d1"] = MemoryJournal::Record{std::nullopt, true, false};
       },
       intent_for(kMessage), true, K::NotFound,
       "draft 'd1' was already sent (Gmail accepted it); Orlin will not send it again",
       true},  // its copy saved again is looked for and removed
      {"journal cannot record",
       [](DraftRig&, MemoryJournal& j) { j.failing.insert("record_intent"); }, intent_for(kMessage),
       true, K::PreTransport,
       "send_draft refused before Gmail was contacted: the send of draft 'd1' could not be "
       "recorded durably (disk full) \u2014 nothing was sent",
       true},
      {"journal cannot be read", [](DraftRig&, MemoryJournal& j) { j.failing.insert("lookup"); },
       intent_for(kMessage), true, K::PreTransport,
       "send_draft refused before Gmail was contacted: the durable send record of draft 'd1' "
       "could not be read (disk full) \u2014 nothing was sent",
       false},
  };
  // The last column follows the order of the steps. A failing lookup comes before any request,
  // whereas a failing record_intent comes after the draft has been looked for, so that row expects
  // requests though nothing was sent.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig rig;
    auto journal = std::make_shared<MemoryJournal>();
    c.setup(rig, *journal);
    // Without a journal the task is run directly, so none is current when the backend looks for
    // one.
    auto r = c.with_journal ? rig.send(journal, c.intent)
                            : run(rig.backend->execute_task(mt::SendDraft{"d1", c.intent}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
    EXPECT_EQ(rig.sends, 0u);
    EXPECT_EQ(!rig.transport->log.empty(), c.any_request);
    // Nothing left for Gmail in these rows, so none may carry the marker that tells the user a
    // message may have been delivered.
    EXPECT_FALSE(send_is_uncertain(r.error()));
  }
  // Neither a binding nor a stamped draft: nothing recorded.
  DraftRig rig;
  auto journal = std::make_shared<MemoryJournal>();
  auto r =
      run_journaled(journal, rig.backend->execute_task(mt::SendDraft{"zz", intent_for(kMessage)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  EXPECT_EQ(r.error().detail(),
            "no saved Gmail draft for 'zz' \u2014 call SaveDraft first (or it was already sent)");
  // The lookup comes first and the search for the draft second. As that search fails, no intent is
  // recorded and there is nothing to release.
  EXPECT_EQ(journal->calls, std::vector<std::string>{"lookup zz"});
}

TEST(GmailSendDraft, JournalFailuresAfterTheSendOnlyWarn) {
  testing::CapturedLog log;
  DraftRig rig;
  auto journal = std::make_shared<MemoryJournal>();
  // The call is noted before it fails, so it is the last one in the list: "filed" and
  // "draft_purged" are not tried on a record that could not be marked accepted. The send still
  // reports success and the binding is dropped, because Gmail did take the message.
  journal->failing.insert("accepted");
  ASSERT_TRUE(rig.send(journal));
  EXPECT_EQ(journal->calls.back(), "accepted d1 gmail-draft:g1");
  EXPECT_FALSE(rig.backend->bound_draft("d1"));
  EXPECT_EQ(log.get(),
            std::vector<std::string>{
                "[orlin-mail-gmail] WARN account=acct draft=d1: Gmail accepted the send but its "
                "durable record could not be marked accepted (disk full); it will not be sent "
                "again"});

  testing::CapturedLog refused_log;
  DraftRig refused;
  refused.send_answer = HttpResponse{"{}", {}, 400};
  auto j2 = std::make_shared<MemoryJournal>();
  // The caller must still see the refusal from Gmail, with kind Remote; the journal's own failure
  // shows only in the log. The record left behind is why the warning says that a retry will be
  // refused.
  j2->failing.insert("release");
  auto r = refused.send(j2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Remote);
  EXPECT_EQ(refused_log.get(),
            std::vector<std::string>{
                "[orlin-mail-gmail] WARN account=acct draft=d1: Gmail refused the send but its "
                "durable record could not be released (disk full); a retry will be refused as "
                "delivery-uncertain"});
}

TEST(GmailDiscardDraft, DeletesEveryStampedAndBoundDraft) {
  DraftRig rig;
  // d1 is found by its stamp, so this save updates g1 and binds it without creating a draft.
  ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"d1", "x", std::nullopt})));
  // Bound to g1 by the save; the listing also finds g1: deleted once.
  rig.transport->log.clear();
  auto removed = run(rig.backend->discard_draft("d1"));
  ASSERT_TRUE(removed);
  // What comes back are ids of messages, not of drafts: g1 holds the message m1, returned with the
  // prefix "gml/".
  EXPECT_EQ(*removed, std::vector<core::MessageId>{core::MessageId{"gml/m1"}});
  std::vector<std::string> deletes;
  for (const auto& r : rig.transport->log) {
    if (r.method == rest::HttpMethod::Delete) deletes.push_back(r.url.substr(r.url.rfind('/')));
  }
  EXPECT_EQ(deletes, std::vector<std::string>{"/g1"});
  EXPECT_FALSE(rig.backend->bound_draft("d1"));

  // Already gone everywhere: success, binding dropped.
  DraftRig gone;
  ASSERT_TRUE(run(gone.backend->execute_task(mt::SaveDraft{"n", "x", std::nullopt})));
  // The draft g2 made by the save is known only through its binding, as the listing is empty. Its
  // deletion answers 404, which counts as already gone and adds no id to the result.
  gone.transport->route = [](const HttpRequest& r) -> RouteTransport::Answer {
    if (r.url.ends_with("/drafts")) return ok(R"({"drafts":[]})");
    return HttpResponse{"{}", {}, 404};
  };
  auto none = run(gone.backend->discard_draft("n"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(gone.backend->bound_draft("n"));

  // A listing that answers 404 cannot prove anything gone: nothing is deleted.
  DraftRig unlisted;
  // The same 404 has another meaning for a listing: it does not show which drafts exist. The
  // discard must fail rather than report that the draft is gone.
  unlisted.transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
    return HttpResponse{"{}", {}, 404};
  };
  auto r = run(unlisted.backend->discard_draft("d1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Remote);
  EXPECT_EQ(r.error().detail(),
            "could not list Gmail drafts to find draft 'd1' (Gmail returned 404) \u2014 cannot "
            "confirm it is gone, so nothing was deleted");
  for (const auto& req : unlisted.transport->log) EXPECT_NE(req.method, rest::HttpMethod::Delete);
}

// A server that makes what a POST asks for and then, for the first POST, answers as if it
// may not have: the caller must look for what was made before posting again.
struct CreatingRig : Rig {
  std::string collection;  // "/drafts", "/labels" or "/settings/filters"
  RouteTransport::Answer first_answer = HttpResponse{"{}", {}, 503};
  // Whether the first POST took effect before first_answer was returned. The caller sees the same
  // answer either way and can learn the difference only from a listing.
  bool first_made = true;
  // The bodies of the POSTs that took effect, in order. Ids follow from the position: the first is
  // "x1", the second "x2".
  std::vector<core::json::Value> made;
  std::size_t posts = 0;

  explicit CreatingRig(std::string c) : collection(std::move(c)) {
    transport->route = [this](const HttpRequest& r) -> RouteTransport::Answer {
      const auto at = r.url.find("/users/me");
      const std::string path = r.url.substr(at + 9);
      if (r.method == rest::HttpMethod::Post && path == collection) {
        ++posts;
        // This return comes before the body is stored, while the one for a made resource comes
        // after. With first_made set, one POST stores x1; without it, the first stores nothing and
        // the second stores x1. The id is therefore x1 in both courses, which the test relies on.
        if (posts == 1 && !first_made) return first_answer;
        made.push_back(*r.json_body);
        const std::string id = "x" + std::to_string(made.size());
        if (posts == 1) return first_answer;
        return ok(R"({"id":")" + id + R"("})");
      }
      // Posts to the collection under test have already returned above, so what gets here for that
      // path is the search for what was made.
      if (path == "/drafts") return ok(listing_of_drafts());
      if (path == "/labels") return ok(listing_of("labels", "name"));
      if (path == "/settings/filters") return ok(listing_of("filter", ""));
      // The draft listing carries no headers, so the stamp has to be fetched separately. The
      // answer is fixed to x1 and d1, which fits as long as a single draft is made.
      if (path.starts_with("/drafts/x") && path.find("format=metadata") != std::string::npos) {
        return ok(R"({"id":"x1","message":{"id":"m1","payload":{"headers":[)"
                  R"({"name":"X-Orlin-Draft-Id","value":"d1"}]}}})");
      }
      return ok();
    };
  }
  std::string listing_of_drafts() const {
    std::string out = R"({"drafts":[)";
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i) out += ",";
      out += R"({"id":"x)" + std::to_string(i + 1) + R"(","message":{"id":"m)" +
             std::to_string(i + 1) + R"("}})";
    }
    return out + "]}";
  }
  // Each made resource with its id and, for labels, the type Gmail gives user labels.
  std::string listing_of(std::string_view key, std::string_view) const {
    // The posted members are copied behind the id, so the search meets the same name or rule
    // content it sent and can recognise its own creation.
    core::json::Value::Array list;
    for (std::size_t i = 0; i < made.size(); ++i) {
      core::json::Value::Object o;
      o.push_back({"id", core::json::Value("x" + std::to_string(i + 1))});
      if (const auto* members = std::get_if<core::json::Value::Object>(&made[i].v)) {
        for (const auto& m : *members) o.push_back(m);
      }
      list.emplace_back(std::move(o));
    }
    core::json::Value::Object outer;
    outer.push_back({std::string(key), core::json::Value(std::move(list))});
    return core::json::to_text(core::json::Value(std::move(outer)));
  }
};

// Three kinds of resource, three unclear answers and both courses of the first POST give 18 runs.
// In each the operation must succeed and leave one resource, whether or not the first attempt took
// effect.
TEST(GmailCreate, AnAnswerThatLeavesTheCreationOpenIsCheckedBeforePostingAgain) {
  core::MailRule rule;
  rule.name = "Receipts";
  rule.conditions.from = {"shop@example.com"};
  rule.actions.star = true;
  struct Kind {
    const char* collection;
    std::function<Result<void, ProviderError>(Rig&)> create;
  } kinds[] = {
      {"/drafts",
       [](Rig& r) {
         return run(r.backend->execute_task(mt::SaveDraft{"d1", "Subject: x\r\n\r\n", {}}));
       }},
      {"/labels",
       [](Rig& r) {
         return run(r.backend->execute_task(mt::CreateFolder{"Work", std::nullopt}));
       }},
      {"/settings/filters",
       [&](Rig& r) -> Result<void, ProviderError> {
         // The created rule is dropped and only success or error passed on, so that the three
         // kinds share one signature.
         auto created = run(r.backend->create_rule(rule));
         if (!created) return fail(std::move(created).error());
         return {};
       }},
  };
  struct Answer {
    const char* name;
    RouteTransport::Answer answer;
  } answers[] = {
      {"503", HttpResponse{"{}", {}, 503}},
      {"429", HttpResponse{"{}", {}, 429}},
      {"lost after the request", fail(TransportError::indeterminate("read response: reset"))},
  };
  for (const auto& kind : kinds) {
    for (const auto& answer : answers) {
      for (const bool made : {true, false}) {
        SCOPED_TRACE(std::string(kind.collection) + " " + answer.name +
                     (made ? ", made" : ", not made"));
        CreatingRig rig(kind.collection);
        rig.first_answer = answer.answer;
        rig.first_made = made;
        auto r = kind.create(rig);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(rig.made.size(), 1u);
        // If the first POST took effect, the search finds its result and no second one follows; if
        // it did not, one more is needed.
        EXPECT_EQ(rig.posts, made ? 1u : 2u);
        if (std::string_view(kind.collection) == "/drafts") {
          EXPECT_EQ(rig.backend->bound_draft("d1"), "x1");
        }
      }
    }
  }
}

TEST(GmailDrafts, SavedDraftsAreStampedAndFoundAgainAfterARestart) {
  constexpr std::string_view kPlain =
      "From: me@example.com\r\nTo: you@example.com\r\nSubject: hello\r\n\r\nfirst\r\n";
  constexpr std::string_view kEdited =
      "From: me@example.com\r\nTo: you@example.com\r\nSubject: hello\r\n\r\nsecond\r\n";
  testing::FakeGmail gmail;
  // Builds a new backend without bindings over the same mailbox. The route works on gmail, which
  // is declared first and so outlives every rig made here.
  const auto restart = [&] {
    auto rig = std::make_unique<Rig>();
    rig->transport->route = test::to_mailbox(gmail);
    return rig;
  };
  auto rig = restart();
  ASSERT_TRUE(run(rig->backend->execute_task(mt::SaveDraft{"d7", std::string(kPlain), {}})));
  ASSERT_EQ(gmail.drafts().size(), 1u);

  // A restart forgets the binding: the stamp finds the draft, which is updated in place.
  rig = restart();
  ASSERT_TRUE(run(rig->backend->execute_task(mt::SaveDraft{"d7", std::string(kEdited), {}})));
  // Still one draft: a second would mean that the stamp was not found and the save created a copy.
  EXPECT_EQ(gmail.drafts().size(), 1u);

  // And again: the send finds it and checks the bytes the host confirmed, without the stamp.
  rig = restart();
  auto journal = std::make_shared<MemoryJournal>();
  // The digest covers kEdited without the stamp line, while the stored draft starts with one. The
  // check has to allow for the added line, and the message goes out with it.
  auto sent =
      run_journaled(journal, rig->backend->execute_task(mt::SendDraft{"d7", intent_for(kEdited)}));
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(gmail.sent().size(), 1u);
  EXPECT_EQ(gmail.sent()[0], "X-Orlin-Draft-Id: d7\r\n" + std::string(kEdited));
  EXPECT_TRUE(gmail.drafts().empty());

  // A draft saved before a restart is discarded after it.
  ASSERT_TRUE(run(rig->backend->execute_task(mt::SaveDraft{"d8", std::string(kPlain), {}})));
  rig = restart();
  auto removed = run(rig->backend->discard_draft("d8"));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->size(), 1u);
  EXPECT_TRUE(gmail.drafts().empty());

  // An id that cannot stand in a header is refused before anything is uploaded.
  rig = restart();
  // The id holds a line break followed by "Bcc:", which would begin a header line of its own once
  // written into the stamp. The empty log shows that the refusal needs no request.
  auto refused =
      run(rig->backend->execute_task(mt::SaveDraft{"d9\r\nBcc: x@y", std::string(kPlain), {}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::Unsupported);
  EXPECT_TRUE(rig->transport->log.empty());
}

// A message that names its own draft, wherever the stamp stands in its header, is uploaded
// byte for byte, so the digest the host confirmed is the digest of the draft Gmail holds; one
// that names no draft, or another one too, is stamped.
TEST(GmailSaveDraft, AMessageNamingItsDraftIsUploadedAsItCame) {
  const std::string head = "From: me@example.com\r\nTo: you@example.com\r\nSubject: hi\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
  };
  // The flag says whether the bytes are expected to be stored unchanged. Position, letter case and
  // repetition of the stamp do not matter as long as each one names d1; a single stamp of another
  // draft is enough to have the message stamped.
  const Case cases[] = {
      {"the stamp fifth", head + "Date: x\r\nX-Orlin-Draft-Id: d1\r\n\r\nbody\r\n", true},
      {"the stamp last in lower case", head + "x-orlin-draft-id: d1\r\n\r\nbody\r\n", true},
      {"two stamps of the draft",
       "X-Orlin-Draft-Id: d1\r\n" + head + "X-Orlin-Draft-Id: d1\r\n\r\nbody\r\n", true},
      {"no stamp", head + "\r\nbody\r\n", false},
      {"another draft's stamp", head + "X-Orlin-Draft-Id: d2\r\n\r\nbody\r\n", false},
      {"two stamps, one of another draft",
       "X-Orlin-Draft-Id: d1\r\n" + head + "X-Orlin-Draft-Id: d2\r\n\r\nbody\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeGmail gmail;
    Rig rig;
    rig.transport->route = test::to_mailbox(gmail);
    ASSERT_TRUE(run(rig.backend->execute_task(mt::SaveDraft{"d1", c.bytes, {}})));
    // For the rows not kept, the expected text comes from the stamping function itself, so this
    // test does not fix how another draft's stamp is treated there.
    const std::string stored = c.kept ? c.bytes : sending::stamp_draft_id(c.bytes, "d1");
    EXPECT_EQ(gmail.draft_sources(), std::vector<std::string>{stored});
    // Only messages stored unchanged are sent as well, to show that the digest of the host's own
    // bytes matches and that the same bytes are delivered.
    if (!c.kept) continue;
    auto journal = std::make_shared<MemoryJournal>();
    auto sent =
        run_journaled(journal, rig.backend->execute_task(mt::SendDraft{"d1", intent_for(c.bytes)}));
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(gmail.sent(), std::vector<std::string>{c.bytes});
  }
}

TEST(GmailSendDraft, TheBytesAreCheckedAfterTheIntentAndRightBeforeTheSend) {
  DraftRig rig;
  auto journal = std::make_shared<MemoryJournal>();
  ASSERT_TRUE(rig.send(journal));
  // Nothing is asked of Gmail between the read-back and drafts.send.
  const auto paths = rig.transport->paths();
  ASSERT_GE(paths.size(), 2u);
  // Counted from the end, because the requests that look for the draft come earlier and are of no
  // interest here. Any request between the two would leave a gap in which the draft could change
  // after its check.
  EXPECT_EQ(paths[paths.size() - 2], "/drafts/g1?format=raw");
  EXPECT_EQ(paths.back(), "/drafts/send");
  // The read-back asks for the answer size meant for raw messages, as the whole message comes back
  // in it.
  EXPECT_EQ(rig.transport->log[paths.size() - 2].answer_size, rest::gmail::AnswerSize::RawMessage);

  // A draft edited since its confirmation: the intent recorded for the check is released.
  DraftRig edited;
  edited.stored = std::string(kMessage) + "edited elsewhere\r\n";
  auto j2 = std::make_shared<MemoryJournal>();
  auto r = edited.send(j2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Unsupported);
  // The digest is checked after the intent is recorded, so a mismatch has to release that record.
  // Otherwise it would stay behind and block every later send of a draft that was never sent.
  EXPECT_EQ(j2->calls, (std::vector<std::string>{"lookup d1", "record_intent d1", "release d1"}));
  EXPECT_EQ(j2->state("d1"), std::nullopt);
  EXPECT_EQ(edited.sends, 0u);
}

TEST(GmailDrafts, ADraftListingThatNeverEndsIsRefused) {
  struct Case {
    const char* name;
    // The route counts a page before asking for its token, so n starts at 1. With "same", the
    // second page repeats the token of the first and the listing stops after 2 pages; with "t1",
    // "t2" and so on no repeat ever shows, and only the limit of 100 pages ends it.
    std::function<std::string(std::size_t)> token;  // of the n-th page
    std::string detail;
  } cases[] = {
      {"token repeated", [](std::size_t) { return std::string("same"); },
       "Gmail drafts.list returned a non-advancing pageToken after 2 page(s)"},
      {"token new every time", [](std::size_t n) { return "t" + std::to_string(n); },
       "Gmail drafts.list did not end after 100 pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::size_t pages = 0;
    rig.transport->route = [&](const HttpRequest&) -> RouteTransport::Answer {
      ++pages;
      return ok(R"({"drafts":[],"nextPageToken":")" + c.token(pages) + R"("})");
    };
    auto r = run(rig.backend->execute_task(mt::SaveDraft{"d1", "Subject: x\r\n\r\n", {}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.detail);
    // A listing that was cut short cannot show that no stamped draft exists, so the save must not
    // go on to create one.
    for (const auto& req : rig.transport->log) EXPECT_EQ(req.method, rest::HttpMethod::Get);
    EXPECT_LE(pages, 100u);
  }
}

}  // namespace
}  // namespace orlin::gmail
