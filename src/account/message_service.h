#pragma once
// The account task's handler of one `AccountMsg`: carries the request out through the
// account's runtime or provider, answers the host with the request's own event, and for
// the control messages (reconnect, wake, stop) adjusts the loop's state. Called by the
// account loop between cycles, one message at a time.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "account/account_loop.h"
#include "account/account_msg.h"
#include "account/account_runtime.h"
#include "account/daemon_config.h"
#include "core/protocol/events.h"
#include "core/provider/attachment_cap.h"
#include "core/provider/error.h"
#include "writer/sink.h"

namespace orlin::account {

inline constexpr std::uint64_t kRawExportCap = 26214400;
using core::kAttachmentDownloadCap;

// Serves one message (none: the channel closed); true tells the loop to end.
boost::asio::awaitable<bool> service_control(std::optional<AccountMsg> msg, AccountRuntime& rt,
                                             writer::EventSink sink, const DaemonConfig& config,
                                             LoopState& state);

// `label_catalog` for a catalog read: the catalog, or the error's text.
core::EngineEvent label_catalog_event(std::uint64_t request_id,
                                      Result<core::LabelCatalog, core::ProviderError> outcome);

// The `attachment_result` of downloaded bytes: over 25 MiB refused; otherwise the digest,
// the detected type, standard base64 and, from the reference, its id, name, declared type
// and whether the detected family differs.
core::EngineEvent attachment_success(std::uint64_t request_id,
                                     const std::vector<std::uint8_t>& bytes,
                                     const std::optional<core::AttachmentRef>& ref);

}  // namespace orlin::account
