#pragma once
// The source side of a mailbox import: what kind of source a path is (an mbox file, one
// .eml file, a directory of .eml files, a maildir), the mbox reader that splits a file
// into messages and counts the byte offsets a resumed run starts from, the ordered
// listings of maildir and .eml files with the flags a maildir name carries, the Message-ID
// of a raw message, and the content hash and idempotency key by which the importer knows
// a message it stored before. Also the mboxrd quoting of "From " lines the export uses.
//
// Nothing here touches the store or keeps state between calls, apart from `MboxReader`,
// which owns its open file, and `MboxReadAhead`, which runs one on a thread of its own.
// Pure functions may be called from any thread; a reader is used by one thread.
//
// One message is never assembled past `kMaxMessageBytes`: a longer one (or a stretch of a
// file that long without a separator) is consumed up to the next separator and yielded as
// an oversized message without its bytes, so one broken file cannot exhaust memory.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"

namespace orlin::transfer {

namespace fs = std::filesystem;

// The largest message an import reads whole.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
// How many leading bytes of a file the format sniffer looks at.
inline constexpr std::size_t kSniffBytes = 512;

enum class ImportFormat { Mbox, EmlFile, EmlDir, Maildir };

// Flags from a maildir file name, in the order of their letters S, F, R, D, T, P.
struct ImportFlags {
  bool seen = false;
  bool flagged = false;
  bool replied = false;
  bool draft = false;
  bool trashed = false;
  bool passed = false;
  bool operator==(const ImportFlags&) const = default;
};

// One message as read from its source.
struct RawImportMessage {
  std::string bytes;
  std::string source;        // mbox path, maildir-relative path, or .eml path
  std::uint64_t offset = 0;  // mbox: where the next separator begins; whole file: its length
  std::uint64_t index = 0;   // position in the source (from where this reader started)
  ImportFlags flags;
  bool oversize = false;  // longer than kMaxMessageBytes: `bytes` is empty
  bool operator==(const RawImportMessage&) const = default;
};

// A failure to read a source.
struct ImportParseError {
  enum class Kind {
    Io,         // the operating system's text
    TooLarge,   // a whole-file message over the cap
    Cancelled,  // the reader's cancel check answered true
  };
  Kind kind = Kind::Io;
  std::string text;

  // "import i/o: <system text>", "message larger than 64 MiB", or "import cancelled".
  std::string display() const;
  bool operator==(const ImportParseError&) const = default;
};

// By name for a file, by entries for a directory (see the .cpp for the rules); none when
// the path is not recognised.
std::optional<ImportFormat> detect_format(const fs::path& path, bool is_dir,
                                          const std::vector<std::string>& entry_names);

// Whether the first bytes of a file (at most 512, as read once) look like an mbox file.
bool sniff_mbox_prefix(std::string_view bytes);

// A separator line: at least five bytes, starting "From " (nothing after it is checked).
bool is_mbox_separator(std::string_view line);
bool is_mbox_separator_bytes(std::string_view line);
// The line without one trailing carriage return.
std::string_view trim_cr_bytes(std::string_view line);

// mboxrd quoting: a line that after its run of '>' begins "From " gains ('>' in front) or
// loses (its first '>') one level.
std::string unescape_mboxrd_line(std::string_view line);
std::string unescape_mboxrd_body(std::string_view body);
std::string escape_mboxrd_line(std::string_view line);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens a regular file for reading without waiting on it: anything else (a named pipe, a
// device, a socket, a folder) is refused with a text naming its kind, as is a failure with
// the system's error text.
Result<UniqueFd, std::string> open_for_read(const fs::path& path);
// What an import may read at a path.
enum class SourceKind { File, FileOrFolder };
// The refusal text for a file of `mode` where `allowed` is wanted ("not a regular file (a
// named pipe)"), none when it is allowed.
std::optional<std::string> not_regular_text(mode_t mode, SourceKind allowed);
// The text of an errno value, as the system describes it, with " (os error N)".
std::string os_error_text(int errnum);

// The incremental reader of one mbox file, positioned by the caller at `start_offset`.
class MboxReader {
 public:
  struct Line {
    std::string bytes;          // without its line feed (a carriage return before it stays)
    std::uint64_t raw_len = 0;  // bytes consumed from the file, line feed included
    bool overlong = false;      // longer than the cap; `bytes` holds only its start
  };

  MboxReader(UniqueFd file, std::string source, std::uint64_t start_offset,
             std::size_t buffer_capacity, std::size_t max_message_bytes = kMaxMessageBytes);

  // The next message, none at the end of the mailbox, or the read failure. Empty (blank)
  // messages are skipped without being counted. A message is the lines between its
  // separator and the next, joined by line feeds: the line feed before the next separator
  // (or the end of the file) ends its last line and is not kept, so the empty line a writer
  // puts before each separator leaves the message's own final line feed.
  Result<std::optional<RawImportMessage>, ImportParseError> next_message();
  // The next line, none at the end of the file.
  Result<std::optional<Line>, ImportParseError> read_line();

  // Asked before every read from the file: once it answers true, reading fails with
  // `Cancelled`. A line or message of any length is read in pieces of the buffer's size,
  // so a cancel is seen within one buffer of reading, also inside a single line that runs
  // on for the rest of a huge file. Set before the first read, on the reading thread.
  void set_cancel(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }
  const std::function<bool()>& cancel_check() const { return cancelled_; }

  std::uint64_t offset() const { return offset_; }

 private:
  Result<bool, ImportParseError> fill();

  UniqueFd file_;
  std::string source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::string line_;
  // The line read_line_view read last, its bytes in the read buffer or, for a line that
  // crosses a refill, in `line_` (valid until the next read).
  struct LineView {
    std::string_view bytes;
    std::uint64_t raw_len = 0;
    bool overlong = false;
  };
  Result<std::optional<LineView>, ImportParseError> read_line_view();
  bool pending_ = false;  // the separator of the next message is read already
  // The message being assembled. Its capacity stays from one message to the next, and each
  // message leaves with a copy of exactly its size: grown line by line, every message's
  // bytes were copied once per doubling and kept up to twice their size while its batch
  // waited to be parsed.
  std::string body_;
  std::uint64_t offset_ = 0;
  std::uint64_t next_index_ = 0;
  std::size_t max_message_bytes_;
  std::function<bool()> cancelled_;
};

// An mbox reader on a thread of its own, reading while its caller is busy with what it took
// (an import's job thread storing a batch: the reading was a fourteenth of that thread's
// time). It keeps at most `ahead_bytes` of message bytes that the caller has not taken (a
// message larger than that alone), and hands them over all at once when the caller has
// none left. Yields exactly what the reader yields, in order, up to and including the end
// or the read failure; the end again after either. Destroying it stops and joins the thread
// and drops the messages not taken. Called from one thread.
class MboxReadAhead {
 public:
  using Next = Result<std::optional<RawImportMessage>, ImportParseError>;

  MboxReadAhead(MboxReader reader, std::size_t ahead_bytes);
  MboxReadAhead(const MboxReadAhead&) = delete;
  MboxReadAhead& operator=(const MboxReadAhead&) = delete;

  Next next_message();

 private:
  void read(std::stop_token stop);

  MboxReader reader_;  // the thread's own
  const std::size_t ahead_bytes_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Next> ready_;       // under `mutex_`
  std::size_t ready_bytes_ = 0;  // under `mutex_`
  std::deque<Next> taken_;       // the caller's
  bool finished_ = false;        // the caller's: the end or the failure was yielded
  std::jthread thread_;          // declared last: stopped and joined first
};

// Every byte of an open file, at most `max_bytes` (TooLarge beyond); the file is closed.
Result<std::string, ImportParseError> read_all(UniqueFd file,
                                               std::size_t max_bytes = kMaxMessageBytes);

// The .eml entries (ASCII case-insensitive suffix, hidden names included) joined onto
// `root`, in byte order.
std::vector<fs::path> list_eml_paths(const fs::path& root, const std::vector<std::string>& names);

ImportFlags parse_maildir_flags(std::string_view file_name);

// (subdirectory, its entry names) pairs in; (relative path, flags) of every message in
// "cur" and "new", sorted by path bytes. A message in "new" is never seen.
std::vector<std::pair<std::string, ImportFlags>> list_maildir_entries(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& dirs);

// The Message-ID header value (brackets kept) of the header block, none when the bytes are
// not UTF-8 or carry none.
std::optional<std::string> extract_message_id_header(std::string_view raw);
std::optional<std::string> message_id_from_header_line(std::string_view header);

// 32 lowercase hex digits: FNV-1a 64 and a position-salted second 64-bit hash.
std::string content_hash(std::string_view bytes);

// "mid:<Message-ID>" or "hash:<content_hash>".
std::string idempotency_key(std::string_view raw);

}  // namespace orlin::transfer
