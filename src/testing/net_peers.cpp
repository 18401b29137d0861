/*
 * Supplies what tests of network clients need on the local machine: scratch directories, child
 * processes, ports, freshly signed certificates and peers to talk to. Real proxies and a TLS
 * server run as child processes with their files and logs in a temporary directory, and their
 * constructors return only when the server accepts connections or has reported its port. The
 * in-process HTTPS peer runs coroutines on its own thread and plays back queued answers, sharing
 * the queue and the request record with the test under a mutex. Setup failures that are detected
 * go to `die`, which aborts the whole test binary.
 */
#include "testing/net_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>

// posix_spawnp takes the environment as an argument; passing this one gives the child the test's
// own.
extern char** environ;

namespace orlin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A peer that cannot be set up leaves the test binary nothing sensible to do.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "net peers: %s\n", what.c_str());
  std::abort();
}
}  // namespace

// ---- temporary directories and processes ----

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orlin-net-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the writable buffer, and the real path is known
  // only after the call.
  if (!mkdtemp(tmpl.data())) die("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw on a file system error, which would end the program if it
  // left a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  const auto p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out << content;
  // The stream closes on leaving the function, so the content is written out before the caller
  // hands the path to a child process.
  return p;
}

ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The actions run in the order added. Descriptor 1 must already be the log here, or stderr would
  // go to the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own: a server's worker processes (Dovecot's imap and login
  // processes) can outlive their master, and stopping the server must take them too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // These pointers lead into the strings of `argv`, which must stay unchanged until the spawn call
  // returns. The closing null marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() {
  // With a pid of 0 the kill below would signal the test's own process group.
  if (pid_ <= 0) return;
  // A negative pid addresses the whole group, whose id equals the child's pid because it was
  // spawned with group 0.
  kill(-pid_, SIGTERM);
  bool reaped = false;
  // Gives the leader up to 200 waits of 10 ms, about two seconds, to end by itself before the
  // group is killed.
  for (int i = 0; i < 200 && !reaped; ++i) {
    reaped = waitpid(pid_, nullptr, WNOHANG) == pid_;
    if (!reaped) usleep(10'000);
  }
  // Whatever of the group is still there (the leader, or workers it left behind) goes now.
  kill(-pid_, SIGKILL);
  // Collects the killed leader so that it does not stay behind as a zombie; skipped when the loop
  // has already done so.
  if (!reaped) waitpid(pid_, nullptr, 0);
}

// waitpid gives 0 while the child still runs. The call that finds it ended also reaps it, and
// later calls get -1, so the result stays false.
bool ChildProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning because the server about to be started must bind that port itself.
std::uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Tries a real connection every 20 ms until one succeeds or the limit has passed. Each try uses a
// new socket, since one whose connect failed cannot portably be used again. The server sees the
// successful probe as a connection that closes without sending anything.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    usleep(20'000);
  }
  return false;
}

std::optional<std::string> local_host_name() {
  char name[256] = {};
  // The last byte is left out of the size and stays zero, so even a cut-off name is terminated.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  const std::string_view n(name);
  if (n == "localhost" || n.starts_with("127.")) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool only_local = found != nullptr;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    // The family is checked first, so the address is read as IPv4 only when it is IPv4.
    if (a->ai_family != AF_INET || ntohl(in->sin_addr.s_addr) != INADDR_LOOPBACK)
      only_local = false;
  }
  freeaddrinfo(found);
  if (!only_local) return std::nullopt;
  return std::string(name);
}

// ---- certificates ----

namespace {

// Takes over the BIO and frees it. The data pointer leads into the BIO's own buffer, so the text
// is copied out before that.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The context names both certificates because some values are computed from them: "hash" uses the
// subject's public key, and "keyid" copies the issuer's key identifier. Both must therefore be set
// before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("bad extension " + value);
  // Position -1 appends. The certificate keeps a copy, so the extension is freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

std::string TestCert::pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  return bio_text(bio);
}

std::string TestCert::key_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

std::vector<std::uint8_t> TestCert::der() const {
  unsigned char* buf = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, and it must be released
  // with OPENSSL_free.
  const int len = i2d_X509(cert.get(), &buf);
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

std::string TestCert::fingerprint_hex() const {
  const auto d = der();
  unsigned char md[32];
  SHA256(d.data(), d.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    // High half first: byte 0xa7 gives 'a' and then '7', so the 32 bytes become 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Hashes the DER form of the public key alone, not the certificate, so two certificates over the
// same key have the same pin.
std::string TestCert::spki_pin() const {
  unsigned char* buf = nullptr;
  const int len = i2d_PUBKEY(key.get(), &buf);
  unsigned char md[32];
  SHA256(buf, static_cast<std::size_t>(len), md);
  OPENSSL_free(buf);
  unsigned char b64[64];
  // 32 bytes encode to 44 characters and a terminating zero, which fits the buffer and lets it be
  // returned as a C string.
  EVP_EncodeBlock(b64, md, 32);
  return reinterpret_cast<char*>(b64);
}

// Makes a new P-256 key and a certificate for it. With a null `issuer` the certificate is its own
// issuer and is signed with its own key.
TestCert issue_cert(const CertSpec& spec, const TestCert* issuer) {
  TestCert out;
  out.key = std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert = std::shared_ptr<X509>(X509_new(), X509_free);
  X509* x = out.cert.get();
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  std::random_device rd;
  // Two 32-bit random values, the first shifted by 31, stay below 2^63 and make it unlikely that
  // two certificates of one issuer share a serial.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x),
                          (static_cast<std::uint64_t>(rd()) << 31) ^ rd());
  // Both times are offsets in seconds from now, so a negative `not_after` gives a certificate that
  // has already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(spec.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(spec.not_after.count()));
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // For a self-signed certificate this is the certificate itself, so its subject name has to be
  // filled in before it is copied as the issuer name.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  add_ext(x, issuer_cert, NID_basic_constraints,
          spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, issuer_cert, NID_key_usage,
          spec.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  // Certificates issued from this one need the identifier: "keyid:always" below fails if the
  // issuer has none.
  add_ext(x, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(x, issuer_cert, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) add_ext(x, issuer_cert, NID_subject_alt_name, san);
  // Comes last because the signature covers all the fields and extensions set above.
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

TestPki TestPki::make(const std::string& name) {
  TestPki pki;
  CertSpec root;
  root.common_name = name + " Root CA";
  root.is_ca = true;
  pki.root = issue_cert(root, nullptr);
  CertSpec inter;
  inter.common_name = name + " Intermediate CA";
  inter.is_ca = true;
  pki.intermediate = issue_cert(inter, &pki.root);
  return pki;
}

// A leaf signed by the intermediate verifies against the root only if the client also gets the
// intermediate, so a server using one has to send it in its chain.
TestCert TestPki::leaf(const CertSpec& spec, bool from_root) const {
  return issue_cert(spec, from_root ? &root : &intermediate);
}

// ---- real programs ----

TinyProxy::TinyProxy(std::optional<Auth> auth) {
  port_ = free_tcp_port();
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nLogLevel Info\n"
                     "Allow 127.0.0.1\nDisableViaHeader Yes\n";
  // Started as root, the proxy is told to switch to an unprivileged user; another user could not
  // make that switch, so the lines are left out.
  if (getuid() == 0) conf = "User nobody\nGroup nogroup\n" + conf;
  if (auth) conf += "BasicAuth " + auth->user + " " + auth->password + "\n";
  const auto path = dir_.write("tinyproxy.conf", conf);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", path.string()},
      dir_.path() / "tinyproxy.log");
  if (!wait_for_port(port_)) die("tinyproxy did not start");
}

MicroSocks::MicroSocks(std::optional<Auth> auth) {
  port_ = free_tcp_port();
  std::vector<std::string> argv{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // The credentials are passed only when given; without them the proxy asks for no login.
  if (auth) {
    argv.insert(argv.end(), {"-u", auth->user, "-P", auth->password});
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv), dir_.path() / "microsocks.log");
  if (!wait_for_port(port_)) die("microsocks did not start");
}

OpensslServer::OpensslServer(const TestCert& leaf, const std::vector<TestCert>& chain) {
  const auto cert = dir_.write("leaf.pem", leaf.pem());
  const auto key = dir_.write("leaf.key", leaf.key_pem());
  // Port 0 lets the server choose a free port itself, so no port has to be picked beforehand; the
  // loop below learns it from the log.
  std::vector<std::string> argv{"openssl",     "s_server", "-accept",    "127.0.0.1:0", "-cert",
                                cert.string(), "-key",     key.string(), "-www"};
  if (!chain.empty()) {
    std::string pem;
    for (const auto& c : chain) pem += c.pem();
    argv.push_back("-cert_chain");
    argv.push_back(dir_.write("chain.pem", pem).string());
  }
  const auto log = dir_.path() / "s_server.log";
  process_ = std::make_unique<ChildProcess>(std::move(argv), log);
  // s_server reports the port it bound: "ACCEPT 127.0.0.1:<port>".
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // Opened again on each round, because the child is still writing the log and the line may not
    // be there yet.
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      const auto at = line.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 17)));
        return;
      }
    }
    usleep(20'000);
  }
  die("openssl s_server did not start");
}

// ---- in-process HTTPS peer ----

struct FakeHttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::mutex mutex;
  std::deque<Answer> answers;
  std::optional<Answer> last_answer;
  std::vector<std::string> requests;
  std::vector<std::shared_ptr<asio::ssl::stream<tcp::socket>>> held;

  // The last answer taken is remembered and repeated once the queue is empty: with A and B queued,
  // three requests get A, B and B. The 500 is sent only if no answer has been queued before the
  // request.
  Answer next_answer() {
    std::lock_guard lock(mutex);
    if (!answers.empty()) {
      last_answer = answers.front();
      answers.pop_front();
    }
    return last_answer.value_or(
        Answer{"HTTP/1.1 500 Internal Server Error\r\n\r\nno answer queued"});
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, token);
    if (hec) co_return;
    std::string request;
    auto [rec, n] =
        co_await asio::async_read_until(*stream, asio::dynamic_buffer(request), "\r\n\r\n", token);
    if (rec) co_return;
    // A body announced by Content-Length is read too (the clients under test send one).
    std::size_t want = n;
    // Only this copy is lowercased for the search; the recorded request keeps its bytes as sent.
    std::string lower = request.substr(0, n);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      // `want` is the length of head and body together: a head of 120 bytes and a Content-Length
      // of 30 make 150. The 15 skips "content-length:", and stoul skips the blank after it.
      want += std::stoul(lower.substr(at + 15));
    }
    while (request.size() < want) {
      char buf[4096];
      auto [ec2, got] = co_await stream->async_read_some(asio::buffer(buf), token);
      if (ec2) break;
      request.append(buf, got);
    }
    {
      std::lock_guard lock(mutex);
      // Recorded before the answer is written, so a client that has its answer will find its
      // request in `requests()`.
      requests.push_back(request);
    }
    const Answer answer = next_answer();
    auto [wec, written] = co_await asio::async_write(*stream, asio::buffer(answer.bytes), token);
    (void)written;
    if (wec) co_return;
    if (answer.keep_open) {
      // Keeps the stream alive after the coroutine ends; otherwise the connection would close with
      // its last owner.
      held.push_back(stream);
      co_return;
    }
    if (answer.close_notify) {
      co_await stream->async_shutdown(token);
    }
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    constexpr auto token = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(token);
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpsServer::FakeHttpsServer(const TestCert& leaf, const std::vector<TestCert>& chain)
    : impl_(std::make_unique<Impl>()) {
  SSL_CTX* ctx = impl_->tls.native_handle();
  SSL_CTX_use_certificate(ctx, leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx, leaf.key.get());
  for (const auto& c : chain) {
    // The context takes over one reference to each chain certificate, while the TestCert keeps its
    // own. Without the extra count both would release the same one.
    X509_up_ref(c.cert.get());
    SSL_CTX_add_extra_chain_cert(ctx, c.cert.get());
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Gives the loop work before the thread enters `run`, which would otherwise return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeHttpsServer::~FakeHttpsServer() {
  // Ends the loop even while connections wait for data, so that the join can finish; the Impl is
  // destroyed only after the thread is gone.
  impl_->io.stop();
  impl_->thread.join();
}

void FakeHttpsServer::queue(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.push_back(std::move(answer));
}

std::vector<std::string> FakeHttpsServer::requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace orlin::testing
