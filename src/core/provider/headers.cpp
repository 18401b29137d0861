/*
 * Picks facts out of raw provider values by narrowing string views, copying text only for what it
 * returns or appends. stamp_delivery_status acts on the verdict of is_delivery_status_notice,
 * which cuts a Content-Type at its semicolons and passes each parameter to
 * names_delivery_status_report. The quota and List-Id functions stand alone, and no state is kept
 * between calls.
 */
#include "core/provider/headers.h"


namespace orlin::core {
namespace {

// RFC 6522 §3: a report whose report-type parameter is delivery-status.
bool names_delivery_status_report(std::string_view parameter) {
  // Only the first '=' splits, so in x=report-type=delivery-status the name is x and the parameter
  // does not count.
  const auto eq = parameter.find('=');
  if (eq == std::string_view::npos) return false;
  if (!equals_ascii_ci(trim_white_space(parameter.substr(0, eq)), "report-type")) return false;
  // Trimming happens before the quotes go and is not repeated, so a space just inside the quotes
  // stays and prevents the match.
  auto value = trim_white_space(parameter.substr(eq + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return equals_ascii_ci(value, "delivery-status");
}

}  // namespace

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
  // At 2^54 the product would wrap to 0; the largest accepted figure gives 2^64 - 1024.
  if (kibibytes >= kLimit) return std::nullopt;
  return kibibytes * 1024;
}

std::optional<std::string> list_id_from_header(std::string_view value) {
  // The last '<' is final: "<a> <b" gives none rather than falling back to a.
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
