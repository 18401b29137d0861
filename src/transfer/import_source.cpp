/*
 * Works out what kind of mail source a path is and turns an mbox stream into separate raw
 * messages. MboxReader takes over a descriptor such as open_for_read returns; its next_message
 * pulls lines through read_line_view, which calls fill whenever the buffer is used up. The
 * reader's offset and its pending separator carry the position from one message to the next, so
 * messages must be taken in order. MboxReadAhead moves that reader to a second thread and passes
 * its results through a queue guarded by a mutex. The remaining functions work on names and bytes
 * alone: sorted listings, maildir flags, mboxrd quoting and the key that identifies a message.
 */
#include "transfer/import_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/text.h"
#include "mime/utf8.h"

namespace orlin::transfer {

namespace {

// Expects a name already lowered, as both callers do. A bare ".eml" counts too.
bool ends_with_eml(std::string_view lower) { return lower.size() >= 4 && lower.ends_with(".eml"); }

// Empty input counts as blank, because all_of is true for an empty range. Two separators in a row
// therefore yield no message.
bool is_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

// Whether, after the run of '>' at its start, the line reads "From ".
bool from_after_quotes(std::string_view line, std::size_t& quotes) {
  // Zero quotes also match, so a caller that wants only quoted lines must test for the '>' itself.
  quotes = 0;
  while (quotes < line.size() && line[quotes] == '>') ++quotes;
  return line.substr(quotes).starts_with("From ");
}

// Fills the digits from the right and keeps leading zeros, so 0x1f becomes fourteen zeros and
// "1f". The fixed width is what makes content_hash exactly 32 digits long.
std::string hex64(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
    v >>= 4;
  }
  return out;
}

}  // namespace

// Only an Io error shows its text; the other two kinds have fixed wording. The last return is
// reached only by a value outside the enumeration.
std::string ImportParseError::display() const {
  switch (kind) {
    case Kind::Io:
      return "import i/o: " + text;
    case Kind::TooLarge:
      return "message larger than 64 MiB";
    case Kind::Cancelled:
      return "import cancelled";
  }
  return text;
}

std::string os_error_text(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and go on holding its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // A moved-from object holds -1, so each descriptor is closed once, by its last owner.
  if (fd_ >= 0) ::close(fd_);
}

// An empty result means the kind is allowed. With File wanted, a folder fails the second test and
// is named in the refusal; a named pipe where FileOrFolder is wanted gives "not a regular file or
// folder (a named pipe)".
std::optional<std::string> not_regular_text(mode_t mode, SourceKind allowed) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode) && allowed == SourceKind::FileOrFolder) return std::nullopt;
  const char* kind = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a named pipe"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                                      : "of an unknown kind";
  return std::string(allowed == SourceKind::FileOrFolder ? "not a regular file or folder ("
                                                         : "not a regular file (") +
         kind + ")";
}

Result<UniqueFd, std::string> open_for_read(const fs::path& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may never come, and
  // a cancel cannot reach a thread blocked in open(); the kind is then checked on what
  // was opened, not on the path, which may change in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error_text(errno));
  // From here every early return closes the descriptor. The error text is built before that close
  // runs, so the close cannot change the errno it reports.
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (auto text = not_regular_text(st.st_mode, SourceKind::File)) return fail(std::move(*text));
  // O_NONBLOCK was needed only for the open itself. F_SETFL replaces the whole set of status
  // flags, so the current ones are read first and only this one is cleared.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(os_error_text(errno));
  }
  return file;
}

// For a directory only the entry names count, for a file only the path. A folder holding both
// "cur" and "a.eml" is a Maildir.
std::optional<ImportFormat> detect_format(const fs::path& path, bool is_dir,
                                          const std::vector<std::string>& entry_names) {
  if (is_dir) {
    std::vector<std::string> lower;
    lower.reserve(entry_names.size());
    for (const auto& n : entry_names) lower.push_back(core::ascii_lower(n));
    // "cur" is looked for in the whole list before "new", and both before ".eml".
    if (std::find(lower.begin(), lower.end(), "cur") != lower.end()) return ImportFormat::Maildir;
    if (std::find(lower.begin(), lower.end(), "new") != lower.end()) return ImportFormat::Maildir;
    if (std::any_of(lower.begin(), lower.end(), ends_with_eml)) return ImportFormat::EmlDir;
    return std::nullopt;
  }
  const std::string name = path.filename().native();
  // A path that ends in a slash has an empty file name and is not recognised.
  if (name.empty() || !mime::is_valid_utf8(name)) return std::nullopt;
  const std::string lower = core::ascii_lower(name);
  if (ends_with_eml(lower)) return ImportFormat::EmlFile;
  if (lower == "mbox" || lower.ends_with(".mbox") || lower.ends_with(".mbx")) {
    return ImportFormat::Mbox;
  }
  return std::nullopt;
}

bool sniff_mbox_prefix(std::string_view bytes) {
  // A UTF-8 byte order mark would keep "From " from standing at the very start, so it is dropped
  // first. A prefix without a line feed is judged as a single line.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!mime::is_valid_utf8(bytes)) return false;
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  line = trim_cr_bytes(line);
  line = trim_cr_bytes(line);
  return line.size() >= 5 && line.starts_with("From ");
}

// Case matters, and a '>' in front defeats the match. That is why quoting protects a body line
// from being read as a separator.
bool is_mbox_separator(std::string_view line) {
  return line.size() >= 5 && line.starts_with("From ");
}

bool is_mbox_separator_bytes(std::string_view line) { return is_mbox_separator(line); }

std::string_view trim_cr_bytes(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string unescape_mboxrd_line(std::string_view line) {
  std::size_t quotes = 0;
  // The '>' is tested first because from_after_quotes also accepts an unquoted line, which would
  // otherwise lose its "F". ">>From x" becomes ">From x", while ">Hello" stays as it is.
  if (!line.starts_with('>') || !from_after_quotes(line, quotes)) return std::string(line);
  return std::string(line.substr(1));
}

// Lines already quoted gain a level as well: "From x" becomes ">From x" and ">From x" becomes
// ">>From x". Without the second case, unescaping could not tell the two apart.
std::string escape_mboxrd_line(std::string_view line) {
  std::size_t quotes = 0;
  if (!from_after_quotes(line, quotes)) return std::string(line);
  std::string out;
  out.reserve(line.size() + 1);
  out += '>';
  out += line;
  return out;
}

// Splits at line feeds and puts back exactly those it found, so a body without a final line feed
// does not gain one.
std::string unescape_mboxrd_body(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = body.find('\n', start);
    std::string_view piece =
        body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (piece.ends_with('\r')) {
      out += unescape_mboxrd_line(piece.substr(0, piece.size() - 1));
      out += '\r';
    } else {
      out += unescape_mboxrd_line(piece);
    }
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

// ---- the mbox reader ----

namespace {
constexpr std::size_t kKeptBodyCapacity = std::size_t{1} << 20;
}  // namespace

// The start offset only seeds the count; nothing here seeks. The buffer holds at least one byte,
// since a read of zero bytes returns 0 and fill would take that for the end of the file.
MboxReader::MboxReader(UniqueFd file, std::string source, std::uint64_t start_offset,
                       std::size_t buffer_capacity, std::size_t max_message_bytes)
    : file_(std::move(file)),
      source_(std::move(source)),
      buf_(std::max<std::size_t>(buffer_capacity, 1)),
      offset_(start_offset),
      max_message_bytes_(max_message_bytes) {
  line_.reserve(8192);
}

// Overwrites the whole buffer, so it may run only when pos_ has reached end_, and it invalidates a
// view into the old contents. False means the end of the file, which is remembered, so no further
// read is tried.
Result<bool, ImportParseError> MboxReader::fill() {
  if (eof_) return false;
  if (cancelled_ && cancelled_()) return fail(ImportParseError{ImportParseError::Kind::Cancelled, {}});
  while (true) {
    const ssize_t n = ::read(file_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      // A signal interrupted the call before it read anything, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(ImportParseError{ImportParseError::Kind::Io, os_error_text(errno)});
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

// Copies the view, so unlike the view itself the result outlives the next read.
Result<std::optional<MboxReader::Line>, ImportParseError> MboxReader::read_line() {
  auto view = TRY(read_line_view());
  if (!view) return std::optional<Line>{};
  return std::optional<Line>(Line{std::string(view->bytes), view->raw_len, view->overlong});
}

// Lines are handed out as views of the reader's own line buffer: a message of a few
// hundred lines would otherwise allocate a copy of each.
Result<std::optional<MboxReader::LineView>, ImportParseError> MboxReader::read_line_view() {
  line_.clear();
  std::uint64_t raw = 0;
  bool overlong = false;
  while (true) {
    if (pos_ == end_) {
      // The end of the file only leaves the loop: a last line without a line feed has raw above
      // zero and is still returned.
      if (!TRY(fill())) break;
    }
    const char* start = buf_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    const void* lf = std::memchr(start, '\n', avail);
    const std::size_t take =
        lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    // A whole line inside the buffer is handed out where it lies, without a copy; the
    // buffer is refilled only by the next read.
    if (lf && raw == 0 && take <= max_message_bytes_ + 1) {
      pos_ += take;
      // The count stops at UINT64_MAX instead of wrapping round to a small offset.
      offset_ = offset_ > UINT64_MAX - take ? UINT64_MAX : offset_ + take;
      return std::optional<LineView>(LineView{std::string_view(start, take - 1), take, false});
    }
    // A line longer than a whole message is kept only up to the cap; the rest is consumed.
    const std::size_t room =
        line_.size() <= max_message_bytes_ ? max_message_bytes_ + 1 - line_.size() : 0;
    // The room is one byte more than the cap, for the line feed. With a cap of 10, a 10-byte line
    // and its line feed just fit in 11, and a twelfth byte makes the line overlong. Dropped bytes
    // still count in raw, which keeps the offset true.
    if (take > room) overlong = true;
    line_.append(start, std::min(take, room));
    pos_ += take;
    raw += take;
    if (lf) break;
  }
  // Nothing consumed means the end of the file. An empty line has raw 1 for its line feed, so the
  // two cannot be confused.
  if (raw == 0) return std::optional<LineView>{};
  // The offset moves only when the line is complete, so a read failure inside a long line leaves
  // it at that line's start.
  offset_ = offset_ > UINT64_MAX - raw ? UINT64_MAX : offset_ + raw;
  if (!overlong && line_.ends_with('\n')) line_.pop_back();
  return std::optional<LineView>(LineView{line_, raw, overlong});
}

// Finds a separator, collects lines until the next one, and returns them as one message. Whatever
// precedes the first separator is skipped. Reading the next separator is the only way to see that
// a message has ended, so pending_ tells the following call that it is already consumed.
Result<std::optional<RawImportMessage>, ImportParseError> MboxReader::next_message() {
  while (true) {
    // 1. The separator that starts the message.
    if (pending_) {
      pending_ = false;
    } else {
      while (true) {
        auto line = TRY(read_line_view());
        if (!line) return std::optional<RawImportMessage>{};
        if (!line->overlong && is_mbox_separator(trim_cr_bytes(line->bytes))) break;
      }
    }
    // 2-3. The body, up to the next separator or the end of the file.
    std::string& body = body_;
    body.clear();
    bool oversize = false;
    bool first = true;
    std::uint64_t end_offset = offset_;
    while (true) {
      // Noted before each read, so at the end of the file it holds the position after the last
      // line.
      end_offset = offset_;
      auto line = TRY(read_line_view());
      if (!line) break;
      if (!line->overlong && is_mbox_separator(trim_cr_bytes(line->bytes))) {
        // Steps back over the separator just read. If it was 30 bytes long and the offset now
        // stands at 130, the result is 100, and a reader started there meets that separator again.
        end_offset = offset_ >= line->raw_len ? offset_ - line->raw_len : 0;
        pending_ = true;
        break;
      }
      // The rest of an oversized message is still read, only to find the next separator.
      if (oversize) continue;
      if (line->overlong) {
        oversize = true;
        body.clear();
        body.shrink_to_fit();
        continue;
      }
      // Quoted "From " lines are unquoted line by line, which is the body-wide rule:
      // every stretch between line feeds is one of these lines.
      std::string_view text = trim_cr_bytes(line->bytes);
      // Counts the joining line feed too, so the cap applies to the assembled body.
      const std::size_t added = text.size() + (first ? 0 : 1);
      if (body.size() + added > max_message_bytes_) {
        oversize = true;
        body.clear();
        body.shrink_to_fit();
        continue;
      }
      // A flag is used rather than a test for an empty body, because an empty first line also
      // leaves the body empty. The lines "" and "Hi" must give "\nHi".
      if (!first) body += '\n';
      first = false;
      // One carriage return is already trimmed, so this is a line that ended in two: it keeps one,
      // while an ordinary CRLF line ends up with a line feed alone.
      if (text.ends_with('\r')) {
        body += unescape_mboxrd_line(text.substr(0, text.size() - 1));
        body += '\r';
      } else if (text.starts_with('>')) {
        body += unescape_mboxrd_line(text);
      } else {
        body.append(text);
      }
    }
    // 5. Blank messages are skipped without being counted.
    if (!oversize && is_blank(body)) {
      // Without a pending separator the body ended at the end of the file, so no message can
      // follow.
      if (!pending_) return std::optional<RawImportMessage>{};
      continue;
    }
    RawImportMessage m;
    m.bytes = body;
    // A rare large message does not keep its room for the rest of the walk.
    if (body.capacity() > kKeptBodyCapacity) std::string().swap(body);
    m.source = source_;
    m.offset = end_offset;
    // Oversized messages take an index; skipped blank ones do not.
    m.index = next_index_++;
    m.oversize = oversize;
    return std::optional<RawImportMessage>(std::move(m));
  }
}

// The thread is the last member to be built, so the queue, mutex and reader exist before it starts
// using them.
MboxReadAhead::MboxReadAhead(MboxReader reader, std::size_t ahead_bytes)
    : reader_(std::move(reader)),
      ahead_bytes_(ahead_bytes),
      thread_([this](std::stop_token stop) { read(std::move(stop)); }) {}

void MboxReadAhead::read(std::stop_token stop) {
  // Dropped while the reader is inside a long message, the read-ahead stops it there too.
  reader_.set_cancel([stop, cancelled = reader_.cancel_check()] {
    // The reader's earlier cancel check was copied into this lambda before being replaced, so it
    // still applies.
    return stop.stop_requested() || (cancelled && cancelled());
  });
  while (!stop.stop_requested()) {
    Next next = reader_.next_message();
    // The end and a failure are both queued like messages, with size 0, and then the thread
    // finishes.
    const bool last = !next || !*next;
    const std::size_t size = last ? 0 : (*next)->bytes.size();
    // With 100 bytes allowed and 60 queued, a message of 50 waits. One of 500 waits until the
    // queued bytes are 0 and then goes in alone; without that case it would wait forever.
    std::unique_lock lock(mutex_);
    // The caller takes everything at once, so an empty queue always has room; a message
    // larger than the room waits for it.
    if (!changed_.wait(lock, stop, [&] {
          return ready_bytes_ == 0 || ready_bytes_ + size <= ahead_bytes_;
        })) {
      // The wait gives false only when a stop was requested and there is still no room. The
      // message in hand is dropped.
      return;
    }
    ready_bytes_ += size;
    ready_.push_back(std::move(next));
    lock.unlock();
    changed_.notify_all();
    if (last) return;
  }
}

MboxReadAhead::Next MboxReadAhead::next_message() {
  // After the end or a failure the thread queues nothing more, so waiting again would never
  // return.
  if (finished_) return std::optional<RawImportMessage>{};
  if (taken_.empty()) {
    {
      std::unique_lock lock(mutex_);
      // This wait needs no stop token, because the thread queues an end or a failure before it
      // leaves unless the destructor has stopped it.
      changed_.wait(lock, [&] { return !ready_.empty(); });
      // Swapping takes the whole queue under one lock. The messages are then handed out from
      // taken_, which the thread never touches, without locking.
      taken_.swap(ready_);
      ready_bytes_ = 0;
    }
    // Wakes the thread, which may be waiting for the room just freed.
    changed_.notify_all();
  }
  Next next = std::move(taken_.front());
  taken_.pop_front();
  if (!next || !*next) finished_ = true;
  return next;
}

Result<std::string, ImportParseError> read_all(UniqueFd file, std::size_t max_bytes) {
  std::string out;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ImportParseError{ImportParseError::Kind::Io, os_error_text(errno)});
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds the cap. With a cap of 100, a file of
    // 100 bytes is returned and one of 101 fails.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return fail(ImportParseError{ImportParseError::Kind::TooLarge, {}});
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<fs::path> list_eml_paths(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (ends_with_eml(core::ascii_lower(n))) kept.push_back(n);
  }
  // Sorts the names as spelled, not lowered: "B.eml" comes before "a.eml", and "10.eml" before
  // "2.eml".
  std::sort(kept.begin(), kept.end());
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (const auto& n : kept) out.push_back(root / n);
  return out;
}

ImportFlags parse_maildir_flags(std::string_view file_name) {
  ImportFlags f;
  // Only the text after the last colon is read. "a:2,FS" sets flagged and seen, a name without a
  // colon sets nothing, and unknown letters are ignored.
  const std::size_t colon = file_name.rfind(':');
  if (colon == std::string_view::npos) return f;
  std::string_view info = file_name.substr(colon + 1);
  if (info.size() >= 2 && (info.starts_with("2,") || info.starts_with("1,"))) info.remove_prefix(2);
  for (char c : info) {
    switch (c) {
      case 'S':
      case 's':
        f.seen = true;
        break;
      case 'F':
      case 'f':
        f.flagged = true;
        break;
      case 'R':
      case 'r':
        f.replied = true;
        break;
      case 'D':
      case 'd':
        f.draft = true;
        break;
      case 'T':
      case 't':
        f.trashed = true;
        break;
      case 'P':
      case 'p':
        f.passed = true;
        break;
      default:
        break;
    }
  }
  return f;
}

std::vector<std::pair<std::string, ImportFlags>> list_maildir_entries(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& dirs) {
  std::vector<std::pair<std::string, ImportFlags>> out;
  for (const auto& [dir, names] : dirs) {
    const std::string lower = core::ascii_lower(dir);
    // The subdirectory name matches in either case, but the path built below keeps its spelling,
    // so it still names the real entry.
    if (lower != "cur" && lower != "new") continue;
    for (const auto& name : names) {
      if (name.starts_with('.')) continue;
      ImportFlags f = parse_maildir_flags(name);
      // Only seen is cleared; other flags in the name are kept.
      if (lower == "new") f.seen = false;
      out.emplace_back(dir + "/" + name, f);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<std::string> message_id_from_header_line(std::string_view header) {
  const std::size_t colon = header.find(':');
  // "message-id" is 10 characters long, so the colon must stand at index 10. A space before the
  // colon, or no colon at all, fails here, and the value starts at index 11.
  if (colon != 10 || !core::equals_ascii_ci(header.substr(0, 10), "message-id")) {
    return std::nullopt;
  }
  std::string_view value = core::trim_white_space(header.substr(11));
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

// Gathers each header with its continuation lines in current and tests it only when the next
// header starts, when its value is complete. "Message-ID:" followed by the line " <x1>" gives
// "<x1>".
std::optional<std::string> extract_message_id_header(std::string_view raw) {
  if (!mime::is_valid_utf8(raw)) return std::nullopt;
  std::optional<std::string> current;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const std::size_t lf = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    line = trim_cr_bytes(line);
    // The first empty line ends the header block, so text in the body is never matched. The
    // carriage return is trimmed beforehand so that a CRLF blank line ends it too.
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation line before the first header has nothing to join and is ignored.
      if (current) {
        *current += ' ';
        *current += core::trim_white_space(line);
      }
    } else {
      if (current) {
        // A Message-ID with an empty value gives none, and the search goes on to later headers.
        if (auto v = message_id_from_header_line(*current)) return v;
      }
      current = std::string(line);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // The last header has no successor to trigger its test in the loop.
  if (current) return message_id_from_header_line(*current);
  return std::nullopt;
}

// Runs two hashes in one pass, with unsigned arithmetic that wraps. The second also mixes in the
// index: for "AA" it takes 0x41 and then 0x42, while the first takes 0x41 twice. Changing a
// constant or a step changes the hash keys, so messages stored under the old ones would no longer
// be recognised.
std::string content_hash(std::string_view bytes) {
  std::uint64_t a = 0xcbf29ce484222325ULL;
  std::uint64_t b = 0x84222225cbf29d57ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t i = 0;
  for (char ch : bytes) {
    // Going through unsigned char keeps bytes above 0x7F from being sign-extended where char is
    // signed.
    const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(ch));
    a = (a ^ byte) * kPrime;
    b = (b ^ (i + byte)) * kPrime;
    ++i;
  }
  return hex64(a) + hex64(b);
}

// The Message-ID wins when there is one, so two messages with the same ID share a key even if
// their bodies differ. The prefixes keep the two kinds of key from colliding.
std::string idempotency_key(std::string_view raw) {
  if (auto id = extract_message_id_header(raw)) {
    return "mid:" + std::string(core::trim_white_space(*id));
  }
  return "hash:" + content_hash(raw);
}

}  // namespace orlin::transfer
