/*
 * Checks the text layer of iCalendar in both directions. Text is unfolded, split into content
 * lines with name, parameters and value, and built into a tree of components; the tree is written
 * out as lines, which are folded again for output. Several tests run the full circle, since lines
 * that aren't understood must survive it. Small helpers for escaped text, mail addresses and
 * finding the calendar are checked as well.
 */
#include "calendar/ics.h"

#include <gtest/gtest.h>

namespace orlin::calendar {
namespace {

TEST(ContentLineParse, NameParamsValue) {
  auto l = ContentLine::parse("DTSTART;TZID=Europe/Berlin:20240101T090000");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->name, "DTSTART");
  ASSERT_EQ(l->params.size(), 1u);
  EXPECT_EQ(l->params[0].first, "TZID");
  EXPECT_EQ(l->param("tzid"), "Europe/Berlin");
  EXPECT_EQ(l->value, "20240101T090000");

  // The colon and comma inside the quotes don't end the parameter. The stored pair keeps its
  // quotes, while param() returns the text without them and ignores the case of the name.
  auto a =
      ContentLine::parse(R"(attendee;CN="Doe, J: Boss";PARTSTAT=ACCEPTED:mailto:j@example.com)");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "ATTENDEE");
  EXPECT_EQ(a->name_as_written, "attendee");
  EXPECT_EQ(a->params[0].second, R"("Doe, J: Boss")");
  EXPECT_EQ(a->param("CN"), "Doe, J: Boss");
  EXPECT_EQ(a->param("partstat"), "ACCEPTED");
  EXPECT_EQ(a->value, "mailto:j@example.com");

  // After the first unquoted colon everything belongs to the value, further semicolons and colons
  // included.
  auto d = ContentLine::parse("DESCRIPTION:a;b:c");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, "a;b:c");
  EXPECT_TRUE(d->params.empty());

  // The empty piece between two semicolons is dropped. A bare name is kept with an empty value,
  // which differs from the nullopt for a parameter that isn't there.
  auto dbl = ContentLine::parse("X;;FOO=1;BARE:v");
  ASSERT_TRUE(dbl);
  ASSERT_EQ(dbl->params.size(), 2u);
  EXPECT_EQ(dbl->params[0], (std::pair<std::string, std::string>{"FOO", "1"}));
  EXPECT_EQ(dbl->params[1], (std::pair<std::string, std::string>{"BARE", ""}));
  EXPECT_EQ(dbl->param("multi"), std::nullopt);

  auto multi = ContentLine::parse(R"(X;MEMBER="a:b","c";Y=1,2:v)");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->params[0].second, R"("a:b","c")");
  EXPECT_EQ(multi->params[1].second, "1,2");
}

// A line needs a non-blank name and a colon outside quotes. An open quote hides the colon, and
// text directly after a closing quote is refused.
TEST(ContentLineParse, RefusedShapes) {
  for (const char* bad :
       {"NOCOLON", ":value", ";P=1:v", "X;CN=\"open:v", "X;CN=\"a\"b:v", "X;P=1", "   :v"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ContentLine::parse(bad));
  }
}

TEST(ContentLineWithParam, ReplacesOrAppendsAndUppercasesNames) {
  auto l = ContentLine::parse(R"(Attendee;cn="A, B";partstat=NEEDS-ACTION;RSVP:mailto:a@x)");
  ASSERT_TRUE(l);
  // A matching parameter is replaced in its place and a new one goes to the end. The property name
  // stays as written, parameter names become upper case, and the bare RSVP gains an equals sign.
  EXPECT_EQ(l->with_param("PartStat", "ACCEPTED"),
            R"(Attendee;CN="A, B";PARTSTAT=ACCEPTED;RSVP=:mailto:a@x)");
  EXPECT_EQ(l->with_param("role", "CHAIR"),
            R"(Attendee;CN="A, B";PARTSTAT=NEEDS-ACTION;RSVP=;ROLE=CHAIR:mailto:a@x)");
}

TEST(ParseComponents, UnfoldingAndLineEnds) {
  // The same component with CRLF, LF and CR line ends; the last one also lacks a final line break.
  const std::string variants[] = {
      "BEGIN:VEVENT\r\nSUMMARY:Hello\r\n World\r\nEND:VEVENT\r\n",
      "BEGIN:VEVENT\nSUMMARY:Hello\n\tWorld\nEND:VEVENT\n",
      "BEGIN:VEVENT\rSUMMARY:Hello\r World\rEND:VEVENT",
  };
  for (const auto& text : variants) {
    auto roots = parse_components(text);
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(roots[0].closed);
    ASSERT_NE(roots[0].prop("summary"), nullptr);
    // The blank or tab that marks a fold is removed with the line break, so no space remains
    // between the words.
    EXPECT_EQ(roots[0].prop("SUMMARY")->value, "HelloWorld");
  }
  auto two = parse_components("BEGIN:X\r\nA:1\r\n  two\r\nEND:X");
  EXPECT_EQ(two[0].prop("A")->value, "1 two");  // only one whitespace byte goes
}

TEST(ParseComponents, ImplicitCloseRawLinesAndDroppedOutsiders) {
  // END:VTODO matches no open component and stays in the event as a raw line. END:VCALENDAR then
  // closes the event implicitly, which is why its closed flag is false. The stray line before the
  // calendar is dropped.
  auto roots = parse_components(
      "stray:outside\r\nBEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VTODO\r\n"
      "garbage line\r\nEND:VCALENDAR\r\n");
  ASSERT_EQ(roots.size(), 1u);
  const auto& cal = roots[0];
  EXPECT_TRUE(cal.closed);
  ASSERT_EQ(cal.children.size(), 1u);
  const auto* ev = cal.children[0].component();
  ASSERT_NE(ev, nullptr);
  EXPECT_FALSE(ev->closed);
  ASSERT_EQ(ev->children.size(), 3u);
  EXPECT_EQ(ev->children[1].raw()->text, "END:VTODO");
  EXPECT_EQ(ev->children[2].raw()->text, "garbage line");

  std::vector<std::string> lines;
  // Writing adds the END:VEVENT that the input lacked, so the output is balanced.
  cal.write_lines(lines);
  EXPECT_EQ(serialize_lines(lines),
            "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\nEND:VTODO\r\ngarbage line\r\n"
            "END:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(ParseComponents, RoundTripKeepsRetainedLines) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nuid:abc\r\n"
      "DTSTART;TZID=\"Europe/Berlin\":20240101T090000\r\nX-ODD;P=\"q;x\":v:w\r\n"
      "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nend:valarm\r\nEND:VEVENT\r\nend:vcalendar\r\n";
  auto cal = vcalendar(text);
  ASSERT_TRUE(cal);
  std::vector<std::string> lines;
  cal->write_lines(lines);
  // Property lines come back exactly as written, lower-case uid included, but END lines are
  // written anew in upper case.
  EXPECT_EQ(serialize_lines(lines),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nuid:abc\r\n"
            "DTSTART;TZID=\"Europe/Berlin\":20240101T090000\r\nX-ODD;P=\"q;x\":v:w\r\n"
            "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // A folded long line comes back folded the same way and unfolds to itself.
  const std::string long_value(200, 'x');
  auto again = parse_components(serialize_lines({"BEGIN:V", "DESCRIPTION:" + long_value, "END:V"}));
  EXPECT_EQ(again[0].prop("DESCRIPTION")->value, long_value);
}

TEST(ParseComponents, DeepNestingIsBoundedAndReleasedWithoutRecursion) {
  std::string text;
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) text += "BEGIN:X\n";
  auto roots = parse_components(text);
  ASSERT_EQ(roots.size(), 1u);
  std::size_t levels = 1;
  const Component* c = &roots[0];
  // Walks down in a loop, as a recursive walk would need a stack frame for each level.
  while (!c->children.empty() && c->children[0].component()) {
    c = c->children[0].component();
    ++levels;
  }
  EXPECT_EQ(levels, kMaxComponentDepth);
  // Past the depth limit each further BEGIN is kept as a raw line in the deepest component, so
  // none of the 200000 lines is lost.
  EXPECT_EQ(c->children.size(), std::size_t(depth) - kMaxComponentDepth);
  EXPECT_EQ(c->children[0].raw()->text, "BEGIN:X");
}

TEST(SerializeLines, FoldsAtSeventyFiveOctetsWithoutSplittingUtf8) {
  const std::string l75(75, 'a');
  EXPECT_EQ(serialize_lines({l75}), l75 + "\r\n");
  const std::string l76(76, 'a');
  // The line break doesn't count towards the 75 octets, and a continuation starts with one space.
  EXPECT_EQ(serialize_lines({l76}), l75 + "\r\n a\r\n");
  // 74 ASCII bytes then a 2-byte character: it would straddle octet 75, so it moves whole.
  const std::string straddle = std::string(74, 'b') + "\xC3\xA9" + "c";
  EXPECT_EQ(serialize_lines({straddle}), std::string(74, 'b') +
                                             "\r\n \xC3\xA9"
                                             "c\r\n");
  // Continuations carry at most 74 octets.
  const std::string l200(200, 'z');
  const auto folded = serialize_lines({l200});
  // 75 + 74 + 51 = 200: the leading space takes one octet of each continuation.
  EXPECT_EQ(folded, std::string(75, 'z') + "\r\n " + std::string(74, 'z') + "\r\n " +
                        std::string(51, 'z') + "\r\n");
  EXPECT_EQ(serialize_lines({}), "");
  // Every physical line of a long multi-byte text stays within 75 octets.
  std::string euro;
  for (int i = 0; i < 60; ++i) euro += "\xE2\x82\xAC";
  // 8 octets of name and colon plus 60 characters of 3 octets make 188, so folds fall inside the
  // multi-byte text.
  const auto out = serialize_lines({"SUMMARY:" + euro});
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find("\r\n", start);
    EXPECT_LE(end - start, 75u);
    // Steps over the CRLF to the start of the next physical line.
    start = end + 2;
  }
  EXPECT_EQ(parse_components("BEGIN:V\r\n" + out + "END:V")[0].prop("SUMMARY")->value, euro);
}

TEST(UnescapeText, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A backslash before a colon is not an escape and stays, as does a single one at the end of the
  // text.
  const Case kCases[] = {
      {R"(a\,b\;c\\d)", R"(a,b;c\d)"},    {R"(x\ny\Nz)", "x\ny\nz"},
      {R"(keep\:this)", R"(keep\:this)"}, {"trail\\", "trail\\"},
      {"  spaced  ", "  spaced  "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_text(c.in), c.out);
  }
}

TEST(CalAddress, Table) {
  // Outer blanks and the scheme go, in any case. What is left must hold an @ and no inner blank,
  // or there is no address.
  EXPECT_EQ(cal_address(" MAILTO:Ann@Example.com "), "Ann@Example.com");
  EXPECT_EQ(cal_address("bob@x"), "bob@x");
  EXPECT_FALSE(cal_address("mailto:"));
  EXPECT_FALSE(cal_address("mailto:nobody"));
  EXPECT_FALSE(cal_address("mailto:a b@x"));
  EXPECT_FALSE(cal_address("urn:uuid:1234"));
}

TEST(VCalendar, FirstCalendarOrParseError) {
  auto bare = vcalendar("BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "parse error: no VCALENDAR in the calendar data");
  // The event before the calendar is passed over, but an event alone is an error here.
  auto two = vcalendar("BEGIN:VEVENT\nEND:VEVENT\nBEGIN:VCALENDAR\nX:1\nEND:VCALENDAR\n");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->prop("X")->value, "1");
}

}  // namespace
}  // namespace orlin::calendar
