#include <gtest/gtest.h>

#include "graph/backend.h"
#include "graph/draft_test_support.h"
#include "graph/model.h"
#include "sending/confirmed_send.h"
#include "testing/captured_log.h"

namespace orlin::graph {
namespace {

using core::ProviderError;
using test::draft_rfc822;
using test::DraftServer;
using test::MemoryJournal;
using test::Rig;
using test::run;
namespace t = core::mail_task;

constexpr std::size_t kMiB = 1'048'576;

struct SendRig : Rig {
  std::shared_ptr<DraftServer> server = std::make_shared<DraftServer>();
  std::shared_ptr<MemoryJournal> journal = std::make_shared<MemoryJournal>();
  explicit SendRig(std::optional<std::string> mailbox = std::nullopt) : Rig(std::move(mailbox)) {
    transport->route = [s = server](const rest::graph::HttpRequest& r) { return (*s)(r); };
  }
  Result<void, ProviderError> save(std::string rfc822,
                                   std::optional<std::string> from = std::nullopt) {
    t::SaveDraft task{"d1", std::move(rfc822), std::nullopt};
    if (from) task.from_identity = core::EmailAddress{std::nullopt, *from};
    return run(backend->execute_task(std::move(task)));
  }
  Result<void, ProviderError> send(bool with_journal = true) {
    auto op = backend->execute_task(t::SendDraft{"d1", "intent"});
    if (!with_journal) return run(std::move(op));
    return run(sending::with_send_journal(journal, std::move(op)));
  }
  // The same mailbox as `other`, as a restarted daemon sees it.
  void share_server(const SendRig& other) {
    server = other.server;
    transport->route = [s = server](const rest::graph::HttpRequest& r) { return (*s)(r); };
  }
  std::size_t send_requests() const {
    std::size_t n = 0;
    for (const auto& r : transport->log) n += r.url.ends_with("/send");
    return n;
  }
};

TEST(GraphDraftSave, APlainSaveIsStampedAndBoundComplete) {
  SendRig rig;
  auto r = rig.save(draft_rfc822());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(rig.server->copies.size(), 1u);
  const auto& [id, copy] = *rig.server->copies.begin();
  EXPECT_EQ(copy.stamp, "d1");
  EXPECT_EQ(copy.created_body.find("\"from\""), std::string::npos);
  EXPECT_EQ(rig.backend->bound_draft("d1"), (BoundDraft{id, false}));
}

TEST(GraphDraftSave, TheSenderMustBeTheAccountsOwn) {
  {
    SendRig rig;  // no delegated mailbox, so no send-as identity is listed
    rig.backend->set_own_address("me@contoso.example");
    auto refused = rig.save(draft_rfc822(), "ceo@contoso.example");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Auth);
    EXPECT_EQ(refused.error().detail(),
              "from_identity ceo@contoso.example is not authorized for mailbox (me)");
    EXPECT_TRUE(rig.server->copies.empty());
    auto own = rig.save(draft_rfc822(), "Me@Contoso.example");
    ASSERT_TRUE(own) << own.error().text();
    EXPECT_NE(rig.server->copies.begin()->second.created_body.find(
                  R"("from":{"emailAddress":{"address":"Me@Contoso.example"}})"),
              std::string::npos);
  }
  SendRig shared("team@contoso.example");
  auto as_team = shared.save(draft_rfc822());
  ASSERT_TRUE(as_team) << as_team.error().text();
  EXPECT_NE(shared.server->copies.begin()->second.created_body.find(
                R"("from":{"emailAddress":{"address":"team@contoso.example"}})"),
            std::string::npos);
  auto other = shared.save(draft_rfc822(), "me@contoso.example");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().detail(),
            "from_identity me@contoso.example is not authorized for mailbox team@contoso.example");
}

TEST(GraphDraftSave, ASevenMiBAttachmentGoesInThreeChunksWithoutTheBearer) {
  SendRig rig;
  const std::string big(7 * kMiB, 'q');
  auto r = rig.save(draft_rfc822({{"big.bin", big}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.server->content_ranges,
            (std::vector<std::string>{"bytes 0-3145727/7340032", "bytes 3145728-6291455/7340032",
                                      "bytes 6291456-7340031/7340032"}));
  EXPECT_EQ(rig.server->chunk_had_bearer_or_prefer, (std::vector<bool>{false, false, false}));
  ASSERT_EQ(rig.server->uploads.size(), 1u);
  EXPECT_EQ(rig.server->uploads.begin()->second, big);
  EXPECT_FALSE(rig.backend->bound_draft("d1")->attachments_pending);
}

TEST(GraphDraftSave, AFailedChunkResumesOnceFromTheSessionsOffset) {
  SendRig rig;
  const std::string big(7 * kMiB, 'r');
  // The first chunk fails; the session says it stored it, so the upload goes on at 3 MiB.
  const std::string first_put = "https://outlook.office.com/api/up/c1/big.bin";
  auto route = rig.transport->route;
  int puts = 0;
  rig.transport->route =
      [&, route](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    if (r.url == first_put && r.method == rest::HttpMethod::Put && ++puts == 1) {
      (void)route(r);  // stored, but the answer is lost
      return test::status(500);
    }
    return route(r);
  };
  auto r = rig.save(draft_rfc822({{"big.bin", big}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.server->content_ranges,
            (std::vector<std::string>{"bytes 0-3145727/7340032", "bytes 3145728-6291455/7340032",
                                      "bytes 6291456-7340031/7340032"}));
  EXPECT_EQ(rig.server->uploads[first_put], big);
}

TEST(GraphDraftSave, ResumeFailuresEndTheUpload) {
  struct Case {
    const char* name;
    std::string resume_answer;
    std::string error;
  };
  const Case cases[] = {
      {"offset past the end", R"({"nextExpectedRanges":["9999999999-"]})",
       "Graph upload session resume did not return a usable nextExpectedRanges (fail-closed: "
       "will not re-send a chunk whose completion is unknown)"},
      {"the chunk after the resume fails too", R"({"nextExpectedRanges":["0-"]})",
       "Graph upload-session PUT HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    rig.transport->route =
        [&, s = rig.server](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      if (r.url.starts_with(test::kUploadBase)) {
        if (r.method == rest::HttpMethod::Get) return test::ok(c.resume_answer);
        return test::status(503);
      }
      return (*s)(r);
    };
    auto r = rig.save(draft_rfc822({{"big.bin", std::string(4 * kMiB, 'x')}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.error);
    EXPECT_TRUE(rig.backend->bound_draft("d1")->attachments_pending);
    // A copy whose attachments are not all there is never sent.
    auto sent = rig.send();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().detail().starts_with(
        "cannot send draft 'd1': its attachments did not finish uploading"));
    EXPECT_EQ(rig.send_requests(), 0u);
    EXPECT_TRUE(rig.journal->calls.empty());
  }
}

TEST(GraphDraftSave, TheSupersededCopyGoesOnlyOnceTheNewOneIsComplete) {
  SendRig rig;
  ASSERT_TRUE(rig.save(draft_rfc822()));
  const std::string first = rig.backend->bound_draft("d1")->graph_id;
  // The next save's attachment fails: the complete first copy must stay.
  rig.server->scripted["POST /messages/c2/attachments"].push_back(test::status(500));
  const std::string medium(2 * kMiB, 'm');
  const auto two_parts = draft_rfc822({{"a.bin", medium}, {"b.bin", medium}});
  auto failed = rig.save(two_parts);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(rig.server->copies.contains(first));
  EXPECT_EQ(rig.backend->bound_draft("d1"), (BoundDraft{"c2", true}));
  // A save that completes retires both earlier copies.
  auto ok = rig.save(two_parts);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(rig.server->stamped("d1"), std::vector<std::string>{"c3"});
  EXPECT_EQ(rig.server->copies["c3"].attachments.size(), 2u);
  // A copy moved out of Drafts is never deleted.
  rig.server->copies["c3"].folder = "ARCHIVE";
  rig.transport->log.clear();
  ASSERT_TRUE(rig.save(draft_rfc822()));
  EXPECT_TRUE(rig.server->copies.contains("c3"));
  for (const auto& r : rig.transport->log) EXPECT_NE(r.method, rest::HttpMethod::Delete);
}

TEST(GraphDraftSave, ACreateThatMayHaveArrivedIsNotRepeated) {
  SendRig rig;
  // The copy is made but the answer is lost: the stamp finds it, and no second copy is made.
  auto route = rig.transport->route;
  bool lost = false;
  rig.transport->route =
      [&, route](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
    auto a = route(r);
    if (!lost && r.method == rest::HttpMethod::Post && r.url.ends_with("/v1.0/me/messages")) {
      lost = true;
      return test::status(504);
    }
    return a;
  };
  auto r = rig.save(draft_rfc822());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.server->copies.size(), 1u);
  EXPECT_EQ(rig.backend->bound_draft("d1")->graph_id, rig.server->copies.begin()->first);
}

// The save mark travels with the sent message to every recipient: it is a random nonce, so
// two saves of the same draft at the same moment carry different marks and neither tells
// when it was made, how many saves came before or what the message (Bcc included) holds.
TEST(GraphDraftSave, TheSaveMarkTellsARecipientNothing) {
  SendRig rig;
  const std::string bytes = "Bcc: hidden@example.org\r\n" + draft_rfc822();
  ASSERT_TRUE(rig.save(bytes));
  ASSERT_TRUE(rig.save(bytes));
  std::vector<std::string> marks;
  for (const auto& r : rig.transport->log) {
    if (r.method != rest::HttpMethod::Post || !r.url.ends_with("/v1.0/me/messages")) continue;
    marks.push_back(draft_save_mark(*r.json_body));
  }
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NE(marks[0], marks[1]);
  for (const auto& mark : marks) {
    SCOPED_TRACE(mark);
    EXPECT_EQ(mark.size(), 32u);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The mark still finds its own copy, and only that.
  EXPECT_EQ(rig.server->stamped("d1"), std::vector<std::string>{"c2"});
  EXPECT_EQ(rig.server->copies["c2"].save_mark, marks[1]);
}

// An id the stamp cannot carry would leave a copy that nothing finds again after a restart:
// it is refused, in the words of every backend, before anything is asked of Graph.
TEST(GraphDraftSave, AnIdTheStampCannotCarryIsRefused) {
  for (const std::string& id : {std::string("sp ace"), std::string(), std::string("a/b"),
                               std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    SendRig rig;
    auto r = run(rig.backend->execute_task(t::SaveDraft{id, draft_rfc822(), std::nullopt}));
    ASSERT_FALSE(r);
    const auto expected = sending::validate_draft_id(id);
    ASSERT_FALSE(expected);
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Unsupported);
    EXPECT_EQ(r.error().text(), expected.error().text());
    EXPECT_NE(r.error().detail().find("ids are stamped into a message header"), std::string::npos);
    EXPECT_TRUE(rig.transport->log.empty());
    EXPECT_TRUE(rig.server->copies.empty());
  }
}

TEST(GraphDraftSend, AnAcceptedSendIsRecordedAndNeverRepeated) {
  SendRig rig;
  ASSERT_TRUE(rig.save(draft_rfc822()));
  auto r = rig.send();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(rig.server->sent, std::vector<std::string>{"c1"});
  EXPECT_EQ(rig.journal->calls,
            (std::vector<std::string>{"record_intent d1", "accepted d1 graph-draft:c1", "filed d1",
                                      "draft_purged d1"}));
  EXPECT_FALSE(rig.backend->bound_draft("d1"));
  const std::size_t before = rig.send_requests();
  auto again = rig.send();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ProviderError::Kind::NotFound);
  EXPECT_EQ(again.error().detail(),
            "draft 'd1' was already sent (Microsoft Graph accepted it); Orlin will not send it "
            "again");
  EXPECT_EQ(rig.send_requests(), before);
  // Saved again, as the host does after a restart, and sent once more: refused, and the copy
  // just saved is the sent message's, so it leaves Drafts.
  ASSERT_TRUE(rig.save(draft_rfc822()));
  ASSERT_EQ(rig.server->stamped("d1").size(), 1u);
  auto resaved = rig.send();
  ASSERT_FALSE(resaved);
  EXPECT_EQ(resaved.error().kind(), ProviderError::Kind::NotFound);
  EXPECT_TRUE(rig.server->stamped("d1").empty());
  EXPECT_FALSE(rig.backend->bound_draft("d1"));
  EXPECT_EQ(rig.send_requests(), before);
}

TEST(GraphDraftSend, AnUncertainSendIsNeverRepeated) {
  using rest::graph::TransportError;
  const std::vector<test::RouteTransport::Answer> uncertain = {
      test::status(503), test::status(408), test::status(429),
      fail(TransportError::indeterminate("timed out waiting for the answer")),
      fail(TransportError::network("connection reset"))};
  for (const auto& answer : uncertain) {
    SendRig rig;
    ASSERT_TRUE(rig.save(draft_rfc822()));
    rig.server->scripted["POST /messages/c1/send"].push_back(answer);
    auto r = rig.send();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::Network);
    EXPECT_TRUE(r.error().detail().starts_with("[send-uncertain] ")) << r.error().detail();
    EXPECT_NE(r.error().detail().find("it was NOT sent again"), std::string::npos);
    EXPECT_EQ(rig.send_requests(), 1u);  // never retried
    EXPECT_EQ(rig.journal->state("d1"), sending::SendRecordState::Submitted);
    EXPECT_TRUE(rig.backend->bound_draft("d1"));
    auto again = rig.send();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().detail(),
              "[send-uncertain] draft 'd1' was handed to Microsoft Graph earlier and Orlin never "
              "learned whether it was accepted, so it will NOT be sent again automatically \u2014 "
              "check Sent, and if it did not arrive confirm a resend");
    EXPECT_EQ(rig.send_requests(), 1u);
  }
}

TEST(GraphDraftSend, ARefusedSendIsReleasedForAnotherTry) {
  testing::CapturedLog log;
  SendRig rig;
  ASSERT_TRUE(rig.save(draft_rfc822()));
  rig.server->send_status = 400;
  auto r = rig.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::Remote);
  EXPECT_TRUE(r.error().detail().starts_with("Graph mutation HTTP 400"));
  EXPECT_EQ(rig.journal->calls, (std::vector<std::string>{"record_intent d1", "release d1"}));
  EXPECT_FALSE(rig.journal->state("d1"));
  // A release that fails is reported, and the task still answers the send's own error.
  rig.journal->fail_op = "release";
  auto again = rig.send();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().detail().starts_with("Graph mutation HTTP 400"));
  EXPECT_EQ(log.get().back(),
            "[orlin-mail-graph] WARN account=acct draft=d1: Graph refused the send but its "
            "durable record could not be released (disk full); a retry will be refused as "
            "delivery-uncertain");
  EXPECT_EQ(rig.send_requests(), 2u);
}

TEST(GraphDraftSend, NothingIsSentWithoutADurableRecord) {
  {
    SendRig rig;
    ASSERT_TRUE(rig.save(draft_rfc822()));
    auto r = rig.send(/*with_journal=*/false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProviderError::Kind::PreTransport);
    EXPECT_EQ(rig.send_requests(), 0u);
  }
  SendRig rig;
  ASSERT_TRUE(rig.save(draft_rfc822()));
  rig.journal->fail_op = "record_intent";
  auto r = rig.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::PreTransport);
  EXPECT_EQ(r.error().detail(),
            "send_draft refused before Microsoft Graph was contacted: the send of draft 'd1' "
            "could not be recorded durably (disk full) \u2014 nothing was sent");
  EXPECT_EQ(rig.send_requests(), 0u);
}

TEST(GraphDraftSend, AfterARestartTheStampFindsTheCopyAndItsAttachmentsAreCounted) {
  SendRig before;
  const std::string medium(2 * kMiB, 'm');
  before.server->scripted["POST /messages/c1/attachments"].push_back(test::status(500));
  ASSERT_FALSE(before.save(draft_rfc822({{"a.bin", medium}, {"b.bin", medium}})));

  // A new backend over the same mailbox: the copy is found, but one attachment is missing.
  SendRig after;
  after.server = before.server;
  after.transport->route = [s = after.server](const rest::graph::HttpRequest& r) {
    return (*s)(r);
  };
  auto refused = after.send();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().detail().starts_with("cannot send draft 'd1'"));
  EXPECT_EQ(after.send_requests(), 0u);

  // Once a save completes it, it goes.
  ASSERT_TRUE(after.save(draft_rfc822({{"a.bin", medium}, {"b.bin", medium}})));
  SendRig third;
  third.server = before.server;
  third.transport->route = [s = third.server](const rest::graph::HttpRequest& r) {
    return (*s)(r);
  };
  auto sent = third.send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(third.server->sent, std::vector<std::string>{"c2"});
}

TEST(GraphDraftSend, NoCopyAndNoRecord) {
  SendRig rig;
  auto r = rig.send();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProviderError::Kind::NotFound);
  EXPECT_EQ(r.error().detail(),
            "no saved Graph draft for 'd1' \u2014 call SaveDraft first (or it was already sent)");
  rig.server->copies["x1"] = DraftServer::stamped_by("d1");
  rig.server->copies["x2"] = DraftServer::stamped_by("d1");
  auto two = rig.send();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().detail(),
            "ambiguous Graph draft match for 'd1' \u2014 refusing to guess (would double-send)");
  EXPECT_EQ(rig.send_requests(), 0u);
}

// A save whose create fails keeps the copy of the last save that worked: a stamped copy left
// by an earlier save (its retirement failed) is never taken for this save's own.
TEST(GraphDraftSave, AFailedCreateNeverAdoptsAnEarlierSavesCopy) {
  using rest::graph::TransportError;
  struct Case {
    const char* name;
    test::RouteTransport::Answer answer;
    bool created;  // Graph made the copy before the answer went wrong
  };
  const Case cases[] = {
      {"503, nothing made", test::status(503), false},
      {"500, nothing made", test::status(500), false},
      {"400", test::status(400, R"({"error":{"code":"ErrorInvalidRecipients"}})"), false},
      {"answer lost, nothing made", fail(TransportError::indeterminate("read response: eof")),
       false},
      {"503 after the copy was made", test::status(503), true},
      {"answer lost after the copy was made",
       fail(TransportError::indeterminate("read response: eof")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    ASSERT_TRUE(rig.save(draft_rfc822()));  // c1
    // The second save's retirement of c1 fails on every try: c1 stays beside c2.
    for (int i = 0; i < 4; ++i)
      rig.server->scripted["DELETE /messages/c1"].push_back(test::status(500));
    ASSERT_TRUE(rig.save(draft_rfc822()));  // c2
    ASSERT_EQ(rig.server->stamped("d1"), (std::vector<std::string>{"c1", "c2"}));

    auto route = rig.transport->route;
    bool hit = false;
    rig.transport->route =
        [&, route](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      if (!hit && r.method == rest::HttpMethod::Post && r.url.ends_with("/v1.0/me/messages")) {
        hit = true;
        if (c.created) (void)route(r);
        return c.answer;
      }
      return route(r);
    };
    auto third = rig.save(draft_rfc822());
    auto sent = rig.send();
    ASSERT_TRUE(sent) << sent.error().text();
    if (c.created) {
      ASSERT_TRUE(third) << third.error().text();
      EXPECT_EQ(rig.server->sent, std::vector<std::string>{"c3"});
      EXPECT_FALSE(rig.server->copies.contains("c1"));
      EXPECT_FALSE(rig.server->copies.contains("c2"));
    } else {
      ASSERT_FALSE(third);
      EXPECT_NE(third.error().kind(), ProviderError::Kind::NotFound);
      // The newest content that reached the server is what goes out, never c1's.
      EXPECT_EQ(rig.server->sent, std::vector<std::string>{"c2"});
    }
    EXPECT_EQ(rig.send_requests(), 1u);
  }
}

// After a restart, several stamped copies no longer block the draft: the copy the server made
// last is sent and the others are retired; copies whose age nothing tells give way to a save.
TEST(GraphDraftSend, TheNewestSavesCopyWinsOverCopiesLeftBehind) {
  {
    SendRig rig;
    rig.server->copies["x1"] = DraftServer::stamped_by("d1", "2024-05-01T10:00:00Z");
    rig.server->copies["x2"] = DraftServer::stamped_by("d1", "2024-05-01T11:00:00+01:00");
    rig.server->copies["x3"] = DraftServer::stamped_by("d1", "2024-05-01T10:00:00.25Z");
    auto sent = rig.send();
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(rig.server->sent, std::vector<std::string>{"x3"});
    EXPECT_FALSE(rig.server->copies.contains("x1"));
    EXPECT_FALSE(rig.server->copies.contains("x2"));
    EXPECT_EQ(rig.send_requests(), 1u);
  }
  const std::vector<std::pair<const char*, std::vector<std::optional<std::string>>>> untold = {
      {"no creation times", {std::nullopt, std::nullopt}},
      {"one copy undated", {"2024-05-01T10:00:00Z", std::nullopt}},
      {"the two newest made at once",
       {"2024-05-01T09:00:00Z", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00+01:00"}},
  };
  for (const auto& [name, times] : untold) {
    SCOPED_TRACE(name);
    SendRig rig;
    for (std::size_t i = 0; i < times.size(); ++i)
      rig.server->copies["x" + std::to_string(i)] = DraftServer::stamped_by("d1", times[i]);
    auto blocked = rig.send();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().detail(),
              "ambiguous Graph draft match for 'd1' \u2014 refusing to guess (would double-send)");
    EXPECT_EQ(rig.send_requests(), 0u);
    EXPECT_EQ(rig.server->copies.size(), times.size());
  }
  SendRig rig;
  rig.server->copies["x1"] = DraftServer::stamped_by("d1");
  rig.server->copies["x2"] = DraftServer::stamped_by("d1");
  // A save gets out of it: its copy is the draft and the undated ones are retired.
  auto saved = rig.save(draft_rfc822());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(rig.server->stamped("d1"), std::vector<std::string>{"c1"});
  SendRig after;
  after.share_server(rig);
  auto sent = after.send();
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(after.server->sent, std::vector<std::string>{"c1"});
}

// A session that answers the same or an earlier offset after each failed chunk is given up
// instead of being fed the same chunks for ever.
TEST(GraphDraftSave, AnUploadSessionThatMakesNoProgressIsGivenUp) {
  struct Case {
    const char* name;
    std::vector<std::string> resumes;  // the session's answers, in order
  };
  const Case cases[] = {
      {"the start again", {"0-", "0-", "0-"}},
      {"going back", {"3145728-", "0-", "0-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRig rig;
    std::size_t puts = 0, asked = 0;
    rig.transport->route =
        [&, s = rig.server](const rest::graph::HttpRequest& r) -> test::RouteTransport::Answer {
      if (r.url.starts_with(test::kUploadBase)) {
        if (r.method == rest::HttpMethod::Get) {
          const std::string& at = c.resumes[std::min(asked++, c.resumes.size() - 1)];
          return test::ok(R"({"nextExpectedRanges":[")" + at + "\"]}");
        }
        ++puts;
        // Chunks at the start are taken; the last one always fails.
        for (const auto& [n, v] : r.headers) {
          if (n == "Content-Range" && v.starts_with("bytes 6291456-")) return test::status(500);
        }
        return test::status(200, "{}");
      }
      return (*s)(r);
    };
    auto r = rig.save(draft_rfc822({{"big.bin", std::string(7 * kMiB, 'z')}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail().starts_with("Graph upload session made no progress"))
        << r.error().detail();
    EXPECT_LE(puts, 8u);
    EXPECT_EQ(asked, 2u);
    EXPECT_TRUE(rig.backend->bound_draft("d1")->attachments_pending);
  }
}

}  // namespace
}  // namespace orlin::graph
