#pragma once
// A real CalDAV server for the calendar tests: Radicale on 127.0.0.1 over TLS with a
// test certificate, htpasswd users (plain entries), owner-only rights and its storage in a
// private temporary directory. Calendars are made by writing Radicale's own collection
// properties into that storage. Stopped with its process group when the object goes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/net_peers.h"

namespace orlin::testing {

class RadicalePeer {
 public:
  // `leaf` must name 127.0.0.1; `users` are (name, password) pairs.
  RadicalePeer(const TestCert& leaf, const std::vector<TestCert>& chain,
               std::vector<std::pair<std::string, std::string>> users);
  ~RadicalePeer();
  RadicalePeer(const RadicalePeer&) = delete;
  RadicalePeer& operator=(const RadicalePeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // An empty calendar collection /<user>/<name>/ with an optional display name.
  void make_calendar(const std::string& user, const std::string& name,
                     const std::string& display_name = "");

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orlin::testing
