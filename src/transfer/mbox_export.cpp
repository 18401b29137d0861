#include "transfer/mbox_export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/json.h"
#include "core/text.h"
#include "mime/message.h"
#include "store/encryption.h"
#include "store/store_key.h"

namespace orlin::transfer {

namespace json = core::json;
namespace chr = std::chrono;

namespace {

constexpr std::string_view kSelection =
    " FROM message m JOIN thread t ON t.thread_id = m.thread_id AND t.account_id = m.account_id"
    " WHERE m.account_id = ?1 AND ( ?2 IS NULL OR t.primary_folder = ?2 OR EXISTS ( SELECT 1"
    " FROM json_each(t.labels_json) j WHERE j.value = ?2 ) )";

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

ExportError db_error(const store::SqliteError& e) {
  return ExportError::store_unavailable(e.message);
}

template <class T>
Result<T, ExportError> db(store::SqlResult<T>&& r) {
  if (!r) return fail(db_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

struct Civil {
  chr::year_month_day ymd;
  chr::weekday wd;
  long long hour = 0, minute = 0, second = 0;
};

std::optional<Civil> civil(std::int64_t date_ms) {
  std::int64_t secs = date_ms / 1000;
  if (date_ms % 1000 < 0) --secs;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  static const std::int64_t kMin =
      chr::sys_days(chr::year(-9999) / chr::January / 1).time_since_epoch().count();
  static const std::int64_t kMax =
      chr::sys_days(chr::year(9999) / chr::December / 31).time_since_epoch().count();
  if (days < kMin || days > kMax) return std::nullopt;
  const chr::sys_days d{chr::days(static_cast<int>(days))};
  Civil c{chr::year_month_day(d), chr::weekday(d), rem / 3600, rem % 3600 / 60, rem % 60};
  return c;
}

std::string two(long long v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02lld", v);
  return b;
}

std::string year_text(const chr::year& y) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d", static_cast<int>(y));
  return b;
}

std::string clock_text(const Civil& c) {
  return two(c.hour) + ":" + two(c.minute) + ":" + two(c.second);
}

// A JSON column holding one address: an address object, or a bare address string.
Result<core::EmailAddress, std::string> parse_address(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  if (const std::string* s = v->as_string()) return core::EmailAddress{std::nullopt, *s};
  auto a = core::read_email_address(*v);
  if (!a) return fail(a.error().text());
  return std::move(*a);
}

std::string quote_address(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[16];
          std::snprintf(b, sizeof b, "\\u{%x}", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// RFC 5322 §3.2.3: the characters an atom may hold.
bool is_atext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

// RFC 2047 §2: an encoded-word is at most 75 characters; "=?UTF-8?B?" and "?=" leave 63
// for the encoded text, 45 bytes. §5: each word holds whole characters.
constexpr std::size_t kEncodedWordBytes = 45;

std::string encoded_words(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t take = std::min(text.size(), kEncodedWordBytes);
    // Never cut inside a UTF-8 sequence: back off to the start of the character.
    while (take < text.size() && take > 0 &&
           (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) {
      --take;
    }
    if (take == 0) take = std::min(text.size(), kEncodedWordBytes);
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + mime::base64_encoded(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

// RFC 5322 §3.4: a display name is a phrase. Words of atom characters are written as they
// are; a name holding anything else (a comma, angle brackets, quotes, a dot, runs of
// spaces) is one quoted-string, with '"' and '\' escaped (§3.2.4), or a reader splits it
// into more mailboxes or loses part of it. RFC 2047 §5: a non-ASCII name is written as
// encoded-words, which may not stand inside a quoted-string.
std::string display_name_phrase(std::string_view name) {
  bool ascii = true;
  bool atoms = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) ascii = false;
    const bool single_space = c == ' ' && i > 0 && name[i - 1] != ' ';
    if (!is_atext(c) && !single_space) atoms = false;
  }
  if (!ascii) return encoded_words(name);
  // An atom-only name that looks like an encoded-word would be decoded by a reader.
  if (atoms && name.find("=?") == std::string_view::npos) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (core::white_space_len_at_front(s.substr(i)) > 0) return true;
  }
  return false;
}

struct Row {
  std::string message_id;
  std::optional<std::string> subject;
  std::string from_json, to_json, cc_json, bcc_json;
  std::optional<std::string> reply_to_json;
  std::int64_t date_ms = 0;
  std::optional<std::string> body_html, body_text;
  std::string attach_json;
  std::optional<std::string> in_reply_to, message_id_header;
};

store::SqlResult<Row> map_message(const store::Statement& st) {
  Row r;
  r.message_id = TRY(st.get_text(0));
  r.subject = TRY(st.get_opt_text(1));
  r.from_json = TRY(st.get_text(2));
  r.to_json = TRY(st.get_text(3));
  r.cc_json = TRY(st.get_text(4));
  r.bcc_json = TRY(st.get_text(5));
  r.reply_to_json = TRY(st.get_opt_text(6));
  r.date_ms = TRY(st.get_int64(7));
  r.body_html = TRY(st.get_opt_text(8));
  r.body_text = TRY(st.get_opt_text(9));
  r.attach_json = TRY(st.get_text(10));
  r.in_reply_to = TRY(st.get_opt_text(11));
  r.message_id_header = TRY(st.get_opt_text(12));
  return r;
}

// RFC 5322 §3.6.4: a msg-id is written in angle brackets. The store keeps ids as the MIME
// layer gives them, without; an id stored with its brackets is written as it is.
std::string msg_id(std::string_view stored) {
  std::string id = flatten_header(core::trim_white_space(stored));
  if (id.empty() || id.front() == '<') return id;
  return "<" + id + ">";
}

void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += '\n';
}

Result<void, ExportError> address_header(std::string& out, std::string_view name,
                                         std::string_view json_text, const Row& row) {
  auto list = core::read_json_text(json_text, core::read_email_addresses);
  if (!list) {
    return fail(ExportError::unreadable(row.message_id,
                                        std::string(name) + " list: " + list.error().text()));
  }
  if (list->empty()) return {};
  std::string value;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i) value += ", ";
    value += format_address((*list)[i]);
  }
  header(out, name, value);
  return {};
}

Result<void, ExportError> attachment_headers(std::string& out, const Row& row) {
  auto list = core::read_json_text(row.attach_json, core::read_attachment_refs);
  if (!list) return fail(ExportError::unreadable(row.message_id, list.error().text()));
  for (const auto& a : *list) {
    header(out, "X-Orlin-Export-Attachment",
           flatten_header(a.filename) + "; mime=" + flatten_header(a.mime_type) +
               "; size=" + std::to_string(a.size_bytes) + "; bytes=not-stored; inline=" +
               (a.content_id && !a.content_id->empty() ? "true" : "false"));
  }
  return {};
}

// One message's text, separator to the blank line after it.
Result<std::string, ExportError> format_message(const Row& row) {
  auto from = parse_address(row.from_json);
  if (!from) return fail(ExportError::unreadable(row.message_id, "from address: " + from.error()));
  auto sep = separator_time(row.date_ms);
  auto date = header_date(row.date_ms);
  if (!sep || !date) {
    return fail(ExportError::unreadable(
        row.message_id, "date " + std::to_string(row.date_ms) + " is out of range"));
  }
  auto bare = bare_email(*from);
  std::string out;
  out += "From ";
  // A sender that is no usable address still needs a one-word separator.
  out += bare ? *bare : std::string("MAILER-DAEMON");
  out += ' ';
  out += *sep;
  out += '\n';
  header(out, "From", format_address(*from));
  TRY(address_header(out, "To", row.to_json, row));
  TRY(address_header(out, "Cc", row.cc_json, row));
  TRY(address_header(out, "Bcc", row.bcc_json, row));
  if (row.reply_to_json && *row.reply_to_json != "null") {
    auto reply = parse_address(*row.reply_to_json);
    if (!reply) {
      return fail(ExportError::unreadable(row.message_id, "from address: " + reply.error()));
    }
    header(out, "Reply-To", format_address(*reply));
  }
  if (row.subject) header(out, "Subject", flatten_header(*row.subject));
  header(out, "Date", *date);
  if (row.message_id_header) header(out, "Message-ID", msg_id(*row.message_id_header));
  if (row.in_reply_to) header(out, "In-Reply-To", msg_id(*row.in_reply_to));
  TRY(attachment_headers(out, row));
  constexpr std::string_view kText = "Content-Type: text/plain; charset=utf-8\n";
  constexpr std::string_view kHtml = "Content-Type: text/html; charset=utf-8\n";
  constexpr std::string_view k8bit = "Content-Transfer-Encoding: 8bit\n";
  if (!row.body_text && !row.body_html) {
    out += '\n';
  } else if (row.body_text && row.body_html) {
    const std::string b = boundary_for(row.message_id, row.body_text, row.body_html);
    out += "MIME-Version: 1.0\n";
    out += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\n\n";
    out += "--" + b + "\n";
    out += kText;
    out += k8bit;
    out += '\n';
    out += format_block(*row.body_text);
    out += "--" + b + "\n";
    out += kHtml;
    out += k8bit;
    out += '\n';
    out += format_block(*row.body_html);
    out += "--" + b + "--\n";
  } else {
    out += "MIME-Version: 1.0\n";
    out += row.body_text ? kText : kHtml;
    out += k8bit;
    out += '\n';
    const std::string& body = row.body_text ? *row.body_text : *row.body_html;
    out += format_block(body);
    // Here the text ends the message. A text that ends its own last line gives an empty last
    // piece, whose line feed would be one more empty line of the message: a reader keeps
    // every line up to the empty one below, so each export and import again added one. (In
    // a multipart body that line feed is the delimiter's, RFC 2046 §5.1.1, and stays.)
    if (body.ends_with('\n')) out.pop_back();
  }
  // The empty line before the next separator: the line feed that ends it is the reader's
  // end of the message's last line.
  out += '\n';
  return out;
}

// Virtual-machine steps between two looks at the cancel flag inside one statement.
constexpr int kCancelCheckSteps = 10'000;

// SQLite's progress callback: non-zero interrupts the running statement.
int cancel_requested(void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

void emit_progress(ExportProgress& p, std::uint64_t written, std::uint64_t total,
                   std::uint64_t bytes) {
  p.last = chr::steady_clock::now();
  if (p.emit) p.emit(core::engine_event::ExportProgress{p.request_id, written, total, bytes});
}

Result<MboxExportStats, ExportError> write_rows(store::Connection& conn,
                                                std::string_view account_id,
                                                const std::optional<std::string>& folder,
                                                CountingWriter& out, ExportProgress& progress) {
  std::uint64_t written = 0;
  // A statement the cancel interrupted fails with SQLite's own error: it is the cancel.
  auto halted = [&](ExportError e) {
    return progress.cancelled() ? ExportError::cancelled(written) : std::move(e);
  };
  auto counted = count_messages(conn, account_id, folder);
  if (!counted) return fail(halted(std::move(counted).error()));
  const std::uint64_t count = *counted;
  emit_progress(progress, 0, count, 0);
  auto st = TRY(db(conn.prepare(
      "SELECT m.message_id, m.subject, m.from_json, m.to_json, m.cc_json, m.bcc_json, "
      "m.reply_to_json, m.date_ms, m.body_html, m.body_text, m.attach_json, m.in_reply_to, "
      "m.message_id_header" +
      std::string(kSelection) + " ORDER BY m.date_ms ASC, m.message_id ASC")));
  TRY(db(st.bind(1, account_id)));
  TRY(db(st.bind(2, folder)));
  std::uint64_t bodies_missing = 0;
  for (;;) {
    if (progress.cancelled()) return fail(ExportError::cancelled(written));
    auto stepped = st.step();
    if (!stepped) return fail(halted(db_error(stepped.error())));
    if (!*stepped) break;
    Row row = TRY(db(map_message(st)));
    const std::string text = TRY(format_message(row));
    TRY(out.write(text));
    if (!row.body_text && !row.body_html) ++bodies_missing;
    ++written;
    if (written > count) {
      return fail(
          ExportError::unreadable(row.message_id, "wrote more messages than the folder count"));
    }
    if (written == count || !progress.last ||
        chr::steady_clock::now() - *progress.last >= chr::seconds(1)) {
      emit_progress(progress, written, count, out.count());
    }
  }
  TRY(out.flush());
  if (written != count) {
    return fail(ExportError::store_unavailable("export counted " + std::to_string(count) +
                                               " messages but wrote " + std::to_string(written)));
  }
  return MboxExportStats{count, out.count(), bodies_missing};
}

}  // namespace

Result<void, ExportError> CountingWriter::write(std::string_view bytes) {
  count_ += bytes.size();
  if (buf_.size() + bytes.size() > kBuffer) TRY(flush());
  if (bytes.size() >= kBuffer) {
    buf_.assign(bytes);
    return flush();
  }
  buf_ += bytes;
  return {};
}

Result<void, ExportError> CountingWriter::flush() {
  std::string_view rest = buf_;
  while (!rest.empty()) {
    const ssize_t n = ::write(file_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ExportError::write_failed(os_error_text(errno)));
    }
    if (n == 0) return fail(ExportError::write_failed("failed to write whole buffer"));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  buf_.clear();
  return {};
}

Result<store::Connection, ExportError> open_readonly(const std::filesystem::path& db_path) {
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(ExportError::store_unavailable("no store at " + db_path.string()));
  }
  auto conn = store::open_readonly_keyed(db_path, store::process_key());
  if (!conn) return fail(ExportError::store_unavailable(conn.error().display()));
  TRY(db(conn->exec("PRAGMA query_only = ON")));
  TRY(db(conn->busy_timeout(5000)));
  return std::move(*conn);
}

Result<bool, ExportError> query_flag(store::Connection& conn, std::string_view sql,
                                     std::string_view param) {
  auto st = TRY(db(conn.prepare(sql)));
  TRY(db(st.bind(1, param)));
  return TRY(db(st.step()));
}

Result<bool, ExportError> account_present(store::Connection& conn, std::string_view account_id) {
  if (TRY(query_flag(conn, "SELECT 1 FROM engine_account WHERE account_id = ?1", account_id))) {
    return true;
  }
  return query_flag(conn, "SELECT 1 FROM message WHERE account_id = ?1 LIMIT 1", account_id);
}

Result<std::uint64_t, ExportError> count_messages(store::Connection& conn,
                                                  std::string_view account_id,
                                                  const std::optional<std::string>& folder) {
  auto st = TRY(db(conn.prepare("SELECT COUNT(*)" + std::string(kSelection))));
  TRY(db(st.bind(1, account_id)));
  TRY(db(st.bind(2, folder)));
  if (!TRY(db(st.step()))) return fail(ExportError::store_unavailable("message count missing"));
  const std::int64_t n = st.column_int64(0);
  if (n < 0) return fail(ExportError::store_unavailable("message count overflow"));
  return static_cast<std::uint64_t>(n);
}

Result<MboxExportStats, ExportError> write_mbox(store::Connection& conn,
                                                std::string_view account_id,
                                                const std::optional<std::string>& folder,
                                                UniqueFd file, ExportProgress& progress) {
  CountingWriter out(std::move(file));
  // One snapshot for the count and the rows: rows a sync adds or removes meanwhile are
  // not seen (WAL readers keep the snapshot of their transaction's first read).
  TRY(db(conn.exec("BEGIN DEFERRED")));
  // A cancel also reaches a statement still working toward its next row: the count, and
  // the sort of the account's rows, run before the first message is written.
  if (progress.cancel) {
    sqlite3_progress_handler(conn.raw(), kCancelCheckSteps, &cancel_requested,
                             progress.cancel.get());
  }
  auto stats = write_rows(conn, account_id, folder, out, progress);
  sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
  store::rollback_if_open(conn);
  return stats;
}

Result<std::string, std::string> bare_email(const core::EmailAddress& address) {
  const std::string_view e = core::trim_white_space(address.email);
  const bool bad =
      e.empty() || has_white_space(e) || e.find_first_of("\",<>") != std::string_view::npos;
  if (bad) return fail("unusable address " + quote_address(e));
  return std::string(e);
}

std::string format_address(const core::EmailAddress& address) {
  auto bare = bare_email(address);
  // An address that cannot stand as one is kept as it stands, on one line.
  const std::string addr = bare ? *bare : flatten_header(core::trim_white_space(address.email));
  if (address.display_name) {
    const std::string_view name = core::trim_white_space(*address.display_name);
    if (!name.empty()) return display_name_phrase(flatten_header(name)) + " <" + addr + ">";
  }
  return addr;
}

std::string flatten_header(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string boundary_for(std::string_view message_id, const std::optional<std::string>& text,
                         const std::optional<std::string>& html) {
  std::string alnum;
  for (char c : message_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) alnum += c;
  }
  std::string b = alnum.size() <= 7 ? "omexport" + alnum : alnum;
  auto in = [&](const std::optional<std::string>& body) {
    return body && body->find(b) != std::string::npos;
  };
  while (in(text) || in(html)) b += 'x';
  return b;
}

std::string format_block(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find('\n', start);
    std::string_view piece =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    piece = trim_cr_bytes(piece);
    out += escape_mboxrd_line(piece);
    out += '\n';
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::optional<std::string> separator_time(std::int64_t date_ms) {
  auto c = civil(date_ms);
  if (!c) return std::nullopt;
  char day[8];
  std::snprintf(day, sizeof day, "%2u", static_cast<unsigned>(c->ymd.day()));
  return std::string(kDays[c->wd.c_encoding()]) + " " +
         std::string(kMonths[static_cast<unsigned>(c->ymd.month()) - 1]) + " " + day + " " +
         clock_text(*c) + " " + year_text(c->ymd.year());
}

std::optional<std::string> header_date(std::int64_t date_ms) {
  auto c = civil(date_ms);
  if (!c) return std::nullopt;
  return std::string(kDays[c->wd.c_encoding()]) + ", " + two(static_cast<unsigned>(c->ymd.day())) +
         " " + std::string(kMonths[static_cast<unsigned>(c->ymd.month()) - 1]) + " " +
         year_text(c->ymd.year()) + " " + clock_text(*c) + " +0000";
}

}  // namespace orlin::transfer
