#pragma once
// A private Dovecot IMAP server for the session tests: its own configuration, state and
// maildirs in a temporary directory, listening on 127.0.0.1 only (IMAP with STARTTLS and
// implicit-TLS IMAPS on free ports), a self-signed certificate for 127.0.0.1/localhost,
// quota and special-use mailboxes, mail stored as Debian's `mail` user (uid/gid 8; Dovecot
// refuses uid 0 for mail). Started in the constructor (waiting until its ports accept),
// stopped in the destructor.
//
// `Reduced` advertises only IMAP4rev1 LITERAL+ ENABLE after login, hiding MOVE, UIDPLUS,
// CONDSTORE, QRESYNC, IDLE, QUOTA and SPECIAL-USE, so the client takes its fallbacks against
// a real server.
//
// The doveadm helpers change mailboxes behind the client's back (as another client would).
// One object per test suite; tests keep apart by using their own users (add_user).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/net_peers.h"

namespace orlin::testing {

class DovecotPeer {
 public:
  enum class Capabilities { Full, Reduced };

  explicit DovecotPeer(Capabilities caps = Capabilities::Full);
  ~DovecotPeer();
  DovecotPeer(const DovecotPeer&) = delete;
  DovecotPeer& operator=(const DovecotPeer&) = delete;

  std::uint16_t imap_port() const { return imap_port_; }    // plaintext greeting, STARTTLS
  std::uint16_t imaps_port() const { return imaps_port_; }  // TLS from the first byte
  // The server certificate's SHA-256 fingerprint, 64 lowercase hex digits.
  const std::string& cert_fingerprint_hex() const { return fingerprint_; }
  bool running() const;
  // Stops the server with every process it started (connections drop, the ports refuse)
  // and starts it again on the same ports and mailboxes; start() is true once it accepts.
  void stop();
  bool start();
  // The server's folder: dovecot.conf, tls/cert.pem, log/dovecot.log, home/<user>/Maildir.
  const std::filesystem::path& root() const { return dir_.path(); }

  // Adds a user with password `password_of(name)` and an empty mail store; returns the name.
  std::string add_user(const std::string& name);
  static std::string password_of(const std::string& name) { return "pw" + name; }
  // The server's certificate (PEM), for clients that verify it.
  std::filesystem::path cert_path() const { return root() / "tls/cert.pem"; }

  struct Outcome {
    int status = -1;
    std::string output;  // standard output and error
  };
  // Runs doveadm with this server's configuration; `input` goes to its standard input.
  Outcome doveadm(const std::vector<std::string>& args, const std::string& input = "") const;
  // doveadm save: stores `message` in `mailbox` of `user`; true on success.
  bool save(const std::string& user, const std::string& mailbox, const std::string& message) const;

 private:
  TempDir dir_;
  std::uint16_t imap_port_ = 0;
  std::uint16_t imaps_port_ = 0;
  std::string fingerprint_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orlin::testing
