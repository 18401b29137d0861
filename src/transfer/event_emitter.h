#pragma once
// How the transfer jobs report to the host: one callable that queues an event. The daemon
// passes its event sink's `emit` (never blocks, callable from any thread); tests record.

#include <functional>

#include "core/protocol/events.h"

namespace orlin::transfer {

using EventEmitter = std::function<void(core::EngineEvent)>;

}  // namespace orlin::transfer
