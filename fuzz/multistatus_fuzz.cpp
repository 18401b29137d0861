// libFuzzer entry point for the WebDAV multistatus reader and the discovery scanner:
// arbitrary server bodies must never crash, hang or abort; every object read carries
// non-blank calendar data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/discover.h"
#include "calendar/multistatus.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto objects = orlin::calendar::parse_multistatus(body)) {
    for (const auto& o : *objects) {
      if (o.calendar_data.empty()) __builtin_trap();
    }
  }
  (void)orlin::calendar::calendars_in(body, "https://dav.example/cal/");
  (void)orlin::calendar::hrefs_in(body, "calendar-home-set");
  (void)orlin::calendar::decode_xml_text(body);
  return 0;
}
