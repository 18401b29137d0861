#pragma once
// The durable steps of a send at which the stop-at copy of the daemon ends itself
// (ORLIN_E2E_STOP_AT), shared by the whole-daemon send tests of every backend, with what a
// restarted daemon must answer when the host saves the draft again and asks once more:
// "[send-uncertain]" where the journal cannot tell whether the service took it, "already
// sent" where it knows.

#include <algorithm>
#include <ostream>
#include <string>

namespace orlin::e2e {

struct SendStopCase {
  const char* point;
  int sent;  // by the service before the stop
  bool uncertain;
};

inline constexpr SendStopCase kSendStopCases[] = {
    {"journal.intent_recorded", 0, true},
    {"journal.before_accepted", 1, true},
    {"journal.filed", 1, false},
    {"journal.purged", 1, false},
};

// Failure messages name the step.
inline void PrintTo(const SendStopCase& c, std::ostream* os) { *os << c.point; }

// A test name for a case: the point with "_" for ".".
inline std::string send_stop_name(const SendStopCase& c) {
  std::string name = c.point;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

}  // namespace orlin::e2e
