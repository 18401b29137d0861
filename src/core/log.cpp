/*
 * Builds each log line in memory, then delivers it under one process-wide mutex, to the installed
 * sink if there is one, else to standard error. Installing a sink takes the same mutex, so the
 * sink never changes halfway through a line.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace orlin {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& sink() {
  static LogSink s;
  return s;
}

}  // namespace

std::string_view log_prefix(LogComponent c) {
  switch (c) {
    case LogComponent::Engined: return "orlin-mail-engined: ";
    case LogComponent::Store: return "orlin-mail-store: ";
    case LogComponent::Auth: return "orlin-mail-auth: ";
    case LogComponent::AuthTag: return "[orlin-mail-auth] ";
    case LogComponent::Imap: return "[orlin-mail-imap] ";
    case LogComponent::ImapWarn: return "[orlin-mail-imap] WARN ";
    case LogComponent::Gmail: return "orlin-mail-gmail: ";
    case LogComponent::GmailWarn: return "[orlin-mail-gmail] WARN ";
    case LogComponent::Graph: return "orlin-mail-graph: ";
    case LogComponent::GraphWarn: return "[orlin-mail-graph] WARN ";
    case LogComponent::Cal: return "orlin-mail-cal: ";
  }
  return "";
}

void log_line(LogComponent c, std::string_view text) {
  std::string line;
  // The longest prefix has 24 characters; with the newline that makes 25, within the 32 spare.
  line.reserve(text.size() + 32);
  line.append(log_prefix(c));
  for (char ch : text) line.push_back(ch == '\n' || ch == '\r' ? ' ' : ch);
  line.push_back('\n');

  std::lock_guard lock(sink_mutex());
  if (sink()) {
    // The sink runs with the mutex held, so it must not call log_line itself.
    sink()(std::string_view(line).substr(0, line.size() - 1));
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line; the loop goes on from the first byte not yet written.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing standard error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_log_sink_for_testing(LogSink s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

}  // namespace orlin
