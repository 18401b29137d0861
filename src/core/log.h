#pragma once
// One logging function for the whole daemon: single lines on standard error, no
// levels, no timestamps. Callers never pass secrets; line breaks inside the text are
// flattened so that every call is exactly one line.

#include <functional>
#include <string>
#include <string_view>

namespace orlin {

enum class LogComponent {
  Engined,    // "orlin-mail-engined: "
  Store,      // "orlin-mail-store: "
  Auth,       // "orlin-mail-auth: "
  AuthTag,    // "[orlin-mail-auth] "
  Imap,       // "[orlin-mail-imap] "
  ImapWarn,   // "[orlin-mail-imap] WARN "
  Gmail,      // "orlin-mail-gmail: "
  GmailWarn,  // "[orlin-mail-gmail] WARN "
  Graph,      // "orlin-mail-graph: "
  GraphWarn,  // "[orlin-mail-graph] WARN "
  Cal,        // "orlin-mail-cal: "
};

std::string_view log_prefix(LogComponent c);

// Writes prefix + text + "\n" to standard error in one write.
void log_line(LogComponent c, std::string_view text);

// Tests capture lines instead of writing them. Pass an empty function to restore
// standard error. Not meant to be swapped while other threads log.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink_for_testing(LogSink sink);

}  // namespace orlin
