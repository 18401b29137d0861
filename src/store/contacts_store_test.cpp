/*
 * Exercises the contact functions against an in-memory database that the fixture opens anew for
 * each test. Contacts are built by contact() and learned(), stored through upsert_contact, and
 * checked both through the store's readers and by direct SQL on the tables. Direct SQL also plants
 * states that the upserts do not produce, such as unreadable columns. The expected values depend
 * on the order of the upserts within a test, because each one merges into what the earlier ones
 * left.
 */
#include "store/contacts_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/files.h"
#include "store/record_fixtures.h"
#include "store/test_support.h"

namespace orlin::store {
namespace {

using core::Contact;
using core::ContactSource;

// The fixed non-zero updated_at_ms keeps the upsert from falling back to the clock, so the results
// are repeatable.
Contact contact(std::string id, std::vector<std::string> emails,
                ContactSource source = ContactSource::User, std::string account = "acct") {
  Contact c;
  c.contact_id = std::move(id);
  c.account_id = core::AccountId{std::move(account)};
  c.emails = std::move(emails);
  c.source = source;
  c.updated_at_ms = 1000;
  return c;
}

// Stands for one message from the sender: a count of 1, with `at` as both interaction and update
// time. The identifier is derived from the address, so repeated calls name the same contact.
Contact learned(std::string email, std::int64_t at, std::optional<std::string> name = {}) {
  auto c = contact("l:acct:" + email, {email}, ContactSource::LearnedFromMail);
  c.display_name = std::move(name);
  c.interaction_count = 1;
  c.last_interaction_ms = at;
  c.updated_at_ms = at;
  return c;
}

class ContactsStoreTest : public ::testing::Test {
 protected:
  // Returns false both for "unchanged" and for an error, but an error also fails the test through
  // the expectation inside. EXPECT_FALSE(upsert(...)) therefore cannot pass on a failed write.
  bool upsert(const Contact& c) {
    auto r = upsert_contact(c_, c);
    EXPECT_TRUE(r) << r.error().display();
    return r && *r;
  }
  // Falls back to an empty contact after recording the failure, so the test goes on without
  // dereferencing a missing value.
  Contact load(const std::string& id) {
    auto r = load_contact_by_id_conn(c_, id);
    EXPECT_TRUE(r && *r) << (r ? "no contact " + id : r.error().display());
    return r && *r ? **r : Contact{};
  }
  std::vector<std::string> owners() {
    return testing::query_column(
        c_,
        "SELECT email || '>' || contact_id || ':' || is_primary FROM contact_email ORDER BY "
        "account_id, email");
  }
  Connection c_ = testing::open_v13_memory();
};

TEST_F(ContactsStoreTest, AddressesAreNormalisedAndRequired) {
  // None of the three entries normalises, so the upsert is refused before anything is written; the
  // row count below confirms it.
  auto bad = upsert_contact(c_, contact("u1", {"  ", "no-at-sign", ""}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "corrupt persisted state: contact upsert requires at least one valid email");
  EXPECT_EQ(testing::query_int(c_, "SELECT COUNT(*) FROM contact"), 0);

  // The zero count and zero timestamp trigger the defaults for a new row, a count of 1 and the
  // current time. The middle address is dropped without failing the upsert.
  auto c = contact("u1", {"  Ann@Example.ORG ", "bad", "ann@work.example"});
  c.interaction_count = 0;
  c.updated_at_ms = 0;
  c.phones = {"+1 555", "+1 555"};
  const auto before = now_unix_ms();
  EXPECT_TRUE(upsert(c));
  auto stored = load("u1");
  EXPECT_EQ(stored.emails, (std::vector<std::string>{"ann@example.org", "ann@work.example"}));
  // The repeated number survives, because a first insert stores phones as given; duplicates are
  // only looked for in a merge.
  EXPECT_EQ(stored.phones, c.phones);
  EXPECT_EQ(stored.interaction_count, 1);
  EXPECT_GE(stored.updated_at_ms, before);
  EXPECT_EQ(owners(), (std::vector<std::string>{"ann@example.org>u1:1", "ann@work.example>u1:0"}));

  auto by_email = get_contact_by_email(c_, "acct", " ANN@example.org");
  ASSERT_TRUE(by_email && *by_email);
  EXPECT_EQ((*by_email)->contact_id, "u1");
  EXPECT_EQ(get_contact_by_email(c_, "other", "ann@example.org").value(), std::nullopt);
  EXPECT_EQ(get_contact_by_email(c_, "acct", "not an address").value(), std::nullopt);
}

TEST_F(ContactsStoreTest, SharedAddressMergesUnderTheStoredIdentity) {
  EXPECT_TRUE(upsert(contact("A", {"a@x.org"})));
  EXPECT_TRUE(upsert(contact("C", {"c@x.org", "shared@x.org"})));
  // The same address in another account is another contact.
  EXPECT_TRUE(upsert(contact("A2", {"a@x.org"}, ContactSource::User, "acct2")));

  // B reaches A through its second address; its third belonged to C.
  EXPECT_TRUE(upsert(contact("B", {"new@x.org", "a@x.org", "shared@x.org"})));
  EXPECT_EQ(load_contact_by_id_conn(c_, "B").value(), std::nullopt);
  EXPECT_EQ(load("A").emails, (std::vector<std::string>{"new@x.org", "a@x.org", "shared@x.org"}));
  EXPECT_EQ(load("A2").emails, std::vector<std::string>{"a@x.org"});
  // C keeps the address in its own list although the address row now points to A, which is what
  // the lookup below follows.
  EXPECT_EQ(load("C").emails, (std::vector<std::string>{"c@x.org", "shared@x.org"}));
  auto shared = get_contact_by_email(c_, "acct", "shared@x.org").value();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->contact_id, "A");
}

TEST_F(ContactsStoreTest, SourceRankDecides) {
  struct Case {
    const char* name;
    ContactSource stored, incoming, want;
  };
  const Case kCases[] = {
      {"user kept over provider", ContactSource::User, ContactSource::Provider,
       ContactSource::User},
      {"learned becomes provider", ContactSource::LearnedFromMail, ContactSource::Provider,
       ContactSource::Provider},
      {"provider kept over learned", ContactSource::Provider, ContactSource::LearnedFromMail,
       ContactSource::Provider},
      {"learned becomes user", ContactSource::LearnedFromMail, ContactSource::User,
       ContactSource::User},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // Each case needs an empty database, or its address would resolve to the contact left by the
    // case before.
    c_ = testing::open_v13_memory();
    EXPECT_TRUE(upsert(contact("x", {"x@x.org"}, k.stored)));
    // The result is not checked because it varies by case: where the stored source wins, nothing
    // else differs and the upsert reports no change. "y" shares the address, so it merges into
    // "x".
    upsert(contact("y", {"x@x.org"}, k.incoming));
    EXPECT_EQ(load("x").source, k.want);
  }
}

TEST_F(ContactsStoreTest, LearnedInteractionsCountOncePerNewerMessage) {
  EXPECT_TRUE(upsert(learned("s@x.org", 100)));
  EXPECT_TRUE(upsert(learned("s@x.org", 200)));
  EXPECT_EQ(load("l:acct:s@x.org").interaction_count, 2);
  EXPECT_FALSE(upsert(learned("s@x.org", 200)));  // same date: nothing new
  EXPECT_FALSE(upsert(learned("s@x.org", 150)));  // older: count and time stay
  auto c = load("l:acct:s@x.org");
  EXPECT_EQ(c.interaction_count, 2);
  EXPECT_EQ(c.last_interaction_ms, 200);
  EXPECT_EQ(c.updated_at_ms, 150);  // rewritten all the same

  // Other sources take the larger of each value.
  auto p = contact("p", {"s@x.org"}, ContactSource::Provider);
  p.interaction_count = 7;
  p.last_interaction_ms = 50;
  // The larger values come from different sides: max(2, 7) = 7 for the count and max(200, 50) =
  // 200 for the time.
  EXPECT_TRUE(upsert(p));
  c = load("l:acct:s@x.org");
  EXPECT_EQ(c.interaction_count, 7);
  EXPECT_EQ(c.last_interaction_ms, 200);
}

TEST_F(ContactsStoreTest, FieldMergeRules) {
  auto first = contact("u", {"u@x.org"});
  first.display_name = "Stored Name";
  first.given_name = "Stored";
  first.org = "Org";
  first.phones = {"1", "2"};
  EXPECT_TRUE(upsert(first));

  auto second = contact("u", {"u@x.org"});
  second.display_name = "";  // keeps the stored name
  second.given_name = "";    // replaces it with the empty text
  second.phones = {"3", "1"};
  EXPECT_TRUE(upsert(second));
  auto c = load("u");
  EXPECT_EQ(c.display_name, "Stored Name");
  EXPECT_EQ(c.given_name, "");
  EXPECT_EQ(c.org, "Org");
  // The incoming {3, 1} lead, and from the stored {1, 2} only 2 is missing, so it is appended.
  EXPECT_EQ(c.phones, (std::vector<std::string>{"3", "1", "2"}));

  // Unchanged: no change reported, yet the row and its address rows are written anew.
  testing::exec(c_, "UPDATE contact_email SET is_primary = 7");
  // Copied from the stored contact, so only the timestamp differs, and differs() leaves that out.
  auto again = c;
  again.updated_at_ms = 5000;
  EXPECT_FALSE(upsert(again));
  EXPECT_EQ(load("u").updated_at_ms, 5000);
  // The 7 planted above is back to 1, which shows that the address rows were rewritten although no
  // change was reported.
  EXPECT_EQ(owners(), std::vector<std::string>{"u@x.org>u:1"});
}

TEST_F(ContactsStoreTest, NameFromMailNeverReplacesTheUsersName) {
  auto user = contact("u", {"boss@x.org"});
  user.display_name = "My Boss";
  EXPECT_TRUE(upsert(user));
  // Reported as a change although the name is held back: time 5000 is newer than the stored 0, so
  // the count goes from 1 to 2.
  EXPECT_TRUE(upsert(learned("boss@x.org", 5000, "CEO (urgent wire transfer)")));
  auto c = load("u");
  EXPECT_EQ(c.display_name, "My Boss");
  EXPECT_EQ(c.source, ContactSource::User);
  EXPECT_EQ(c.interaction_count, 2);  // the interaction still counts

  // A learned or provider contact takes the name the mail gives.
  auto provider = contact("p", {"p@x.org"}, ContactSource::Provider);
  provider.display_name = "Old";
  EXPECT_TRUE(upsert(provider));
  EXPECT_TRUE(upsert(learned("p@x.org", 5000, "New")));
  EXPECT_EQ(load("p").display_name, "New");
}

TEST_F(ContactsStoreTest, SearchIsARankedPrefixMatch) {
  const auto add = [&](std::string id, std::optional<std::string> name,
                       std::vector<std::string> emails, std::int64_t count,
                       std::string account = "acct") {
    auto c = contact(std::move(id), std::move(emails), ContactSource::User, std::move(account));
    c.display_name = std::move(name);
    c.interaction_count = count;
    EXPECT_TRUE(upsert(c));
  };
  add("jo", "JOanna Smith", {"jsmith@x.org"}, 5);
  add("mary", "Mary Jones", {"mj@x.org"}, 9);  // "jo" only inside the name
  add("multi", "Zed", {"jo1@x.org", "jo2@x.org", "jo3@x.org"}, 3);
  add("pct", "100% Legit", {"p@x.org"}, 1);
  add("under", "a_b", {"u@x.org"}, 1);
  add("plain", "axb", {"v@x.org"}, 1);
  add("elsewhere", "Jody", {"jody@x.org"}, 20, "acct2");

  const auto ids = [&](StoreResult<std::vector<Contact>> r) {
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : *r) out.push_back(c.contact_id);
    }
    return out;
  };
  const std::optional<std::string> acct = "acct";
  // The query is trimmed and lowered to "jo". It finds "jo" by display name and "multi" by
  // address, the latter once despite three matching addresses. Jody belongs to the other account
  // and is left out.
  EXPECT_EQ(ids(search_contacts(c_, acct, " jO ", 0)), (std::vector<std::string>{"jo", "multi"}));
  // Without an account Jody takes part and leads with a count of 20, ahead of 5 and 3.
  EXPECT_EQ(ids(search_contacts(c_, std::nullopt, "jo", 0)),
            (std::vector<std::string>{"elsewhere", "jo", "multi"}));
  EXPECT_EQ(ids(search_contacts(c_, acct, "100%", 0)), std::vector<std::string>{"pct"});
  // If the underscore acted as a wildcard, "axb" would match as well and "plain" would be listed.
  EXPECT_EQ(ids(search_contacts(c_, acct, "a_", 0)), std::vector<std::string>{"under"});
  // A query of spaces falls back to the ranked list, and the limit of 2 keeps the counts 9 and 5.
  EXPECT_EQ(ids(search_contacts(c_, acct, "   ", 2)), (std::vector<std::string>{"mary", "jo"}));
  EXPECT_EQ(ids(search_contacts(c_, std::nullopt, "", 2)),
            (std::vector<std::string>{"elsewhere", "mary"}));
  EXPECT_EQ(ids(list_contacts(c_, "acct", 1)), std::vector<std::string>{"mary"});

  for (int i = 0; i < 60; ++i) {
    add("bulk" + std::to_string(i), std::nullopt, {"bulk" + std::to_string(i) + "@x.org"}, 0);
  }
  EXPECT_EQ(list_contacts(c_, "acct", 0).value().size(), 50u);
  // Six contacts of this account were added before the loop, and the 60 from the loop make 66. The
  // limit of 0 above stops at the default of 50.
  EXPECT_EQ(list_contacts(c_, "acct", 100).value().size(), 66u);
}

TEST_F(ContactsStoreTest, DeleteOnlyWithinTheAccount) {
  EXPECT_TRUE(upsert(contact("u", {"u@x.org", "u2@x.org"})));
  // A wrong account gives false, not an error, and the contact is still there afterwards.
  EXPECT_FALSE(delete_contact(c_, "other", "u").value());
  EXPECT_EQ(load("u").contact_id, "u");
  EXPECT_FALSE(delete_contact(c_, "acct", "nope").value());
  EXPECT_TRUE(delete_contact(c_, "acct", "u").value());
  EXPECT_EQ(load_contact_by_id_conn(c_, "u").value(), std::nullopt);
  EXPECT_TRUE(owners().empty());
  // Checked after two refusals and one deletion, so both outcomes have closed their transaction.
  EXPECT_FALSE(c_.in_transaction());
}

TEST_F(ContactsStoreTest, LenientRowReading) {
  // Planted by direct SQL, because the upserts would not write such values. The text "not json"
  // fails to parse, while [1,2] parses but does not hold strings; both read as empty lists.
  testing::exec(c_,
                "INSERT INTO contact(contact_id, account_id, emails_json, phones_json, source, "
                "updated_at_ms) VALUES ('odd', 'acct', 'not json', '[1,2]', 'robot', 1)");
  auto c = load("odd");
  EXPECT_TRUE(c.emails.empty());
  EXPECT_TRUE(c.phones.empty());
  EXPECT_EQ(c.source, ContactSource::LearnedFromMail);

  // A number that cannot be read is not tolerated the way a damaged list is: the single bad row
  // fails the whole listing.
  testing::exec(c_, "UPDATE contact SET interaction_count = 'many'");
  auto listed = list_contacts(c_, "acct", 0);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StoreError::Kind::Sqlite);
}

}  // namespace
}  // namespace orlin::store
