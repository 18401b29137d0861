#include "auth/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace orlin::auth {

namespace {

std::shared_ptr<X509> own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// The system's anchors as OpenSSL finds them by default: the certificates of its default
// certificate file (Debian's is the whole ca-certificates bundle).
const std::vector<std::shared_ptr<X509>>& system_roots() {
  static const std::vector<std::shared_ptr<X509>> roots = [] {
    std::vector<std::shared_ptr<X509>> out;
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return out;
    X509_STORE_set_default_paths(store);
    STACK_OF(X509)* certs = X509_STORE_get1_all_certs(store);
    if (certs != nullptr) {
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* x = sk_X509_value(certs, i);
        X509_up_ref(x);
        out.push_back(own(x));
      }
      sk_X509_pop_free(certs, X509_free);
    }
    X509_STORE_free(store);
    ERR_clear_error();  // a missing default file or directory is no fault of ours
    return out;
  }();
  return roots;
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(last);
  return reason ? std::string(reason) : std::string(buf);
}

RootStore RootStore::public_roots() {
  RootStore s;
  s.certs_ = system_roots();
  return s;
}

Result<void, std::string> RootStore::add_der(std::span<const std::uint8_t> der) {
  ERR_clear_error();
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return fail(openssl_error_text("not a certificate"));
  certs_.push_back(own(x));
  return {};
}

X509_STORE* RootStore::make_x509_store() const {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (const auto& c : certs_) {
    // A duplicate of a root already present is not a fault.
    X509_STORE_add_cert(store, c.get());
  }
  ERR_clear_error();
  return store;
}

}  // namespace orlin::auth
