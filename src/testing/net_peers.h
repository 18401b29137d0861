#pragma once
// Network peers for the tests of the trust path, each on 127.0.0.1 only and stopped when
// its object goes:
//  * `TestPki`: certificates made in memory (a CA, intermediates, leaves with chosen names
//    and validity, self-signed ones) with their PEM and DER forms.
//  * real programs: `TinyProxy` (HTTP CONNECT, optional Basic auth), `MicroSocks` (SOCKS5,
//    optional user/password), `OpensslServer` (`openssl s_server` presenting a chosen
//    chain).
//  * `FakeHttpsServer`: an in-process HTTPS/1.1 peer on its own thread that records each
//    request's bytes and answers with scripted raw bytes (so framing faults can be shown),
//    optionally keeping the connection open after its answer.
//
// Programs are started without a shell, in a private temporary directory, and waited for
// until their port accepts connections (a readiness check, not a timing assumption).
// Thread-safety: each object is used by one test thread; FakeHttpsServer's record is
// guarded.

#include <openssl/types.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orlin::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(std::string_view name) const { return path_ / std::string(name); }
  // Writes `content` to path()/name and returns the full path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A child process started without a shell; SIGTERM then SIGKILL and reaped on destruction.
class ChildProcess {
 public:
  // Standard output and error go to `log_file` (created); standard input is /dev/null.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
};

// A port that was free a moment ago (for programs that cannot take port 0).
std::uint16_t free_tcp_port();
// Waits until 127.0.0.1:port accepts a connection; false after `limit`.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The machine's own name when it resolves to 127.0.0.1 and nothing else (most hosts map it
// in /etc/hosts): a host that is not a loopback literal yet never leaves 127.0.0.1. None
// when it resolves otherwise; tests that need it skip.
std::optional<std::string> local_host_name();

// ---- certificates ----

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;

  std::string pem() const;
  std::string key_pem() const;
  std::vector<std::uint8_t> der() const;
  // SHA-256 of the DER, lowercase hex (the loopback fingerprint's wire form).
  std::string fingerprint_hex() const;
  // SHA-256 of the SubjectPublicKeyInfo, standard base64 (a public-key pin).
  std::string spki_pin() const;
};

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  bool is_ca = false;
  // Validity relative to now.
  std::chrono::seconds not_before = -std::chrono::hours(1);
  std::chrono::seconds not_after = std::chrono::hours(24);
};

// Issues a certificate with a fresh P-256 key; self-signed when `issuer` is null.
TestCert issue_cert(const CertSpec& spec, const TestCert* issuer);

// A root CA, an intermediate CA under it, and helpers to make leaves.
struct TestPki {
  TestCert root;
  TestCert intermediate;

  static TestPki make(const std::string& name = "Orlin Test");
  // A leaf for 127.0.0.1 and localhost issued by the intermediate (or by the root).
  TestCert leaf(const CertSpec& spec, bool from_root = false) const;
};

// ---- real programs ----

class TinyProxy {
 public:
  struct Auth {
    std::string user;
    std::string password;
  };
  explicit TinyProxy(std::optional<Auth> auth = std::nullopt);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class MicroSocks {
 public:
  struct Auth {
    std::string user;
    std::string password;
  };
  explicit MicroSocks(std::optional<Auth> auth = std::nullopt);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// `openssl s_server -www` on 127.0.0.1 presenting `leaf` and then `chain` in order.
class OpensslServer {
 public:
  OpensslServer(const TestCert& leaf, const std::vector<TestCert>& chain);
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// ---- in-process HTTPS peer ----

class FakeHttpsServer {
 public:
  struct Answer {
    std::string bytes;         // written as is after the request was read
    bool keep_open = false;    // leave the connection open after the answer
    bool close_notify = true;  // end with the TLS closing alert (false: just drop TCP)
  };

  // Serves TLS with `leaf` (and `chain` after it) on 127.0.0.1:0.
  FakeHttpsServer(const TestCert& leaf, const std::vector<TestCert>& chain = {});
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Answers for the next connections, in order; the last one repeats.
  void queue(Answer answer);
  // The request bytes received so far, one entry per connection.
  std::vector<std::string> requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace orlin::testing
