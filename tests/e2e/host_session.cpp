// The daemon's main job, for a person to watch: a private Dovecot on 127.0.0.1 seeded with
// the sample mailbox, and the daemon on a fresh encrypted database driven as a host drives
// it. The session adds the IMAP account, confirms the server's loopback certificate the way
// a host asks its user to (the fingerprint the daemon reports must be the one of the
// certificate this server was given), waits for the first sync to complete, runs a local
// search and a thread read, stars one message and moves another to the archive, and shows
// with doveadm that the server holds both changes.
//
// Every event the daemon sends is printed to standard output as one JSON line, then a short
// summary (lines starting with "summary:"). Progress notes, the daemon's diagnostics and
// doveadm's answers go to standard error.
//
//   orlin_host_session <path to orlin-mail-engined> [--messages N]
//
// Everything lives in temporary folders (under TMPDIR) that are removed at the end. Exits 0
// when every step succeeded, 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "imap_host.h"
#include "process.h"
#include "testing/dovecot_peer.h"

namespace {

namespace fs = std::filesystem;
namespace json = orlin::core::json;
using orlin::e2e::array_of;
using orlin::e2e::HostEvent;
using orlin::e2e::HostSession;
using orlin::e2e::is_answer;

constexpr int kStepMs = 60000;  // the longest one step of the session may take

void note(const std::string& text) { std::cerr << "session: " << text << "\n"; }

bool has_label(const json::Value& header, std::string_view role) {
  if (const auto* labels = array_of(header, "labels")) {
    for (const auto& l : *labels) {
      if (l.as_string() && *l.as_string() == role) return true;
    }
  }
  return false;
}

// Lines of `doveadm fetch` for the message with this Message-ID, in any mailbox.
std::string server_view(const orlin::testing::DovecotPeer& peer, const std::string& user,
                        const std::string& message_id_header) {
  auto r = peer.doveadm({"fetch", "-u", user, "mailbox flags", "mailbox", "*", "header",
                         "Message-ID", message_id_header});
  return r.output;
}

struct Summary {
  std::map<std::string, int> events;
  std::set<std::string> threads;
  int search_hits = -1;
  int thread_messages = -1;
  bool star_on_server = false;
  bool move_on_server = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: orlin_host_session <path to orlin-mail-engined> [--messages N]\n";
    return 2;
  }
  int messages = 300;
  if (argc == 4 && std::string(argv[2]) == "--messages") messages = std::atoi(argv[3]);
  if (messages <= 0) {
    std::cerr << "--messages needs a positive count\n";
    return 2;
  }

  orlin::testing::DovecotPeer peer;
  if (!peer.running()) {
    note("dovecot did not start");
    return 1;
  }
  const std::string user = peer.add_user("demo");
  if (auto failed = orlin::e2e::seed_sample_mailbox(peer, user, messages, 1); !failed.empty()) {
    note(failed);
    return 1;
  }
  note("dovecot on 127.0.0.1:" + std::to_string(peer.imaps_port()) + " holds " +
       std::to_string(messages) + " sample messages for \"" + user + "\":\n" +
       peer.doveadm({"mailbox", "status", "-u", user, "messages unseen", "*"}).output);

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl_text = std::string(tmp && *tmp ? tmp : "/tmp") + "/orlin-host-session-XXXXXX";
  if (!::mkdtemp(tmpl_text.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl_text;
  Summary summary;
  bool ok = false;
  int status = 1;
  {
    HostSession host(argv[1], (dir / "mail.db").string(), orlin::e2e::random_hex_key());
    if (!host.started()) {
      note(std::string("could not start ") + argv[1]);
      fs::remove_all(dir);
      return 1;
    }
    host.on_event = [&](const HostEvent& e) {
      std::cout << e.payload << "\n" << std::flush;
      ++summary.events[e.name()];
      if (e.name() == "delta") {
        for (const char* key : {"added", "updated"}) {
          if (const auto* hs = array_of(e.value, key)) {
            for (const auto& h : *hs) summary.threads.insert(orlin::e2e::text_of(h, "thread_id"));
          }
        }
      }
    };
    note("daemon started on " + (dir / "mail.db").string());

    orlin::e2e::ImapAccount account;
    account.username = user;
    account.password = orlin::testing::DovecotPeer::password_of(user);
    account.imap_port = peer.imaps_port();
    account.smtp_port = peer.imap_port();  // no mail is sent in this session
    std::uint64_t request = 1;
    ok = [&] {
      // The first connection meets a self-signed certificate on the loopback: the daemon
      // refuses it and reports its fingerprint for the user to confirm.
      host.send(orlin::e2e::add_account_command(request++, account));
      std::optional<std::string> offered;
      if (!host.wait_for(
              [&](const HostEvent& e) {
                offered = orlin::e2e::unconfirmed_fingerprint(e.payload);
                return offered.has_value();
              },
              kStepMs)) {
        note("the daemon never asked to confirm the server's certificate");
        return false;
      }
      if (*offered != peer.cert_fingerprint_hex()) {
        note("the offered fingerprint " + *offered + " is not the server's " +
             peer.cert_fingerprint_hex() + ": not confirmed");
        return false;
      }
      note("the server's certificate sha256=" + *offered + " is the one it was given: confirmed");
      account.imap_cert_sha256 = *offered;
      host.send(orlin::e2e::add_account_command(request++, account));

      // The first sync is complete when the account reports idle after its threads came.
      if (!host.wait_for(
              [&](const HostEvent& e) {
                const auto* state = e.get("state");
                return e.name() == "sync_status" && !summary.threads.empty() && state &&
                       orlin::e2e::text_of(*state, "state") == "idle";
              },
              kStepMs * 5)) {
        note("the first sync did not complete");
        return false;
      }
      note("first sync complete: " + std::to_string(summary.threads.size()) + " threads");

      // A local search for a word every sample body is written from.
      const std::uint64_t search_id = request++;
      host.send(R"({"command":"search_local","request_id":)" + std::to_string(search_id) +
                R"(,"account_id":"demo","query":"lighthouse","control_query":null,"limit":20})");
      const json::Value::Array* hits = nullptr;
      if (!host.wait_for([&](const HostEvent& e) {
            return is_answer(e, "local_search_results", search_id);
          })) {
        note("no answer to the local search");
        return false;
      }
      hits = array_of(host.events().back().value, "hits");
      summary.search_hits = hits ? static_cast<int>(hits->size()) : 0;
      if (summary.search_hits == 0) {
        note("the local search found nothing");
        return false;
      }

      // Read one inbox thread and one other inbox thread: the first gets a star, the second
      // moves to the archive.
      std::vector<std::string> inbox_threads;
      for (const auto& e : host.events()) {
        if (e.name() != "delta") continue;
        if (const auto* hs = array_of(e.value, "added")) {
          for (const auto& h : *hs) {
            if (has_label(h, "inbox")) inbox_threads.push_back(orlin::e2e::text_of(h, "thread_id"));
          }
        }
      }
      if (inbox_threads.size() < 2) {
        note("fewer than two inbox threads were synced");
        return false;
      }
      auto read_thread = [&](const std::string& thread_id) -> std::optional<json::Value> {
        const std::uint64_t id = request++;
        host.send(R"({"command":"fetch_thread","request_id":)" + std::to_string(id) +
                  R"(,"thread_id":")" + thread_id + R"(","account_id":"demo"})");
        if (!host.wait_for([&](const HostEvent& e) { return is_answer(e, "messages", id); })) {
          return std::nullopt;
        }
        const auto* ms = array_of(host.events().back().value, "messages");
        if (!ms || ms->empty()) return std::nullopt;
        return (*ms)[0];
      };
      auto starred = read_thread(inbox_threads[0]);
      if (!starred) {
        note("the thread read returned no message");
        return false;
      }
      summary.thread_messages =
          static_cast<int>(array_of(host.events().back().value, "messages")->size());
      auto moved = read_thread(inbox_threads[1]);
      if (!moved) {
        note("the second thread read returned no message");
        return false;
      }

      auto run_task = [&](const std::string& task) {
        const std::uint64_t id = request++;
        host.send(R"({"command":"execute_task","request_id":)" + std::to_string(id) +
                  R"(,"account_id":"demo","task":)" + task + "}");
        return host.wait_for([&](const HostEvent& e) { return is_answer(e, "task_result", id); });
      };
      const std::string star_id = orlin::e2e::text_of(*starred, "message_id");
      const std::string move_id = orlin::e2e::text_of(*moved, "message_id");
      if (!run_task(R"({"op":"set_starred","message_id":")" + star_id + R"(","starred":true})") ||
          !run_task(R"({"op":"move","message_id":")" + move_id + R"(","to":"archive"})")) {
        note("a task got no answer");
        return false;
      }

      // What the server holds now, as another client sees it.
      const std::string star_header = orlin::e2e::text_of(*starred, "message_id_header");
      const std::string move_header = orlin::e2e::text_of(*moved, "message_id_header");
      for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string s = server_view(peer, user, star_header);
        const std::string m = server_view(peer, user, move_header);
        summary.star_on_server = s.find("\\Flagged") != std::string::npos;
        summary.move_on_server = m.find("mailbox: Archive") != std::string::npos &&
                                 m.find("mailbox: INBOX") == std::string::npos;
        if (summary.star_on_server && summary.move_on_server) {
          note("doveadm, starred message " + star_header + ":\n" + s);
          note("doveadm, moved message " + move_header + ":\n" + m);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!summary.star_on_server) note("the server does not show the star");
      if (!summary.move_on_server) note("the server does not show the move");
      return summary.star_on_server && summary.move_on_server;
    }();
    status = host.finish();
    std::cerr << host.child().err();
    note("daemon exited with status " + std::to_string(status));
  }
  fs::remove_all(dir);

  std::cout << "summary: threads synced " << summary.threads.size() << ", local search hits "
            << summary.search_hits << ", messages in the thread read " << summary.thread_messages
            << "\nsummary: star seen by the server " << (summary.star_on_server ? "yes" : "no")
            << ", move seen by the server " << (summary.move_on_server ? "yes" : "no")
            << "\nsummary: events";
  for (const auto& [name, count] : summary.events) std::cout << " " << name << "=" << count;
  std::cout << "\nsummary: " << (ok && status == 0 ? "ok" : "FAILED") << "\n";
  return ok && status == 0 ? 0 : 1;
}
