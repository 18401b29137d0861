#pragma once
// One mbox export request and one attachment-listing request against the database file.
//
// An export validates the request, opens the store read-only, checks the account, writes
// the mailbox into "<destination>.partial" beside the destination and renames it into
// place, so a file at the destination is always complete. The partial file is created
// afresh (exclusive, owner-only 0600, never through a symbolic link): a leftover regular
// file of an interrupted export is removed first, anything else at that name refuses the
// export. Only one export per destination runs at a time in this process. A cancelled
// export (the progress cell's flag) ends with `Cancelled` and leaves no partial file.
//
// Both run synchronously on a blocking worker thread and fail with `ExportError`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "store/attachment_index.h"
#include "transfer/import_source.h"
#include "transfer/mbox_export.h"

namespace orlin::transfer {

namespace fs = std::filesystem;

struct MboxExportRequest {
  fs::path db_path;
  fs::path dest_path;
  std::string account_id;             // untrimmed, as received
  std::optional<std::string> folder;  // untrimmed, as received
};

struct AttachmentListRequest {
  fs::path db_path;
  std::optional<std::string> account_id;
  std::optional<std::string> folder;
  std::optional<std::string> cursor;
  std::uint32_t limit = 0;
};

Result<MboxExportStats, ExportError> export_mbox(const MboxExportRequest& request,
                                                 ExportProgress& progress);

Result<store::attachment_index::Page, ExportError> list_attachments(
    const AttachmentListRequest& request);

// <destination>.partial in the destination's directory (".partial" without a file name).
fs::path partial_path(const fs::path& dest);
// Creates the partial file for writing (see the file comment).
Result<UniqueFd, ExportError> create_private(const fs::path& partial);
// Renames the partial file onto the destination; removes it when that fails.
Result<MboxExportStats, ExportError> finish(const fs::path& partial, const fs::path& dest,
                                            const MboxExportStats& stats);

}  // namespace orlin::transfer
