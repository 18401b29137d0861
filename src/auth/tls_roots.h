#pragma once
// Trust anchors for TLS clients: the public roots, which are the operating system's trust
// store (the anchors every other program on the machine trusts, kept current by the
// distribution), and stores built from them.
//
// The public roots are read once, on first use, through OpenSSL's default verify paths
// (its compiled-in certificate file and directory, or SSL_CERT_FILE / SSL_CERT_DIR where
// the environment sets them, as for every OpenSSL program); no path comes from our input.
//
// A `RootStore` is a list of parsed certificates. Copies share the parsed certificates
// (reference-counted by OpenSSL), so taking a fresh store of the public roots for every
// connection costs a vector copy, not a parse. Immutable certificates; a store
// itself is a plain value used by one caller at a time.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace orlin::auth {

// One certificate in its DER encoding.
using Der = std::vector<std::uint8_t>;

class RootStore {
 public:
  RootStore() = default;

  // A fresh store holding every public root (empty when the system has none).
  static RootStore public_roots();

  // Parses `der` and adds it; the error is the TLS library's description of the fault.
  Result<void, std::string> add_der(std::span<const std::uint8_t> der);

  std::size_t size() const { return certs_.size(); }
  const std::vector<std::shared_ptr<X509>>& certs() const { return certs_; }

  // A new X509_STORE holding every certificate (caller owns it); nullptr when OpenSSL
  // cannot allocate one.
  X509_STORE* make_x509_store() const;

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// The last error on OpenSSL's queue of this thread as text (the queue is cleared);
// `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown TLS library error");

}  // namespace orlin::auth
