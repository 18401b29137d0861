#pragma once
// The two conversions between frame payloads and the protocol's values: a command payload
// from the host into a `ClientCommand`, and an event into the bytes of one frame.
//
// `encode_event_frame` writes the event's compact JSON and frames it; its only failure is
// an event larger than the frame limit, which is not sent at all (the host never sees a
// partial frame). The event is not consumed.
//
// `decode_command` is a pure function of the payload (see core/protocol/commands.h for
// the failure order and texts). Its error wraps the JSON reader's message unchanged; that
// message can echo payload values, so callers send it to the host inside an `error` event
// and never write it to standard error. Any thread.

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/protocol/commands.h"
#include "core/protocol/events.h"
#include "core/result.h"
#include "writer/codec.h"

namespace orlin::writer {

struct DispatchError {
  enum class Kind { Frame, Malformed };
  Kind kind = Kind::Malformed;
  FrameError frame;             // Frame: always Oversize, with the serialized length
  core::json::Error malformed;  // Malformed: the reader's error, position included

  static DispatchError from_frame(FrameError e) { return {Kind::Frame, e, {}}; }
  static DispatchError from_malformed(core::json::Error e) {
    return {Kind::Malformed, {}, std::move(e)};
  }
  // "cannot encode EngineEvent frame: ..." / "malformed ClientCommand payload: ...".
  std::string text() const;
  bool operator==(const DispatchError&) const = default;
};

// One event into the bytes of one frame: length, payload, terminator.
Result<std::string, DispatchError> encode_event_frame(const core::EngineEvent& event);

// One payload into a command: the command value (nesting limit 128), then only JSON
// whitespace; every failure is Malformed.
Result<core::ClientCommand, DispatchError> decode_command(std::string_view payload);

}  // namespace orlin::writer
