/*
 * Tables of inputs and exact expected outputs, plus a few direct calls, pin down the URL and form
 * helpers. Each loop names its current row through SCOPED_TRACE, so a failure shows which input
 * broke. The rows cover edges as well as plain cases: broken escapes, empty pieces, duplicate
 * names and odd ports.
 */
#include "auth/url.h"

#include <gtest/gtest.h>

namespace orlin::auth {
namespace {

TEST(PercentEncoding, EncodeAndDecode) {
  struct Enc {
    const char* in;
    const char* out;
  } enc[] = {{"a-b.c_d~e", "a-b.c_d~e"}, {" ", "%20"},  {"+", "%2B"}, {"/", "%2F"},
             {"\u20ac", "%E2%82%AC"},    {"\n", "%0A"}, {"", ""}};
  for (const auto& c : enc) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pct_encode(c.in), c.out);
  }
  // In "%%41" the first percent sign has no two hex digits after it, so it stays and decoding goes
  // on at the next one, which gives "%A". The lone byte from "%FF" is not valid UTF-8 and so ends
  // up as U+FFFD.
  struct Dec {
    const char* in;
    const char* out;
  } dec[] = {{"%41", "A"},   {"%e2%82%ac", "\u20ac"}, {"ab%4", "ab%4"}, {"%zz", "%zz"}, {"%", "%"},
             {"a+b", "a+b"}, {"%FF", "\ufffd"},       {"%2", "%2"},     {"%%41", "%A"}};
  for (const auto& c : dec) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pct_decode(c.in), c.out);
  }
}

TEST(BuildUrlAndForm, OrderAndEscapes) {
  EXPECT_EQ(build_url("https://x/auth", {}), "https://x/auth?");
  // The "?" is added even when the base has one, and the name "n&m" goes out as it is while its
  // value "=" is escaped to "%3D".
  EXPECT_EQ(build_url("https://x/a?b", {{"scope", "a b"}, {"n&m", "="}}),
            "https://x/a?b?scope=a%20b&n&m=%3D");
  EXPECT_EQ(
      encode_form({{"grant_type", "authorization_code"}, {"code", "a/b"}, {"client_id", "c"}}),
      "client_id=c&code=a%2Fb&grant_type=authorization_code");
  EXPECT_EQ(encode_form({{"ab", "1"}, {"a", "2"}}), "a=2&ab=1");
  EXPECT_EQ(encode_form({}), "");
}

TEST(ParseQuery, PiecesNamesAndDuplicates) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* q;
    M out;
  } cases[] = {
      {"", {}},
      {"code=C&state=S", {{"code", "C"}, {"state", "S"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"=", {{"", ""}}},
      {"&&x&", {{"x", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"e%3D=%20+", {{"e=", " +"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(parse_query(c.q), c.out);
  }
}

TEST(ParseHttpsUrl, HostPortPath) {
  // A null error marks a row that must parse into out. Letters after the colon, as in "host:abc",
  // stay part of the host and leave port 443, while an empty or too large number is an error.
  struct Case {
    const char* url;
    HttpsUrl out;
    const char* error;
  } cases[] = {
      {"https://host:8443/a?b=c", {"host", 8443, "/a?b=c"}, nullptr},
      {"https://host", {"host", 443, "/"}, nullptr},
      {"https://[::1]:8443/x", {"[::1]", 8443, "/x"}, nullptr},
      {"https://[::1]", {"[::1]", 443, "/"}, nullptr},
      {"https://host:abc/", {"host:abc", 443, "/"}, nullptr},
      {"https://host:0/", {"host", 0, "/"}, nullptr},
      {"https://host:00443", {"host", 443, "/"}, nullptr},
      {"https://", {"", 443, "/"}, nullptr},
      {"https://u@h?x#y/p", {"u@h?x#y", 443, "/p"}, nullptr},
      {"https://host:/", {}, "HTTP error: invalid port in URL: https://host:/"},
      {"https://host:65536", {}, "HTTP error: invalid port in URL: https://host:65536"},
      {"HTTPS://host/", {}, "HTTP error: expected https:// URL, got: HTTPS://host/"},
      {"http://host/", {}, "HTTP error: expected https:// URL, got: http://host/"},
      {"https:/", {}, "HTTP error: expected https:// URL, got: https:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = parse_https_url(c.url);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace orlin::auth
