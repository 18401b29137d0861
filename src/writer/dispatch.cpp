/*
 * Serializes events into framed bytes and parses command payloads, turning a failure of either
 * step into a `DispatchError` that keeps the underlying error for `text()` to prefix.
 */
#include "writer/dispatch.h"

#include <utility>

#include "core/json_write.h"

namespace orlin::writer {

std::string DispatchError::text() const {
  switch (kind) {
    case Kind::Frame:
      return "cannot encode EngineEvent frame: " + frame.text();
    case Kind::Malformed:
      return "malformed ClientCommand payload: " + malformed.text();
  }
  // Reached only if `kind` holds neither enumerator.
  return {};
}

Result<std::string, DispatchError> encode_event_frame(const core::EngineEvent& event) {
  std::string payload;
  payload.reserve(128);
  core::json::Writer w(payload);
  core::write_json(w, event);
  // The size limit is checked here, after the whole event has been serialized into `payload`.
  auto frame = encode_frame(payload);
  if (!frame) return fail(DispatchError::from_frame(frame.error()));
  return std::move(*frame);
}

Result<core::ClientCommand, DispatchError> decode_command(std::string_view payload) {
  auto r = core::decode_client_command(payload);
  if (!r) return fail(DispatchError::from_malformed(std::move(r).error()));
  return std::move(*r);
}

}  // namespace orlin::writer
