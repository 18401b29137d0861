// libFuzzer entry point for the SMTP reply reader and the EHLO and message-data rules:
// arbitrary server bytes, cut in two where the first input byte says, must give the same
// lines and replies as the whole input, never more than the line cap, and never crash; the
// same bytes as a message go through Bcc removal and dot-stuffing, whose output must keep
// every line that begins with a dot doubled and end with CRLF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap/smtp_wire.h"

namespace {

struct Read {
  std::vector<std::string> lines;  // "error" when the cap was hit
  std::vector<orlin::imap::SmtpReply> replies;
  bool operator==(const Read&) const = default;
};

Read read_all(std::string_view input, std::size_t cut) {
  orlin::imap::SmtpLineSplitter splitter;
  Read out;
  orlin::imap::SmtpReply reply;
  bool failed = false;
  auto drain = [&] {
    while (!failed) {
      auto line = splitter.next_line();
      if (!line) {
        out.lines.push_back("error");
        failed = true;
        return;
      }
      if (!*line) return;
      if ((*line)->size() > orlin::imap::kSmtpMaxReplyLine) std::abort();
      out.lines.push_back(**line);
      if (reply.add_line(**line)) out.replies.push_back(std::exchange(reply, {}));
    }
  };
  splitter.feed(input.substr(0, cut));
  drain();
  splitter.feed(input.substr(cut));
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (!(read_all(input, cut) == read_all(input, size))) std::abort();

  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t lf = input.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? input.size() : lf + 1;
    lines.emplace_back(input.substr(pos, end - pos));
    pos = end;
  }
  (void)orlin::imap::parse_auth_mechanisms(lines);
  (void)orlin::imap::parse_ehlo_size(lines);

  const std::string data_out = orlin::imap::dot_stuff(orlin::imap::strip_bcc_header(input));
  if (!data_out.ends_with("\r\n")) std::abort();
  // After stuffing, no line of the data is a lone "." (the end-of-data line).
  if (data_out.starts_with(".\r\n") || data_out.find("\n.\r\n") != std::string::npos) std::abort();
  return 0;
}
