#include "core/provider/headers.h"

#include <array>

namespace orlin::core {
namespace {

// UTF-8 encodings of the White_Space characters (Unicode PropList.txt) that are not
// single bytes: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. The single-byte ones are U+0009..U+000D and U+0020.
constexpr std::array<std::string_view, 19> kMultiByteSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// Length of the White_Space character that `s` starts with; 0 if none.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(s.front()))) return 1;
  for (auto sp : kMultiByteSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

// Length of the White_Space character that `s` ends with; 0 if none. A multi-byte match
// at the end of valid UTF-8 starts at a character boundary, as its first byte is a lead
// byte.
std::size_t space_at_back(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(static_cast<unsigned char>(s.back()))) return 1;
  for (auto sp : kMultiByteSpaces) {
    if (s.ends_with(sp)) return sp.size();
  }
  return 0;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// RFC 6522 §3: a report whose report-type parameter is delivery-status.
bool names_delivery_status_report(std::string_view parameter) {
  const auto eq = parameter.find('=');
  if (eq == std::string_view::npos) return false;
  if (!equals_ascii_ci(trim_white_space(parameter.substr(0, eq)), "report-type")) return false;
  auto value = trim_white_space(parameter.substr(eq + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return equals_ascii_ci(value, "delivery-status");
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (const auto n = space_at_front(s)) s.remove_prefix(n);
  while (const auto n = space_at_back(s)) s.remove_suffix(n);
  return s;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_delivery_status_notice(std::string_view content_type) {
  auto semi = content_type.find(';');
  const auto media_type = trim_white_space(content_type.substr(0, semi));
  if (equals_ascii_ci(media_type, "message/delivery-status")) return true;
  if (!equals_ascii_ci(media_type, "multipart/report")) return false;
  // Every further piece is a parameter.
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    if (names_delivery_status_report(content_type.substr(0, semi))) return true;
  }
  return false;
}

void stamp_delivery_status(std::vector<FolderRole>& labels,
                           std::optional<std::string_view> content_type) {
  if (!content_type || !is_delivery_status_notice(*content_type)) return;
  for (const auto& label : labels) {
    if (label.is_custom() && label.name() == kDeliveryStatusLabel) return;
  }
  labels.push_back(FolderRole::custom(std::string(kDeliveryStatusLabel)));
}

std::optional<std::uint64_t> quota_storage_bytes(std::uint64_t kibibytes) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 54;  // 2^54 * 1024 = 2^64
  if (kibibytes >= kLimit) return std::nullopt;
  return kibibytes * 1024;
}

std::optional<std::string> list_id_from_header(std::string_view value) {
  const auto open = value.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const auto after = value.substr(open + 1);
  const auto close = after.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  const auto id = after.substr(0, close);
  // Only these five white-space bytes count here (a vertical tab does not).
  if (id.empty() || id.find_first_of(" \t\n\f\r<>") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(id);
}

}  // namespace orlin::core
