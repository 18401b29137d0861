#pragma once
// A fake Microsoft Graph mailbox behind the in-process HTTPS service, written from the
// public Graph mail API: mail folders, per-folder message delta queries with next and delta
// links, conversation reads with their attachment rows, single attachments and $search.
// Every request must carry "Authorization: Bearer " + the token given; others get 401.
// Pages hold `page_size` messages so that paging is exercised.
//
// Thread-safety: the mailbox is guarded; tests change it between requests.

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
  std::vector<FakeGraphAttachment> attachments;
  bool is_read = false;
  std::uint64_t version = 0;  // the change counter when last touched
};

class FakeGraph {
 public:
  FakeGraph();
  void add_folder(std::string id, std::string display_name, std::string well_known = {});
  void add_message(FakeGraphMessage m);
  void remove_message(const std::string& id);
  std::size_t page_size = 2;

  // Answers one request; `base` is "https://host:port" as the client addresses it.
  ScriptedReply handle(const HttpExchange& request, const std::string& base,
                       const std::string& token);

 private:
  struct Folder {
    std::string id, name, well_known;
  };
  std::string folder_for(const std::string& key) const;
  std::string message_json(const FakeGraphMessage& m, bool with_attachments) const;
  ScriptedReply delta(const std::string& folder, const std::string& query, const std::string& base);

  std::mutex mutex_;
  std::vector<Folder> folders_;
  std::vector<FakeGraphMessage> messages_;
  std::map<std::string, std::pair<std::string, std::uint64_t>> removed_;  // id -> folder, version
  std::uint64_t counter_ = 0;
};

// The fake Graph mailbox served over TLS on 127.0.0.1.
class FakeGraphService {
 public:
  FakeGraphService(FakeGraph& mailbox, const TestCert& leaf, std::string token,
                   std::uint16_t port = 0);
  std::uint16_t port() const { return service_->port(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::vector<HttpExchange> requests() { return service_->requests(); }

 private:
  std::unique_ptr<HttpsService> service_;
};

}  // namespace orlin::testing
