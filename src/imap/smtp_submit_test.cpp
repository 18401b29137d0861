// The SMTP dialogue against a scripted server on 127.0.0.1: byte-exact transcripts, every
// refusal and failure the dialogue distinguishes, and the step limit on a manual clock.
#include "imap/smtp_submit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "auth/codec.h"
#include "core/runtime.h"
#include "testing/async.h"
#include "testing/smtp_peers.h"

namespace orlin::imap {
namespace {

namespace asio = boost::asio;
namespace script = testing::smtp_script;
using namespace std::chrono_literals;
using testing::ScriptedSmtpServer;
using testing::SmtpStep;
using Steps = std::vector<SmtpStep>;

// Sets an environment variable for one test and restores it afterwards.
class EnvGuard {
 public:
  // A `value` of nullopt removes the variable for the duration of the test, which is a different
  // state from setting it to an empty string.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before `set` runs, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // If the variable did not exist before the test, `old_` is still empty and this call unsets it
  // again.
  ~EnvGuard() { set(old_); }
  // May be called again in the middle of a test: it changes only the environment and leaves `old_`
  // alone, so the destructor still restores the value from before the guard.
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the fixture passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The part after the @ is what the tests expect in the EHLO line, and the whole address matches
// the From header of `kMessage`.
constexpr const char* kUser = "alice@mail.test";
constexpr const char* kPassword = "s3cret";

std::string b64(std::string_view s) { return auth::base64_std_encode(auth::as_bytes(s)); }

// The exact line expected for AUTH PLAIN: an empty authorization identity, NUL, the user name,
// NUL, the password, all base64 encoded. The NULs are pushed as single characters because `+=
// "\0"` would append an empty C string and lose the separators.
std::string auth_plain_line() {
  std::string creds;
  creds.push_back('\0');
  creds += kUser;
  creds.push_back('\0');
  creds += kPassword;
  return "AUTH PLAIN " + b64(creds) + "\r\n";
}

// Greeting and EHLO with the given EHLO reply, then AUTH PLAIN accepted.
Steps greet_and_auth(std::string ehlo_reply = "250-fake.test\r\n250 AUTH PLAIN LOGIN\r\n") {
  // The script begins with a send because an SMTP server speaks first. It stops right after the
  // 235 reply, so a test that goes further has to append the answers for MAIL FROM and what
  // follows.
  return {script::send("220 fake.test ESMTP\r\n"), script::read_line(),
          script::send(std::move(ehlo_reply)),     script::read_line(),
          script::send("235 2.7.0 ok\r\n")};
}

// Joins script fragments in order, so that a test can put a shared prefix such as
// `greet_and_auth()` in front of the steps it is about.
Steps concat(std::vector<Steps> parts) {
  Steps out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads one command and answers it.
Steps answer(std::string reply) { return {script::read_line(), script::send(std::move(reply))}; }

// Three envelope recipients, two from To and one from Bcc, so a script that takes this message as
// far as DATA needs one answer for MAIL FROM, three for RCPT TO and one for DATA. The body opens
// with a dot to exercise the doubling of leading dots.
const std::string kMessage =
    "From: Alice <alice@mail.test>\r\n"
    "To: bob@y.test, carol@y.test\r\n"
    "Bcc: hidden@z.test\r\n"
    "Subject: hi\r\n"
    "\r\n"
    ".leading dot\r\n"
    "body\r\n";

// Client and scripted server share one io_context and run only while a test drives it, through
// `finish`, `run_until` or `testing::settle`. The client's time limits run on `clock`, which moves
// only when a test advances it, so a limit can be hit to the second without waiting.
class SmtpSubmitTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last among the fixture's members. The servers and task
  // handles are locals of the test bodies and are gone before it.
  asio::io_context ctx;
  core::ManualClock clock;
  // `config_for` selects SmtpSecurity::None, which is refused unless this variable allows it.
  // PlaintextPolicy unsets it to see that refusal in a real submission.
  EnvGuard plaintext{"ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP", "1"};

  ImapConfig config_for(const ScriptedSmtpServer& server) {
    ImapConfig c;
    c.username = kUser;
    c.password = kPassword;
    c.smtp_host = "127.0.0.1";
    c.smtp_port = server.port();
    c.smtp_security = SmtpSecurity::None;
    return c;
  }

  // Holds a pointer to the fixture's clock, so the limits follow `clock.advance` and not real
  // time.
  SmtpTiming timing() { return SmtpTiming{&clock, kSmtpStepLimit}; }

  // Spawns the submission and hands back its handle without driving the context, for tests that
  // have to act while the dialogue is still open. `submit` is the variant that runs to the end.
  core::JoinHandle<Result<SmtpAccepted, SmtpSubmitError>> start(const ImapConfig& config,
                                                                std::string raw) {
    return core::spawn(ctx.get_executor(),
                       smtp_submit_with_timeout(timing(), config, nullptr, std::move(raw)));
  }

  // Drives the context until the task ends and moves its result out. There are two layers to
  // unwrap: the outer optional is empty if the task did not finish, the inner one if it finished
  // without a value.
  template <class T>
  T finish(core::JoinHandle<T>& task) {
    auto done = testing::drive(ctx, task);
    EXPECT_TRUE(done.has_value()) << "the task did not finish";
    // EXPECT_TRUE only records the failure and carries on, and there is no `T` to return at this
    // point, so the process stops here instead of dereferencing an empty optional.
    if (!done || !done->has_value()) std::abort();
    return std::move(**done);
  }

  // Runs a whole submission against `server`. The result can be ready before the server has
  // noticed the client leaving, so tests that look at the end of the transcript still wait for
  // `client_gone()`.
  Result<SmtpAccepted, SmtpSubmitError> submit(ScriptedSmtpServer& server,
                                               std::string raw = kMessage) {
    auto task = start(config_for(server), std::move(raw));
    return finish(task);
  }

  // Runs the context until `ready` holds, then everything that is ready after it.
  void run_until(const std::function<bool()>& ready) {
    // This deadline is in real time on purpose: the manual clock stands still while this loop
    // runs, so it could never end a wait for a condition that does not come.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ready()) {
      // An ASSERT macro needs a function returning void and leaves only that function. The calling
      // test records the failure but goes on with its next statement.
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
      // An io_context that has run out of work is stopped, and every later run call returns at
      // once until it is restarted.
      ctx.restart();
      // The short wait bounds each round, so `ready` is checked again even when no handler becomes
      // runnable.
      ctx.run_one_for(std::chrono::milliseconds(5));
    }
    // Lets handlers that are already due finish, so that the client has, for example, armed its
    // next timer before the test counts sleepers or advances the clock.
    testing::settle(ctx);
  }
};

// Covers one complete exchange with multi-line replies at the greeting, EHLO and the final answer,
// one refused recipient among three, and a 251 reply that counts as accepted.
TEST_F(SmtpSubmitTest, WholeDialogueIsByteExact) {
  ScriptedSmtpServer server(
      ctx.get_executor(),
      concat({{script::send("220-fake.test ESMTP\r\n220 second greeting line\r\n"),
               script::read_line(),
               script::send("250-fake.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN LOGIN\r\n"),
               script::read_line(), script::send("235 2.7.0 ok\r\n")},
              answer("250 2.1.0 sender ok\r\n"),
              answer("250 2.1.5 bob ok\r\n"),
              answer("550 5.1.1 carol unknown   \r\n"),
              answer("251 2.1.5 will forward\r\n"),
              answer("354 go ahead\r\n"),
              {script::read_data(), script::send("250-2.0.0 queued\r\n250 as 42\r\n")}}));
  auto r = submit(server);
  ASSERT_TRUE(r.has_value()) << r.error().error.text;
  EXPECT_EQ(r->rejected, std::vector<std::string>{"carol@y.test: 550 5.1.1 carol unknown"});
  // One entry per command the server read, with the message data as a single entry. The Bcc
  // address still gets its RCPT TO although its header is missing from the data.
  const std::vector<std::string> want = {
      "EHLO mail.test\r\n",
      auth_plain_line(),
      "MAIL FROM:<alice@mail.test>\r\n",
      "RCPT TO:<bob@y.test>\r\n",
      "RCPT TO:<carol@y.test>\r\n",
      "RCPT TO:<hidden@z.test>\r\n",
      "DATA\r\n",
      // Bcc gone from the data, the leading dot doubled, the end-of-data line after it.
      "From: Alice <alice@mail.test>\r\nTo: bob@y.test, carol@y.test\r\nSubject: hi\r\n\r\n"
      "..leading dot\r\nbody\r\n.\r\n",
      "QUIT\r\n",
  };
  // QUIT is written after the final reply, so the transcript is complete only once the client has
  // closed the connection.
  run_until([&] { return server.client_gone(); });
  EXPECT_EQ(server.received(), want);
}

// Which mechanism the client picks for a given EHLO reply, and when it moves from PLAIN to LOGIN.
// Each case then completes a delivery, to show that the session is usable after the authentication
// it chose.
TEST_F(SmtpSubmitTest, AuthenticationChoices) {
  struct Case {
    const char* name;
    Steps auth_part;  // from the greeting to an accepted authentication
    std::vector<std::string> sent;  // what the client wrote up to then
  };
  // The three client lines of AUTH LOGIN: the command, then user name and password, each base64
  // encoded on a line of its own in answer to a 334.
  const std::string login_steps[] = {"AUTH LOGIN\r\n", b64(kUser) + "\r\n",
                                     b64(kPassword) + "\r\n"};
  const Case cases[] = {
      {"LOGIN only, equals form: straight to AUTH LOGIN",
       concat({{script::send("220 x\r\n")}, answer("250-x\r\n250 AUTH=LOGIN\r\n"),
               answer("334 VXNlcm5hbWU6\r\n"), answer("334 UGFzc3dvcmQ6\r\n"),
               answer("235 ok\r\n")}),
       {"EHLO mail.test\r\n", login_steps[0], login_steps[1], login_steps[2]}},
      {"PLAIN refused, LOGIN offered: falls back",
       concat({{script::send("220 x\r\n")}, answer("250-x\r\n250 AUTH PLAIN LOGIN\r\n"),
               answer("535 5.7.8 no plain\r\n"), answer("334 VXNlcm5hbWU6\r\n"),
               answer("334 UGFzc3dvcmQ6\r\n"), answer("235 ok\r\n")}),
       {"EHLO mail.test\r\n", auth_plain_line(), login_steps[0], login_steps[1],
        login_steps[2]}},
      {"no AUTH line: PLAIN is still sent",
       concat({{script::send("220 x\r\n")}, answer("250 x\r\n"), answer("235 ok\r\n")}),
       {"EHLO mail.test\r\n", auth_plain_line()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The message below has two recipients, so the three 250 answers are for MAIL FROM and two
    // RCPT TO.
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({c.auth_part, answer("250 ok\r\n"), answer("250 ok\r\n"), answer("250 ok\r\n"),
                answer("354 go\r\n"), {script::read_data(), script::send("250 ok\r\n")}}));
    auto r = submit(server, "From: alice@mail.test\r\nTo: a@y.test, b@y.test\r\n\r\nx\r\n");
    ASSERT_TRUE(r.has_value()) << r.error().error.text;
    auto got = server.received();
    // Cuts the transcript down to the authentication part. Taking the minimum keeps `resize` from
    // padding a transcript that is too short with empty strings, so a missing command shows up as
    // a plain length mismatch.
    got.resize(std::min(got.size(), c.sent.size()));
    EXPECT_EQ(got, c.sent);
  }
}

// Every refusal or failure of the dialogue: kind, exact text and whether the message may
// have been delivered.
TEST_F(SmtpSubmitTest, FailuresByStep) {
  // Four characters of code and separator plus `kSmtpMaxReplyLine` filler bytes, so the line is
  // over the cap even before its line ending is counted.
  const std::string long_line = "250 " + std::string(kSmtpMaxReplyLine, 'x') + "\r\n";
  struct Case {
    const char* name;
    Steps steps;
    SessionError error;
    // True only where the complete message data was sent and no complete final reply came back. A
    // clear refusal such as 554 at that point is false, because the server has said that it did
    // not take the message.
    bool maybe_delivered;
  };
  // Everything up to and including the end of the message data, with the final reply left open:
  // the answers are for MAIL FROM, three RCPT TO and DATA. The cases that use it differ only in
  // what happens next.
  const Steps to_data = concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"),
                                answer("250 ok\r\n"), answer("250 ok\r\n"), answer("354 go\r\n"),
                                {script::read_data()}});
  // The kind of error follows the cause: an unexpected reply is a remote error, refused
  // credentials an auth error, and a broken, oversized or undecodable stream a network error.
  // Having every recipient refused is also a network error, with the replies joined by semicolons
  // whether they were 4xx or 5xx. An orderly close in place of the greeting counts as an empty
  // reply, so nothing follows the colon in its text.
  const Case cases[] = {
      {"greeting not 220", {script::send("554 5.3.2 no service\r\n"), script::hang()},
       SessionError::remote("SMTP unexpected (expected 220): 554 5.3.2 no service"), false},
      {"orderly end instead of a greeting", {script::close()},
       SessionError::remote("SMTP unexpected (expected 220): "), false},
      {"EHLO refused", concat({{script::send("220 x\r\n")}, answer("502 5.5.1 no EHLO\r\n")}),
       SessionError::remote("SMTP unexpected (expected 250): 502 5.5.1 no EHLO"), false},
      {"PLAIN refused without LOGIN",
       concat({{script::send("220 x\r\n")}, answer("250-x\r\n250 AUTH PLAIN\r\n"),
               answer("535 5.7.8 bad credentials \r\n")}),
       SessionError::auth("SMTP AUTH PLAIN failed: 535 5.7.8 bad credentials"), false},
      {"no AUTH offered and PLAIN refused",
       concat({{script::send("220 x\r\n")}, answer("250 x\r\n"), answer("530 5.7.0 no\r\n")}),
       SessionError::auth("SMTP AUTH PLAIN failed: 530 5.7.0 no"), false},
      {"AUTH LOGIN refused",
       concat({{script::send("220 x\r\n")}, answer("250 AUTH LOGIN\r\n"),
               answer("504 5.5.4 unrecognized\r\n")}),
       SessionError::auth("SMTP AUTH LOGIN rejected: 504 5.5.4 unrecognized"), false},
      {"AUTH LOGIN user name refused",
       concat({{script::send("220 x\r\n")}, answer("250 AUTH LOGIN\r\n"), answer("334 x\r\n"),
               answer("535 no such user\r\n")}),
       SessionError::auth("SMTP AUTH LOGIN username step rejected: 535 no such user"), false},
      {"AUTH LOGIN password refused",
       concat({{script::send("220 x\r\n")}, answer("250 AUTH LOGIN\r\n"), answer("334 x\r\n"),
               answer("334 y\r\n"), answer("535 5.7.8 nope\r\n")}),
       SessionError::auth("SMTP AUTH LOGIN failed: 535 5.7.8 nope"), false},
      {"MAIL FROM refused", concat({greet_and_auth(), answer("553 5.7.1 not yours\r\n")}),
       SessionError::remote("SMTP unexpected (expected 250): 553 5.7.1 not yours"), false},
      {"every recipient refused, temporary and permanent",
       concat({greet_and_auth(), answer("250 ok\r\n"), answer("550 5.1.1 no bob\r\n"),
               answer("450 4.2.1 busy\r\n"), answer("451 4.3.0 later\r\n")}),
       SessionError::network("all recipients rejected before DATA: bob@y.test: 550 5.1.1 no "
                             "bob; carol@y.test: 450 4.2.1 busy; hidden@z.test: 451 4.3.0 later"),
       false},
      {"DATA refused",
       concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"),
               answer("250 ok\r\n"), answer("250 ok\r\n"), answer("554 5.5.1 no data\r\n")}),
       SessionError::remote("SMTP unexpected (expected 354): 554 5.5.1 no data"), false},
      {"connection reset before DATA", concat({greet_and_auth(), answer("250 ok\r\n"),
                                               {script::read_line(), script::reset()}}),
       SessionError::network("Connection reset by peer"), false},
      {"final reply refuses the message", concat({to_data, {script::send("554 5.7.1 spam\r\n")}}),
       SessionError::remote("SMTP unexpected (expected 250): 554 5.7.1 spam"), false},
      {"reset after the end of data", concat({to_data, {script::reset()}}),
       SessionError::network("Connection reset by peer"), true},
      {"orderly close after the end of data", concat({to_data, {script::close()}}),
       SessionError::network(
           "the SMTP server closed the connection before answering the end of the message data"),
       true},
      {"final reply cut short by the end of the stream",
       concat({to_data, {script::send("25"), script::close()}}),
       SessionError::network(
           "the SMTP server closed the connection before answering the end of the message data"),
       true},
      {"reply line past the cap", concat({{script::send(long_line)}, {script::hang()}}),
       SessionError::network("SMTP reply line longer than 65536 bytes"), false},
      {"reply that is not UTF-8", {script::send("220 caf\xE9\r\n"), script::hang()},
       SessionError::network("stream did not contain valid UTF-8"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(ctx.get_executor(), c.steps);
    auto r = submit(server);
    ASSERT_FALSE(r.has_value());
    // Compares the whole error, so the right text under the wrong kind fails as well.
    EXPECT_EQ(r.error().error, c.error);
    EXPECT_EQ(r.error().maybe_delivered, c.maybe_delivered);
  }
}

// Once a 250 has answered the message data the submission has succeeded, and nothing that happens
// to the connection afterwards may turn that into an error.
TEST_F(SmtpSubmitTest, SuccessDespiteOddEndings) {
  struct Case {
    const char* name;
    Steps ending;  // after the message data was read
  };
  // The second case is the counterpart of the cut-off "25" in FailuresByStep: "250 ok" lacks its
  // line ending but is a whole reply, so the end of the stream completes it.
  const Case cases[] = {
      {"server resets instead of reading QUIT", {script::send("250 ok\r\n"), script::reset()}},
      {"final reply without line ending, then the end", {script::send("250 ok"), script::close()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"),
                answer("250 ok\r\n"), answer("250 ok\r\n"), answer("354 go\r\n"),
                {script::read_data()}, c.ending}));
    auto r = submit(server);
    ASSERT_TRUE(r.has_value()) << r.error().error.text;
    EXPECT_TRUE(r->rejected.empty());
  }
}

// The advertised SIZE is compared with the data as it is after Bcc removal, and the comparison
// comes before MAIL FROM.
TEST_F(SmtpSubmitTest, SizeLimit) {
  // Data of exactly `n` bytes after Bcc removal.
  auto message_of = [](std::size_t n) {
    // The Bcc line makes the raw message 15 bytes longer than the data. In the case at the limit
    // the raw text is 1015 bytes against SIZE 1000 and must still be accepted.
    const std::string head = "From: a@x.test\r\nTo: b@y.test\r\nBcc: c@z.test\r\n\r\n";
    // The header bytes that survive Bcc removal: 47 in all less 15 for the Bcc line gives 32.
    const std::size_t kept = head.size() - std::string("Bcc: c@z.test\r\n").size();
    // For n = 1000 this is 1000 - 32 - 2 = 966 filler bytes, and 32 + 966 + 2 gives 1000 again.
    // `n` must be at least 34, or the unsigned subtraction wraps around.
    return head + std::string(n - kept - 2, 'x') + "\r\n";
  };
  struct Case {
    const char* name;
    const char* size_line;
    std::size_t data_size;
    std::optional<std::string> refusal;
  };
  // Only a positive number sets a limit. Zero, a missing number and a word all let 5000 bytes
  // through.
  const Case cases[] = {
      {"at the limit", "250 SIZE 1000\r\n", 1000, std::nullopt},
      {"one past the limit", "250 SIZE 1000\r\n", 1001,
       "message size 1001 exceeds advertised SIZE 1000"},
      {"zero means no limit", "250 SIZE 0\r\n", 5000, std::nullopt},
      {"no number", "250 SIZE\r\n", 5000, std::nullopt},
      {"not a number", "250 SIZE lots\r\n", 5000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One To and one Bcc recipient, so three 250 answers cover MAIL FROM and both RCPT TO. These
    // EHLO replies have no AUTH line, and the client sends AUTH PLAIN regardless.
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({greet_and_auth(std::string("250-x\r\n") + c.size_line), answer("250 ok\r\n"),
                answer("250 ok\r\n"), answer("250 ok\r\n"), answer("354 go\r\n"),
                {script::read_data(), script::send("250 ok\r\n")}}));
    const std::string raw = message_of(c.data_size);
    // Checks the arithmetic of `message_of` against the real Bcc removal, so that a wrong test
    // message is not mistaken for a wrong limit.
    ASSERT_EQ(strip_bcc_header(raw).size(), c.data_size);
    auto r = submit(server, raw);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (SmtpSubmitError{SessionError::remote(*c.refusal), false}));
      run_until([&] { return server.client_gone(); });
      // Nothing of the envelope reached the server.
      EXPECT_EQ(server.received().size(), 2u);  // EHLO and AUTH only
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().error.text;
    }
  }
}

// Problems that can be found in the message itself are reported without opening a connection, so
// `maybe_delivered` is false in each case.
TEST_F(SmtpSubmitTest, RefusedBeforeAnyConnection) {
  struct Case {
    const char* name;
    std::string raw;
    SessionError error;
  };
  // The last two cases concern addresses that cannot be written between the angle brackets of MAIL
  // FROM or RCPT TO: a line break would end the command and begin another, and a ">" would close
  // the path early. Such an address is refused, not escaped.
  const Case cases[] = {
      {"not a message", "no headers at all", SessionError::remote("failed to parse RFC822 for SMTP")},
      {"display name only in From", "From: Alice\r\nTo: b@y.test\r\n\r\nx\r\n",
       SessionError::remote("missing From address")},
      {"no recipients", "From: a@x.test\r\nSubject: s\r\n\r\nx\r\n",
       SessionError::remote("no recipients in message")},
      {"CR LF smuggled in a quoted recipient",
       "From: a@x.test\r\nTo: \"x\r\n RCPT TO:<evil@z.test>\"@y.test\r\n\r\nx\r\n",
       unsafe_envelope_address("\"x\r\n RCPT TO:<evil@z.test>\"@y.test")},
      {"angle bracket in the sender", "From: \"a>b\"@x.test\r\nTo: b@y.test\r\n\r\nx\r\n",
       unsafe_envelope_address("\"a>b\"@x.test")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is not expected to run; the server is there to count connections.
    ScriptedSmtpServer server(ctx.get_executor(), greet_and_auth());
    auto r = submit(server, c.raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (SmtpSubmitError{c.error, false}));
    // Gives a connection attempt that is still under way the chance to be counted before the check
    // for zero.
    testing::settle(ctx);
    EXPECT_EQ(server.connections(), 0u);
  }
}

// The step limit applies to each step, never to the whole exchange.
TEST_F(SmtpSubmitTest, StepLimitOnAManualClock) {
  {
    SCOPED_TRACE("silence after the end of data: uncertain");
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"),
                answer("250 ok\r\n"), answer("250 ok\r\n"), answer("354 go\r\n"),
                {script::read_data(), script::hang()}}));
    // Uses `start` and not `submit`, because the clock has to be advanced while the submission is
    // waiting.
    auto task = start(config_for(server), kMessage);
    run_until([&] { return server.hanging(); });
    // A submission has one timer, the one for its current step. Checking that it is armed matters
    // before advancing: a timer armed after the advance would count its 30 s from the later time.
    ASSERT_EQ(clock.pending_sleepers(), 1u);  // the client waits for the final reply
    // One second short of the limit must change nothing; the further second below brings the wait
    // to exactly 30 s.
    clock.advance(29s);
    testing::settle(ctx);
    EXPECT_FALSE(task.try_join().has_value()) << "gave up before the step limit";
    clock.advance(1s);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    // Uncertain because the end of the data had been sent: the server may have accepted the
    // message and merely failed to say so.
    EXPECT_EQ(r.error(), (SmtpSubmitError{smtp_timeout(), true}));
  }
  {
    SCOPED_TRACE("silence after MAIL FROM: a plain failure");
    ScriptedSmtpServer server(ctx.get_executor(),
                              concat({greet_and_auth(), {script::read_line(), script::hang()}}));
    auto task = start(config_for(server), kMessage);
    run_until([&] { return server.hanging(); });
    ASSERT_EQ(clock.pending_sleepers(), 1u);
    clock.advance(30s);
    auto r = finish(task);
    ASSERT_FALSE(r.has_value());
    // The same timeout as above, but no message data had been sent yet, so delivery is ruled out
    // and the flag is false.
    EXPECT_EQ(r.error(), (SmtpSubmitError{smtp_timeout(), false}));
  }
  {
    SCOPED_TRACE("every reply within the limit, the whole far beyond it");
    // The script pauses in four places: before the greeting, and before the replies to MAIL FROM,
    // DATA and the message data.
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({{script::pause()}, greet_and_auth(), {script::read_line(), script::pause(),
                                                      script::send("250 ok\r\n")},
                answer("250 ok\r\n"), answer("250 ok\r\n"), answer("250 ok\r\n"),
                {script::read_line(), script::pause(), script::send("354 go\r\n")},
                {script::read_data(), script::pause(), script::send("250 ok\r\n")}}));
    auto task = start(config_for(server), kMessage);
    // Four waits of 29 s add up to 116 s, almost four times the step limit. The submission
    // succeeds only if each step begins with a fresh 30 s.
    for (int pause = 0; pause < 4; ++pause) {
      run_until([&] { return server.paused(); });
      // Exactly one sleeper also shows that the timers of the steps already completed are gone.
      ASSERT_EQ(clock.pending_sleepers(), 1u);
      clock.advance(29s);
      testing::settle(ctx);
      server.resume();
    }
    auto r = finish(task);
    ASSERT_TRUE(r.has_value()) << r.error().error.text;
  }
}

TEST_F(SmtpSubmitTest, PlaintextPolicy) {
  struct Case {
    const char* name;
    const char* host;
    std::optional<std::string> allow;
    std::optional<std::string> refusal;
  };
  const std::string disabled =
      "plaintext SMTP (SmtpSecurity::None) is disabled; use TLS or STARTTLS, or set "
      "ORLIN_MAIL_ALLOW_PLAINTEXT_SMTP=1 to override";
  const Case cases[] = {
      {"TRUE to a 127/8 literal", "127.0.0.2", "TRUE", std::nullopt},
      {"1 to localhost", "LocalHost", "1", std::nullopt},
      {"true to ::1 written in full", "0:0:0:0:0:0:0:1", "true", std::nullopt},
      {"unset", "127.0.0.1", std::nullopt, disabled},
      {"yes is not yes", "127.0.0.1", "yes", disabled},
      {"1 with a space", "127.0.0.1", " 1", disabled},
      {"a host name", "mail.example.org", "1",
       "plaintext SMTP is permitted only to a loopback literal (127.0.0.1, ::1, localhost); "
       "refusing host \"mail.example.org\""},
      {"localhost with a trailing dot", "localhost.", "1",
       "plaintext SMTP is permitted only to a loopback literal (127.0.0.1, ::1, localhost); "
       "refusing host \"localhost.\""},
      {"a mapped IPv4 address", "::ffff:127.0.0.1", "1",
       "plaintext SMTP is permitted only to a loopback literal (127.0.0.1, ::1, localhost); "
       "refusing host \"::ffff:127.0.0.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means that plaintext is permitted; otherwise it holds the error to report.
    auto got = smtp_plaintext_refusal(c.host, c.allow);
    if (c.refusal) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, SessionError::remote(*c.refusal));
    } else {
      EXPECT_FALSE(got.has_value()) << got->text;
    }
  }

  // The refusal comes after the TCP connection was made, and closes it.
  plaintext.set(std::nullopt);
  // Here the setting is read from the real environment, which the line above has just cleared; the
  // table passed it as an argument.
  ScriptedSmtpServer server(ctx.get_executor(), greet_and_auth());
  auto r = submit(server);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (SmtpSubmitError{SessionError::remote(disabled), false}));
  run_until([&] { return server.client_gone(); });
  EXPECT_EQ(server.connections(), 1u);
  // No EHLO and no credentials were written before the connection was closed.
  EXPECT_TRUE(server.received().empty());
}

// The probe walks the same dialogue as a submission up to authentication, and reports a failure as
// a class plus the text that a submission would give.
TEST_F(SmtpSubmitTest, ProbeClasses) {
  struct Case {
    const char* name;
    Steps steps;
    std::optional<core::submission_probe::Failed> failure;  // none: verified
  };
  // The classes follow the kind of error: refused credentials become Auth, an unexpected reply
  // Protocol, and a broken connection Connect.
  const Case cases[] = {
      {"verified", greet_and_auth(), std::nullopt},
      {"password refused",
       concat({{script::send("220 x\r\n")}, answer("250 AUTH PLAIN\r\n"),
               answer("535 5.7.8 bad\r\n")}),
       core::submission_probe::Failed{"SMTP AUTH PLAIN failed: 535 5.7.8 bad",
                                      core::ProbeFailure::Auth}},
      {"greeting not 220", {script::send("421 4.3.2 busy\r\n"), script::hang()},
       core::submission_probe::Failed{"SMTP unexpected (expected 220): 421 4.3.2 busy",
                                      core::ProbeFailure::Protocol}},
      {"reset during EHLO", {script::send("220 x\r\n"), script::read_line(), script::reset()},
       core::submission_probe::Failed{"Connection reset by peer", core::ProbeFailure::Connect}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(ctx.get_executor(), c.steps);
    auto task = core::spawn(ctx.get_executor(),
                            smtp_probe_with_timeout(timing(), config_for(server), nullptr));
    const core::SubmissionProbe got = finish(task);
    if (c.failure) {
      EXPECT_EQ(got, core::SubmissionProbe(*c.failure));
    } else {
      EXPECT_EQ(got, core::SubmissionProbe(core::submission_probe::Ok{}));
      // The probe's result can arrive before the server has read QUIT, so the transcript is
      // checked only after the client has gone.
      run_until([&] { return server.client_gone(); });
      // The probe says QUIT after authenticating and sends no mail.
      EXPECT_EQ(server.received().back(), "QUIT\r\n");
    }
  }
  {
    SCOPED_TRACE("nothing answers within the step limit");
    ScriptedSmtpServer server(ctx.get_executor(), {script::hang()});
    auto task = core::spawn(ctx.get_executor(),
                            smtp_probe_with_timeout(timing(), config_for(server), nullptr));
    run_until([&] { return server.hanging(); });
    ASSERT_EQ(clock.pending_sleepers(), 2u);  // the step limit and the whole probe's limit
    // Reaches the step limit, which is the shorter of the two, so the probe ends long before its
    // overall limit.
    clock.advance(30s);
    EXPECT_EQ(finish(task), core::SubmissionProbe(core::submission_probe::Failed{
                                "SMTP operation timed out", core::ProbeFailure::Timeout}));
  }
}

// The account's submission object uses the session's settings: the incoming login for
// authentication and its domain for EHLO, the 30 s step limit.
TEST_F(SmtpSubmitTest, AccountSubmissionUsesTheAccountSettings) {
  // One recipient, so the 250 answers are for MAIL FROM and RCPT TO. The server then reads DATA
  // and goes silent.
  ScriptedSmtpServer server(
      ctx.get_executor(),
      concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"),
              {script::read_line(), script::hang()}}));
  // The object must outlive the task spawned from it, so it is a local that stays in scope until
  // `finish` has returned.
  AccountSmtp smtp(config_for(server), nullptr, clock);
  auto task = core::spawn(ctx.get_executor(),
                          smtp.smtp_submit("From: alice@mail.test\r\nTo: b@y.test\r\n\r\nx\r\n"));
  run_until([&] { return server.hanging(); });
  // Advances to one second before the limit and then over it, which pins the account's own limit
  // to `kSmtpStepLimit`; no timing is passed in here.
  clock.advance(kSmtpStepLimit - 1s);
  testing::settle(ctx);
  EXPECT_FALSE(task.try_join().has_value());
  clock.advance(1s);
  auto r = finish(task);
  ASSERT_FALSE(r.has_value());
  // The wait was for the answer to DATA itself, before any message data was sent, so the message
  // cannot have been delivered.
  EXPECT_EQ(r.error(), (SmtpSubmitError{smtp_timeout(), false}));
  EXPECT_EQ(server.received(), (std::vector<std::string>{"EHLO mail.test\r\n", auth_plain_line(),
                                                         "MAIL FROM:<alice@mail.test>\r\n",
                                                         "RCPT TO:<b@y.test>\r\n",
                                                         "DATA\r\n"}));

  ScriptedSmtpServer verified(ctx.get_executor(), greet_and_auth());
  AccountSmtp probing(config_for(verified), nullptr, clock);
  auto probe = core::spawn(ctx.get_executor(), probing.smtp_probe());
  EXPECT_EQ(finish(probe), core::SubmissionProbe(core::submission_probe::Ok{}));
}

// RFC 3207 before the handshake: greeting and EHLO reply are read whole (a multi-line
// greeting included), and only a 220 answer to STARTTLS lets the handshake start.
TEST_F(SmtpSubmitTest, StartTlsExchange) {
  {
    SCOPED_TRACE("STARTTLS refused");
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({{script::send("220 x\r\n")}, answer("250-x\r\n250 STARTTLS\r\n"),
                answer("454 4.7.0 TLS not available due to temporary reason\r\n")}));
    ImapConfig config = config_for(server);
    config.smtp_security = SmtpSecurity::StartTls;
    auto task =
        core::spawn(ctx.get_executor(), smtp_probe_with_timeout(timing(), config, nullptr));
    // The probe classifies a refused STARTTLS as Tls, whereas the submission below reports the
    // same reply as a remote error with the same text.
    EXPECT_EQ(finish(task),
              core::SubmissionProbe(core::submission_probe::Failed{
                  "SMTP STARTTLS rejected: 454 4.7.0 TLS not available due to temporary reason",
                  core::ProbeFailure::Tls}));
    // A second connection to the same server, which is given the script from its beginning again.
    auto submitted = start(config, kMessage);
    auto r = finish(submitted);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (SmtpSubmitError{SessionError::remote("SMTP STARTTLS rejected: 454 4.7.0 "
                                                               "TLS not available due to "
                                                               "temporary reason"),
                                          false}));
  }
  {
    SCOPED_TRACE("multi-line greeting, then a handshake the server never answers");
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({{script::send("220-x ESMTP\r\n220 second line\r\n")},
                answer("250-x\r\n250 STARTTLS\r\n"), answer("220 2.0.0 go ahead\r\n"),
                {script::hang()}}));
    ImapConfig config = config_for(server);
    config.smtp_security = SmtpSecurity::StartTls;
    auto task =
        core::spawn(ctx.get_executor(), smtp_probe_with_timeout(timing(), config, nullptr));
    // The client's TLS hello arrives while the server is silent.
    run_until([&] { return server.hanging() && server.received().size() > 2; });
    // Both timers must be armed before the clock moves. The step limit also covers the TLS
    // handshake, so its 30 s end the probe here.
    ASSERT_EQ(clock.pending_sleepers(), 2u);  // the step limit and the whole probe's limit
    clock.advance(30s);
    EXPECT_EQ(finish(task), core::SubmissionProbe(core::submission_probe::Failed{
                                "SMTP operation timed out", core::ProbeFailure::Timeout}));
    const auto got = server.received();
    // Stops the test before the indexing below if the client's hello was not recorded.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0], "EHLO mail.test\r\n");
    EXPECT_EQ(got[1], "STARTTLS\r\n");
    // The cast gives an unsigned value to compare with the unsigned constant, whatever the
    // signedness of char.
    EXPECT_EQ(static_cast<unsigned char>(got[2][0]), 0x16u);  // a TLS handshake record
  }
}


// A hostile or broken server cannot grow our memory or hold a probe: replies are bounded in
// lines and bytes (before STARTTLS too), and the whole probe has a limit.
TEST_F(SmtpSubmitTest, HostileRepliesAreBounded) {
  auto repeat = [](const std::string& line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
  };
  // 60006 bytes with the line ending, so each line stays under the cap of 65536 bytes for a single
  // line. Seventeen of them come to about 1.02 million bytes and the eighteenth passes 1048576, so
  // twenty lines trip the total and neither of the other bounds.
  const std::string long_line = "250-" + std::string(60000, 'x') + "\r\n";
  struct Case {
    const char* name;
    SmtpSecurity security;
    Steps steps;
    core::submission_probe::Failed failure;
  };
  // Each case is built to hit one bound alone. The 5000 flood lines have 11 bytes each, 55000 in
  // all, so the line count stops them and not the byte total. The line without an end is 70004
  // bytes long and has to be cut off without waiting for a line break. All of these count as
  // Connect failures.
  const Case cases[] = {
      {"greeting continuation flood before STARTTLS", SmtpSecurity::StartTls,
       {script::send(repeat("220-flood\r\n", 5000)), script::hang()},
       {"SMTP reply longer than 1000 lines", core::ProbeFailure::Connect}},
      {"EHLO continuation flood", SmtpSecurity::None,
       {script::send("220 x\r\n"), script::read_line(), script::send(repeat("250-flood\r\n", 5000)),
        script::hang()},
       {"SMTP reply longer than 1000 lines", core::ProbeFailure::Connect}},
      {"EHLO lines that add up past the byte bound", SmtpSecurity::StartTls,
       {script::send("220 x\r\n"), script::read_line(), script::send(repeat(long_line, 20)), script::hang()},
       {"SMTP reply longer than 1048576 bytes", core::ProbeFailure::Connect}},
      {"a reply line without an end", SmtpSecurity::None,
       {script::send("220 " + std::string(70000, 'x')), script::hang()},
       {"SMTP reply line longer than 65536 bytes", core::ProbeFailure::Connect}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(ctx.get_executor(), c.steps);
    ImapConfig config = config_for(server);
    config.smtp_security = c.security;
    auto task = core::spawn(ctx.get_executor(), smtp_probe_with_timeout(timing(), config, nullptr));
    EXPECT_EQ(finish(task), core::SubmissionProbe(c.failure));
  }
  {
    SCOPED_TRACE("a flood in answer to the end of the data leaves the outcome open");
    ScriptedSmtpServer server(
        ctx.get_executor(),
        concat({greet_and_auth(), answer("250 ok\r\n"), answer("250 ok\r\n"), answer("250 ok\r\n"),
                answer("250 ok\r\n"), answer("354 go\r\n"),
                {script::read_data(), script::send(repeat("250-flood\r\n", 5000)), script::hang()}}));
    auto r = submit(server);
    ASSERT_FALSE(r.has_value());
    // An oversized reply is no answer to the message data, so the outcome stays open just as it
    // does after a reset at that point.
    EXPECT_EQ(r.error(), (SmtpSubmitError{SessionError::network("SMTP reply longer than 1000 lines"), true}));
  }
  {
    SCOPED_TRACE("a server that answers every step just in time runs out the probe's limit");
    // Every line is a continuation line, so the greeting never completes and the client keeps
    // reading one reply. Twenty rounds are more than the five used below, so the script cannot run
    // out first.
    Steps steps;
    for (int i = 0; i < 20; ++i) {
      steps.push_back(script::send("220-still greeting\r\n"));
      steps.push_back(script::pause());
    }
    ScriptedSmtpServer server(ctx.get_executor(), steps);
    auto task = core::spawn(ctx.get_executor(), smtp_probe_with_timeout(timing(), config_for(server), nullptr));
    // Hides the fixture's `start` method for the rest of this block.
    const auto start = clock.now();
    // A line every 25 s, each within the 30 s step limit; the fifth step of the clock passes
    // the probe's 120 s.
    for (int i = 0; i < 5; ++i) {
      // Waits until the client has taken the last line and is waiting again, so that the 25 s fall
      // within a new step.
      run_until([&] { return server.paused(); });
      clock.advance(25s);
      server.resume();
    }
    EXPECT_EQ(finish(task), core::SubmissionProbe(core::submission_probe::Failed{
                                "SMTP operation timed out", core::ProbeFailure::Timeout}));
    // Five rounds of 25 s. A step limit that did not begin anew with each line would have ended
    // the probe in the second round, at 50 s.
    EXPECT_EQ(clock.now() - start, 125s);  // cut at 120 s, seen at the next step of the clock
  }
}

}  // namespace
}  // namespace orlin::imap
