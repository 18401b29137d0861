#pragma once
// One supervised task per mail account.
//
// `spawn_account` builds what the task owns (the account's runtime and the receiving end of
// its channel), starts it and records its `AccountHandle`, replacing an earlier handle of
// the same id (the old task then ends by itself once its channel has no sender). The task
// runs the account loop behind a panic boundary: a panic is reported once (standard error
// and a `sync_status` error), and from then on the task answers every request that still
// arrives with that message until it is stopped or its channel closes.
//
// The serve loop calls it for every stored account at start; effect application when an
// account is added. Both run on the read loop's task, which owns `handles`.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <string>
#include <vector>

#include "account/account_msg.h"
#include "account/account_runtime.h"
#include "account/cadence.h"
#include "account/daemon_config.h"
#include "account/offline_op_queue.h"
#include "core/provider/cursor.h"
#include "core/provider/provider.h"
#include "core/runtime.h"
#include "writer/sink.h"
#include "writer/store_writer.h"

namespace orlin::account {

struct AccountTaskStart {
  core::MailProviderPtr provider;
  core::AccountSummary summary;
  std::vector<core::SyncCursor> cursors;  // resume cursors, in the order read
  bool placeholder = false;               // built from a stored summary without servers or OAuth
};

// What every account task shares with the shell.
struct AccountTaskContext {
  writer::StoreWriter writer;
  writer::EventSink sink;
  DaemonConfig config;
  AppActivity activity;
  OfflineOpQueuePtr queue;       // the durable queue of all accounts
  core::Clock* clock = nullptr;  // must outlive every task
};

boost::asio::awaitable<void> spawn_account(AccountHandles& handles, AccountTaskStart start,
                                           AccountTaskContext ctx);

// The task body: the account loop, then, after a panic, the failed account's answers.
boost::asio::awaitable<void> supervised_account_loop(AccountRuntimePtr rt, AccountReceiver rx,
                                                     DaemonConfig config, writer::EventSink sink,
                                                     AppActivity activity);

// The text of a caught panic.
std::string panic_detail(const std::exception_ptr& payload);

// Stops one account's task: Stop on its channel (a closed channel ignored), then waits for
// the task to end however it ends. The handle is consumed.
boost::asio::awaitable<void> stop_account(AccountHandle handle);

}  // namespace orlin::account
