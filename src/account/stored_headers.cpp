// The stored form of the thread headers a `delta` event carries.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "account/sync_cycle.h"
#include "account/sync_support.h"
#include "writer/store_jobs_runtime.h"

namespace orlin::account {

// Collects the thread ids, reads their stored headers in one job, then overwrites matches in
// place, which keeps the input's order and length. With input a, b, a and only a stored, the
// result is stored a, given b, stored a.
boost::asio::awaitable<std::vector<core::ThreadHeader>> stored_wire_headers(
    std::vector<core::ThreadHeader> headers, std::string account_id, core::SyncCursor cursor,
    std::optional<writer::StoreWriter> store) {
  // A Gmail thread header is already the merged form: the provider sends whole threads.
  if (headers.empty() || std::holds_alternative<core::sync_cursor::Gmail>(cursor) || !store) {
    co_return headers;
  }
  std::vector<core::ThreadId> ids;
  ids.reserve(headers.size());
  for (const auto& h : headers) ids.push_back(h.thread_id);
  // `account_id` is passed without a move because the failure message below still needs it.
  auto stored = co_await writer::store_jobs::thread_headers(*store, account_id, std::move(ids));
  if (!stored) {
    sync_detail::log(account_id + ": could not read back " + std::to_string(headers.size()) +
                     " stored thread header(s) for the client delta (" + stored.error().display() +
                     "); sending the provider's own");
    co_return headers;
  }
  std::map<core::ThreadId, core::ThreadHeader> by_id;
  for (auto& h : *stored) by_id.insert_or_assign(h.thread_id, std::move(h));
  for (auto& h : headers) {
    auto it = by_id.find(h.thread_id);
    // Copied rather than moved out of the map, so a thread id that occurs twice in the input gets
    // the full header both times.
    if (it != by_id.end()) h = it->second;
  }
  co_return headers;
}

}  // namespace orlin::account
