// libFuzzer entry point for the iCalendar reader: arbitrary calendar text must never crash,
// hang or abort. Writing is stable (a tree written, folded, read again and written again
// gives the same lines, unless a kept line itself begins with white space, which reads back
// as a continuation), and event parsing (with its zone tables and durations) answers a
// value or an error value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics.h"
#include "calendar/ics_parse.h"

namespace {

std::vector<std::string> write_all(const std::vector<orlin::calendar::Component>& roots) {
  std::vector<std::string> lines;
  for (const auto& r : roots) r.write_lines(lines);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto roots = orlin::calendar::parse_components(text);
  const auto lines = write_all(roots);
  const bool continuation_like =
      std::any_of(lines.begin() + (lines.empty() ? 0 : 1), lines.end(),
                  [](const std::string& l) { return !l.empty() && (l[0] == ' ' || l[0] == '\t'); });
  if (!continuation_like) {
    const auto again = orlin::calendar::parse_components(orlin::calendar::serialize_lines(lines));
    if (write_all(again) != lines) __builtin_trap();
  }
  auto parsed =
      orlin::calendar::parse_ics_document(text, "fuzz", std::string("/f.ics"), std::nullopt);
  if (parsed) {
    for (const auto& e : parsed->events) {
      if (e.event_id.empty() || e.start.empty() || e.end.empty()) __builtin_trap();
    }
  }
  (void)orlin::calendar::parse_duration(text);
  return 0;
}
