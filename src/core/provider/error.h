#pragma once
// The one error type of every mail-provider operation.
//
// The kind tells callers how to react (start a scope over on CursorInvalid, retry or drop a
// queued task by kind); `text()` is what reaches standard error and the host's events.
// Every kind but CursorInvalid carries a text supplied by whoever raises it. An error owns
// its text and is moved, never copied or compared.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace orlin::core {

class ProviderError {
 public:
  enum class Kind : std::uint8_t {
    Auth,
    Network,
    Remote,
    CursorInvalid,
    NotFound,
    Unsupported,
    Store,
    PreTransport,
    Certificate,
  };

  // Builders. They are plain functions of type ProviderError(*)(std::string), so a factory
  // can keep one (e.g. &ProviderError::certificate) and make the error later.
  static ProviderError auth(std::string detail) { return {Kind::Auth, std::move(detail)}; }
  static ProviderError network(std::string detail) { return {Kind::Network, std::move(detail)}; }
  static ProviderError remote(std::string detail) { return {Kind::Remote, std::move(detail)}; }
  static ProviderError cursor_invalid() { return {Kind::CursorInvalid, {}}; }
  static ProviderError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static ProviderError unsupported(std::string detail) {
    return {Kind::Unsupported, std::move(detail)};
  }
  static ProviderError store(std::string detail) { return {Kind::Store, std::move(detail)}; }
  static ProviderError pre_transport(std::string detail) {
    return {Kind::PreTransport, std::move(detail)};
  }
  static ProviderError certificate(std::string detail) {
    return {Kind::Certificate, std::move(detail)};
  }

  ProviderError(ProviderError&&) noexcept = default;
  ProviderError& operator=(ProviderError&&) noexcept = default;
  ProviderError(const ProviderError&) = delete;
  ProviderError& operator=(const ProviderError&) = delete;
  ~ProviderError() = default;

  Kind kind() const { return kind_; }
  // The text the raiser supplied; empty for CursorInvalid.
  const std::string& detail() const { return detail_; }

  // The fixed English prefix of the kind followed by the detail, copied unchanged; for
  // CursorInvalid one fixed sentence.
  std::string text() const;
  // For internal assertion messages only: `CursorInvalid`, or e.g. `Remote("quota")` with
  // the detail quoted and escaped.
  std::string diagnostic() const;

 private:
  ProviderError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The case name as written in diagnostics ("Auth", "PreTransport", ...).
std::string_view kind_name(ProviderError::Kind kind);

}  // namespace orlin::core
