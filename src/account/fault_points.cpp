/*
 * One process-wide atomic pointer joins the two functions; a single load both tests and supplies
 * the hook.
 */
#include "account/fault_points.h"

#include <atomic>

namespace orlin::account {

namespace {
std::atomic<FaultHook> g_hook{nullptr};
}  // namespace

void set_fault_hook(FaultHook hook) { g_hook.store(hook); }

void fault_point(std::string_view point) {
  if (FaultHook hook = g_hook.load(std::memory_order_relaxed)) hook(point);
}

}  // namespace orlin::account
