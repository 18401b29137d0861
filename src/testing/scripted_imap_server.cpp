/*
 * Plays scripts against an IMAP client from one coroutine, which accepts a connection, runs its
 * script to the end and only then accepts the next. The server object and the coroutine share one
 * State, where the steps leave the received lines, the first mismatch and the count of finished
 * scripts for the accessors to read. Nothing moves unless the executor runs.
 */
#include "testing/scripted_imap_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace orlin::testing {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// Errors come back as values instead of exceptions, so a vanished client can be turned into a
// recorded mismatch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

struct ScriptedImapServer::State {
  State(const asio::any_io_executor& ex, core::Clock& c)
      : acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), clock(&c) {}
  tcp::acceptor acceptor;
  core::Clock* clock;
  std::vector<Script> scripts;
  std::vector<std::string> lines;
  std::optional<std::string> mismatch;
  // Counts scripts that ran off their last step or reached Close or Hold; a mismatch or a failed
  // write leaves it unchanged.
  int finished = 0;
  // Keeps each accepted socket alive after its script has ended, which is what holds a connection
  // open, and lets the destructor close them.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::optional<core::JoinHandle<void>> task;
};

// The tags are part of the compared text, so the client must number its commands a1, a2. With
// "IMAP4rev1 IDLE" the last step sends "* CAPABILITY IMAP4rev1 IDLE" and then "a2 OK done".
Script imap_login_script(const std::string& capabilities) {
  return {script::send("* OK fake IMAP ready\r\n"), script::expect("a1 LOGIN \"u\" \"p\""),
          script::send("a1 OK logged in\r\n"), script::expect("a2 CAPABILITY"),
          script::send("* CAPABILITY " + capabilities + "\r\na2 OK done\r\n")};
}

namespace {

asio::awaitable<void> play(std::shared_ptr<ScriptedImapServer::State> st,
                           std::shared_ptr<tcp::socket> sock, Script steps) {
  // Lives across steps because a read may bring in more than one step needs; the surplus serves
  // the next expectation.
  std::string buffer;
  auto fail_with = [&](std::string what) {
    // Later failures, also those on other connections, don't replace the first one.
    if (!st->mismatch) st->mismatch = std::move(what);
  };
  for (const auto& step : steps) {
    switch (step.kind) {
      case ScriptStep::Kind::ExpectLine: {
        auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(buffer), '\n', kTuple);
        if (ec) {
          fail_with("expected \"" + step.text + "\", got end of stream");
          co_return;
        }
        // n counts up to and including the LF: "a1 NOOP\r\n" gives 9, and the line is compared as
        // "a1 NOOP".
        std::string line = buffer.substr(0, n);
        buffer.erase(0, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        st->lines.push_back(line);
        if (line != step.text) {
          fail_with("expected \"" + step.text + "\", got \"" + line + "\"");
          sock->close();
          co_return;
        }
        break;
      }
      case ScriptStep::Kind::ExpectBytes: {
        // Reads only what the buffer lacks; if an earlier read already brought the whole literal,
        // the loop is skipped.
        while (buffer.size() < step.text.size()) {
          char chunk[4096];
          auto [ec, n] = co_await sock->async_read_some(asio::buffer(chunk), kTuple);
          if (ec) {
            fail_with("expected " + std::to_string(step.text.size()) + " bytes, got end of stream");
            co_return;
          }
          buffer.append(chunk, n);
        }
        const std::string got = buffer.substr(0, step.text.size());
        buffer.erase(0, step.text.size());
        st->lines.push_back(got);
        if (got != step.text) {
          fail_with("expected bytes \"" + step.text + "\", got \"" + got + "\"");
          sock->close();
          co_return;
        }
        break;
      }
      case ScriptStep::Kind::Send: {
        auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(step.text), kTuple);
        (void)n;
        // A client that left during a send ends the script quietly, with no mismatch recorded.
        if (ec) co_return;
        break;
      }
      case ScriptStep::Kind::Sleep:
        co_await st->clock->sleep_for(step.pause);
        break;
      case ScriptStep::Kind::Close: {
        boost::system::error_code ignored;
        sock->shutdown(tcp::socket::shutdown_both, ignored);
        sock->close(ignored);
        ++st->finished;
        co_return;
      }
      case ScriptStep::Kind::Hold:
        ++st->finished;
        co_return;  // the socket stays open in st->sockets, silent
    }
  }
  // Running out of steps doesn't close the connection; only a Close step, a mismatch or the
  // destructor does.
  ++st->finished;
}

// A second client gets no greeting until the first script has ended. After the last script the
// acceptor still listens, but no further connection is served.
asio::awaitable<void> serve(std::shared_ptr<ScriptedImapServer::State> st) {
  for (std::size_t i = 0; i < st->scripts.size(); ++i) {
    auto sock = std::make_shared<tcp::socket>(st->acceptor.get_executor());
    auto [ec] = co_await st->acceptor.async_accept(*sock, kTuple);
    if (ec) co_return;
    st->sockets.push_back(sock);
    co_await play(st, sock, st->scripts[i]);
  }
}

}  // namespace

ScriptedImapServer::ScriptedImapServer(const asio::any_io_executor& ex, std::vector<Script> connections,
                                       core::Clock& clock)
    : state_(std::make_shared<State>(ex, clock)) {
  state_->scripts = std::move(connections);
  // The acceptor was bound and listening once State was built, so port() is valid before this
  // coroutine first runs.
  state_->task.emplace(core::spawn(ex, serve(state_)));
}

ScriptedImapServer::~ScriptedImapServer() {
  if (state_->task) state_->task->abort();
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
  // Closing a socket also ends a read or write still pending on it with an error.
  for (auto& s : state_->sockets) s->close(ignored);
}

std::uint16_t ScriptedImapServer::port() const { return state_->acceptor.local_endpoint().port(); }
const std::vector<std::string>& ScriptedImapServer::lines() const { return state_->lines; }
const std::optional<std::string>& ScriptedImapServer::mismatch() const { return state_->mismatch; }
int ScriptedImapServer::finished() const { return state_->finished; }

}  // namespace orlin::testing
