/*
 * Checks the account readers, writers and debug forms through JSON text, mostly with tables of
 * cases. Each table case parses a text, runs one reader and compares a single string: the rendered
 * record after "ok", or the exact error after "err". Since records are compared by their debug
 * form, separate assertions look at what that form hides, such as passwords and the trust record.
 * The last tests cover the expiry format, the account summary and moves of Secret.
 */
#include "core/protocol/account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

namespace orlin::core {
namespace {

using namespace std::chrono_literals;

// "ok <rendering>" or "err <error text>", so that one table holds both outcomes.
template <class T, class Render>
std::string outcome(const Result<T, json::Error>& r, Render render) {
  // The prefix keeps the two outcomes apart, so an error text can never pass for a rendered
  // record.
  if (!r) return "err " + r.error().text();
  return "ok " + render(*r);
}

template <class Read>
auto read_text(std::string_view text, Read read) {
  return read_json_text(text, read);
}

// The two servers differ in host, port, security and password, so a reader that swapped imap and
// smtp would fail the comparison.
constexpr std::string_view kImap =
    R"({"host":"imap.x.example","port":993,"security":"tls","username":"ann","password":"pw1"})";
constexpr std::string_view kSmtp =
    R"({"host":"smtp.x.example","port":587,"security":"starttls","username":"ann","password":"pw2"})";

// `extra` is pasted in after the smtp value, so it must be empty or begin with a comma. As email
// is already there, passing a second email key makes a duplicate.
std::string config_json(std::string_view extra) {
  std::string s = R"({"account_id":"a1","email":"ann@x.example","imap":)";
  s += kImap;
  s += R"(,"smtp":)";
  s += kSmtp;
  s += extra;
  s += "}";
  return s;
}

// What diagnostic gives for kImap; a change to that text has to be matched here and in kSmtpDebug.
const std::string kImapDebug =
    R"(ServerConfig { host: "imap.x.example", port: 993, security: Tls, username: "ann", )"
    R"(password: <redacted> })";
const std::string kSmtpDebug =
    R"(ServerConfig { host: "smtp.x.example", port: 587, security: Starttls, username: "ann", )"
    R"(password: <redacted> })";

// The arguments are pasted in as already rendered text, such as None or Some("Ann"). The account
// id, email and both servers are fixed to the values of config_json.
std::string config_debug(std::string_view display_name, std::string_view oauth,
                         std::string_view mailbox, std::string_view trust) {
  return std::string(R"(ok AccountConfig { account_id: "a1", email: "ann@x.example", )") +
         "display_name: " + std::string(display_name) + ", imap: " + kImapDebug +
         ", smtp: " + kSmtpDebug + ", oauth: " + std::string(oauth) +
         ", mailbox_address: " + std::string(mailbox) + ", trust: " + std::string(trust) + " }";
}

TEST(AccountConfigReader, ReadsObjectAndArrayForms) {
  // Both servers in array form: host, port, security, username, password. They hold the same
  // values as kImap and kSmtp, so either form must give the same debug text.
  const std::string imap_array = R"(["imap.x.example",993,"tls","ann","pw1"])";
  const std::string smtp_array = R"(["smtp.x.example",587,"starttls","ann","pw2"])";
  struct Case {
    std::string name;
    std::string json;
    std::string expected;
  };
  // The array errors follow from positions. Without the display_name slot, the imap array moves
  // into position 2, where a string is expected. Without smtp there are four values, and position
  // 4 may not be left off. With nine values the record is full after eight, and the extra one is
  // refused. In the case with a null email, smtp is missing as well, but the null is reported
  // because a bad value stops the read before missing keys are looked for.
  const Case cases[] = {
      {"only the required keys", config_json(""), config_debug("None", "None", "None", "None")},
      {"null oauth and trust read as absent", config_json(R"(,"oauth":null,"trust":null)"),
       config_debug("None", "None", "None", "None")},
      {"every key, unknown keys skipped",
       config_json(R"(,"display_name":"Ann","future":[1,{"x":2}],)"
                   R"("oauth":{"mode":"platform_brokered","provider":"m365"},)"
                   R"("mailbox_address":"team@x.example","trust":{"proxy":[["a"]]})"),
       config_debug(R"(Some("Ann"))", "Some(PlatformBrokered { provider: M365 })",
                    R"(Some("team@x.example"))", "Some(..)")},
      {"a bare number as trust", config_json(R"(,"trust":5)"),
       config_debug("None", "None", "None", "Some(..)")},
      {"array with the first five values",
       R"(["a1","ann@x.example",null,)" + imap_array + "," + smtp_array + "]",
       config_debug("None", "None", "None", "None")},
      {"array with all eight values",
       R"(["a1","ann@x.example","Ann",)" + imap_array + "," + smtp_array +
           R"(,["standalone","google","cid"],"team@x.example",{}])",
       config_debug(R"(Some("Ann"))",
                    R"(Some(Standalone { provider: Google, client_id: "cid", client_secret: None, )"
                    R"(tenant: None, scopes: None, login_hint: None }))",
                    R"(Some("team@x.example"))", "Some(..)")},
      {"oauth without smtp is refused",
       std::string(R"({"account_id":"a1","email":"e","imap":)") + std::string(kImap) +
           R"(,"oauth":{"mode":"platform_brokered","provider":"google"}})",
       "err missing field `smtp`"},
      {"account_id missing",
       std::string(R"({"email":"e","imap":)") + std::string(kImap) + R"(,"smtp":)" +
           std::string(kSmtp) + "}",
       "err missing field `account_id`"},
      {"a key given twice", config_json(R"(,"email":"b@x.example")"),
       "err duplicate field `email`"},
      {"array without the display_name slot",
       R"(["a1","ann@x.example",)" + imap_array + "," + smtp_array + "]",
       "err invalid type: sequence, expected a string"},
      {"array without smtp", R"(["a1","ann@x.example",null,)" + imap_array + "]",
       "err invalid length 4, expected struct AccountConfig with 8 elements"},
      {"array longer than the record",
       R"(["a1","e",null,)" + imap_array + "," + smtp_array + R"(,null,null,null,9])",
       "err invalid length 9, expected 8 elements in sequence"},
      {"a nested server failure fails the config",
       std::string(R"({"account_id":"a1","email":"e","imap":)") + std::string(kImap) +
           R"(,"smtp":{"host":"h","port":"587","security":"tls","username":"u","password":"p"}})",
       R"(err invalid type: string "587", expected u16)"},
      {"null for a required text",
       std::string(R"({"account_id":"a1","email":null,"imap":)") + std::string(kImap) + "}",
       "err invalid type: null, expected a string"},
      {"not an object or array", "null", "err invalid type: null, expected struct AccountConfig"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since every case fails at the same line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_text(c.json, read_account_config),
                      [](const AccountConfig& a) { return diagnostic(a); }),
              c.expected);
  }
}

// The debug form redacts passwords and shortens trust to Some(..), so the stored values are
// checked directly here, and then the debug text is searched for leaks.
TEST(AccountConfigReader, KeepsSecretsAndTrustUnchangedButNeverShowsThem) {
  auto config = read_text(
      config_json(R"(,"oauth":{"mode":"standalone","provider":"google","client_id":"cid",)"
                  R"("client_secret":"s3cr3t-client","scopes":[]},"trust":{"proxy":{"url":"u"}})"),
      read_account_config);
  // An assertion and not an expectation, because the lines after it dereference the result.
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->imap.password.expose(), "pw1");
  EXPECT_EQ(config->smtp.password.expose(), "pw2");
  // std::get throws if the descriptor was read as the brokered form, which also fails the test.
  const auto& standalone = std::get<oauth_descriptor::Standalone>(*config->oauth);
  EXPECT_EQ(standalone.client_secret->expose(), "s3cr3t-client");
  // An empty list is a choice of its own, distinct from leaving the scopes out.
  ASSERT_TRUE(standalone.scopes.has_value());
  EXPECT_TRUE(standalone.scopes->empty());
  // Writing the value out again shows that the nested content was kept whole, though no reader
  // here looks into it.
  EXPECT_EQ(json::to_text(*config->trust), R"({"proxy":{"url":"u"}})");

  const std::string debug = diagnostic(*config);
  // Covers both server passwords and the client secret, so each nested debug form is checked for
  // redaction.
  for (std::string_view secret : {"pw1", "pw2", "s3cr3t-client"}) {
    EXPECT_EQ(debug.find(secret), std::string::npos) << secret;
  }
  // GoogleTest prints the operands of a failed comparison in this way, so a failing test does not
  // put a password in its output.
  EXPECT_EQ(::testing::PrintToString(config->imap.password), "<redacted>");
}

TEST(ServerConfigReader, JudgesPortAndSecurity) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view expected;
  };
  // 65535 is the largest port that fits 16 bits and 65536 the first that does not. The errors come
  // in two kinds: a whole number out of range is an invalid value, while a fraction is an invalid
  // type. An array of four lacks the password, which has no default, so it is refused by its
  // length, where an object is refused by the name of the missing key.
  constexpr Case kCases[] = {
      {"port at the top of the range",
       R"({"host":"h","port":65535,"security":"none","username":"u","password":"p"})",
       R"(ok ServerConfig { host: "h", port: 65535, security: None, username: "u", password: <redacted> })"},
      {"empty host and port 0 are the consumers' to judge", R"(["",0,"starttls","",""])",
       R"(ok ServerConfig { host: "", port: 0, security: Starttls, username: "", password: <redacted> })"},
      {"port above 16 bits", R"(["h",65536,"tls","u","p"])",
       "err invalid value: integer `65536`, expected u16"},
      {"negative port", R"(["h",-1,"tls","u","p"])",
       "err invalid value: integer `-1`, expected u16"},
      {"port as a fraction", R"(["h",993.5,"tls","u","p"])",
       "err invalid type: floating point `993.5`, expected u16"},
      {"security in capitals", R"(["h",993,"STARTTLS","u","p"])",
       "err unknown variant `STARTTLS`, expected one of `tls`, `starttls`, `none`"},
      {"password missing", R"({"host":"h","port":1,"security":"tls","username":"u"})",
       "err missing field `password`"},
      {"array of four", R"(["h",993,"tls","u"])",
       "err invalid length 4, expected struct ServerConfig with 5 elements"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_text(c.json, read_server_config),
                      [](const ServerConfig& s) { return diagnostic(s); }),
              c.expected);
  }
}

TEST(OAuthDescriptorReader, ReadsBothModes) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view expected;
  };
  // Lengths and positions in array form do not count the mode. ["standalone","google"] leaves one
  // value, hence "invalid length 1" against six elements. In ["standalone","google","c",null,"t"]
  // the null fills the client_secret slot, so that "t" lands in tenant. Mode names are matched
  // exactly, so "Standalone" is unknown. A client_id beside the brokered mode is skipped like any
  // unknown key.
  constexpr Case kCases[] = {
      {"brokered, a stray key of the other case ignored",
       R"({"mode":"platform_brokered","provider":"m365","client_id":"x"})",
       "ok PlatformBrokered { provider: M365 }"},
      {"mode last", R"({"provider":"google","client_id":"c","mode":"standalone"})",
       R"(ok Standalone { provider: Google, client_id: "c", client_secret: None, tenant: None, scopes: None, login_hint: None })"},
      {"every standalone field",
       R"({"mode":"standalone","provider":"m365","client_id":"c","client_secret":"s",)"
       R"("tenant":"t","scopes":["a","b"],"login_hint":"h"})",
       R"(ok Standalone { provider: M365, client_id: "c", client_secret: Some(<redacted>), tenant: Some("t"), scopes: Some(["a", "b"]), login_hint: Some("h") })"},
      {"empty scopes stay a present list",
       R"({"mode":"standalone","provider":"google","client_id":"c","scopes":[]})",
       R"(ok Standalone { provider: Google, client_id: "c", client_secret: None, tenant: None, scopes: Some([]), login_hint: None })"},
      {"array form", R"(["standalone","google","c",null,"t"])",
       R"(ok Standalone { provider: Google, client_id: "c", client_secret: None, tenant: Some("t"), scopes: None, login_hint: None })"},
      {"standalone without client_id", R"({"mode":"standalone","provider":"google"})",
       "err missing field `client_id`"},
      {"array too short", R"(["standalone","google"])",
       "err invalid length 1, expected struct variant OAuthDescriptor::Standalone with 6 elements"},
      {"no mode", R"({"provider":"google"})", "err missing field `mode`"},
      {"unknown mode", R"({"mode":"Standalone"})",
       "err unknown variant `Standalone`, expected `platform_brokered` or `standalone`"},
      {"unknown provider", R"({"mode":"platform_brokered","provider":"yahoo"})",
       "err unknown variant `yahoo`, expected `google` or `m365`"},
      {"a non-string scope", R"(["standalone","google","c",null,null,["a",1]])",
       "err invalid type: integer `1`, expected a string"},
      {"mode twice", R"({"mode":"standalone","mode":"standalone"})", "err duplicate field `mode`"},
      {"a string", R"("standalone")",
       R"(err invalid type: string "standalone", expected internally tagged enum OAuthDescriptor)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_text(c.json, read_oauth_descriptor),
                      [](const OAuthDescriptor& d) { return diagnostic(d); }),
              c.expected);
  }
}

// Accepted input is compared by writing the record back, which tests reader and writer together
// and, unlike the debug form, shows the token text.
TEST(OAuthTokensWire, ReadsAndWritesTheSameForm) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view expected;  // the record written back, or the error
  };
  // The first case gives the keys in reverse, and the output has them in the writer's fixed order.
  // A null refresh token and an empty scope list both vanish when written. A null scope list is an
  // error, though a missing one is not. The expiry "x" passes because the reader takes any string.
  // In ["at",null] the null holds the refresh_token slot, but expires_at is missing, so length 2
  // is refused.
  constexpr Case kCases[] = {
      {"the two required keys", R"({"expires_at":"2024-05-01T09:30:00+00:00","access_token":"at"})",
       R"(ok {"access_token":"at","expires_at":"2024-05-01T09:30:00+00:00"})"},
      {"every key",
       R"({"access_token":"at","refresh_token":"rt","expires_at":"x","scopes":["s1","s2"],)"
       R"("subject_tenant_id":"t","subject_object_id":"o"})",
       R"(ok {"access_token":"at","refresh_token":"rt","expires_at":"x","scopes":["s1","s2"],"subject_tenant_id":"t","subject_object_id":"o"})"},
      {"array with a null refresh token", R"(["at",null,"x"])",
       R"(ok {"access_token":"at","expires_at":"x"})"},
      {"empty scopes are left out", R"(["at","rt","x",[]])",
       R"(ok {"access_token":"at","refresh_token":"rt","expires_at":"x"})"},
      {"array of two", R"(["at",null])",
       "err invalid length 2, expected struct OAuthTokensWire with 6 elements"},
      {"null scopes", R"({"access_token":"at","expires_at":"x","scopes":null})",
       "err invalid type: null, expected a sequence"},
      {"expires_at missing", R"({"access_token":"at"})", "err missing field `expires_at`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(read_text(c.json, read_oauth_tokens_wire),
                      [](const OAuthTokensWire& t) { return to_json(t); }),
              c.expected);
  }

  OAuthTokensWire tokens;
  // Recognizable token texts, so that the searches below cannot match by accident.
  tokens.access_token = Secret("ya29.access");
  tokens.refresh_token = Secret("1//refresh");
  tokens.expires_at = "e";
  const std::string debug = diagnostic(tokens);
  EXPECT_EQ(debug.find("ya29"), std::string::npos);
  EXPECT_EQ(debug.find("1//refresh"), std::string::npos);
  // The exact text also shows that a refresh token is reported as present without its content.
  EXPECT_EQ(debug,
            R"(OAuthTokensWire { access_token: <redacted>, refresh_token: Some(<redacted>), )"
            R"(expires_at: "e", scopes: [], subject_tenant_id: None, subject_object_id: None })");
}

TEST(OAuthTokensWire, ExpiryUsesTheNumericUtcOffset) {
  // The date has whole-day precision; adding 9h and 30min gives 09:30 UTC, and the result converts
  // to nanoseconds without loss.
  const json::SysNanos may1{std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 9h + 30min};
  EXPECT_EQ(format_token_expiry(may1), "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(format_token_expiry(may1 + 250ms), "2024-05-01T09:30:00.250+00:00");
  // One nanosecond needs all nine digits, 250 milliseconds need three, and a whole second has no
  // fraction.
  EXPECT_EQ(format_token_expiry(may1 + 1ns), "2024-05-01T09:30:00.000000001+00:00");
}

TEST(AccountSummary, SummaryAndWrittenForm) {
  AccountConfig config;
  config.account_id = AccountId{"a1"};
  config.email = "ann@x.example";
  config.oauth = oauth_descriptor::PlatformBrokered{OAuthProvider::Google};
  // Only display_name appears as null. The empty identity list, the primary kind and the absent
  // sync time leave no key behind, and the OAuth setting does not show in the summary.
  EXPECT_EQ(to_json(config.summary()),
            R"({"account_id":"a1","email":"ann@x.example","display_name":null})");

  // A mailbox address makes the account shared, whatever the provider.
  config.display_name = "Ann";
  config.mailbox_address = "team@x.example";
  EXPECT_EQ(to_json(config.summary()),
            R"({"account_id":"a1","email":"ann@x.example","display_name":"Ann","kind":"shared"})");

  // Starts from a real summary and sets what summary() never does, the delegated kind, identities
  // and a sync time, so that every optional key is written.
  AccountSummary full = config.summary();
  full.kind = MailboxKind::Delegated;
  // A negative time, before the Unix epoch, must come out with its sign.
  full.last_synced_at_ms = -5;
  // The two identities have opposite values in each flag, so a mix-up of the flags would show in
  // the output.
  full.send_as_identities = {SendAsIdentity{EmailAddress{{}, "a@x"}, true, false, {}, {}, true},
                             SendAsIdentity{EmailAddress{"B", "b@x"}, false, true, "B", {}, false}};
  EXPECT_EQ(
      to_json(full),
      R"({"account_id":"a1","email":"ann@x.example","display_name":"Ann","send_as_identities":[)"
      R"({"address":{"display_name":null,"email":"a@x"},"is_default":true,"send_on_behalf":false,"display_name":null,"signature_ref":null,"verified":true},)"
      R"({"address":{"display_name":"B","email":"b@x"},"is_default":false,"send_on_behalf":true,"display_name":"B","signature_ref":null,"verified":false}],)"
      R"("kind":"delegated","last_synced_at_ms":-5})");
}

// Covers move construction and move assignment, with a long and a short text. Strings often keep
// short texts inside the object itself, where a move copies the characters instead of handing over
// a buffer, so the source has to be emptied on purpose.
TEST(Secret, MovesLeaveNothingBehind) {
  Secret a("a password long enough to live on the heap, not inline");
  // A copy taken before the move, to compare the moved value with afterwards.
  Secret b = a;
  EXPECT_EQ(a, b);
  Secret c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(c, b);
  Secret short_one("pin");
  Secret d;
  // Assigns to an existing object, which runs a different operation from the construction of `c`
  // above.
  d = std::move(short_one);
  EXPECT_TRUE(short_one.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(d.expose(), "pin");
}

}  // namespace
}  // namespace orlin::core
