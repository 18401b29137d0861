#pragma once
// The bodies of the export and attachment-listing jobs: what one job reports to the host.
// The daemon starts each on the blocking pool; these run there. Only a shutdown that cannot
// wait any longer cancels an export, through the flag it passes in.
//
// An accepted export reports `export_progress` events (from the writer) and exactly one
// `export_finished`; a failure's full text goes to standard error and its short reason
// code to the host. A listing reports exactly one `attachment_index_page`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/export_error.h"
#include "transfer/event_emitter.h"
#include "transfer/export_runner.h"

namespace orlin::transfer {

// The reason code the host receives for a failed export or listing.
std::string export_reason(const store::ExportError& error);

// Whether `export_mbox` accepts a destination: not blank, and absolute as received.
bool destination_accepted(std::string_view dest_path);

// Runs one export; once `cancel` (when given) is set, the export stops at its next message,
// removes its partial file and answers with the reason "canceled".
void run_export_job(const EventEmitter& emit, const MboxExportRequest& request,
                    std::uint64_t request_id, std::shared_ptr<std::atomic<bool>> cancel = {});
void run_list_attachments_job(const EventEmitter& emit, const AttachmentListRequest& request,
                              std::uint64_t request_id);

}  // namespace orlin::transfer
