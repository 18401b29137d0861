/*
 * Lets a test run a backend coroutine to its end with no network, no real waiting and a clock set
 * by hand. A Rig wires the backend to the fake transport and sleeper and keeps both shared, so a
 * test sets the answers first, passes an operation to run(), then reads the logged requests and
 * waits. The send journal is separate: run_journaled makes it current for one operation, and its
 * records and call list can be inspected afterwards.
 */
#pragma once
// Fakes of the Gmail backend tests: a transport that answers from a route function and logs
// every request (method, URL, body, bearer, retryable), a sleeper that records its waits,
// and a runner for backend coroutines.

#include <boost/asio/io_context.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gmail/backend.h"
#include "rest/gmail_http.h"
#include "sending/send_journal.h"
#include "testing/async.h"
#include "testing/fake_gmail.h"

namespace orlin::gmail::test {

using rest::gmail::HttpRequest;
using rest::gmail::HttpResponse;
using rest::gmail::TransportError;

// The queue is drained first and then route answers everything, so route must be set by then:
// calling an empty std::function throws. Rig installs a default.
struct RouteTransport final : rest::gmail::HttpTransport {
  using Answer = Result<HttpResponse, TransportError>;
  std::function<Answer(const HttpRequest&)> route;
  std::deque<Answer> queued;  // answered first, in order
  std::vector<HttpRequest> log;

  rest::gmail::TransportOp<HttpResponse> send(HttpRequest request) override {
    // Logged before an answer is chosen, so attempts that fail are counted too.
    log.push_back(request);
    if (!queued.empty()) {
      // The answer is moved out first because pop_front destroys the element.
      auto a = std::move(queued.front());
      queued.pop_front();
      co_return a;
    }
    co_return route(request);
  }
  // Cuts each URL after "/users/me", which is 9 characters long, so ".../users/me/drafts" gives
  // "/drafts". A URL without that part is kept whole.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : log) {
      auto at = r.url.find("/users/me");
      out.push_back(at == std::string::npos ? r.url : r.url.substr(at + 9));
    }
    return out;
  }
};

// Routes every request to a fake Gmail mailbox.
inline std::function<RouteTransport::Answer(const HttpRequest&)> to_mailbox(testing::FakeGmail& g) {
  // The mailbox is held by reference and must outlive the route.
  return [&g](const HttpRequest& r) -> RouteTransport::Answer {
    const std::string prefix = "https://gmail.googleapis.com";
    const std::string body = r.json_body ? core::json::to_text(*r.json_body) : std::string();
    // The host is cut off by length without comparing it, so URLs must begin with that prefix.
    auto reply =
        g.handle(std::string(rest::method_word(r.method)), r.url.substr(prefix.size()), body);
    return HttpResponse{reply.body, reply.retry_after, static_cast<std::uint16_t>(reply.status)};
  };
}

// Returns at once, so a full run of backoffs takes no time and leaves its durations in order.
struct RecordingSleeper final : rest::gmail::Sleeper {
  std::vector<std::chrono::nanoseconds> waits;
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    waits.push_back(d);
    co_return;
  }
};

// Each call drives the operation on a fresh io_context. The outcome has two layers: the outer is
// empty if the coroutine did not complete, which becomes a Remote error, and the inner is the
// operation's own result, errors included.
template <class T>
Result<T, core::ProviderError> run(core::ProviderOp<T> op) {
  boost::asio::io_context ctx;
  auto h = core::spawn(ctx.get_executor(), std::move(op));
  auto out = testing::drive(ctx, h);
  if (!out || !*out) return fail(core::ProviderError::remote("did not finish"));
  return std::move(**out);
}

// A send journal in memory with the store journal's state rules; every call is logged and
// any call can be made to fail.
class MemoryJournal final : public sending::SendJournal {
 public:
  using State = sending::SendRecordState;
  struct Record {
    std::optional<std::string> retained;
    bool filed = false;
    bool filing_failed = false;
  };
  std::map<std::string, Record> records;
  std::vector<std::string> calls;
  std::set<std::string> failing;  // call names that fail ("accepted", "release", ...)

  // The state is worked out from the flags, not stored. Filed outranks a filing failure, which
  // outranks the retained draft. For example, accepted then filed gives FiledRetained, and
  // draft_purged then turns that into Filed. An unknown key has no state.
  std::optional<State> state(const std::string& d) const {
    auto it = records.find(d);
    if (it == records.end()) return std::nullopt;
    const Record& r = it->second;
    if (r.filed) return r.retained ? State::FiledRetained : State::Filed;
    if (r.filing_failed) return State::FilingFailed;
    return r.retained ? State::Accepted : State::Submitted;
  }

  boost::asio::awaitable<sending::JournalResult<std::optional<State>>> lookup(
      std::string d) override {
    if (auto f = note("lookup", d)) co_return fail(*f);
    co_return state(d);
  }
  boost::asio::awaitable<sending::JournalResult<std::optional<State>>> record_intent(
      std::string d, std::optional<std::string>) override {
    if (auto f = note("record_intent", d)) co_return fail(*f);
    // An existing record is left untouched and its state returned. An empty result means this call
    // created the record, so a second call with the same key gets Submitted.
    if (auto s = state(d)) co_return s;
    records[d] = Record{};
    co_return std::optional<State>{};
  }
  boost::asio::awaitable<sending::JournalResult<void>> release(std::string d) override {
    if (auto f = note("release", d)) co_return fail(*f);
    // Erasing the record lets a later record_intent start afresh. An unknown key is no error.
    records.erase(d);
    co_return sending::JournalResult<void>{};
  }
  boost::asio::awaitable<sending::JournalResult<void>> accepted(std::string d,
                                                                std::string ref) override {
    if (auto f = note("accepted", d + " " + ref)) co_return fail(*f);
    records[d].retained = ref;
    co_return sending::JournalResult<void>{};
  }
  boost::asio::awaitable<sending::JournalResult<void>> filed(std::string d,
                                                             std::optional<std::string>) override {
    if (auto f = note("filed", d)) co_return fail(*f);
    records[d].filed = true;
    co_return sending::JournalResult<void>{};
  }
  boost::asio::awaitable<sending::JournalResult<void>> filing_failed(std::string d) override {
    if (auto f = note("filing_failed", d)) co_return fail(*f);
    records[d].filing_failed = true;
    co_return sending::JournalResult<void>{};
  }
  boost::asio::awaitable<sending::JournalResult<void>> draft_purged(std::string d) override {
    if (auto f = note("draft_purged", d)) co_return fail(*f);
    // Only the retained reference goes; the filing flags stay as they were.
    records[d].retained.reset();
    co_return sending::JournalResult<void>{};
  }
  boost::asio::awaitable<sending::JournalResult<std::vector<sending::PendingSend>>> pending()
      override {
    co_return std::vector<sending::PendingSend>{};
  }

 private:
  // Writes the call down first, so a call made to fail still appears in the list. The caller must
  // return on a value before touching the records, which keeps a failed call free of effect.
  // Failure goes by call name alone, whatever the key.
  std::optional<std::string> note(const std::string& call, const std::string& args) {
    calls.push_back(call + " " + args);
    if (failing.contains(call)) return "disk full";
    return std::nullopt;
  }
};

// Runs a void operation with `journal` current, as the account task runs a send.
inline Result<void, core::ProviderError> run_journaled(
    std::shared_ptr<sending::SendJournal> journal, core::ProviderOp<void> op) {
  return run(sending::with_send_journal(std::move(journal), std::move(op)));
}

struct Rig {
  std::shared_ptr<RouteTransport> transport = std::make_shared<RouteTransport>();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  // Declared before the backend, so it is destroyed after this rig's own hold on the backend is
  // released.
  core::ManualClock clock;
  std::shared_ptr<GmailBackend> backend;
  // No argument means the account's own mailbox; any string, even an empty one, counts as a
  // delegated address.
  explicit Rig(std::optional<std::string> delegated = std::nullopt) {
    backend = std::make_shared<GmailBackend>(core::AccountId{"acct"}, transport,
                                             std::move(delegated), clock);
    // Set before any request runs, so that every retry wait is recorded and none is really slept.
    backend->set_sleeper(sleeper);
    // By default each request succeeds with an empty object. Tests may replace the route later,
    // since the backend shares this transport.
    transport->route = [](const HttpRequest&) -> RouteTransport::Answer {
      return HttpResponse{"{}", std::nullopt, 200};
    };
  }
};

}  // namespace orlin::gmail::test
