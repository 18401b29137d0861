/*
 * Converts session-layer results into the provider errors the backend's operations return, and
 * gives those operations shared error copying, log shortcuts and thread id normalising.
 */
#pragma once
// Small shared pieces of the IMAP backend's implementation files. Not part of its interface.

#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "imap/ids.h"
#include "imap/session_error.h"

namespace orlin::imap::backend_detail {

// Takes the result by value so a payload such as a whole message body is moved out, not copied;
// fetch_raw_message wraps its session calls in this so CO_TRY can pass the error straight on.
template <class T>
Result<T, core::ProviderError> mapped(Result<T, SessionError> r) {
  if (!r) return fail(to_provider_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    // A void result has no value to move out, so success is an empty result.
    return {};
  } else {
    return std::move(*r);
  }
}

// The same error again (errors are move-only).
inline core::ProviderError copy_error(const core::ProviderError& e) {
  using K = core::ProviderError::Kind;
  switch (e.kind()) {
    case K::Auth:
      return core::ProviderError::auth(e.detail());
    case K::Network:
      return core::ProviderError::network(e.detail());
    case K::Remote:
      return core::ProviderError::remote(e.detail());
    // The one kind rebuilt without its detail text.
    case K::CursorInvalid:
      return core::ProviderError::cursor_invalid();
    case K::NotFound:
      return core::ProviderError::not_found(e.detail());
    case K::Unsupported:
      return core::ProviderError::unsupported(e.detail());
    case K::Store:
      return core::ProviderError::store(e.detail());
    case K::PreTransport:
      return core::ProviderError::pre_transport(e.detail());
    case K::Certificate:
      return core::ProviderError::certificate(e.detail());
  }
  // Reached only by a kind without a case above, which then turns into Remote.
  return core::ProviderError::remote(e.detail());
}

inline void warn(std::string_view text) { log_line(LogComponent::ImapWarn, text); }
inline void note(std::string_view text) { log_line(LogComponent::Imap, text); }

// Strips one leading "imap/".
inline std::string_view bare_id(std::string_view id) {
  // An id without the prefix passes unchanged, and "imap/imap/x" gives "imap/x". The view still
  // points into the caller's string, which must outlive it.
  if (id.starts_with(ids::kPublishedPrefix)) id.remove_prefix(ids::kPublishedPrefix.size());
  return id;
}

}  // namespace orlin::imap::backend_detail
