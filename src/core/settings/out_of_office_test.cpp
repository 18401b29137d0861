/*
 * Checks the JSON form of the out-of-office record with one table of inputs. Each input is read
 * and then either written back or turned into its error text, so one string comparison covers
 * reader and writer together. A last check writes a default record without reading anything.
 */
#include "core/settings/out_of_office.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/provider/model.h"

namespace orlin::core {
namespace {

// The "ok " and "err " prefixes keep a written record from being mistaken for an error text. A
// member lost by either the reader or the writer shows up as a difference in the returned string.
std::string read_outcome(std::string_view text) {
  auto r = read_json_text(text, read_out_of_office);
  if (!r) return "err " + r.error().text();
  return "ok " + to_json(*r);
}

TEST(OutOfOffice, ReadsAndWritesItsOneForm) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view expected;
  };
  // Accepted inputs come first, then refused ones. Error texts are compared whole, so a change of
  // wording in the JSON reader fails these cases too. In the array of eight, the first seven
  // elements are valid for their positions, so the length alone is what gets it refused.
  const Case cases[] = {
      {"enabled alone", R"({"enabled":true})", R"(ok {"enabled":true,"external_audience":"none"})"},
      {"keys written in declaration order whatever the input order",
       R"({"subject":"Away","external_audience":"contacts","external_html":"<p>e</p>",)"
       R"("internal_html":"<p>i</p>","end":"2024-05-03T17:00:00Z","start":"2024-05-01T09:00:00+02:00",)"
       R"("enabled":true,"other":1})",
       R"(ok {"enabled":true,"start":"2024-05-01T09:00:00+02:00","end":"2024-05-03T17:00:00Z",)"
       R"("internal_html":"<p>i</p>","external_html":"<p>e</p>","external_audience":"contacts",)"
       R"("subject":"Away"})"},
      {"an empty subject is present", R"({"enabled":false,"subject":""})",
       R"(ok {"enabled":false,"external_audience":"none","subject":""})"},
      {"null texts are absent", R"({"enabled":false,"start":null,"subject":null})",
       R"(ok {"enabled":false,"external_audience":"none"})"},
      {"texts are not checked", R"({"enabled":true,"start":"not a date"})",
       R"(ok {"enabled":true,"start":"not a date","external_audience":"none"})"},
      {"audience in the one-key object form",
       R"({"enabled":true,"external_audience":{"all":null}})",
       R"(ok {"enabled":true,"external_audience":"all"})"},
      {"array of one element", "[true]", R"(ok {"enabled":true,"external_audience":"none"})"},
      {"full array", R"([false,"s","e","i","x","all","t"])",
       R"(ok {"enabled":false,"start":"s","end":"e","internal_html":"i","external_html":"x",)"
       R"("external_audience":"all","subject":"t"})"},
      {"empty object", "{}", "err missing field `enabled`"},
      {"enabled as a string", R"({"enabled":"true"})",
       "err invalid type: string \"true\", expected a boolean"},
      {"audience in another case", R"({"enabled":true,"external_audience":"Contacts"})",
       "err unknown variant `Contacts`, expected one of `none`, `contacts`, `all`"},
      {"null audience", R"({"enabled":true,"external_audience":null})",
       "err invalid type: null, expected string or map"},
      {"numeric audience", R"({"enabled":true,"external_audience":1})",
       "err invalid type: integer `1`, expected string or map"},
      {"repeated key", R"({"enabled":true,"enabled":false})", "err duplicate field `enabled`"},
      {"empty array", "[]", "err invalid length 0, expected struct OutOfOffice with 7 elements"},
      {"array of eight", R"([true,null,null,null,null,"all",null,1])",
       "err invalid length 8, expected 7 elements in sequence"},
      {"neither object nor array", "true",
       "err invalid type: boolean `true`, expected struct OutOfOffice"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since all cases share one EXPECT_EQ; a failed case does not
    // stop the later ones.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_outcome(c.input), c.expected);
  }
  // Pins what a default record writes: the two fields that are always present and no optional
  // text.
  EXPECT_EQ(to_json(OutOfOffice{}), R"({"enabled":false,"external_audience":"none"})");
}

}  // namespace
}  // namespace orlin::core
