#pragma once
// A fake Microsoft Graph mailbox behind the in-process HTTPS service, written from the
// public Graph mail API: mail folders, per-folder message delta queries with next and delta
// links, conversation reads with their attachment rows, single attachments and $search;
// drafts, sends and attachment upload sessions (createUploadSession hands out a
// pre-authenticated URL under "/upload/" of the service's own origin; its chunks are PUT
// with Content-Range and without a token, and a GET of it tells nextExpectedRanges).
// Every other request must carry "Authorization: Bearer " + the token given; others get
// 401. Pages hold `page_size` messages so that paging is exercised.
//
// Thread-safety: the mailbox is guarded; tests change it between requests.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_service.h"

namespace orlin::testing {

struct FakeGraphAttachment {
  std::string id;
  std::string name;
  std::string content_type;
  std::string bytes;
};

struct FakeGraphMessage {
  std::string id;
  std::string conversation_id;
  std::string folder_id;
  std::string subject;
  std::string from;      // address
  std::string body;      // text
  std::string received;  // RFC 3339
  std::string created;   // "createdDateTime" (RFC 3339); left out of answers when empty
  std::vector<FakeGraphAttachment> attachments;
  bool is_read = false;
  bool flagged = false;
  std::vector<std::string> categories;
  bool is_draft = false;
  std::vector<std::pair<std::string, std::string>> headers;  // internetMessageHeaders
  std::string to;                                            // the first recipient of a draft
  std::uint64_t version = 0;                                 // the change counter when last touched
};

class FakeGraph {
 public:
  FakeGraph();
  // A hidden folder ("isHidden") is listed only when the listing asks for hidden folders
  // (includeHiddenFolders=true); its path, delta and messages answer as any folder's.
  void add_folder(std::string id, std::string display_name, std::string well_known = {},
                  bool hidden = false);
  void add_message(FakeGraphMessage m);
  void remove_message(const std::string& id);
  // Moves a message to another folder, as a move on the server does (a removal in the
  // folder it left, a change in the one it joined).
  void move_message(const std::string& id, const std::string& folder_id);
  // Marks a message read or unread and flagged or not, as another client does (a change in
  // its folder's delta).
  void set_state(const std::string& id, bool is_read, bool flagged);
  // Every delta and paging link handed out so far is answered 410 from now on, as Graph
  // answers links whose sync state it dropped; links handed out later work.
  void expire_delta_links();
  void add_category(std::string name);
  std::size_t page_size = 2;

  // The mailbox as the writes left it.
  std::optional<FakeGraphMessage> message(const std::string& id);
  std::vector<FakeGraphMessage> messages_in(const std::string& folder_id);
  // How many times each message was sent, by id.
  std::map<std::string, int> sends();
  // Answers the next `n` send requests with `status` after carrying out the send (the
  // answer lost on its way back), or without carrying it out when `deliver` is false.
  void fail_next_sends(int n, int status, bool deliver);
  // The next `n` send requests are read and their connection closed without an answer,
  // after carrying out the send when `deliver` is set.
  void drop_next_sends(int n, bool deliver);
  // Answers the next `n` requests of `method` whose path under "/v1.0/me" starts with
  // `prefix` with `status` and Graph's error body, without carrying them out.
  void fail_next(std::string method, std::string prefix, int status, int n = 1);
  // Forgets the failures fail_next set that are still to come.
  void clear_faults();
  // From now on every upload chunk that starts at or past `offset` fails with 500 and its
  // session forgets the bytes it had taken: it asks for "0-" again, as a session that lost
  // its state does.
  void reset_uploads_from(std::uint64_t offset);
  // Requests made to upload URLs (chunks and status reads).
  std::size_t upload_requests();

  // Answers one request; `base` is "https://host:port" as the client addresses it.
  ScriptedReply handle(const HttpExchange& request, const std::string& base,
                       const std::string& token);

 private:
  struct Folder {
    std::string id, name, well_known;
    bool hidden = false;
  };
  std::string folder_for(const std::string& key) const;
  std::string message_json(const FakeGraphMessage& m, bool with_attachments) const;
  ScriptedReply delta(const std::string& folder, const std::string& query, const std::string& base);
  ScriptedReply write(const HttpExchange& request, const std::string& path,
                      const std::string& base);
  ScriptedReply upload(const HttpExchange& request);
  FakeGraphMessage* find(const std::string& id);
  void touch(FakeGraphMessage& m, const std::string& old_folder);

  std::mutex mutex_;
  std::vector<Folder> folders_;
  std::vector<FakeGraphMessage> messages_;
  // When each message last left each folder it was in (moved away or deleted): a message
  // moved on twice is still reported gone from the first folder.
  std::map<std::pair<std::string, std::string>, std::uint64_t> removed_;  // (id, folder) -> version
  std::uint64_t counter_ = 0;
  std::uint64_t expired_before_ = 0;  // delta and skip tokens below this answer 410
  std::vector<std::string> categories_;
  std::map<std::string, int> sends_;
  int failing_sends_ = 0;
  int failing_status_ = 0;
  bool failing_deliver_ = false;
  struct Fault {
    std::string method, prefix;
    int status = 0;
    int left = 0;
  };
  std::vector<Fault> faults_;
  struct UploadSession {
    std::string message_id, name, content_type;
    std::uint64_t size = 0;
    std::string received;
  };
  std::map<std::string, UploadSession> uploads_;
  std::optional<std::uint64_t> reset_uploads_from_;
  std::size_t upload_requests_ = 0;
  int next_id_ = 1;
};

// The fake Graph mailbox served over TLS on a loopback address (127.0.0.1 port 0 unless
// told otherwise). Links in answers name `public_base` when given (the origin under which
// clients reach the service, such as the real Graph host inside a test's own name
// resolution), else "https://<address>:<port>".
class FakeGraphService {
 public:
  FakeGraphService(FakeGraph& mailbox, const TestCert& leaf, std::string token,
                   std::string address = "127.0.0.1", std::uint16_t port = 0,
                   std::string public_base = {});
  std::uint16_t port() const { return service_->port(); }
  std::string base() const { return *base_; }
  std::vector<HttpExchange> requests() { return service_->requests(); }
  // Requests answered 401 because they lacked the expected bearer token.
  std::size_t unauthorised() const { return *unauthorised_; }

 private:
  std::shared_ptr<std::string> base_ = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<std::size_t>> unauthorised_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<HttpsService> service_;
};

}  // namespace orlin::testing
