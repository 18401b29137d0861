// A short scripted host session against the daemon, for a person to watch: it starts the
// daemon on a fresh encrypted database in a temporary folder, adds an account, lists the
// accounts, reads the account's settings and runs a local search, then ends the session.
// Every event the daemon sends is printed to standard output as one JSON line; the
// daemon's own diagnostics and its exit status go to standard error.
//
//   orlin_host_session <path to orlin-mail-engined>
//
// Exits with the daemon's status (1 when it could not be started).
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "process.h"

namespace {

namespace fs = std::filesystem;

// A fresh random key for this session only; never printed.
std::string random_hex_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

const std::vector<std::string> kScript = {
    R"({"command":"add_account","request_id":1,"config":{"account_id":"demo",)"
    R"("email":"demo@example.com","display_name":"Demo User",)"
    R"("imap":{"host":"imap.example.com","port":993,"security":"tls","username":"demo",)"
    R"("password":"not-a-real-password"},)"
    R"("smtp":{"host":"smtp.example.com","port":587,"security":"starttls","username":"demo",)"
    R"("password":"not-a-real-password"}}})",
    R"({"command":"list_accounts","request_id":2})",
    R"({"command":"get_settings","request_id":3,"account_id":"demo"})",
    R"({"command":"search_local","request_id":4,"account_id":"demo","query":"invoice",)"
    R"("control_query":null,"limit":10})",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orlin_host_session <path to orlin-mail-engined>\n";
    return 2;
  }
  char tmpl[] = "/tmp/orlin-host-session-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const std::string key = random_hex_key();
  int status = 1;
  {
    auto daemon = orlin::e2e::ChildProcess::start(argv[1], {"--db", (dir / "mail.db").string()});
    if (!daemon) {
      std::cerr << "could not start " << argv[1] << "\n";
    } else {
      std::cerr << "session: daemon started on " << (dir / "mail.db").string() << "\n";
      daemon->write(orlin::e2e::key_frame(key));
      for (const auto& command : kScript) daemon->write(orlin::e2e::frame(command));
      // End of input: the daemon answers what it has read, drains its events and exits.
      daemon->close_stdin();
      while (auto event = daemon->next_event()) std::cout << *event << "\n";
      std::cout.flush();
      status = daemon->wait();
      std::cerr << daemon->err();
      std::cerr << "session: daemon exited with status " << status << "\n";
    }
  }
  fs::remove_all(dir);
  return status;
}
