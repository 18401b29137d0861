#pragma once
// A scripted IMAP peer for the faults a real server will not produce: an in-process server
// on 127.0.0.1 port 0 that runs as a coroutine on the test's own io_context and plays a
// byte-exact script per accepted connection.
//
// Steps: expect a line (compared whole, without its CRLF), expect raw bytes (an APPEND
// literal), send bytes, sleep on a clock (the test's manual clock, so trickles and silences
// take no real time), close the connection, or hold it open and silent until the server is
// destroyed. The first mismatch is recorded and ends that connection. Every line received is
// recorded in order, so a test can show exactly what the client wrote.
//
// Used from the test's thread only; the io_context must outlive the server.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/runtime.h"

namespace orlin::testing {

struct ScriptStep {
  enum class Kind { ExpectLine, ExpectBytes, Send, Sleep, Close, Hold };
  Kind kind = Kind::Send;
  std::string text;
  std::chrono::milliseconds pause{0};
};

namespace script {
inline ScriptStep expect(std::string line) { return {ScriptStep::Kind::ExpectLine, std::move(line), {}}; }
inline ScriptStep expect_bytes(std::string bytes) {
  return {ScriptStep::Kind::ExpectBytes, std::move(bytes), {}};
}
inline ScriptStep send(std::string bytes) { return {ScriptStep::Kind::Send, std::move(bytes), {}}; }
inline ScriptStep sleep(std::chrono::milliseconds d) { return {ScriptStep::Kind::Sleep, {}, d}; }
inline ScriptStep close() { return {ScriptStep::Kind::Close, {}, {}}; }
inline ScriptStep hold() { return {ScriptStep::Kind::Hold, {}, {}}; }
}  // namespace script

using Script = std::vector<ScriptStep>;

// The usual opening of a plaintext IMAP connection: greeting, LOGIN as a1 with user "u" and
// password "p", CAPABILITY as a2 answered with `capabilities`.
Script imap_login_script(const std::string& capabilities);

class ScriptedImapServer {
 public:
  // One script per connection, in the order connections are accepted; `clock` drives the
  // sleep steps.
  ScriptedImapServer(const boost::asio::any_io_executor& ex, std::vector<Script> connections,
                     core::Clock& clock = core::real_clock());
  ~ScriptedImapServer();
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  std::uint16_t port() const;
  // Lines received over all connections, in order, without CRLF.
  const std::vector<std::string>& lines() const;
  // The first mismatch ("expected ... got ..."), if any.
  const std::optional<std::string>& mismatch() const;
  // Connections whose script ran to its end.
  int finished() const;

  struct State;  // shared with the serving coroutine

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orlin::testing
