/*
 * Feeds complete, truncated and non-XML bodies to the multistatus scanner and compares the objects
 * that come out, then checks entity decoding by itself. The first test packs seven responses into
 * one body and expects three objects. Everything is in memory, and no test depends on another.
 */
#include "calendar/multistatus.h"

#include <gtest/gtest.h>

namespace orlin::calendar {
namespace {

TEST(Multistatus, PrefixesCaseCdataAndEntities) {
  // Prefixes and case vary between elements. The last response holds data but has no end tag, so
  // it must not appear.
  const std::string body =
      "<?xml version=\"1.0\"?>\n<D:MULTISTATUS xmlns:D=\"DAV:\">"
      "<D:response><D:href> /c/a.ics </D:href><d:propstat><d:prop>"
      "<C:getetag>&quot;e-a&quot;</C:getetag>"
      "<cal:calendar-data>BEGIN:VCALENDAR&#13;\nX:a&lt;b&amp;c&#233;&#x20AC;&#0;&#xD800;"
      "&bogus;&#13;\nEND:VCALENDAR</cal:calendar-data></d:prop></d:propstat></D:response>"
      "<response><href>/c/b.ics</href><calendar-data><![CDATA[BEGIN:VCALENDAR<x>]]>"
      "</calendar-data></response>"
      "<response><href>/c/gone.ics</href><propstat><status>HTTP/1.1 404</status></propstat>"
      "</response>"
      "<response><href>/c/blank.ics</href><calendar-data>  </calendar-data></response>"
      "<response><href>/c/self.ics</href><calendar-data/></response>"
      "<response><calendar_data>BEGIN:VCALENDAR</calendar_data></response>"
      "<response><href>/c/open.ics</href><calendar-data>x</calendar-data>"
      "</D:MULTISTATUS>";
  auto r = parse_multistatus(body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // "&#233;" becomes C3 A9 and "&#x20AC;" becomes E2 82 AC, while NUL, the surrogate and the
  // unknown entity stay as written.
  EXPECT_EQ((*r)[0], (CalDavObject{"/c/a.ics",
                                   "BEGIN:VCALENDAR\r\nX:a<b&c\xC3\xA9\xE2\x82\xAC&#0;&#xD800;"
                                   "&bogus;\r\nEND:VCALENDAR",
                                   "\"e-a\""}));
  EXPECT_EQ((*r)[1], (CalDavObject{"/c/b.ics", "BEGIN:VCALENDAR<x>", std::nullopt}));
  EXPECT_EQ((*r)[2], (CalDavObject{"", "BEGIN:VCALENDAR", std::nullopt}));
}

TEST(Multistatus, NonMultistatusBodies) {
  EXPECT_TRUE(parse_multistatus("")->empty());
  EXPECT_TRUE(parse_multistatus("<?xml version=\"1.0\"?><error/>")->empty());
  auto page = parse_multistatus("Internal Server Error");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().text(), "parse error: CalDAV response is not multistatus XML");
}

TEST(Multistatus, EveryPrefixOfADocumentIsReadWithoutFailure) {
  const std::string body =
      "<d:multistatus><d:response><d:href>/a</d:href><d:getetag>\"1\"</d:getetag>"
      "<c:calendar-data>BEGIN:VCALENDAR</c:calendar-data></d:response></d:multistatus>";
  for (std::size_t n = 0; n <= body.size(); ++n) {
    // Called before the length check so that the shortest cuts are run too, although their result
    // is not examined.
    auto r = parse_multistatus(body.substr(0, n));
    // Until the root's name is complete the text is not recognisably multistatus.
    if (n < std::string("<d:multistatus").size()) continue;
    ASSERT_TRUE(r) << n;
    // The object appears once the whole "</d:response>" lies inside the cut; the root's end tag is
    // not needed.
    EXPECT_EQ(
        r->size(),
        n == body.size() || body.substr(0, n).find("</d:response>") != std::string::npos ? 1u : 0u)
        << n;
  }
}

TEST(DecodeXmlText, Table) {
  EXPECT_EQ(decode_xml_text("&amp;amp;"), "&amp;");
  EXPECT_EQ(decode_xml_text("a&#xd;&#xD;&#13;b"), "a\r\r\rb");
  EXPECT_EQ(decode_xml_text("&#65;&#x42;&#067;"), "ABC");
  // The last reference uses all eight allowed digits and is refused by the range check; the others
  // have no digits.
  EXPECT_EQ(decode_xml_text("& &# &#; &#x; &#99999999;"), "& &# &#; &#x; &#99999999;");
}

}  // namespace
}  // namespace orlin::calendar
