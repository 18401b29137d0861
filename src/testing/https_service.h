#pragma once
// An in-process HTTPS/1.1 service for tests of REST clients: it serves TLS with a test
// certificate on a loopback address (127.0.0.1 port 0 unless told otherwise), reads each
// request (head and a Content-Length body), asks the test's handler what to do, and records
// the request. One request per connection, as the clients under test send
// "Connection: close".
//
// Besides ordinary answers the handler can script the faults a real server rarely shows:
// raw bytes (framing faults), a stall after the request was read, a close right after it
// (with or without the TLS closing alert). `stall_handshakes(true)` holds every new
// connection without ever starting TLS.
//
// The service runs on its own thread; its record is guarded. Stopped with the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/net_peers.h"

namespace orlin::testing {

struct HttpExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // the whole head, request line included, without the blank line
  std::string body;
  // The first header of that name (ASCII case-insensitive), trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Mode : std::uint8_t { Answer, StallAfterRequest, CloseAfterRequest };
  Mode mode = Mode::Answer;
  std::string bytes;         // written as is (Answer)
  bool close_notify = true;  // end with the TLS closing alert (false: just drop TCP)
  bool keep_open = false;    // leave the connection open after the answer

  // A complete answer with Content-Length and the extra header lines given.
  static ScriptedReply http(int status, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers = {});
  static ScriptedReply json(int status, std::string body) {
    return http(status, std::move(body), {{"Content-Type", "application/json"}});
  }
  static ScriptedReply raw(std::string bytes) {
    return ScriptedReply{Mode::Answer, std::move(bytes)};
  }
  static ScriptedReply stall() { return ScriptedReply{Mode::StallAfterRequest, {}}; }
  static ScriptedReply close(bool close_notify) {
    ScriptedReply r{Mode::CloseAfterRequest, {}};
    r.close_notify = close_notify;
    return r;
  }
};

class HttpsService {
 public:
  using Handler = std::function<ScriptedReply(const HttpExchange&)>;

  HttpsService(const TestCert& leaf, Handler handler, std::string address = "127.0.0.1",
               std::uint16_t port = 0);
  ~HttpsService();
  HttpsService(const HttpsService&) = delete;
  HttpsService& operator=(const HttpsService&) = delete;

  std::uint16_t port() const { return port_; }
  void stall_handshakes(bool on);
  std::vector<HttpExchange> requests();
  std::size_t connections();
  // Waits until at least `n` requests were read (or connections accepted); false after
  // `limit`.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // With stalled handshakes: until `n` clients have sent their first TLS bytes.
  bool wait_for_stalled_hellos(std::size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for_connections(std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace orlin::testing
