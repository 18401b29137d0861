/*
 * Runs Radicale as a child process over TLS, configured wholly from files written into this
 * object's temporary directory. The constructor picks a port, writes the certificate, key, users
 * and configuration, starts the interpreter and returns once the port accepts connections.
 * Calendars are added later by writing directories into the same storage tree, without any request
 * to the server.
 */
#include "testing/radicale_peer.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orlin::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "radicale peer: %s\n", what.c_str());
  std::abort();
}

}  // namespace

RadicalePeer::RadicalePeer(const TestCert& leaf, const std::vector<TestCert>& chain,
                           std::vector<std::pair<std::string, std::string>> users) {
  port_ = free_tcp_port();
  std::string pem = leaf.pem();
  // The leaf comes first and the others follow in the order given, as a TLS server expects of a
  // chain file.
  for (const auto& c : chain) pem += c.pem();
  const auto cert = dir_.write("server.pem", pem);
  const auto key = dir_.write("server.key", leaf.key_pem());
  std::string htpasswd;
  for (const auto& [name, password] : users) htpasswd += name + ":" + password + "\n";
  const auto users_file = dir_.write("users", htpasswd);
  const auto storage = dir_.path() / "collections";
  std::filesystem::create_directories(storage / "collection-root");
  const std::string conf =
      "[server]\nhosts = 127.0.0.1:" + std::to_string(port_) +
      "\nmax_connections = 20\ntimeout = 30\nssl = True\ncertificate = " + cert.string() +
      "\nkey = " + key.string() +
      "\n\n[auth]\ntype = htpasswd\nhtpasswd_filename = " + users_file.string() +
      "\nhtpasswd_encryption = plain\ndelay = 0\n\n[rights]\ntype = owner_only\n\n"
      "[storage]\nfilesystem_folder = " +
      storage.string() +
      "\n\n[web]\ntype = none\n\n[logging]\nlevel = warning\nmask_passwords = True\n";
  const auto conf_file = dir_.write("radicale.conf", conf);
  // Debian's interpreter: it sees the Debian radicale package.
  process_ =
      std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-m", "radicale",
                                                              "--config", conf_file.string()},
                                     dir_.path() / "radicale.log");
  // Aborting runs no destructors, so the directory and the log named in the message are still
  // there to read.
  if (!wait_for_port(port_))
    die("radicale did not start (see its log in " + dir_.path().string() + ")");
}

// Members go in reverse order of declaration: the process is stopped before its directory is
// removed.
RadicalePeer::~RadicalePeer() = default;

std::string RadicalePeer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void RadicalePeer::make_calendar(const std::string& user, const std::string& name,
                                 const std::string& display_name) {
  // User "u" and name "work" give collections/collection-root/u/work, served as /u/work/. The
  // first segment must be the login name, because the owner_only rights go by it.
  const auto dir = dir_.path() / "collections" / "collection-root" / user / name;
  std::filesystem::create_directories(dir);
  std::ofstream props(dir / ".Radicale.props");
  props << "{\"tag\": \"VCALENDAR\"";
  if (!display_name.empty()) props << ", \"D:displayname\": \"" << display_name << "\"";
  props << "}";
}

}  // namespace orlin::testing
