// UTF-8 repair, HTML to text, Content-ID normalisation and cid: references.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/html_text.h"
#include "mime/message.h"
#include "mime/utf8.h"

namespace orlin::mime {
namespace {

// Each row checks both functions on one input: where `valid` is true, the expected repair equals
// the input byte for byte.
TEST(Utf8, ValidityAndLossyRepair) {
  struct Case {
    const char* name;
    // A `std::string` carries its own length, so the zero-byte row can hold three bytes; a plain C
    // string would end after the "a".
    std::string in;
    bool valid;
    std::string lossy;
  };
  // The three bytes of U+FFFD, so counting `r` in a row counts its ill-formed subparts. ED A0 80
  // gives three: A0 is above the 9F limit that follows ED, so ED stands alone, and then A0 and 80
  // each fail as a first byte. E2 82 at the end gives one, because 82 is a permitted second byte.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"ascii", "plain", true, "plain"},
      {"two, three and four byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"latin-1 byte", "caf\xE9!", false, "caf" + r + "!"},
      {"overlong slash", "\xC0\xAF", false, r + r},
      {"surrogate", "\xED\xA0\x80", false, r + r + r},
      {"truncated three-byte at end is one subpart", "a\xE2\x82", false, "a" + r},
      {"truncated then ascii", "\xE2\x82z", false, r + "z"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"lone continuation", "\x80x", false, r + "x"},
      {"zero byte is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"ill-formed bytes between well-formed runs",
       "ab\xC3\xA9\xFF" + std::string(40, 'c') + "\xE2\x82\xAC\xC3x\x80\x80\xF0\x9F\x98\x80", false,
       "ab\xC3\xA9" + r + std::string(40, 'c') + "\xE2\x82\xAC" + r + "x" + r + r +
           "\xF0\x9F\x98\x80"},
      {"ill-formed at both ends", "\xFE" + std::string("mid") + "\xF0\x9F", false, r + "mid" + r},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message; the EXPECT checks do not stop the loop, so later
    // rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(lossy_utf8(c.in), c.lossy);
  }
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
  // 509 ASCII bytes then a three-byte character spanning bytes 510..512 (1-based).
  std::string text(509, 'a');
  text += "\xE2\x82\xAC";
  text += std::string(88, 'b');
  ASSERT_EQ(text.size(), 600u);
  // The character fills indexes 509 to 511, so index 512 is a "b" and the cut needs no step back.
  EXPECT_EQ(utf8_prefix(text, 512).size(), 512u);
  std::string shifted(510, 'a');
  shifted += "\xE2\x82\xAC";  // bytes 511..513: the cut at 512 falls inside
  shifted += std::string(87, 'b');
  // Index 512 holds AC, the last byte of the character; stepping back over AC and 82 stops at E2,
  // index 510, which is left out.
  EXPECT_EQ(utf8_prefix(shifted, 512), std::string(510, 'a'));
  std::string shifted2(511, 'a');
  shifted2 += "\xE2\x82\xAC";
  // Here the cut falls on the second byte: index 512 is 82, and one step back reaches E2 at 511.
  EXPECT_EQ(utf8_prefix(shifted2, 512), std::string(511, 'a'));
  // Text within the limit comes back whole, before any byte at the limit is read.
  EXPECT_EQ(utf8_prefix("short", 512), "short");
}

TEST(HtmlText, MarkupScriptsAndReferences) {
  struct Case {
    const char* name;
    const char* html;
    const char* text;
  };
  // Numeric references are decoded, while the named `&eacute;` is expected to stay as written. A
  // surrogate number (D800) and one beyond U+10FFFF each become a single U+FFFD.
  const std::vector<Case> cases = {
      {"paragraphs and breaks", "<p>Hello <b>world</b></p><p>Second<br>line</p>",
       "Hello world\nSecond\nline"},
      {"head, style and script hidden",
       "<html><head><title>T</title><style>p{x}</style></head><body><script>var a='<p>';"
       "</script>Body</body></html>",
       "Body"},
      {"white space collapses", "  a \n\t b   c ", "a b c"},
      {"references", "1 &lt; 2 &amp;&amp; x&gt;y &quot;q&quot; &#39;s&#x27; &eacute; &#8364;",
       "1 < 2 && x>y \"q\" 's' &eacute; \xE2\x82\xAC"},
      {"comment dropped", "a<!-- <p>hidden</p> -->b", "ab"},
      {"end tag in another case", "<SCRIPT type=x>if (a<b) {}</Script >after<br/>line",
       "after\nline"},
      {"unclosed script hides the rest", "shown<style>p{}", "shown"},
      {"bad numeric reference", "&#xD800; &#99999999;", "\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"unfinished tag shows nothing after it", "text <a href=", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html_to_text(c.html), c.text);
  }
}

TEST(ContentIds, NormaliseAndReferences) {
  EXPECT_EQ(normalize_cid("  <<Part1.ABC@Example.COM>>  "), "part1.abc@example.com");
  // Spaces inside the brackets go too, so trimming has to happen again after the brackets are
  // removed.
  EXPECT_EQ(normalize_cid("< x >"), "x");
  EXPECT_EQ(normalize_cid("<>"), "");
  EXPECT_EQ(normalize_cid("\xC3\x89t\xC3\xA9@X"), "\xC3\x89t\xC3\xA9@x");  // only ASCII folds

  struct Case {
    const char* name;
    const char* html;
    std::vector<std::string> cids;
  };
  // In the delimiter row, the letters after each delimiter (e, g, i and so on) must not appear in
  // the result. The bracketed row needs percent-decoding before normalisation: `%3Cid%3E` becomes
  // `<id>` and only then `id`.
  const std::vector<Case> cases = {
      {"quoted, upper-case prefix, percent-encoded at",
       "<img src=\"CID:Logo%40Example.com\"><img src='cid:b@x'>", {"logo@example.com", "b@x"}},
      {"stops at each delimiter",
       "cid:a;x cid:b)y cid:c(z cid:d<e cid:f>g cid:h\ti cid:j\nk cid:l\rm cid:n o",
       {"a", "b", "c", "d", "f", "h", "j", "l", "n"}},
      {"empty reference skipped, scan continues", "cid:\"cid:ok\"", {"ok"}},
      {"percent without two hex digits stays", "cid:a%4 cid:b%zz cid:c%", {"a%4", "b%zz", "c%"}},
      {"invalid utf-8 after decoding is replaced", "cid:%FFx", {"\xEF\xBF\xBDx"}},
      {"bracketed reference normalised", "cid:%3Cid%3E", {"id"}},
      {"at the very end", "xcid:", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(referenced_cids(c.html), c.cids);
  }
}

}  // namespace
}  // namespace orlin::mime
