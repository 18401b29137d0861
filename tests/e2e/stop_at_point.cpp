// Linked into a test-only copy of the daemon: when ORLIN_E2E_STOP_AT names one of the
// durable points of sending, of the offline queue and of a sync pass ("journal.filed", or
// "journal.filed#2" for its second passing), the process ends on the spot there with status 86, as a crash
// or a power cut would end it, without unwinding, flushing or closing anything. Without
// the variable the copy behaves exactly as the daemon.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/fault_points.h"

namespace {

constexpr int kStoppedStatus = 86;

std::string g_point;
int g_passing = 1;
std::atomic<int> g_seen{0};

void stop_here(std::string_view point) {
  if (point != g_point) return;
  if (g_seen.fetch_add(1) + 1 == g_passing) ::_exit(kStoppedStatus);
}

[[maybe_unused]] const bool g_installed = [] {
  const char* spec = std::getenv("ORLIN_E2E_STOP_AT");
  if (!spec || !*spec) return false;
  std::string text = spec;
  if (const auto hash = text.find('#'); hash != std::string::npos) {
    g_passing = std::atoi(text.c_str() + hash + 1);
    text.resize(hash);
  }
  g_point = text;
  orlin::account::set_fault_hook(&stop_here);
  return true;
}();

}  // namespace
