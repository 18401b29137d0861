/*
 * Provides two SMTP peers with different ways of reporting to the test. The scripted one accepts
 * connections in one coroutine and starts another for each, all playing the same script and
 * recording into a per-connection record that the accessors look up by index. The aiosmtpd one is
 * a child process that reports through files in its output directory: a readiness marker, a
 * connection log and one file per message. Those files are read afresh on each query, so results
 * grow as the peer works.
 */
#include "testing/smtp_peers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orlin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Makes a failed operation yield an error code to test rather than throw out of a detached
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "smtp peers: %s\n", what.c_str());
  std::abort();
}

}  // namespace

namespace smtp_script {
SmtpStep send(std::string bytes) { return {SmtpStep::Kind::Send, std::move(bytes)}; }
SmtpStep read_line() { return {SmtpStep::Kind::ReadLine, {}}; }
SmtpStep read_data() { return {SmtpStep::Kind::ReadData, {}}; }
SmtpStep close() { return {SmtpStep::Kind::Close, {}}; }
SmtpStep reset() { return {SmtpStep::Kind::Reset, {}}; }
SmtpStep hang() { return {SmtpStep::Kind::Hang, {}}; }
SmtpStep pause() { return {SmtpStep::Kind::Pause, {}}; }
}  // namespace smtp_script

// ---- the scripted server ----

struct ScriptedSmtpServer::State {
  // Shared by the list in State and the coroutine serving it, so what was recorded can still be
  // read after the conversation is over.
  struct Conn {
    explicit Conn(tcp::socket s)
        : socket(std::move(s)), pause_timer(socket.get_executor()) {}
    tcp::socket socket;
    asio::steady_timer pause_timer;  // a Pause waits on it; resume() cancels it
    bool paused = false;
    std::string buffer;  // read but not yet recorded
    std::vector<std::string> received;
    bool hanging = false;
    bool gone = false;
  };

  explicit State(const asio::any_io_executor& ex) : acceptor(ex) {}

  tcp::acceptor acceptor;
  std::vector<SmtpStep> script;
  // In order of acceptance and never shortened, so an index given to the accessors keeps meaning
  // the same connection.
  std::deque<std::shared_ptr<Conn>> conns;
  bool stopped = false;

  // Records what arrives until the client goes away.
  static asio::awaitable<void> drain(std::shared_ptr<Conn> c) {
    // Bytes read beyond the last delimiter are recorded first, which keeps the record in the order
    // of arrival.
    if (!c->buffer.empty()) c->received.push_back(std::exchange(c->buffer, {}));
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), kTuple);
      // Each entry is whatever one read returned, so its boundaries mean nothing; a test should
      // join such entries before comparing.
      if (n > 0) c->received.emplace_back(chunk, n);
      if (ec) break;
    }
    c->gone = true;
  }

  // Holding `self` keeps the script alive while the loop refers to its steps, even after the
  // server object is gone.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Conn> c) {
    for (const SmtpStep& step : self->script) {
      switch (step.kind) {
        case SmtpStep::Kind::Send: {
          auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(step.bytes), kTuple);
          (void)n;
          if (ec) {
            c->gone = true;
            co_return;
          }
          break;
        }
        case SmtpStep::Kind::ReadLine:
        case SmtpStep::Kind::ReadData: {
          // The delimiter is included in n and in the record: "Hi\r\n.\r\n" is one entry of 7
          // bytes, its closing dot line included.
          const std::string_view end =
              step.kind == SmtpStep::Kind::ReadLine ? std::string_view("\n") : "\r\n.\r\n";
          auto [ec, n] = co_await asio::async_read_until(
              c->socket, asio::dynamic_buffer(c->buffer), std::string(end), kTuple);
          if (ec) {
            // An unfinished line or message is still recorded, so a test can see how far the
            // client got.
            if (!c->buffer.empty()) c->received.push_back(std::exchange(c->buffer, {}));
            c->gone = true;
            co_return;
          }
          c->received.push_back(c->buffer.substr(0, n));
          // Only the consumed part goes; commands the client sent ahead stay for the next read
          // step.
          c->buffer.erase(0, n);
          break;
        }
        case SmtpStep::Kind::Close: {
          boost::system::error_code ignored;
          // Only the sending side is shut, and reading goes on until the client leaves. Closing
          // outright with unread input could make TCP send a reset instead of an orderly end.
          c->socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_await drain(c);
          co_return;
        }
        case SmtpStep::Kind::Reset: {
          boost::system::error_code ignored;
          // Lingering with a zero timeout makes the close below send RST rather than FIN.
          c->socket.set_option(asio::socket_base::linger(true, 0), ignored);
          c->socket.close(ignored);
          c->gone = true;
          co_return;
        }
        case SmtpStep::Kind::Pause: {
          c->paused = true;
          // The timer can't expire by itself in practice, so only a cancel from resume() or from
          // the destructor ends the wait.
          c->pause_timer.expires_at(asio::steady_timer::time_point::max());
          auto [ec] = co_await c->pause_timer.async_wait(kTuple);
          (void)ec;
          c->paused = false;
          // The destructor's cancel looks just like a resume; this check keeps the script from
          // going on with a closed socket.
          if (self->stopped) co_return;
          break;
        }
        case SmtpStep::Kind::Hang: {
          c->hanging = true;
          co_await drain(c);
          co_return;
        }
      }
    }
    // A script that runs out leaves the connection open and recording, as Hang does but without
    // setting `hanging`.
    co_await drain(c);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      // The flag covers an accept that had already succeeded when the destructor ran but whose
      // coroutine resumes only afterwards.
      if (ec || self->stopped) co_return;
      auto c = std::make_shared<Conn>(std::move(socket));
      self->conns.push_back(c);
      // Not awaited, so several connections can be in progress at once, each at its own step.
      asio::co_spawn(self->acceptor.get_executor(), serve(self, c), asio::detached);
    }
  }
};

ScriptedSmtpServer::ScriptedSmtpServer(asio::any_io_executor ex, std::vector<SmtpStep> script)
    : state_(std::make_shared<State>(ex)) {
  state_->script = std::move(script);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(ep);
  // From here the system queues incoming connections, so a client may connect before the executor
  // has run the accept loop.
  state_->acceptor.listen();
  asio::co_spawn(ex, State::accept_loop(state_), asio::detached);
}

// The coroutines hold their own reference to State and end later, when the executor next runs
// them. The flag is set before the closes and cancels so that each one finds it on waking.
ScriptedSmtpServer::~ScriptedSmtpServer() {
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  for (auto& c : state_->conns) {
    c->socket.close(ignored);
    c->pause_timer.cancel();
  }
}

std::uint16_t ScriptedSmtpServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::size_t ScriptedSmtpServer::connections() const { return state_->conns.size(); }

// Returns a copy, so a test's snapshot doesn't change as more arrives. An index not yet accepted
// gives an empty list, which looks the same as a silent client.
std::vector<std::string> ScriptedSmtpServer::received(std::size_t i) const {
  if (i >= state_->conns.size()) return {};
  return state_->conns[i]->received;
}

// Stays true once set, even after the client has gone; client_gone() tells the two states apart.
bool ScriptedSmtpServer::hanging(std::size_t i) const {
  return i < state_->conns.size() && state_->conns[i]->hanging;
}

bool ScriptedSmtpServer::client_gone(std::size_t i) const {
  return i < state_->conns.size() && state_->conns[i]->gone;
}

bool ScriptedSmtpServer::paused(std::size_t i) const {
  return i < state_->conns.size() && state_->conns[i]->paused;
}

// A resume isn't remembered: called before the script reaches its Pause, it has no effect on that
// later wait. Wait for paused() first.
void ScriptedSmtpServer::resume(std::size_t i) {
  if (i >= state_->conns.size()) return;
  state_->conns[i]->paused = false;  // at once, so that a wait for the next pause is a wait
  state_->conns[i]->pause_timer.cancel();
}

// ---- aiosmtpd ----

namespace {

// A file that can't be opened reads as an empty string, which lets connections() answer 0 before
// the log exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

AiosmtpdPeer::AiosmtpdPeer(const TestPki& pki, Options options) {
  leaf_ = pki.leaf(CertSpec{.common_name = "127.0.0.1",
                            .dns_names = {"localhost"},
                            .ip_addresses = {"127.0.0.1"}});
  // The file holds the leaf and its issuer but not the root, which the client needs from elsewhere
  // to verify the chain.
  const auto cert = dir_.write("leaf.pem", leaf_.pem() + pki.intermediate.pem());
  const auto key = dir_.write("leaf.key", leaf_.key_pem());
  const auto out = dir_.path() / "out";
  std::filesystem::create_directories(out);
  port_ = free_tcp_port();
  std::vector<std::string> argv{"/usr/bin/python3", ORLIN_SMTP_PEER_SCRIPT,
                                "--port",           std::to_string(port_),
                                "--cert",           cert.string(),
                                "--key",            key.string(),
                                "--outdir",         out.string(),
                                "--user",           options.user,
                                "--password",       options.password,
                                "--refused-domain", options.refused_domain};
  if (options.security == Security::ImplicitTls) argv.push_back("--implicit-tls");
  if (options.login_only) argv.push_back("--login-only");
  argv.push_back("--after-data");
  switch (options.after_data) {
    case AfterData::Answer:
      argv.push_back("answer");
      break;
    case AfterData::Drop:
      argv.push_back("drop");
      break;
    case AfterData::CloseQuietly:
      argv.push_back("close");
      break;
  }
  process_ = std::make_unique<ChildProcess>(std::move(argv), dir_.path() / "peer.log");
  // The script writes "ready" once it listens; connecting to probe the port would count.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(out / "ready")) {
    // A peer that has exited is reported at once instead of after the 30 seconds, with its log in
    // the message.
    if (!process_->running() || std::chrono::steady_clock::now() > give_up) {
      die("aiosmtpd did not start: " + read_file(dir_.path() / "peer.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The process is declared after the directory and so is destroyed first, before the files it uses
// are removed.
AiosmtpdPeer::~AiosmtpdPeer() = default;

std::size_t AiosmtpdPeer::connections() const {
  const std::string log = read_file(dir_.path() / "out" / "connections");
  // Counts line ends, so each connection must add one full line; a last line without its newline
  // isn't counted yet.
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

std::vector<AiosmtpdPeer::Delivery> AiosmtpdPeer::deliveries() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "out")) {
    // The readiness marker and the connection log share this directory and must be passed over.
    if (entry.path().extension() == ".msg") files.push_back(entry.path());
  }
  // Directory iteration has no defined order, so the order of deliveries rests on the file names
  // sorting as text.
  std::sort(files.begin(), files.end());
  std::vector<Delivery> out;
  for (const auto& f : files) {
    const std::string text = read_file(f);
    // The first empty line splits the headers from the message; later empty lines belong to the
    // message.
    const std::size_t blank = text.find("\n\n");
    if (blank == std::string::npos) die("malformed delivery file " + f.string());
    Delivery d;
    std::istringstream head(text.substr(0, blank));
    std::string line;
    while (std::getline(head, line)) {
      const std::size_t colon = line.find(": ");
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, colon);
      const std::string value = line.substr(colon + 2);
      if (key == "mail-from") d.mail_from = value;
      if (key == "tls") d.tls = value == "1";
      if (key == "rcpt-to") {
        std::size_t start = 0;
        // For "a@x,b@y" the comma at 3 gives "a@x" and moves start to 4; no further comma is
        // found, so the rest, "b@y", is taken and the loop ends. An empty value gives no
        // recipients.
        while (start <= value.size() && !value.empty()) {
          const std::size_t comma = value.find(',', start);
          d.rcpt_to.push_back(value.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
    d.data = text.substr(blank + 2);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace orlin::testing
