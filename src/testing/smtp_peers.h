#pragma once
// SMTP peers for the submission tests, on 127.0.0.1 only:
//  * `ScriptedSmtpServer`: an in-process server on port 0 that plays a byte-exact script
//    on every connection it accepts and records what the client sent. It runs as tasks on
//    the executor it is given, so a test that drives its own io_context (and a manual
//    clock) controls both sides: nothing happens between two settles.
//  * `AiosmtpdPeer`: the real aiosmtpd (run with the system Python) with STARTTLS or
//    implicit TLS, AUTH PLAIN and LOGIN against one user, counting connections and
//    delivered messages, and able to drop the connection after the message data or close
//    it in an orderly way before answering it.
// Each object is used by one test thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "testing/net_peers.h"

namespace orlin::testing {

// One step of a scripted SMTP conversation.
struct SmtpStep {
  enum class Kind {
    Send,      // write `bytes`
    ReadLine,  // read one line up to LF and record it
    ReadData,  // read up to and including CRLF "." CRLF and record it as one entry
    Close,     // orderly end (TCP FIN); the client sees the end of the stream
    Reset,     // abortive close (TCP RST); the client sees an I/O error
    Hang,      // say nothing more; record what arrives until the client goes away
    Pause,     // wait until the test calls resume(), then go on with the script
  };
  Kind kind = Kind::Send;
  std::string bytes;
};

namespace smtp_script {
SmtpStep send(std::string bytes);
SmtpStep read_line();
SmtpStep read_data();
SmtpStep close();
SmtpStep reset();
SmtpStep hang();
SmtpStep pause();
}  // namespace smtp_script

class ScriptedSmtpServer {
 public:
  // Listens on 127.0.0.1:0 at once; accepts when the executor runs.
  ScriptedSmtpServer(boost::asio::any_io_executor ex, std::vector<SmtpStep> script);
  ~ScriptedSmtpServer();
  ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
  ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

  std::uint16_t port() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // What the client of connection `i` sent: each line read (with its line ending), each
  // message data as one entry, and what arrived during a Hang or after the script ended.
  std::vector<std::string> received(std::size_t i = 0) const;
  // Whether connection `i` has reached a Hang step (the client is waiting on silence).
  bool hanging(std::size_t i = 0) const;
  // Whether connection `i` has seen the client go away (end of stream or error).
  bool client_gone(std::size_t i = 0) const;
  // Whether connection `i` waits at a Pause step, and letting it go on.
  bool paused(std::size_t i = 0) const;
  void resume(std::size_t i = 0);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The real aiosmtpd on 127.0.0.1.
class AiosmtpdPeer {
 public:
  enum class Security { StartTls, ImplicitTls };
  enum class AfterData {
    Answer,       // deliver and answer 250
    Drop,         // record the message as delivered, then reset the connection unanswered
    CloseQuietly  // record the message as delivered, then close in an orderly way unanswered
  };
  struct Options {
    Security security = Security::StartTls;
    AfterData after_data = AfterData::Answer;
    std::string user = "alice@mail.test";
    std::string password = "alice-pw";
    bool login_only = false;  // advertise AUTH LOGIN without PLAIN
    // Recipients at this domain are refused with 550 (to test partial refusals).
    std::string refused_domain = "refused.test";
  };

  // Starts the peer with a certificate for 127.0.0.1 and localhost issued by `pki`.
  AiosmtpdPeer(const TestPki& pki, Options options);
  AiosmtpdPeer(const AiosmtpdPeer&) = delete;
  AiosmtpdPeer& operator=(const AiosmtpdPeer&) = delete;
  ~AiosmtpdPeer();

  std::uint16_t port() const { return port_; }
  // The leaf the peer presents (its SHA-256 is the loopback fingerprint to confirm).
  const TestCert& leaf() const { return leaf_; }

  // TCP connections the peer accepted.
  std::size_t connections() const;

  struct Delivery {
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    bool tls = false;
    std::string data;  // the message as the server received it (dot-stuffing undone)
  };
  // Messages received in full, in arrival order.
  std::vector<Delivery> deliveries() const;

 private:
  TempDir dir_;
  TestCert leaf_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orlin::testing
