/*
 * Converts the automatic-reply record to JSON and back. Reading hands json::read_record the field
 * table and a callback that stores each value by its position in that table, and the audience has
 * a reader of its own. Both directions take the audience names from one array.
 */
#include "core/settings/out_of_office.h"

#include <array>

#include "core/json_fields.h"
#include "core/record_io.h"

namespace orlin::core {
using wire::read_optional_string;
namespace {

using json::Error;
using json::FieldSpec;
using json::Presence;
using json::Value;

// Indexed by the numeric value of OooAudience when writing and cast back from the index when
// reading, so the order must match the enum: Contacts is 1 and gives "contacts".
constexpr std::array<std::string_view, 3> kAudienceNames = {"none", "contacts", "all"};

// Only `enabled` is needed; every later array element may be left off.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"enabled", Presence::Required},
    {"start", Presence::Defaulted},
    {"end", Presence::Defaulted},
    {"internal_html", Presence::Defaulted},
    {"external_html", Presence::Defaulted},
    {"external_audience", Presence::Defaulted},
    {"subject", Presence::Defaulted},
}};

}  // namespace

// There is no range check, so `v` must be one of the declared enumerators.
std::string_view wire_name(OooAudience v) { return kAudienceNames[static_cast<std::size_t>(v)]; }

void write_json(json::Writer& w, OooAudience v) { w.value(wire_name(v)); }

void write_json(json::Writer& w, const OutOfOffice& v) {
  w.begin_object();
  w.field("enabled", v.enabled);
  w.field_if("start", v.start);
  w.field_if("end", v.end);
  w.field_if("internal_html", v.internal_html);
  w.field_if("external_html", v.external_html);
  w.field("external_audience", wire_name(v.external_audience));
  w.field_if("subject", v.subject);
  w.end_object();
}

Result<OooAudience, Error> read_ooo_audience(const Value& v) {
  auto c = TRY(json::read_enum(v, kAudienceNames));
  // In the object form the payload must be null; a bare string passes as well.
  TRY(json::expect_unit_payload(c.payload));
  return static_cast<OooAudience>(c.index);
}

Result<OutOfOffice, Error> read_out_of_office(const Value& v) {
  OutOfOffice out;
  TRY(json::read_record(v, "struct OutOfOffice", kFields,
                        [&out](std::size_t i, const Value& f) -> Result<void, Error> {
                          // The case numbers are positions in kFields, so the two must be
                          // reordered together. `default` takes index 6, the subject.
                          switch (i) {
                            case 0:
                              out.enabled = TRY(json::read_bool(f));
                              break;
                            case 1:
                              out.start = TRY(read_optional_string(f));
                              break;
                            case 2:
                              out.end = TRY(read_optional_string(f));
                              break;
                            case 3:
                              out.internal_html = TRY(read_optional_string(f));
                              break;
                            case 4:
                              out.external_html = TRY(read_optional_string(f));
                              break;
                            case 5:
                              // Unlike the texts, a null here is an error; only a missing audience
                              // leaves None.
                              out.external_audience = TRY(read_ooo_audience(f));
                              break;
                            default:
                              out.subject = TRY(read_optional_string(f));
                              break;
                          }
                          return {};
                        }));
  return out;
}

}  // namespace orlin::core
