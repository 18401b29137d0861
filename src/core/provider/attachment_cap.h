#pragma once
// The largest attachment handed to the host, and how a provider refuses a larger one.
//
// The host is told one text for an attachment over the cap, whether its bytes were counted
// or the provider refused it without reading them all (from the size the server gave, or
// by stopping its stream at the cap). Pure; any thread.

#include <cstdint>
#include <string_view>

#include "core/provider/error.h"

namespace orlin::core {

inline constexpr std::uint64_t kAttachmentDownloadCap = 26'214'400;
inline constexpr std::string_view kAttachmentOverCapText = "attachment exceeds 25 MiB download cap";

// The refusal of an attachment over the cap by a provider that does not download it.
inline ProviderError attachment_over_cap() {
  return ProviderError::unsupported(std::string(kAttachmentOverCapText));
}

inline bool is_attachment_over_cap(const ProviderError& e) {
  return e.kind() == ProviderError::Kind::Unsupported && e.detail() == kAttachmentOverCapText;
}

}  // namespace orlin::core
