#pragma once
// What the Graph backend asks of the store: the threads its messages are stored under.
//
// A removal in a delta round names only the message. When the message is gone from the
// mailbox for good, Graph no longer tells its conversation, and only the stored copy still
// does. An implementation is bound to one account when it is made, so no operation names the
// account. Implemented where the store is wired; the backend holds it as an optional shared
// object. Operations are awaited without any backend lock held and may run from any number
// of tasks at once.

#include <memory>
#include <utility>
#include <vector>

#include "core/provider/model.h"
#include "core/provider/provider.h"

namespace orlin::graph {

class StoredThreads {
 public:
  virtual ~StoredThreads() = default;
  // The threads of the account that hold any of the listed messages, each once; a message
  // the store does not hold adds none. Fails with a `Store` error when the store cannot be
  // read.
  virtual core::ProviderOp<std::vector<core::ThreadId>> threads_of(
      std::vector<core::MessageId> message_ids) const = 0;
  // The threads of the account labelled `folder` whose messages the store does not all hold
  // yet (their fetch failed, or the process stopped between their header and their bodies),
  // each once. A message of one may have no stored copy, so `threads_of` cannot name them.
  // Fails with a `Store` error when the store cannot be read.
  virtual core::ProviderOp<std::vector<core::ThreadId>> owed_threads(
      core::FolderRole folder) const = 0;
  // The messages the store holds under the listed threads, each as (thread, message). Fails
  // with a `Store` error when the store cannot be read.
  virtual core::ProviderOp<std::vector<std::pair<core::ThreadId, core::MessageId>>> stored_messages(
      std::vector<core::ThreadId> thread_ids) const = 0;
};

using StoredThreadsPtr = std::shared_ptr<const StoredThreads>;

}  // namespace orlin::graph
