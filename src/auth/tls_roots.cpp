#include "auth/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

namespace orlin::auth {

namespace detail {
extern const unsigned char kPublicRootsPem[];
extern const std::size_t kPublicRootsPemSize;
}  // namespace detail

namespace {

std::shared_ptr<X509> own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

struct CompiledRoots {
  std::vector<Der> ders;
  std::vector<std::shared_ptr<X509>> certs;
};

const CompiledRoots& compiled_roots() {
  static const CompiledRoots roots = [] {
    CompiledRoots out;
    BIO* bio =
        BIO_new_mem_buf(detail::kPublicRootsPem, static_cast<int>(detail::kPublicRootsPemSize));
    for (;;) {
      X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (!x) break;
      unsigned char* buf = nullptr;
      const int len = i2d_X509(x, &buf);
      if (len > 0) {
        out.ders.emplace_back(buf, buf + len);
        out.certs.push_back(own(x));
      } else {
        X509_free(x);
      }
      OPENSSL_free(buf);
    }
    ERR_clear_error();  // the end of the bundle leaves a "no start line" behind
    BIO_free(bio);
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

RootStore RootStore::compiled_in() {
  RootStore s;
  s.certs_ = compiled_roots().certs;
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

std::span<const Der> compiled_in_root_ders() { return compiled_roots().ders; }

}  // namespace orlin::auth
