/*
 * Checks contact identities, address and scope comparison, and the JSON form of a contact, mostly
 * with tables of input and expected output. Records are compared as their full JSON text, so key
 * order and left-out fields are tested along with the values. The reading cases go through
 * `read_outcome`, which reads a text and writes it back, so one expected string covers both
 * directions.
 */
#include "core/contacts.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orlin::core {
namespace {

// The second case is wrapped in a no-break space and an em space, which an ASCII-only trim would
// leave in place. The third shows ASCII letters folding around accented capitals that stay as they
// were.
TEST(Contacts, NormalisesAddresses) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"  Ann@Example.COM \t", "ann@example.com"},
      {"\u00a0bob@x.example\u2003", "bob@x.example"},
      {"\u00c9lo\u00cfSE@X.ORG", "\u00c9lo\u00cfse@x.org"},  // non-ASCII letters keep their case
      {"@", "@"},
      {"a@@b", "a@@b"},
      {"@x", "@x"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"Ann Example", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_email(in), out) << in;
  // Accented letters that differ only in case must remain two different addresses.
  EXPECT_NE(normalize_email("\u00e9a@x"), normalize_email("\u00c9a@x"));
}

TEST(Contacts, IdentitiesJoinTheirPartsUnchanged) {
  // Both parts contain a colon of their own, which shows that nothing is escaped or replaced.
  EXPECT_EQ(provider_contact_id(AccountId{"acct:1"}, "people/c:9"), "p:acct:1:people/c:9");

  const AccountId acct{"a1"};
  auto learned = contact_from_learned_address(acct, EmailAddress{"   ", " Ann@X.ORG "}, 1700);
  ASSERT_TRUE(learned);
  // The blank display name must vanish from the output, and the address appears normalised in both
  // the identifier and the list.
  EXPECT_EQ(to_json(*learned),
            R"({"contact_id":"l:a1:ann@x.org","account_id":"a1","emails":["ann@x.org"],)"
            R"("phones":[],"source":"learned-from-mail","interaction_count":1,)"
            R"("last_interaction_ms":1700,"updated_at_ms":1700})");
  auto named = contact_from_learned_address(acct, EmailAddress{" Ann B ", "ann@x.org"}, 5);
  ASSERT_TRUE(named);
  // A different spelling and a different time still give the same identifier, since only the
  // account and the normalised address enter it.
  EXPECT_EQ(named->contact_id, learned->contact_id);
  EXPECT_EQ(named->display_name, "Ann B");
  EXPECT_FALSE(contact_from_learned_address(acct, EmailAddress{"Ann", "not an address"}, 5));

  ProviderContact entry;
  entry.provider_id = "people/c1";
  entry.etag = "e1";
  entry.given_name = "Ann";
  entry.emails = {"Ann@X.org"};
  entry.phones = {"+1 555"};
  entry.org = "X";
  // In contrast to a learned contact, the address keeps its capitals and the interaction fields
  // stay 0. Fields not set on the entry, such as the title, are missing from the text.
  EXPECT_EQ(to_json(contact_from_provider(acct, entry, 42)),
            R"({"contact_id":"p:a1:people/c1","account_id":"a1","provider_id":"people/c1",)"
            R"("etag":"e1","given_name":"Ann","emails":["Ann@X.org"],"phones":["+1 555"],)"
            R"("org":"X","source":"provider","interaction_count":0,"last_interaction_ms":0,)"
            R"("updated_at_ms":42})");
}

TEST(Contacts, SourcesParseOnlyTheirExactNames) {
  EXPECT_EQ(parse_contact_source("provider"), ContactSource::Provider);
  EXPECT_EQ(parse_contact_source("learned-from-mail"), ContactSource::LearnedFromMail);
  EXPECT_EQ(parse_contact_source("user"), ContactSource::User);
  // Near misses: other case, underscores in place of hyphens, a leading space, and empty text.
  // None is trimmed or folded into a match.
  for (std::string_view text : {"Provider", "learned_from_mail", " user", "USER", ""}) {
    EXPECT_FALSE(parse_contact_source(text)) << text;
  }
}

// The first table fixes the canonical form itself, the second what follows from it when granted
// scopes are searched. A Graph URL and its bare name meet in the same form, "mail.read" for the
// first two rows, whereas the Google URL keeps its capitals and loses just the blanks around it.
TEST(Contacts, ScopesCompareInCanonicalForm) {
  const std::pair<std::string_view, std::string_view> canonical[] = {
      {"HTTPS://GRAPH.MICROSOFT.COM/Mail.Read", "mail.read"},
      {" Mail.Read\t", "mail.read"},
      {"https://graph.microsoft.com/", ""},
      {" https://www.googleapis.com/auth/Contacts.ReadOnly ",
       "https://www.googleapis.com/auth/Contacts.ReadOnly"},
      {"OFFLINE_ACCESS", "offline_access"},
  };
  for (const auto& [in, out] : canonical) EXPECT_EQ(canonical_scope(in), out) << in;

  struct Case {
    std::vector<std::string> granted;
    std::string_view wanted;
    bool granted_it;
  };
  // Graph scopes match with the URL on either side, granted or wanted. The Google pair differing
  // only in "GMAIL" must not match, and a shared beginning, as in "Mail.Read" and
  // "Mail.ReadWrite", is not enough.
  const Case cases[] = {
      {{}, "Mail.Read", false},
      {{"openid", "HTTPS://GRAPH.MICROSOFT.COM/MAILBOXSETTINGS.READWRITE"},
       "MailboxSettings.ReadWrite",
       true},
      {{" mailboxsettings.readwrite "},
       "https://graph.microsoft.com/MailboxSettings.ReadWrite",
       true},
      {{"https://www.googleapis.com/auth/gmail.settings.basic"},
       " https://www.googleapis.com/auth/gmail.settings.basic ",
       true},
      {{"https://www.googleapis.com/auth/GMAIL.settings.basic"},
       "https://www.googleapis.com/auth/gmail.settings.basic",
       false},
      {{"Mail.Read"}, "Mail.ReadWrite", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_scope_granted(c.granted, c.wanted), c.granted_it) << c.wanted;
  }
}

// The "ok " and "err " prefixes keep a written record and an error text from being mistaken for
// each other.
std::string read_outcome(std::string_view text) {
  auto r = read_json_text(text, read_contact);
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

TEST(Contacts, ReadsAndWritesTheContactRecord) {
  // What a contact looks like when just the three required fields are given; several differently
  // shaped inputs must all arrive at this text.
  constexpr std::string_view kMinimal =
      R"(ok {"contact_id":"c","account_id":"a","emails":[],"phones":[],"source":"user",)"
      R"("interaction_count":0,"last_interaction_ms":0,"updated_at_ms":0})";
  // Uses the largest signed 64-bit value, 9223372036854775807, to show that it survives reading
  // and writing without rounding; the rejected count further down is larger by one.
  constexpr std::string_view kFull =
      R"(ok {"contact_id":"c","account_id":"a","provider_id":"p","etag":"e","display_name":"D",)"
      R"("given_name":"G","family_name":"F","emails":["x@y"],"phones":["1"],"org":"O",)"
      R"("title":"T","photo_url":"u","source":"provider","interaction_count":-3,)"
      R"("last_interaction_ms":9223372036854775807,"updated_at_ms":5})";
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  // Key order in the input has no effect, and the unknown key is ignored: the reversed object
  // gives the same text as the full array. The source is the 13th array element, so 13 values
  // suffice and 12 fail. Seventeen values fail with a different message, because there the array
  // is too long rather than too short. Where several required fields are missing, the first in
  // table order is reported.
  const Case cases[] = {
      {"required keys only", R"({"source":"user","account_id":"a","contact_id":"c"})", kMinimal},
      {"null optional texts are absent",
       R"({"contact_id":"c","account_id":"a","provider_id":null,"photo_url":null,"source":"user"})",
       kMinimal},
      {"one-key object form of the source",
       R"({"contact_id":"c","account_id":"a","source":{"user":null}})", kMinimal},
      {"every key in reverse order",
       R"({"updated_at_ms":5,"last_interaction_ms":9223372036854775807,"interaction_count":-3,)"
       R"("source":"provider","photo_url":"u","title":"T","org":"O","phones":["1"],)"
       R"("emails":["x@y"],"family_name":"F","given_name":"G","display_name":"D","etag":"e",)"
       R"("provider_id":"p","account_id":"a","contact_id":"c","unknown":{}})",
       kFull},
      {"array up to the source",
       R"(["c","a",null,null,null,null,null,[],[],null,null,null,"user"])", kMinimal},
      {"full array",
       R"(["c","a","p","e","D","G","F",["x@y"],["1"],"O","T","u","provider",-3,9223372036854775807,5])",
       kFull},
      {"everything missing: contact_id first", "{}", "err missing field `contact_id`"},
      {"then account_id", R"({"contact_id":"c"})", "err missing field `account_id`"},
      {"then source", R"({"contact_id":"c","account_id":"a"})", "err missing field `source`"},
      {"source in another case", R"({"contact_id":"c","account_id":"a","source":"Provider"})",
       "err unknown variant `Provider`, expected one of `provider`, `learned-from-mail`, `user`"},
      {"fractional count",
       R"({"contact_id":"c","account_id":"a","source":"user","interaction_count":1.5})",
       "err invalid type: floating point `1.5`, expected i64"},
      {"count beyond i64",
       R"({"contact_id":"c","account_id":"a","source":"user","interaction_count":9223372036854775808})",
       "err invalid value: integer `9223372036854775808`, expected i64"},
      {"null list", R"({"contact_id":"c","account_id":"a","source":"user","emails":null})",
       "err invalid type: null, expected a sequence"},
      {"list of non-strings", R"({"contact_id":"c","account_id":"a","source":"user","phones":[1]})",
       "err invalid type: integer `1`, expected a string"},
      {"repeated key", R"({"contact_id":"c","contact_id":"d"})",
       "err duplicate field `contact_id`"},
      {"array ending before the source",
       R"(["c","a",null,null,null,null,null,[],[],null,null,null])",
       "err invalid length 12, expected struct Contact with 16 elements"},
      {"array ending before account_id", R"(["c"])",
       "err invalid length 1, expected struct Contact with 16 elements"},
      {"array of seventeen",
       R"(["c","a",null,null,null,null,null,[],[],null,null,null,"user",0,0,0,0])",
       "err invalid length 17, expected 16 elements in sequence"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since many rows share the same expected text.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input), c.expected);
  }
}

}  // namespace
}  // namespace orlin::core
