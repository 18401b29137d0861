#pragma once
// The provider-neutral automatic reply of an account. One JSON form serves the host
// protocol (inside settings and patches, and the "out_of_office" event) and the store's
// stored text. The record does not check its texts: `start` and `end` stay as read and
// are parsed only when converted for a provider (ooo_provider.h).
//
// Writing never fails. Reading yields a whole record or the JSON reader's error text.
// Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_write.h"
#include "core/result.h"

namespace orlin::core {

// Which senders outside the organisation get the reply. Bare strings "none", "contacts",
// "all".
enum class OooAudience : std::uint8_t { None, Contacts, All };

std::string_view wire_name(OooAudience v);

// The default is disabled, audience none, nothing else; written
// {"enabled":false,"external_audience":"none"}.
struct OutOfOffice {
  bool enabled = false;
  std::optional<std::string> start;                   // RFC 3339 with offset; left out when absent
  std::optional<std::string> end;                     // same form
  std::optional<std::string> internal_html;           // reply to senders inside the organisation
  std::optional<std::string> external_html;           // reply to senders outside it
  OooAudience external_audience = OooAudience::None;  // always written
  std::optional<std::string> subject;

  bool operator==(const OutOfOffice&) const = default;
};

void write_json(json::Writer& w, OooAudience v);
void write_json(json::Writer& w, const OutOfOffice& v);

// One of the three names (exact), or the one-key object form {"name":null}.
Result<OooAudience, json::Error> read_ooo_audience(const json::Value& v);
// Object (`enabled` required, a missing audience is none, null optional texts are absent,
// unknown keys skipped, repeated keys refused) or array of 1 to 7 values in declaration
// order.
Result<OutOfOffice, json::Error> read_out_of_office(const json::Value& v);

}  // namespace orlin::core
