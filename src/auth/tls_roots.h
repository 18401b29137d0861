#pragma once
// Trust anchors for TLS clients: the compiled-in public root set (Mozilla's, embedded at
// build time; no CA path is ever read at run time) and stores built from it.
//
// A `RootStore` is a list of parsed certificates. Copies share the parsed certificates
// (reference-counted by OpenSSL), so taking a fresh store of the compiled-in roots for
// every connection costs a vector copy, not a parse. Immutable certificates; a store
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

  // A fresh store holding every compiled-in public root.
  static RootStore compiled_in();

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

// The DER certificates compiled into the daemon, in bundle order.
std::span<const Der> compiled_in_root_ders();

// The last error on OpenSSL's queue of this thread as text (the queue is cleared);
// `fallback` when the queue is empty.
std::string openssl_error_text(std::string_view fallback = "unknown TLS library error");

}  // namespace orlin::auth
