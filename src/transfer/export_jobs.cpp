/*
 * Runs one export or one attachment listing and turns its outcome into an event for the host. Each
 * job passes the request to the export runner, waits for the result and emits a closing event, on
 * success with the figures or items and on failure with a reason code. Both take that code from
 * one mapping, so a failure reads the same whichever job meets it.
 */
#include "transfer/export_jobs.h"

#include "core/log.h"
#include "core/text.h"

namespace orlin::transfer {

namespace ev = core::engine_event;
using Kind = store::ExportError::Kind;

std::string export_reason(const store::ExportError& error) {
  switch (error.kind) {
    case Kind::AccountIdEmpty:
      return "bad_account";
    case Kind::FolderKeyEmpty:
      return "bad_folder";
    case Kind::NoLocalAccount:
      return "account_not_found";
    case Kind::StoreUnavailable:
      return "store_unavailable";
    case Kind::WriteFailed:
      return "write_failed";
    case Kind::Plain:
      // Plain errors are told apart by words in their text alone, so rewording one can change its
      // code. The cursor test comes first: a text naming both cursor and limit gives bad_cursor.
      if (error.text.find("cursor") != std::string::npos) return "bad_cursor";
      if (error.text.find("limit") != std::string::npos) return "bad_limit";
      return error.text;
    case Kind::Cancelled:
      return "canceled";
    case Kind::Unreadable:
      return error.display();
  }
  return error.display();
}

bool destination_accepted(std::string_view dest_path) {
  // Trimming serves the blank test only. " /tmp/x.mbox" is refused, since with its leading space
  // it is a relative path.
  return !core::trim_white_space(dest_path).empty() && fs::path(dest_path).is_absolute();
}

void run_export_job(const EventEmitter& emit, const MboxExportRequest& request,
                    std::uint64_t request_id, std::shared_ptr<std::atomic<bool>> cancel) {
  ExportProgress progress{std::nullopt, emit, request_id, std::move(cancel)};
  auto stats = export_mbox(request, progress);
  if (stats) {
    emit(ev::ExportFinished{request_id, true, stats->messages, stats->bytes_written,
                            stats->bodies_missing, std::nullopt});
    return;
  }
  log_line(LogComponent::Engined,
           "export " + std::to_string(request_id) + " failed: " + stats.error().display());
  // The counts are 0 even when messages had been written before the failure.
  emit(ev::ExportFinished{request_id, false, 0, 0, 0, export_reason(stats.error())});
}

void run_list_attachments_job(const EventEmitter& emit, const AttachmentListRequest& request,
                              std::uint64_t request_id) {
  auto page = list_attachments(request);
  ev::AttachmentIndexPage out;
  out.request_id = request_id;
  if (!page) {
    out.reason = export_reason(page.error());
    emit(std::move(out));
    return;
  }
  out.ok = true;
  out.items.reserve(page->items.size());
  for (const auto& item : page->items) out.items.push_back(store::attachment_index::to_wire(item));
  out.next_cursor = std::move(page->next_cursor);
  emit(std::move(out));
}

}  // namespace orlin::transfer
