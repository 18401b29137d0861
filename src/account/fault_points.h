#pragma once
// Named points in the durable steps of sending, of the offline queue and of a sync pass,
// where a crash test stops the process to check what a restart finds. Production never
// installs a hook, so a point costs one load and one branch. A test installs a hook
// (typically one that ends the process at once with `_exit`) before it drives the code, in
// a child process of its own.
//
// The points, in the order a send passes them:
//   journal.intent_recorded     the intent is durable, nothing handed over yet
//   journal.before_accepted     the server took the message; acceptance not yet written
//   journal.filed               the Sent copy is recorded
//   journal.purged              the draft's retained bytes are dropped
//   queue.claimed               a queued operation is claimed (in flight)
//   queue.applied               the server applied it; nothing recorded yet
//   queue.acked                 recorded as applied, not yet done
//   schedule.claimed            a due scheduled send is claimed
//   schedule.sent               a scheduled send returned sent; its row not yet finished
// and in a sync pass:
//   sync.headers_stored         a batch's thread headers and cursor are committed, none of
//                               their bodies yet (or, for a backfill window whose bodies came
//                               with its listing, with the first chunk of them)
//   sync.bodies_stored          one chunk of bodies is committed, the rest still to fetch
//
// Thread-safe: the hook is installed before anything runs and read atomically.

#include <string_view>

namespace orlin::account {

using FaultHook = void (*)(std::string_view point);

// Installs `hook` (null removes it). For tests only.
void set_fault_hook(FaultHook hook);

// Calls the installed hook with `point`, if any.
void fault_point(std::string_view point);

}  // namespace orlin::account
