/*
 * Runs an account's sync loop as its own coroutine and keeps its requests answered once the loop
 * has stopped or thrown. spawn_account reads recovery data from the store, sets up the runtime and
 * channel completely and only then moves them into supervised_account_loop. The handle keeps the
 * other ends: the sender, the task and the urgent queue shared with the runtime. stop_account uses
 * the first two to end the task.
 */
#include "account/account_task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "account/account_loop.h"
#include "core/log.h"
#include "writer/store_jobs_send.h"

namespace orlin::account {

namespace ev = core::engine_event;

// Rethrows the payload so that the handlers can sort it by type. It must not be null, which holds
// for the caller here: each path that reaches the call has stored a current exception.
std::string panic_detail(const std::exception_ptr& payload) {
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
  }
  return "non-text panic payload";
}

boost::asio::awaitable<void> supervised_account_loop(AccountRuntimePtr rt, AccountReceiver rx,
                                                     DaemonConfig config, writer::EventSink sink,
                                                     AppActivity activity) {
  const core::AccountId account = rt->summary.account_id;
  // Kept outside the try because co_await is not allowed in a handler, and the answering loop
  // below has to wait for messages.
  std::exception_ptr panic;
  try {
    // rt is given away for good, but rx stays with this function, which still reads it after the
    // loop ends.
    co_await account_loop_on(std::move(rt), rx, std::move(config), sink, std::move(activity));
    // Stopped: whatever is still queued behind the stop gets its failure answer, so that
    // every request is answered exactly once.
    while (auto left = rx.try_recv()) {
      if (auto reply = PendingReply::of(*left)) {
        std::move(*reply).fail(
            sink, "account " + account.text + " is not running (its sync loop has stopped)");
      }
    }
    co_return;
  } catch (const boost::system::system_error& e) {
    // Cancellation unwinds the task; it is not a fault of the account. The request being
    // served answers itself through its guard; those queued behind it are answered here, as
    // nothing will read them again.
    if (e.code() == boost::asio::error::operation_aborted) {
      while (auto left = rx.try_recv()) {
        if (auto reply = PendingReply::of(*left)) {
          std::move(*reply).fail(sink, std::string(kGuardDroppedText));
        }
      }
      throw;
    }
    // Any other system_error that escapes the loop is handled as a panic.
    panic = std::current_exception();
  } catch (...) {
    panic = std::current_exception();
  }
  const std::string detail = panic_detail(panic);
  const std::string message = "account sync stopped after an internal error (" + detail +
                              "); remove and re-add the account, or restart Orlin Mail, to resume";
  log_line(LogComponent::Engined, "account loop for " + account.text + " panicked: " + detail);
  sink.emit(ev::SyncStatus{account, core::sync_state::Error{message}});
  for (;;) {
    std::optional<AccountMsg> msg = co_await rx.recv();
    if (!msg || std::holds_alternative<account_msg::Stop>(msg->kind)) co_return;
    // These two carry no request to answer, so the error status is sent again in place of a reply.
    if (std::holds_alternative<account_msg::Reconnect>(msg->kind) ||
        std::holds_alternative<account_msg::Wake>(msg->kind)) {
      sink.emit(ev::SyncStatus{account, core::sync_state::Error{message}});
      continue;
    }
    if (auto reply = PendingReply::of(*msg)) std::move(*reply).fail(sink, message);
  }
}

boost::asio::awaitable<void> spawn_account(AccountHandles& handles, AccountTaskStart start,
                                           AccountTaskContext ctx) {
  // Copied now, as start.summary is moved into the runtime before the handle is stored.
  const std::string id = start.summary.account_id.text;
  std::vector<store::ResendJob> resends;
  // A failed read is only logged: the account still starts, with no resends to recover.
  if (auto read = co_await writer::store_jobs::read_interrupted_resends(ctx.writer, id); !read) {
    log_line(LogComponent::Engined, "cannot load resend recovery: " + read.error().display());
  } else {
    resends = std::move(*read);
  }
  ctx.activity.remove_push_health(id);
  const PushHealth idle = push_health::NotConfigured{};
  ctx.sink.emit(ev::PushStatus{start.summary.account_id, push_state(idle), status_line(idle)});

  const auto ex = co_await boost::asio::this_coro::executor;
  auto channel = core::make_channel<AccountMsg>(ex, kAccountChannelCapacity);
  // Built straight over the durable queue shared by all accounts (what the in-memory queue
  // of a fresh runtime would be replaced with before the first cycle).
  auto rt = std::make_unique<AccountRuntime>(std::move(start.provider), std::move(start.summary),
                                             ctx.queue);
  rt = AccountRuntime::with_resend_recovery(std::move(rt), std::move(resends));
  rt->sync_window = ctx.config.sync_window;
  rt->store = ctx.writer;
  rt->opqueue = ctx.queue;
  rt->placeholder_start = start.placeholder;
  rt->clock = ctx.clock;
  // Cursors are applied in the order read: with two for the same mailbox the later wins, and the
  // last one becomes the template.
  for (core::SyncCursor& cursor : start.cursors) rt->resume_from(std::move(cursor));
  // Taken before rt is moved into the task, so that handle and runtime share one queue.
  UrgentQueuePtr urgent = rt->urgent_queue;

  auto task = core::spawn(ex, supervised_account_loop(std::move(rt), std::move(channel.receiver),
                                                      ctx.config, ctx.sink, ctx.activity));
  handles.insert_or_assign(
      id, AccountHandle{std::move(channel.sender), std::move(task), std::move(urgent)});
}

boost::asio::awaitable<void> stop_account(AccountHandle handle) {
  (void)co_await handle.sender.send(AccountMsg{account_msg::Stop{}});
  (void)co_await handle.task.join();
}

}  // namespace orlin::account
