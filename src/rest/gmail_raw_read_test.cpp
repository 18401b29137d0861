// The raw field reader over every way an answer can be cut into pieces: the same bytes for
// every split, and each refusal whatever the split.

#include "rest/gmail_raw_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orlin::rest::gmail {
namespace {

using Outcome = RawFieldReader::Outcome;

// Feeds one answer through a fresh reader the way a transport would: pieces in order, stopping at
// the first one refused, then one `finish`. Because `take` turns false just for the ceiling, bad
// base64url and broken JSON run through to the end and show up in the outcome.
RawFieldReader::Read read_in_pieces(const std::vector<std::string>& path, std::size_t ceiling,
                                    const std::vector<std::string_view>& pieces) {
  RawFieldReader reader(path, ceiling);
  for (auto piece : pieces) {
    if (!reader.take(piece)) break;
  }
  return reader.finish();
}

TEST(RawFieldReader, EverySplitOfTheAnswerDecodesTheSame) {
  struct Case {
    const char* name;
    std::vector<std::string> path;
    std::string answer;
    Outcome outcome;
    std::string bytes;
    std::size_t ceiling = 1024;
  };
  // Worked numbers for the short cases: "aGk" is the signs 26, 6, 36, so 18 bits: the bytes "hi"
  // and two leftover zero bits. "aGl" ends in 37, which leaves 01 over and is Invalid. "aGkhQ" has
  // a fifth sign whose six bits cannot fill a byte. "aGk_" decodes to three bytes, one past that
  // case's ceiling of 2.
  const Case kCases[] = {
      {"no padding",
       {"raw"},
       R"({"id":"m1","raw":"U3ViamVjdDogaGkNCg0KYm9keQ","x":[1,{"raw":2}]})",
       Outcome::Decoded,
       "Subject: hi\r\n\r\nbody"},
      {"two padding signs",
       {"raw"},
       R"({"raw":"U3ViamVjdDogaGkNCg0KYm9keQ=="})",
       Outcome::Decoded,
       "Subject: hi\r\n\r\nbody"},
      {"the URL-safe letters",
       {"raw"},
       R"({"raw":"-_-_aGkh"})",
       Outcome::Decoded,
       "\xfb\xff\xbfhi!"},
      {"one padding sign", {"raw"}, R"({"raw":"-_-_aGk="})", Outcome::Decoded, "\xfb\xff\xbfhi"},
      {"escaped in JSON", {"raw"}, R"({"r\u0061w":"aGk\u003d"})", Outcome::Decoded, "hi"},
      {"nested, past a decoy",
       {"message", "raw"},
       R"({"raw":"QQ","id":"d1","message":{"id":"m1","raw":"aGk","labelIds":["DRAFT"]}})",
       Outcome::Decoded,
       "hi"},
      {"attachment data", {"data"}, R"({"size":2,"data":"aGk"})", Outcome::Decoded, "hi"},
      {"first string member counts",
       {"raw"},
       R"({"raw":7,"raw":"aGk","raw":"QQ"})",
       Outcome::Decoded,
       "hi"},
      {"empty", {"raw"}, R"({"raw":""})", Outcome::Decoded, ""},
      {"exactly the ceiling", {"raw"}, R"({"raw":"aGk"})", Outcome::Decoded, "hi", 2},
      {"one symbol over a group", {"raw"}, R"({"raw":"aGkhQ"})", Outcome::Invalid, ""},
      {"leftover bits not zero", {"raw"}, R"({"raw":"aGl"})", Outcome::Invalid, ""},
      {"sign outside the alphabet", {"raw"}, R"({"raw":"aG+h"})", Outcome::Invalid, ""},
      {"padding inside", {"raw"}, R"({"raw":"aG=k"})", Outcome::Invalid, ""},
      {"padding past the group", {"raw"}, R"({"raw":"aGk=="})", Outcome::Invalid, ""},
      {"three padding signs", {"raw"}, R"({"raw":"aA==="})", Outcome::Invalid, ""},
      {"white space around", {"raw"}, R"({"raw":" aGk=\n"})", Outcome::Decoded, "hi"},
      {"white space inside", {"raw"}, R"({"raw":"aG k"})", Outcome::Invalid, ""},
      {"no such member", {"raw"}, R"({"id":"m1","sizeEstimate":12})", Outcome::Missing, ""},
      {"not a string", {"raw"}, R"({"raw":{"raw":"aGk"}})", Outcome::Missing, ""},
      {"at another depth", {"raw"}, R"({"payload":{"raw":"aGk"}})", Outcome::Missing, ""},
      {"not an object", {"raw"}, R"(["raw","aGk"])", Outcome::Missing, ""},
      {"over the ceiling", {"raw"}, R"({"raw":"aGk_"})", Outcome::OverCeiling, "", 2},
      {"cut short", {"raw"}, R"({"raw":"aGk")", Outcome::Malformed, ""},
      {"text after the value", {"raw"}, R"({"raw":"aGk"} x)", Outcome::Malformed, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string_view all(c.answer);
    // `cut` runs up to and including the size, so the first and the last round hand over an empty
    // piece, which must change nothing.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
      SCOPED_TRACE(cut);
      auto got = read_in_pieces(c.path, c.ceiling, {all.substr(0, cut), all.substr(cut)});
      ASSERT_EQ(got.outcome, c.outcome);
      EXPECT_EQ(got.bytes, c.bytes);
      // `detail` goes with Malformed alone; the other outcomes must leave it empty.
      EXPECT_EQ(got.detail.empty(), c.outcome != Outcome::Malformed);
    }
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < all.size(); ++i) bytewise.push_back(all.substr(i, 1));
    auto got = read_in_pieces(c.path, c.ceiling, bytewise);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.bytes, c.bytes);
  }
}

// With a ceiling of 3, "aGk" gives two bytes and passes. "_Pz8" completes that group to three
// bytes and adds two more, five in all, so the piece is refused.
TEST(RawFieldReader, RefusesTheFirstPiecePastTheCeilingAndStartsOverOnRestart) {
  RawFieldReader reader({"raw"}, 3);
  EXPECT_TRUE(reader.take(R"({"raw":"aGk)"));
  EXPECT_FALSE(reader.take("_Pz8"));
  // The refusal sticks: this piece carries no field data, yet it is turned down until `restart`.
  EXPECT_FALSE(reader.take("\"}"));
  // A repeated request's answer begins anew: nothing of the refused one is kept.
  reader.restart();
  EXPECT_TRUE(reader.take(R"({"raw":"aGk"})"));
  auto got = reader.finish();
  EXPECT_EQ(got.outcome, Outcome::Decoded);
  EXPECT_EQ(got.bytes, "hi");
}

}  // namespace
}  // namespace orlin::rest::gmail
