#include "imap/ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orlin::imap::ids {
namespace {

using namespace std::string_literals;

std::vector<unsigned char> from_hex(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The reference vectors of the Bitcoin base58 codec, leading zero bytes included.
TEST(Base58, EncodesTheReferenceVectors) {
  struct Case {
    std::string_view hex, text;
  };
  constexpr std::array<Case, 12> kCases{{
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(base58(from_hex(c.hex)), c.text);
  }
}

// A digest comes back from its text whatever its leading zero bytes; a text that stands for
// anything but 32 bytes, or holds a character outside the alphabet, gives none.
TEST(Base58, DigestsComeBackFromTheirTextAndNothingElseDoes) {
  std::mt19937 rng(58);
  std::vector<std::array<unsigned char, 32>> digests(8);
  for (auto& d : digests) {
    for (auto& b : d) b = static_cast<unsigned char>(rng());
  }
  digests[1][0] = 0;
  digests[2][0] = digests[2][1] = digests[2][2] = 0;
  digests[3].fill(0);
  digests[4].fill(0xff);
  for (const auto& d : digests) {
    const auto text = base58(d);
    SCOPED_TRACE(text);
    EXPECT_EQ(digest_of_base58(text), d);
  }

  const auto full = base58(digests[0]);
  std::vector<unsigned char> short_bytes(digests[0].begin() + 1, digests[0].end());
  std::vector<unsigned char> long_bytes(digests[0].begin(), digests[0].end());
  long_bytes.push_back(7);
  const std::string kNotDigests[] = {
      "",
      "2g",
      base58(short_bytes),
      base58(long_bytes),
      "1" + full,                 // a zero byte more
      std::string(33, '1'),       // 33 zero bytes
      "0" + full.substr(1),       // not in the alphabet: 0 O I l
      full.substr(0, 10) + "O" + full.substr(11),
      full.substr(0, 20) + "I" + full.substr(21),
      full.substr(0, 30) + "l" + full.substr(31),
      full + " ",
  };
  for (const auto& text : kNotDigests) {
    SCOPED_TRACE(text);
    EXPECT_EQ(digest_of_base58(text), std::nullopt);
  }
  // Thirty-one zero bytes and a one: a "1" for each zero byte, a "2" for the number one.
  std::array<unsigned char, 32> low{};
  low[31] = 1;
  EXPECT_EQ(digest_of_base58(std::string(31, '1') + "2"), low);
}

// The encoder works on 32-bit limbs, five digits a pass: every length across the limb and
// digest sizes, with and without leading zero bytes, against the schoolbook conversion (one
// byte at a time into base-58 digits).
TEST(Base58, AgreesWithByteWiseConversionAtEveryLength) {
  const auto reference = [](const std::vector<unsigned char>& bytes) {
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    std::vector<unsigned char> digits;  // least significant first
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
      unsigned carry = bytes[i];
      for (auto& d : digits) {
        carry += static_cast<unsigned>(d) << 8;
        d = static_cast<unsigned char>(carry % 58);
        carry /= 58;
      }
      for (; carry > 0; carry /= 58) digits.push_back(static_cast<unsigned char>(carry % 58));
    }
    constexpr std::string_view kDigits =
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kDigits[*it]);
    return out;
  };
  std::uint32_t state = 12345;
  const auto next_byte = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<unsigned char>(state >> 24);
  };
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t lead = 0; lead <= std::min<std::size_t>(len, 5); ++lead) {
      std::vector<std::vector<unsigned char>> inputs(3, std::vector<unsigned char>(len, 0));
      for (std::size_t i = lead; i < len; ++i) {
        inputs[0][i] = 0xFF;          // the largest number of its length
        inputs[1][i] = next_byte();   // any
        inputs[2][i] = i == lead;     // a power of 256
      }
      for (const auto& in : inputs) {
        SCOPED_TRACE(testing::Message() << "length " << len << ", zeros " << lead);
        EXPECT_EQ(base58(in), reference(in));
      }
    }
  }
}

// Digests computed independently (SHA-256, then base58 of the 32 bytes).
TEST(HashBase58, HashesTheConcatenatedParts) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string_view text;
  };
  const std::vector<Case> kCases{
      {"no parts", {}, "GKot5hBsd81kMupNCXHaqbhv3huEbxAFMLnpcX2hniwn"},
      {"empty parts add nothing", {"", "", ""}, "GKot5hBsd81kMupNCXHaqbhv3huEbxAFMLnpcX2hniwn"},
      // A digest beginning with one zero byte, then one beginning with two.
      {"one leading zero byte", {"z136"}, "14281etatL79UioyYFtbRktg8UY1UXorLzvEAxLHTYa1"},
      {"two leading zero bytes", {"z6", "5653"}, "11XRvJXQbSvk6vEBgs8me1J2ia4PsJVwbq9qQ3yPzhu"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> parts(c.parts.begin(), c.parts.end());
    EXPECT_EQ(hash_base58(parts), c.text);
  }
}

TEST(Identifiers, GoldenVectors) {
  struct Case {
    const char* name;
    std::string got;
    std::string_view want;
  };
  const std::vector<Case> kCases{
      {"message id keeps brackets", message_id("acct-1", "<a@example.com>"),
       "4pzWR7LDk58RvkPioJThnRenWzVunMJrTyCLhjRmn8jj"},
      {"message id trims white space around the key",
       message_id("acct-1", " \t<a@example.com>\u00a0\r\n"),
       "4pzWR7LDk58RvkPioJThnRenWzVunMJrTyCLhjRmn8jj"},
      {"message id without brackets differs", message_id("acct-1", "a@example.com"),
       "DXnzYcqCqu3bRUYHTPm2hWQjLUJcA8cEejK64cWASaeu"},
      {"thread id", thread_id("acct-1", "a@example.com"),
       "BQ6v6g5qkdY42QE19pKgAV9XC8VyNow98JKZus57pMEp"},
      {"thread id of a bracketed root", thread_id("acct-1", " <a@example.com> "),
       "zyya3bF69FqnoWUbo7oqYUutChGZ4jspHSSR7B2mc5A"},
      {"UTF-8 account and key", message_id("k\u00f3nto", "<\u00e4@b>"),
       "6RFbsgAeH1waWdeaKEXJUrpmcH6yEYS1exbJjoM72C3o"},
      {"strong key equals the message id",
       message_key("acct-1", " <a@example.com>", 7, "x", "y", "z", "w"),
       "4pzWR7LDk58RvkPioJThnRenWzVunMJrTyCLhjRmn8jj"},
      {"capitalised unknown is a real Message-ID",
       message_key("acct-1", "<UNKNOWN>", 1, "", "", "", ""),
       "FfkmbUKJrUmtFQVr5JMphatbUouFY2UDwxtxA8Unoap5"},
      {"weak key over normalised fallbacks",
       message_key("acct-1", "<unknown>", 42, "  Ann   <ANN@x.org>",
                   "Mon, 1 Jan 2024\t10:00:00 +0000", "Hello\r\n There", "Body\u2003TEXT "),
       "ByZxeuHpCHh6ixjgkZbzBpp8tBYLiLF9C4TT1w8VyzEG"},
      {"weak key of an empty message at UID 0", message_key("acct-1", "  ", 0, "", "", "", ""),
       "G9rE1E42CfqMvwzgQCn9fAgWvv7JoHMLtwE3EzGix8Ms"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Identifiers, FormsNeverCollide) {
  EXPECT_NE(message_id("a", "x"), thread_id("a", "x"));
  EXPECT_NE(message_id("a", "x"), message_id("b", "x"));
  // Without a Message-ID two messages with the same fallbacks differ by UID only.
  EXPECT_NE(message_key("a", "", 1, "f", "d", "s", "b"),
            message_key("a", "", 2, "f", "d", "s", "b"));
  EXPECT_EQ(message_key("a", "", 1, "F  x", "d", "s", "b"),
            message_key("a", "\t", 1, "f x", "d", "s", "b"));
  // Accented capitals are not lowered, so they stay distinct.
  EXPECT_NE(message_key("a", "", 1, "\u00c9t\u00e9", "", "", ""),
            message_key("a", "", 1, "\u00e9t\u00e9", "", "", ""));
  // The weak form is not the message id of a text that looks like its parts.
  EXPECT_NE(message_key("a", "<unknown>", 1, "", "", "", ""), message_id("a", "<unknown>"));
  EXPECT_EQ(published_message_id("a", "x"), "imap/" + message_id("a", "x"));
}

TEST(Normalize, CollapsesUnicodeWhiteSpaceAndFoldsAsciiOnly) {
  struct Case {
    std::string_view in, out;
  };
  constexpr std::array<Case, 6> kCases{{
      {"", ""},
      {" \t\r\n ", ""},
      {"  Hello\t\tWORLD \n", "hello world"},
      {"a\u00a0b\u2028c\u3000d", "a b c d"},
      {"\u00c9T\u00c9 Ok", "\u00c9t\u00c9 ok"},
      {"x\u200by", "x\u200by"},  // a zero width space is not White_Space
  }};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.in), c.out);
  }
}

TEST(SiblingKey, IsPlainTextWithEveryPartSeparated) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::vector<Case> kCases{
      {"all absent", sibling_key(" <a@b> ", std::nullopt, std::nullopt, std::nullopt),
       "<a@b>\0sibling\0\0\0"s},
      {"all present",
       sibling_key("<a@b>", "Ann  <ANN@x>", "Re:  Hello", "Mon, 1 Jan 2024 10:00:00 +0000"),
       "<a@b>\0sibling\0ann <ann@x>\0re: hello\0mon, 1 jan 2024 10:00:00 +0000"s},
      {"middle absent", sibling_key("k", "A", std::nullopt, "C"), "k\0sibling\0a\0\0c"s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(CanonMessageId, StripsOnePairOfBrackets) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const std::vector<Case> kCases{
      {"", std::nullopt}, {" \t ", std::nullopt}, {"<>", std::nullopt}, {" < \t> ", std::nullopt},
      {"<", "<"},         {"<a@b", "<a@b"},       {"a@b>", "a@b>"},     {" <a@b> ", "a@b"},
      {"< a@b >", "a@b"}, {"<<a@b>>", "<a@b>"},   {"<A@B>", "A@B"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canon_message_id(c.in), c.out);
  }
}

TEST(SubstituteMessageId, OnePerCopy) {
  const auto inbox_1 = substitute_message_id("INBOX", 1);
  EXPECT_TRUE(inbox_1.starts_with("<uid-1."));
  EXPECT_TRUE(inbox_1.ends_with("@orlin-imap-synthetic>"));
  EXPECT_EQ(inbox_1, substitute_message_id("INBOX", 1));
  const std::set<std::string> distinct{inbox_1, substitute_message_id("Proj", 1),
                                       substitute_message_id("INBOX", 2),
                                       substitute_message_id("INBOX ", 1)};
  EXPECT_EQ(distinct.size(), 4u);
  // Never one a reader could split: no white space, one pair of brackets.
  EXPECT_EQ(canon_message_id(inbox_1)->find_first_of(" <>"), std::string::npos);
}

}  // namespace
}  // namespace orlin::imap::ids
