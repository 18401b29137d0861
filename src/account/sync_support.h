#pragma once
// Small shared pieces of the sync side's source files: its log line, its status events,
// progress fractions and the store error as a provider error. Not part of the account
// area's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/protocol/events.h"
#include "core/provider/error.h"
#include "core/provider/model.h"
#include "store/store.h"
#include "writer/sink.h"

namespace orlin::account::sync_detail {

// One line "orlin-mail-engined: " + text on standard error.
inline void log(std::string_view text) { log_line(LogComponent::Engined, text); }

inline void emit_status(const writer::EventSink& sink, const std::string& account_id,
                        core::SyncState state) {
  sink.emit(core::engine_event::SyncStatus{core::AccountId{account_id}, std::move(state)});
}

// `syncing` with `num / count` capped at 1, or without a fraction when there is no count.
inline core::SyncState syncing(double num, std::uint32_t count) {
  if (count == 0) return core::sync_state::Syncing{std::nullopt};
  double p = num / static_cast<double>(count);
  if (p > 1.0) p = 1.0;
  return core::sync_state::Syncing{static_cast<float>(p)};
}

// A failed store step of a sync, as the sync reports it.
inline core::ProviderError store_failure(const store::StoreError& e) {
  return core::ProviderError::store(e.display());
}

}  // namespace orlin::account::sync_detail
