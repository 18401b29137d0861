// libFuzzer entry point for message parsing: any bytes give a message whose texts are all
// valid UTF-8 (they travel in JSON), whose attachments are numbered 0, 1, 2, ... across
// both lists, and whose every numbered attachment can be asked for its bytes without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mime/message.h"
#include "mime/utf8.h"

namespace {

void require_utf8(const std::string& s) {
  if (!orlin::mime::is_valid_utf8(s)) std::abort();
}
void require_utf8(const std::optional<std::string>& s) {
  if (s) require_utf8(*s);
}
void require_utf8(const orlin::core::EmailAddress& a) {
  require_utf8(a.email);
  require_utf8(a.display_name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orlin;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> flags = {"\\Seen"};
  mime::MessageParseInput in;
  in.account_id = "fuzz";
  in.uid = 7;
  in.flags = flags;
  in.raw = raw;
  const mime::ParsedMessage p = mime::parse_message(in);
  const core::Message& m = p.message;

  require_utf8(m.subject);
  require_utf8(m.body_text);
  require_utf8(m.body_html);
  require_utf8(m.in_reply_to);
  require_utf8(m.message_id_header);
  require_utf8(m.list_id);
  require_utf8(m.list_unsubscribe);
  require_utf8(m.authentication_results);
  require_utf8(m.from);
  for (const auto* list : {&m.to, &m.cc, &m.bcc}) {
    for (const auto& a : *list) require_utf8(a);
  }
  if (p.key.body_sample.size() > mime::kKeyBodySampleBytes) std::abort();
  require_utf8(p.key.body_sample);

  // One numbering over both lists: every index appears exactly once.
  const std::size_t total = m.inline_attachments.size() + m.attachments.size();
  std::vector<bool> seen(total, false);
  for (const auto* list : {&m.inline_attachments, &m.attachments}) {
    for (const auto& a : *list) {
      require_utf8(a.filename);
      require_utf8(a.mime_type);
      require_utf8(a.content_id);
      const std::size_t slash = a.attachment_id.find('/');
      const std::size_t colon = a.attachment_id.find(':');
      if (a.attachment_id.substr(0, slash) != "7" || colon == std::string::npos) std::abort();
      const std::size_t index = std::stoul(a.attachment_id.substr(slash + 1, colon - slash - 1));
      if (index >= total || seen[index]) std::abort();
      seen[index] = true;
    }
  }
  for (std::size_t i = 0; i <= total && i < 8; ++i) {
    const auto bytes = mime::extract_attachment_bytes(raw, i);
    if (i == total && bytes) std::abort();
  }
  return 0;
}
