/*
 * Checks how a sync batch becomes store rows and full-text documents, and how gaps in attachment
 * metadata are found, all on values built in memory with no store opened. Small builders supply
 * headers, messages and batches with fixed contents, and each test changes only the fields it is
 * about. The table-driven tests name the current case through SCOPED_TRACE, so a failed
 * expectation tells which row broke.
 */
#include "writer/store_delta.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/provider/headers.h"

namespace orlin::writer::store_writer {
namespace {

using core::FolderRole;

// Without labels the header belongs to no folder, which is what the empty primary folder key is
// tested with.
core::ThreadHeader header(std::string id, std::vector<FolderRole> labels = {}) {
  core::ThreadHeader h;
  h.thread_id = {std::move(id)};
  h.account_id = {"acct"};
  // Read back from the header because `id` has already been moved from.
  h.subject = "Subject of " + h.thread_id.text;
  h.labels = std::move(labels);
  return h;
}

// Has no HTML body and no attachments, so it adds neither references nor parts until a test sets
// them.
core::Message message(std::string id, std::string thread) {
  core::Message m;
  m.message_id = {std::move(id)};
  m.thread_id = {std::move(thread)};
  m.account_id = {"acct"};
  return m;
}

core::SyncBatch batch_of(std::vector<core::ThreadHeader> added,
                         std::vector<core::ThreadHeader> updated = {}) {
  core::SyncBatch b;
  // A filled-in cursor, so that comparing the delta's cursor with the batch's would notice one
  // that was dropped.
  b.cursor = core::sync_cursor::Imap{"INBOX", 7, 42, std::nullopt, std::nullopt};
  b.added = std::move(added);
  b.updated = std::move(updated);
  return b;
}

TEST(StoreDelta, DeltaCarriesRowsRemovalsRoleAndCursor) {
  // Sent comes before Inbox here, yet the row is expected under "inbox": the primary folder is not
  // simply the first label.
  auto batch =
      batch_of({header("t1", {FolderRole::Kind::Sent, FolderRole::Kind::Inbox})}, {header("t2")});
  batch.removed = {{"gone"}};
  batch.removed_messages = {{"deleted-msg"}};
  auto m = message("m1", "t1");
  m.list_unsubscribe = "<mailto:u@x>";
  m.list_unsubscribe_post = "List-Unsubscribe=One-Click";
  m.authentication_results = "mx; dkim=pass";

  // The braces copy `m` into the argument. `build_store_delta` moves from that copy, so `m` stays
  // whole for the comparisons below.
  auto delta = build_store_delta({"acct"}, "INBOX", FolderRole::Kind::Inbox, batch, {m});

  EXPECT_EQ(delta.account_id, "acct");
  EXPECT_EQ(delta.mailbox, "INBOX");
  ASSERT_EQ(delta.threads.size(), 2u);
  EXPECT_EQ(delta.threads[0].header, batch.added[0]);  // added first, then updated
  EXPECT_EQ(delta.threads[0].primary_folder, "inbox");
  EXPECT_EQ(delta.threads[1].header, batch.updated[0]);
  EXPECT_EQ(delta.threads[1].primary_folder, "");  // no labels, no folder
  ASSERT_EQ(delta.messages.size(), 1u);
  // The row must hold the complete message and, beside it, the three header values. This fails if
  // the message is moved into the row before those values are copied out of it.
  EXPECT_EQ(delta.messages[0].message, m);
  EXPECT_EQ(delta.messages[0].list_unsubscribe, m.list_unsubscribe);
  EXPECT_EQ(delta.messages[0].list_unsubscribe_post, m.list_unsubscribe_post);
  EXPECT_EQ(delta.messages[0].authentication_results, m.authentication_results);
  EXPECT_EQ(delta.removed_thread_ids, batch.removed);
  EXPECT_EQ(delta.removed_message_ids, std::vector<core::MessageId>{{"deleted-msg"}});
  EXPECT_EQ(delta.label_role, FolderRole(FolderRole::Kind::Inbox));
  EXPECT_EQ(delta.cursor, batch.cursor);
}

// Header-only batches are valid: they give no message rows, but still one document per header, in
// the order added then updated.
TEST(StoreDelta, HeadersWithoutMessagesGiveEmptyBodies) {
  auto batch = batch_of({header("t1")}, {header("t2")});
  auto delta = build_store_delta({"acct"}, "INBOX", std::nullopt, batch, {});
  EXPECT_TRUE(delta.messages.empty());
  EXPECT_EQ(delta.cursor, batch.cursor);

  auto docs = build_fts_docs(batch);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].first.text, "t1");
  EXPECT_EQ(docs[0].second.subject, "Subject of t1");
  EXPECT_EQ(docs[0].second.body, "");
  EXPECT_EQ(docs[1].first.text, "t2");
}

// Participants are built as "Ann ann.example bob.example " and lose the final space. The address
// without a display name adds no separator of its own.
TEST(StoreDelta, DocumentsCarryTheHeadersTextButNoBody) {
  auto h = header("t1");
  h.subject.reset();
  h.participants = {{std::string("Ann"), "ann.example"}, {std::nullopt, "bob.example"}};
  auto docs = build_fts_docs(batch_of({h}));
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].second.subject, "");
  EXPECT_EQ(docs[0].second.body, "");
  EXPECT_EQ(docs[0].second.participants, "Ann ann.example bob.example");
}

TEST(StoreDelta, ParticipantsTextKeepsEmptyDisplayNamesAndTrimsTheEnd) {
  struct Case {
    std::string name;
    std::vector<core::EmailAddress> participants;
    std::string want;
  };
  // In the second case the empty name still adds its space, giving " a@x " and, after the end is
  // trimmed, " a@x". The bytes E2 80 83 in the third are U+2003, a space that an ASCII-only trim
  // would leave in place.
  const Case cases[] = {
      {"none", {}, ""},
      {"empty display name still spaces", {{std::string(""), "a@x"}}, " a@x"},
      {"trailing unicode space", {{std::nullopt, "a@x\xE2\x80\x83"}}, "a@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(participants_text(c.participants), c.want);
  }
}

TEST(StoreDelta, ContentIdsNormalize) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first case is trimmed, "%20" becomes a space, the brackets go and the rest is lowered. In
  // "<a%2>" the escape would take '>' as its second digit, so the text stays undecoded. The
  // expected "\xC3\xA4" is split from "bc" because b and c are hex digits and would extend the
  // escape.
  const Case cases[] = {
      {"  <Image%201.X>  ", "image 1.x"},
      {"<a%zz>", "a%zz"},  // not every escape decodes: kept as it was
      {"<a%2>", "a%2"},
      {"%FF", "%ff"},  // decodes to invalid UTF-8: kept
      {"%C3%84bc",
       "\xC3\xA4"
       "bc"},  // decoded, then Unicode lower case
      {"<", ""},
      {"<<x>>", "<x>"},  // one bracket each side only
      {"<LOGO>", "logo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_content_id(c.in), c.want);
  }
}

TEST(StoreDelta, AttachmentMetadataGaps) {
  auto with_html = [](std::string id, std::string html) {
    auto m = message(std::move(id), "t1");
    m.body_html = std::move(html);
    return m;
  };
  // The part's id has brackets and capitals while the body says "cid:logo"; they match only
  // because both sides are normalized to "logo".
  core::AttachmentRef logo{"a1", "logo.png", "image/png", 10, std::string("<LOGO>")};
  auto img = with_html("m1", "<img src=\"cid:logo\">");
  auto img_with_part = img;
  img_with_part.inline_attachments = {logo};
  // Same body as `img`, so the label alone accounts for the different result.
  auto dsn = img;
  dsn.labels = {FolderRole::custom(std::string(core::kDeliveryStatusLabel))};
  auto plain = message("m2", "t1");
  auto flagged = header("t1");
  flagged.has_attachment = true;
  auto listed = message("m3", "t1");
  listed.attachments = {{"a2", "doc.pdf", "application/pdf", 5, std::nullopt}};

  struct Case {
    std::string name;
    core::ThreadHeader header;
    std::vector<core::Message> messages;
    std::optional<AttachMetaGap> want;
  };
  // In "(cid:" the body ends at the colon, so there is no reference. In "'cid:\"" the closing
  // quote ends it at once: an empty reference is recorded, and no part can provide it because
  // empty ids are left out of the known set. A flagged header with no message of its own thread
  // reports no gap, as there is nothing to judge it by.
  const Case cases[] = {
      {"reference provided by an inline part", header("t1"), {img_with_part}, std::nullopt},
      {"reference without the part", header("t1"), {img}, AttachMetaGap::InlineImagesMissing},
      {"part on another message of the thread",
       header("t1"),
       {img,
        [&] {
          auto m = message("m9", "t1");
          m.inline_attachments = {logo};
          return m;
        }()},
       std::nullopt},
      {"part of another thread does not count",
       header("t1"),
       {img,
        [&] {
          auto m = message("m9", "t2");
          m.inline_attachments = {logo};
          return m;
        }()},
       AttachMetaGap::InlineImagesMissing},
      {"letter before cid", header("t1"), {with_html("m1", "xcid:logo")}, std::nullopt},
      {"cid at the very start",
       header("t1"),
       {with_html("m1", "cid:logo")},
       AttachMetaGap::InlineImagesMissing},
      {"space after the colon", header("t1"), {with_html("m1", "src= cid: logo")}, std::nullopt},
      {"nothing after the colon", header("t1"), {with_html("m1", "(cid:")}, std::nullopt},
      {"empty reference",
       header("t1"),
       {with_html("m1", "'cid:\"")},
       AttachMetaGap::InlineImagesMissing},
      {"upper case CID after equals",
       header("t1"),
       {with_html("m1", "src=CID:Logo>")},
       AttachMetaGap::InlineImagesMissing},
      {"delivery status notice is not scanned", header("t1"), {dsn}, std::nullopt},
      {"flagged, two messages, no lists",
       flagged,
       {plain, with_html("m4", "<b>x</b>")},
       AttachMetaGap::FlaggedWithoutList},
      {"flagged, one message lists one", flagged, {plain, listed}, std::nullopt},
      {"flagged, no message of the thread", flagged, {message("m5", "t2")}, std::nullopt},
      {"not flagged, no references", header("t1"), {plain}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attach_meta_gap(c.header, c.messages), c.want);
    // The boolean form must agree with the detailed one in every case.
    EXPECT_EQ(attach_meta_incomplete(c.header, c.messages), c.want.has_value());
  }
}

}  // namespace
}  // namespace orlin::writer::store_writer
