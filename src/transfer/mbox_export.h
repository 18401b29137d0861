#pragma once
// Writes the stored mail of one account, or of one folder of it, as an mboxrd file: per
// message a "From " separator line, headers rebuilt from the stored fields, the stored
// plain-text and HTML bodies as 8-bit parts, and one metadata header per attachment (the
// attachment bytes are not stored and are not written). Line ends are LF only.
//
// It reads through a read-only connection of its own, keyed with the process-wide store
// key, so an export never takes the daemon's store lock and never writes the database.
// The count and the rows are read inside one read transaction: an account that syncs
// while it is exported gives the messages of one consistent snapshot, never a count that
// disagrees with the rows.
//
// A stored address that cannot stand in a header as an address (blank, with white space,
// quotes, commas or angle brackets) is written as it stands instead of failing the export;
// rows whose JSON columns do not parse still fail it (`Unreadable`).
//
// Runs on a blocking worker thread; progress events go through the job's emitter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider/model.h"
#include "core/result.h"
#include "store/db.h"
#include "store/export_error.h"
#include "transfer/event_emitter.h"
#include "transfer/import_source.h"

namespace orlin::transfer {

using store::ExportError;

struct MboxExportStats {
  std::uint64_t messages = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t bodies_missing = 0;
  bool operator==(const MboxExportStats&) const = default;
};

// The job's progress cell: the time of the last progress event, where events go, the
// export request's id, and the job's cancel flag (none: the job cannot be cancelled), set
// by another thread and read by the writer.
struct ExportProgress {
  std::optional<std::chrono::steady_clock::time_point> last;
  EventEmitter emit;
  std::uint64_t request_id = 0;
  std::shared_ptr<std::atomic<bool>> cancel;

  bool cancelled() const { return cancel && cancel->load(); }
};

// Writes to a file through a buffer, counting every byte; "failed to write whole buffer"
// when the file takes none.
class CountingWriter {
 public:
  explicit CountingWriter(UniqueFd file) : file_(std::move(file)) { buf_.reserve(kBuffer); }
  Result<void, ExportError> write(std::string_view bytes);
  Result<void, ExportError> flush();
  std::uint64_t count() const { return count_; }

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  UniqueFd file_;
  std::string buf_;
  std::uint64_t count_ = 0;
};

// The store at `db_path`, read-only ("query_only", a 5 s busy timeout).
Result<store::Connection, ExportError> open_readonly(const std::filesystem::path& db_path);
// Whether the one-row query with ?1 bound to `param` finds a row.
Result<bool, ExportError> query_flag(store::Connection& conn, std::string_view sql,
                                     std::string_view param);
// An account row, or at least one stored message of the account.
Result<bool, ExportError> account_present(store::Connection& conn, std::string_view account_id);
Result<std::uint64_t, ExportError> count_messages(store::Connection& conn,
                                                  std::string_view account_id,
                                                  const std::optional<std::string>& folder);

// Writes every selected message; the file is closed on every way out, never synced. Once
// the progress cell's cancel flag is set it stops before the next message, or inside a
// statement still working toward its next row, with `Cancelled` and the count written.
Result<MboxExportStats, ExportError> write_mbox(store::Connection& conn,
                                                std::string_view account_id,
                                                const std::optional<std::string>& folder,
                                                UniqueFd file, ExportProgress& progress);

// ---- formatting helpers ----

// The address, refused with "unusable address \"...\"" when it cannot stand as one.
Result<std::string, std::string> bare_email(const core::EmailAddress& address);
// "Name <addr>" or the address; an unusable address as it stands. The name is a phrase of
// RFC 5322 §3.4: as it is when made of atoms, else one quoted-string, or encoded-words
// (RFC 2047) when it is not ASCII.
std::string format_address(const core::EmailAddress& address);
// CR and LF each become one space.
std::string flatten_header(std::string_view text);
std::string boundary_for(std::string_view message_id, const std::optional<std::string>& text,
                         const std::optional<std::string>& html);
// Every line of `text` (mboxrd-quoted), each ending in LF; nothing for an empty text.
std::string format_block(std::string_view text);
// The separator's and the Date header's forms of a stored time; none out of range.
std::optional<std::string> separator_time(std::int64_t date_ms);
std::optional<std::string> header_date(std::int64_t date_ms);

}  // namespace orlin::transfer
