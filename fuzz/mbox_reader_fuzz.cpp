// libFuzzer entry point for the mbox reader: any bytes split into messages whose end
// offsets rise, stay inside the file and each point at the next separator (or the end),
// whatever the read buffer's size; a reader started at the first message's end offset
// yields the rest of the messages unchanged; no message is blank, and none grows past the
// cap (a longer one comes without its bytes).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "transfer/import_source.h"

namespace {

using orlin::transfer::MboxReader;
using orlin::transfer::RawImportMessage;
using orlin::transfer::UniqueFd;

constexpr std::size_t kCap = 256;  // small, so that inputs reach the cap

UniqueFd memory_file(std::string_view bytes, std::uint64_t from) {
  const int fd = ::memfd_create("mbox", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) std::abort();
  return UniqueFd(fd);
}

std::vector<RawImportMessage> read_all_messages(std::string_view bytes, std::uint64_t from,
                                                std::size_t buffer) {
  MboxReader reader(memory_file(bytes, from), "fuzz", from, buffer, kCap);
  std::vector<RawImportMessage> out;
  while (true) {
    auto m = reader.next_message();
    if (!m) std::abort();  // memory files do not fail to read
    if (!*m) return out;
    out.push_back(std::move(**m));
  }
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto messages = read_all_messages(bytes, 0, 7);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const RawImportMessage& m = messages[i];
    if (m.index != i || m.offset < last || m.offset > size) std::abort();
    if (m.offset < size && bytes.substr(m.offset, 5) != "From ") std::abort();
    if (m.oversize ? !m.bytes.empty() : (blank(m.bytes) || m.bytes.size() > kCap)) std::abort();
    last = m.offset;
  }
  if (read_all_messages(bytes, 0, 4096) != messages) std::abort();
  if (!messages.empty() && messages[0].offset < size) {
    auto rest = read_all_messages(bytes, messages[0].offset, 64);
    if (rest.size() + 1 != messages.size()) std::abort();
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i].bytes != messages[i + 1].bytes || rest[i].offset != messages[i + 1].offset) {
        std::abort();
      }
    }
  }
  return 0;
}
