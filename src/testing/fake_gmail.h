#pragma once
// A fake Gmail mailbox that answers the Gmail REST API as the public API documentation
// describes it: GET /profile, /labels, /threads (paged, newest first), /threads/{id}
// (metadata or full, bodies inline) and /history (paged; 404 once the start is older than
// the history Gmail keeps); message label changes (POST /messages/{id}/modify); drafts
// (list, get in metadata, minimal and raw formats, create, update, delete) and
// drafts.send, which files the draft's message as sent; the settings of filters, the
// vacation responder and send-as identities. Tests change the mailbox behind the client's
// back (add, relabel and delete messages, forget history) and every change is recorded as
// a history record.
//
// Used in-process by backend tests (through a fake transport) and over TLS by whole-daemon
// tests (behind HttpsService). Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orlin::testing {

class FakeGmail {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::string> retry_after;
  };

  // `user_prefix` is the path every request must start with.
  explicit FakeGmail(std::string user_prefix = "/gmail/v1/users/me");

  // One request: method, target (path and query, as sent on the request line) and body.
  Reply handle(std::string_view method, std::string_view target, std::string_view body = {});

  // Adds a message to a thread (made when new); returns the message id.
  std::string add_message(const std::string& thread_id, const std::string& subject,
                          const std::string& from, std::vector<std::string> labels);
  void relabel(const std::string& message_id, const std::vector<std::string>& add,
               const std::vector<std::string>& remove);
  void delete_message(const std::string& message_id);
  // History before the current position is no longer kept (history asks answer 404).
  void expire_history();
  // Answer the next request whose target starts with `prefix` with `reply` instead.
  void fail_next(std::string prefix, Reply reply);
  // Carry out the next request whose target starts with `prefix`, then answer `reply`
  // instead of its own answer (a reply lost or garbled after the server acted).
  void carry_out_then_answer(std::string prefix, Reply reply);
  // Answers every request whose target starts with `prefix` with what `script` gives for
  // it (method, target after the user prefix); a script that gives nothing lets the
  // mailbox answer. For answers no mailbox state makes: page tokens that never end.
  using Script =
      std::function<std::optional<Reply>(std::string_view method, std::string_view target)>;
  void script(std::string prefix, Script script);
  // Requests whose target (after the user prefix) starts with `prefix`, with `method`.
  std::size_t count(std::string_view method, std::string_view prefix);

  std::uint64_t history_id();
  const std::string& prefix() const { return prefix_; }
  // Threads that still have messages, newest first.
  std::vector<std::string> live_threads();
  std::vector<std::string> messages_of(const std::string& thread_id);
  std::size_t requests_seen();
  // The raw bytes of every message drafts.send delivered, in order.
  std::vector<std::string> sent();
  // Replaces the message of the draft stamped `engine_draft_id`, as an edit in another
  // client would; false when no draft carries that stamp.
  bool edit_draft(const std::string& engine_draft_id, std::string raw);
  // Gmail draft ids of the drafts held.
  std::vector<std::string> drafts();
  // The raw message of each draft held, in the order of drafts().
  std::vector<std::string> draft_sources();
  // The labels of a message.
  std::set<std::string> labels_of(const std::string& message_id);
  // The filters and the vacation settings as stored (JSON text).
  std::vector<std::string> filters();
  std::string vacation();
  // Paths asked (without the user prefix), in order.
  std::vector<std::string> log();

  std::size_t list_page_size = 100;    // cap on maxResults
  std::size_t history_page_size = 50;  // records per history page

 private:
  struct Msg {
    std::string id;
    std::string thread;
    std::string subject;
    std::string from;
    std::set<std::string> labels;
    std::uint64_t internal_date = 0;
    bool deleted = false;
    std::string raw;  // the source of a message sent from a draft
  };
  struct Draft {
    std::string id;
    std::string message_id;
    std::string raw;
  };
  struct Record {
    std::uint64_t id = 0;
    std::string kind;  // messagesAdded, messagesDeleted, labelsAdded, labelsRemoved
    std::string message;
    std::string thread;
  };

  Reply answer(std::string_view method, std::string_view rest, std::string_view body);
  Reply profile();
  Reply threads(const std::map<std::string, std::string>& query);
  Reply thread(const std::string& id);
  Reply history(const std::map<std::string, std::string>& query);
  Reply labels();
  Reply modify(const std::string& message_id, std::string_view body);
  Reply drafts(std::string_view method, const std::string& rest,
               const std::map<std::string, std::string>& query, std::string_view body);
  Reply send_draft(std::string_view body);
  Reply settings(std::string_view method, const std::string& rest, std::string_view body);

  std::mutex mutex_;
  std::string prefix_;
  std::uint64_t history_ = 1000;
  std::uint64_t expired_before_ = 0;
  std::uint64_t next_id_ = 1;
  std::uint64_t clock_ms_ = 1'700'000'000'000;
  std::vector<Msg> messages_;              // in the order added
  std::vector<std::string> thread_order_;  // by last activity, oldest first
  std::vector<Record> records_;
  std::vector<std::pair<std::string, Reply>> faults_;
  std::vector<std::pair<std::string, Reply>> after_faults_;
  std::vector<std::pair<std::string, Script>> scripts_;
  std::vector<std::string> log_;
  std::vector<std::string> methods_;  // beside log_
  std::vector<Draft> drafts_;
  std::vector<std::string> sent_;
  std::vector<std::pair<std::string, std::string>> filters_;  // id, JSON text
  std::string vacation_ = R"({"enableAutoReply":false})";
  std::uint64_t next_draft_ = 1;
};

}  // namespace orlin::testing

#include <memory>

#include "testing/https_service.h"

namespace orlin::testing {

// A fake Gmail service over TLS: the mailbox above behind an HttpsService that checks the
// bearer token of every request (401 otherwise, as Gmail answers an invalid token).
class FakeGmailService {
 public:
  FakeGmailService(FakeGmail& mailbox, const TestCert& leaf, std::string bearer,
                   std::string address = "127.0.0.1", std::uint16_t port = 0);
  HttpsService& https() { return *service_; }
  std::uint16_t port() const { return service_->port(); }
  std::size_t unauthorised();
  // The next request whose target (after the user prefix) starts with `prefix` is read and
  // then the connection is closed without an answer.
  void drop_next(std::string prefix);
  // The next `method` request whose target (after the user prefix) starts with `prefix` is
  // carried out by the mailbox, and `reply` goes on the wire instead of its answer.
  void wire_next(std::string method, std::string prefix, ScriptedReply reply);

 private:
  FakeGmail& mailbox_;
  std::string bearer_;
  std::mutex mutex_;
  std::size_t unauthorised_ = 0;
  std::vector<std::string> drops_;
  struct WireFault {
    std::string method;
    std::string prefix;
    ScriptedReply reply;
  };
  std::vector<WireFault> wire_;
  std::unique_ptr<HttpsService> service_;
};

}  // namespace orlin::testing
