/*
 * Renders a provider error in two forms. One joins a fixed prefix for the kind to the raiser's
 * detail; the other gives the kind's name with the detail quoted and escaped. Each looks the kind
 * up in a switch, and CursorInvalid, which has no detail, is the exception in both.
 */
#include "core/provider/error.h"

#include "core/json.h"

namespace orlin::core {
namespace {

// CursorInvalid has no prefix: this sentence is its whole text.
constexpr std::string_view kCursorInvalidText =
    "the sync cursor is invalid or expired and a full resync is required";

std::string_view prefix(ProviderError::Kind kind) {
  using Kind = ProviderError::Kind;
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a prefix. Prefixes that precede a detail end in a colon and a space, since text() adds
  // no separator.
  switch (kind) {
    case Kind::Auth:
      return "authentication failed or token expired: ";
    case Kind::Network:
      return "network error: ";
    case Kind::Remote:
      return "provider rejected the request: ";
    case Kind::CursorInvalid:
      return kCursorInvalidText;
    case Kind::NotFound:
      return "not found: ";
    case Kind::Unsupported:
      return "unsupported by this provider: ";
    case Kind::Store:
      return "local store error: ";
    case Kind::PreTransport:
      return "pre_transport: ";
    case Kind::Certificate:
      return "untrusted certificate: ";
  }
  // Reached only by a value that is no enumerator.
  return {};
}

}  // namespace

std::string_view kind_name(ProviderError::Kind kind) {
  using Kind = ProviderError::Kind;
  switch (kind) {
    case Kind::Auth:
      return "Auth";
    case Kind::Network:
      return "Network";
    case Kind::Remote:
      return "Remote";
    case Kind::CursorInvalid:
      return "CursorInvalid";
    case Kind::NotFound:
      return "NotFound";
    case Kind::Unsupported:
      return "Unsupported";
    case Kind::Store:
      return "Store";
    case Kind::PreTransport:
      return "PreTransport";
    case Kind::Certificate:
      return "Certificate";
  }
  return {};
}

std::string ProviderError::text() const {
  std::string out(prefix(kind_));
  // CursorInvalid carries no detail, so appending is a no-op there.
  out += detail_;
  return out;
}

std::string ProviderError::diagnostic() const {
  std::string out(kind_name(kind_));
  // An empty detail keeps its parentheses, as in Unsupported(""), so CursorInvalid is the one kind
  // shown bare.
  if (kind_ != Kind::CursorInvalid) {
    out += '(';
    out += json::quote_debug(detail_);
    out += ')';
  }
  return out;
}

}  // namespace orlin::core
