#pragma once
// Payloads shared by the benchmarks, built the way the host sends them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_write.h"

namespace orlin::bench {

// An execute_task command carrying a draft of about `draft_bytes` bytes.
inline std::string execute_task_with_draft(std::size_t draft_bytes) {
  std::string body;
  body.reserve(draft_bytes + 128);
  for (int i = 0; body.size() < draft_bytes; ++i) {
    body += "Line " + std::to_string(i) + ": the quick brown fox \"jumps\" over the lazy dog\r\n";
  }
  std::string out;
  core::json::Writer w(out);
  w.begin_object()
      .field("command", "execute_task")
      .field("request_id", std::uint64_t{42})
      .field("account_id", "acct-1")
      .key("task")
      .begin_object()
      .field("op", "save_draft")
      .field("draft_id", "d1")
      .field("rfc822", body)
      .key("from_identity")
      .null()
      .end_object()
      .end_object();
  return out;
}

}  // namespace orlin::bench
