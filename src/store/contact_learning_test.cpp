/*
 * Checks which addresses of a message become contacts, whose name wins and when the interaction
 * count rises. Each test starts from an empty in-memory database and learns through the
 * single-message call, then reads contacts back through the store or raw SQL. The largest test
 * runs the same mail through single and batch learning and requires identical tables.
 */
#include "store/contact_learning.h"

#include <gtest/gtest.h>

#include <chrono>

#include "store/contacts_store.h"
#include "store/files.h"
#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using core::EmailAddress;

// Message and thread ids are the same for each message built here, so the tests tell meetings
// apart by date and address alone.
core::Message message(EmailAddress from, std::vector<EmailAddress> to, std::int64_t date_ms,
                      std::vector<EmailAddress> cc = {}) {
  core::Message m;
  m.message_id = core::MessageId{"m"};
  m.thread_id = core::ThreadId{"t"};
  m.account_id = core::AccountId{"acct"};
  m.from = std::move(from);
  m.to = std::move(to);
  m.cc = std::move(cc);
  m.date = core::Instant{std::chrono::milliseconds{date_ms}};
  return m;
}

EmailAddress addr(std::string email, std::optional<std::string> name = {}) {
  return EmailAddress{std::move(name), std::move(email)};
}

class ContactLearningTest : public ::testing::Test {
 protected:
  // True when something was created or changed. A store error is recorded as a test failure and
  // also gives false.
  bool learn(const core::Message& m) {
    auto r = learn_contacts_from_message_tx(c_, m);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }
  std::vector<std::string> learned_ids() {
    return testing::query_column(c_, "SELECT contact_id FROM contact ORDER BY contact_id");
  }
  // The id is pasted into the SQL text, so it must not contain a single quote.
  std::int64_t count_of(const std::string& id) {
    return testing::query_int(
        c_, "SELECT interaction_count FROM contact WHERE contact_id = '" + id + "'");
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(ContactLearningTest, OwnAddressAndRepeatsAreSkipped) {
  testing::insert_account(c_, "acct", " Me@Example.org");
  EXPECT_TRUE(learn(message(addr("me@example.org"),
                            {addr("ann@x.org", " Ann "), addr("bob@x.org"), addr("no-at")}, 100,
                            {addr("ANN@x.org", "Annie"), addr("ME@example.org")})));
  EXPECT_EQ(learned_ids(), (std::vector<std::string>{"l:acct:ann@x.org", "l:acct:bob@x.org"}));
  auto ann = get_contact_by_email(c_, "acct", "ann@x.org").value();
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->display_name, "Ann");  // the first occurrence's name
  EXPECT_EQ(ann->interaction_count, 1);
  EXPECT_EQ(ann->last_interaction_ms, 100);

  // With nobody but the account's own address there is nothing to learn, and the result is false.
  EXPECT_FALSE(learn(message(addr("me@example.org"), {addr("Me@Example.org")}, 200)));
}

TEST_F(ContactLearningTest, BccAndReplyToAreLearnedAfterTheOtherLists) {
  auto m = message(addr("f@x.org", "Sender"), {}, 0);
  m.bcc = {addr("b@x.org", "Blind")};
  m.reply_to = addr("b@x.org", "Reply Name");  // later in the order: its name loses
  // Read before learning, so that a write time taken from the clock cannot be smaller.
  const auto before = now_unix_ms();
  EXPECT_TRUE(learn(m));
  auto b = get_contact_by_email(c_, "acct", "b@x.org").value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->display_name, "Blind");
  // A message dated at the epoch is no write time: the clock stands in.
  EXPECT_GE(b->updated_at_ms, before);

  auto other = message(addr("f@x.org"), {}, 50);
  other.reply_to = addr("r@x.org", " Replies ");
  EXPECT_TRUE(learn(other));
  auto r = get_contact_by_email(c_, "acct", "r@x.org").value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->display_name, "Replies");
  EXPECT_EQ(r->last_interaction_ms, 50);
}

TEST_F(ContactLearningTest, WithoutAnAccountRowEveryAddressIsLearned) {
  // No account row exists, so the own address is unknown and the sender is learned like anyone
  // else.
  EXPECT_TRUE(learn(message(addr("me@example.org"), {addr("ann@x.org")}, 100)));
  EXPECT_EQ(learned_ids(), (std::vector<std::string>{"l:acct:ann@x.org", "l:acct:me@example.org"}));
}

TEST_F(ContactLearningTest, OnlyNewerMessagesRaiseTheCount) {
  struct Case {
    const char* name;
    std::int64_t first, second, want;
  };
  // The count starts at 1 and rises only for a date later than the last one seen: 100 then 200
  // gives 2, while 200 then 100 and 100 twice stay at 1.
  const Case kCases[] = {
      {"newer then older", 200, 100, 1},
      {"older then newer", 100, 200, 2},
      {"the same message twice", 100, 100, 1},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // A new database for each case, as a contact left from the previous one would carry its count
    // over.
    c_ = testing::open_v13_memory();
    learn(message(addr("s@x.org"), {}, k.first));
    learn(message(addr("s@x.org"), {}, k.second));
    EXPECT_EQ(count_of("l:acct:s@x.org"), k.want);
  }
}

TEST_F(ContactLearningTest, KnownUserContactKeepsItsSourceAndName) {
  core::Contact user;
  user.contact_id = "host-17";
  user.account_id = core::AccountId{"acct"};
  user.display_name = "Dad";
  user.emails = {"dad@x.org"};
  user.source = core::ContactSource::User;
  user.updated_at_ms = 1;
  ASSERT_TRUE(upsert_contact(c_, user));
  // The sender's name "Support Team" must not replace the one the user chose, though the meeting
  // itself still counts.
  EXPECT_TRUE(learn(message(addr("dad@x.org", "Support Team"), {}, 500)));
  auto c = load_contact_by_id_conn(c_, "host-17").value();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->source, core::ContactSource::User);
  EXPECT_EQ(c->display_name, "Dad");
  EXPECT_EQ(c->interaction_count, 2);
  EXPECT_EQ(learned_ids(), std::vector<std::string>{"host-17"});
}

// Every contact column but the write time, then the address rows.
std::vector<std::string> contact_table(Connection& c) {
  // Joins the columns into one text per row so that two databases can be compared as lists. The
  // write time is left out because the clock may supply it and would differ between the runs.
  auto rows = testing::query_column(
      c,
      "SELECT contact_id || '|' || account_id || '|' || ifnull(display_name, '-') || '|' || "
      "emails_json || '|' || phones_json || '|' || source || '|' || interaction_count || '|' || "
      "last_interaction_ms FROM contact ORDER BY contact_id");
  for (auto& r : testing::query_column(
           c,
           "SELECT account_id || '|' || email || '|' || contact_id || '|' || is_primary FROM "
           "contact_email ORDER BY account_id, email")) {
    rows.push_back(std::move(r));
  }
  return rows;
}

TEST_F(ContactLearningTest, ABatchLearnsWhatOneByOneLearningLearns) {
  // Out-of-order dates, names that change, repeats within a message, the own address, a
  // user contact reached through each of its addresses in turn (each becomes its first), a
  // second account.
  std::vector<core::Message> mail = {
      message(addr("s@x.org", "S"), {addr("ann@x.org"), addr("me@example.org")}, 300),
      message(addr("s@x.org", "Sam"), {addr("ANN@x.org", "Ann")}, 100),
      message(addr("ann@x.org", "Annie"), {addr("s@x.org")}, 400, {addr("dad2@x.org", "D")}),
      message(addr("s@x.org"), {addr("bob@x.org", "Bob")}, 400),
      message(addr("dad@x.org", "Support"), {addr("s@x.org", "Samuel")}, 500),
      message(addr("bob@x.org"), {}, 50),
  };
  // Has the same sender as the mail above but another account, so a batch that mixed up accounts
  // would merge two contacts that belong apart.
  core::Message other = message(addr("s@x.org", "Other"), {addr("zed@x.org")}, 10);
  other.account_id = core::AccountId{"acct2"};
  mail.push_back(other);

  // Applied to both databases, since the comparison means something only if they start out equal.
  const auto prepare = [](Connection& c) {
    testing::insert_account(c, "acct", "me@example.org");
    core::Contact user;
    user.contact_id = "host-17";
    user.account_id = core::AccountId{"acct"};
    user.display_name = "Dad";
    user.emails = {"dad@x.org", "dad2@x.org"};
    user.source = core::ContactSource::User;
    user.interaction_count = 4;
    user.updated_at_ms = 1;
    ASSERT_TRUE(upsert_contact(c, user));
  };
  // Learned in two parts, so the second part merges into contacts the first one wrote.
  const std::size_t split = 3;
  prepare(c_);
  // One flag per part, because the batch call reports once for a whole part: it must be true if
  // any single message in that part changed something.
  bool one_by_one_changed[2] = {false, false};
  for (std::size_t i = 0; i < mail.size(); ++i) {
    if (learn(mail[i])) one_by_one_changed[i < split ? 0 : 1] = true;
  }
  Connection batched = testing::open_v13_memory();
  prepare(batched);
  std::vector<const core::Message*> first, second;
  // Stores pointers into the vector, which must not grow from here on.
  for (std::size_t i = 0; i < mail.size(); ++i) (i < split ? first : second).push_back(&mail[i]);
  for (int part = 0; part < 2; ++part) {
    auto r = learn_contacts_from_messages_tx(batched, part == 0 ? first : second);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, one_by_one_changed[part]) << part;
  }

  const auto expected = contact_table(c_);
  EXPECT_EQ(contact_table(batched), expected);
  // What both should hold: "s" met at 300, 100, 400, 400, 500 (three newer meetings) and
  // the name of the last message naming it; the user's contact keeps its name and source.
  auto s = get_contact_by_email(batched, "acct", "s@x.org").value();
  ASSERT_TRUE(s);
  // Traced by date: 300 creates the contact with 1, 100 is older, 400 gives 2, the second 400 is
  // not newer and 500 gives 3.
  EXPECT_EQ(s->interaction_count, 3);
  EXPECT_EQ(s->last_interaction_ms, 500);
  EXPECT_EQ(s->display_name, "Samuel");
  auto dad = load_contact_by_id_conn(batched, "host-17").value();
  ASSERT_TRUE(dad);
  EXPECT_EQ(dad->display_name, "Dad");
  EXPECT_EQ(dad->source, core::ContactSource::User);
  EXPECT_EQ(dad->emails, (std::vector<std::string>{"dad@x.org", "dad2@x.org"}));
  EXPECT_EQ(dad->interaction_count, 6);
  EXPECT_TRUE(get_contact_by_email(batched, "acct2", "s@x.org").value());
  EXPECT_FALSE(get_contact_by_email(batched, "acct", "me@example.org").value());
}

TEST_F(ContactLearningTest, StoreFailureIsReturned) {
  // Removes a table that learning depends on, so the failure arises inside the contact store and
  // has to come through with its kind unchanged.
  testing::exec(c_, "DROP TABLE contact_email");
  auto r = learn_contacts_from_message_tx(c_, message(addr("s@x.org"), {}, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace orlin::store
