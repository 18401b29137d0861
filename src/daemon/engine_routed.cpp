// Commands the engine routes to account tasks, after checking the account is known.
#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

// Turns commands into effects that the caller carries out, after the checks that need no account
// task. Overloads that find a fault emit the failure themselves and return Handled, so nothing is
// routed; otherwise the request id travels inside the effect for the later answer. Commands arrive
// by value and their strings are moved into the effect, so a check that reads a field has to run
// before that move.
Engine::Handler::Effect Engine::Handler::operator()(cc::ListThreads c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // The effect takes offset before limit, while the command lists limit first, so the order here
  // matters.
  co_return fx::ListThreads{c.request_id, std::move(c.account_id), std::move(c.folder), c.offset,
                            c.limit};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::FetchThread c) {
  // A named account is passed on without a check: even an unknown id yields the FetchThread
  // effect.
  if (c.account_id) {
    co_return fx::FetchThread{c.request_id, std::move(c.account_id), std::move(c.thread_id)};
  }
  // The one known account whose store holds the thread; none when zero or several do.
  auto holder =
      co_await e.writer_.with_store([ids = e.account_ids(), thread = c.thread_id](MailStore& s) {
        std::optional<std::string> found;
        int holders = 0;
        for (const auto& id : ids) {
          auto headers = s.thread_headers(id, {thread});
          if (!headers || headers->empty()) continue;  // a failed read holds nothing
          // A second holder makes the owner ambiguous, so the scan ends early. With accounts a, b
          // and c and the thread in a and b, holders reaches 2 at b, c is not read and the result
          // is nullopt.
          if (++holders == 2) return std::optional<std::string>();
          found = id;
        }
        return found;
      });
  // Without a single holder the effect still goes out, with no account in it. The lambda took a
  // copy of the thread id because the effect needs it here.
  std::optional<core::AccountId> account;
  if (holder) account = core::AccountId{std::move(*holder)};
  co_return fx::FetchThread{c.request_id, std::move(account), std::move(c.thread_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::FetchMessage c) {
  co_return fx::FetchMessage{c.request_id, std::move(c.message_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ExecuteTask c) {
  // The intent and account checks sit in dispatch_execute_task, which gets the sink so that it can
  // report a refusal itself.
  co_return e.dispatch_execute_task(c.request_id, std::move(c.account_id), std::move(c.task), sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ExecuteAutomatedTask c) {
  // Comes before the account check, so an automated send for an unknown account is refused as a
  // send.
  if (std::holds_alternative<core::mail_task::SendDraft>(c.task)) {
    refuse(sink, c.request_id, std::string(engine::kAutomatedSendRefusal));
    co_return fx::Handled{};
  }
  // An empty optional means the task may be automated; it then takes the same path as ExecuteTask,
  // account check included.
  if (auto refusal = core::automated_task_refusal(c.task)) {
    refuse(sink, c.request_id, std::move(*refusal));
    co_return fx::Handled{};
  }
  co_return e.dispatch_execute_task(c.request_id, std::move(c.account_id), std::move(c.task), sink);
}

Engine::Handler::Effect Engine::Handler::operator()(cc::Search c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  co_return fx::Search{c.request_id, std::move(c.account_id), std::move(c.query)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::Reconnect c) {
  if (!e.has_account(c.account_id)) {
    // This command brings no request id to answer to, so the failure is a general Error event.
    sink.emit(ev::Error{"reconnect: unknown account " + c.account_id});
    co_return fx::Handled{};
  }
  co_return fx::Reconnect{core::AccountId{std::move(c.account_id)}};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::WakeAccount c) {
  if (!e.has_account(c.account_id)) {
    sink.emit(ev::Error{"wake_account: unknown account " + c.account_id});
    co_return fx::Handled{};
  }
  co_return fx::Wake{core::AccountId{std::move(c.account_id)}};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::TestAccount c) {
  // No account check: the configuration to test need not belong to a stored account. The effect
  // owns it through the pointer.
  co_return fx::TestAccount{c.request_id,
                            std::make_unique<core::AccountConfig>(std::move(c.config))};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::FetchAttachment c) {
  if (!known(c.account_id)) {
    // The failure goes out as an AttachmentResult with error set, not through unknown() as for
    // most commands here.
    ev::AttachmentResult r;
    r.request_id = c.request_id;
    r.error = "unknown account: " + c.account_id.text;
    sink.emit(std::move(r));
    co_return fx::Handled{};
  }
  co_return fx::FetchAttachment{c.request_id, std::move(c.account_id), std::move(c.message_id),
                                std::move(c.attachment_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ExtractAttachment c) {
  if (!known(c.account_id)) {
    ev::AttachmentResult r;
    r.request_id = c.request_id;
    r.error = "unknown account: " + c.account_id.text;
    sink.emit(std::move(r));
    co_return fx::Handled{};
  }
  co_return fx::ExtractAttachment{c.request_id, std::move(c.account_id), std::move(c.message_id),
                                  c.index, c.part};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ExportRawMessage c) {
  if (!known(c.account_id)) {
    ev::RawMessageResult r;
    r.request_id = c.request_id;
    r.error = "unknown account: " + c.account_id.text;
    sink.emit(std::move(r));
    co_return fx::Handled{};
  }
  co_return fx::ExportRawMessage{c.request_id, std::move(c.account_id), std::move(c.message_id)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::StartImport c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  // The account check has already run, so an unknown account with a blank source is answered as
  // unknown. A source made of spaces counts as blank.
  if (is_blank(c.source)) {
    refuse(sink, c.request_id, "start_import requires a non-empty source path");
    co_return fx::Handled{};
  }
  co_return fx::StartImport{c.request_id, std::move(c.account_id), std::move(c.source)};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::CancelImport c) {
  if (!known(c.account_id)) {
    unknown(c.request_id, c.account_id);
    co_return fx::Handled{};
  }
  co_return fx::CancelImport{c.request_id, std::move(c.account_id)};
}

}  // namespace orlin::daemon
