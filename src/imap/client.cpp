/*
 * Runs IMAP commands over one stream and turns the server's bytes into typed responses. send and
 * run_collect_each reset the response bounds and write tagged lines; read_response then alternates
 * between next_parsed and fill until a whole response is ready. Untagged responses go to the
 * caller, or through set_aside, which keeps only mailbox change notices. Tags, bounds and the
 * remembered selection belong to the connection, so one exchange must finish before the next
 * starts; idling runs idle_start, idle_wait, idle_done. An optional process-wide tap, guarded by a
 * mutex, totals the traffic by kind of command.
 */
#include "imap/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <variant>

namespace orlin::imap {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// Tells a read that was stopped because a timer or signal won the race from a real stream failure.
bool is_cancelled(const auth::IoError& e) {
  return e.code == std::make_error_code(std::errc::operation_canceled);
}

// Commands after which the server may have another mailbox selected, or none.
bool changes_selection(std::string_view command) {
  // A command without a space, such as CLOSE, is taken whole, because find returns npos. Sizes are
  // compared first, so a longer word that merely starts with one of these verbs does not match.
  const std::string_view verb = command.substr(0, command.find(' '));
  for (std::string_view v : {"SELECT", "EXAMINE", "CLOSE", "UNSELECT", "DELETE", "RENAME"}) {
    if (verb.size() == v.size() &&
        std::equal(verb.begin(), verb.end(), v.begin(), [](char a, char b) {
          return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
        })) {
      return true;
    }
  }
  return false;
}

ClientError io_failure(const auth::IoError& e) {
  return ClientError{ClientError::Kind::Io, e.text, std::nullopt, false};
}

// Callers pass only NO or BAD here, as every status other than No becomes Bad. The code's name is
// also kept apart from the text, so it can be tested without parsing the message.
ClientError refusal(const StatusResponse& r) {
  std::string detail = r.code ? r.code->render() : "";
  if (!detail.empty() && !r.text.empty()) detail += " ";
  detail += r.text;
  std::optional<std::string> code;
  if (r.code) code = r.code->name;
  const auto kind = r.status == Status::No ? ClientError::Kind::No : ClientError::Kind::Bad;
  return ClientError{kind, std::move(detail), std::move(code), false};
}

// Stands for a closed stream, a BYE, and a tagged completion whose status makes no sense at that
// point.
ClientError lost() { return ClientError{ClientError::Kind::ConnectionLost, "", std::nullopt, false}; }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The text must contain a CR or LF; without one, at would be npos and the index out of range.
ClientError line_break_refusal(std::string_view s) {
  const auto at = s.find_first_of("\r\n");
  return invalid_input_char(s[at]);
}

// The tap's totals, shared by every connection of the process.
struct TapKind {
  std::uint64_t commands = 0;
  std::uint64_t bytes = 0;
  // Sums the seconds from sending to the completion of the last tag. A batch sent together counts
  // its waiting time once, though each of its commands is counted.
  double outstanding_s = 0;
};
struct Tap {
  std::mutex mutex;
  std::string path;
  std::map<std::string, TapKind> kinds;
  // Mailbox and UID pairs already fetched, by which imap_tap_body recognises a repeat.
  std::set<std::pair<std::string, std::uint32_t>> bodies;
  std::uint64_t bodies_total = 0, body_bytes = 0, bodies_again = 0, bytes_again = 0;
  std::uint64_t reused = 0, reused_bytes = 0;
  std::uint64_t since_write = 0;
  std::FILE* timeline = nullptr;  // open to the end of the process
};

// The environment is read once, on the first call; later changes to the variable have no effect. A
// null result means the tap is off, and callers test for it before locking.
Tap* tap() {
  static Tap* t = [] () -> Tap* {
    const char* path = std::getenv("ORLIN_IMAP_TAP");
    if (path == nullptr || *path == '\0') return nullptr;
    auto* made = new Tap;  // lives to the end of the process
    // One file per process: the daemons a benchmark starts one after another keep theirs.
    made->path = std::string(path) + "." + std::to_string(::getpid());
    return made;
  }();
  return t;
}

std::string tap_kind_of(std::string_view command) {
  auto has = [&](std::string_view s) { return command.find(s) != std::string_view::npos; };
  // The order of these tests matters: a fetch that asks for DATE first also contains
  // "HEADER.FIELDS", so the narrower pattern has to be tried before the general one further down.
  if (has("HEADER.FIELDS (DATE")) return "header fetch";
  if (has("BODY.PEEK[]")) return "body fetch";
  if (has("CHANGEDSINCE")) return "changed-since fetch";
  if (has("(RFC822.SIZE)")) return "size fetch";
  if (has("HEADER.FIELDS")) return "header-field fetch";
  const std::string_view verb = command.substr(0, command.find(' '));
  if (verb == "UID") {
    // Skips "UID " so that the real verb shows: "UID SEARCH ALL" is filed under "UID SEARCH".
    const auto rest = command.substr(4);
    return "UID " + std::string(rest.substr(0, rest.find(' ')));
  }
  return std::string(verb);
}

// With the tap's mutex held.
void tap_write(Tap& t) {
  // Reset before the open, so a path that cannot be opened is tried again only after another 256
  // completions or when a client is destroyed.
  t.since_write = 0;
  // Mode "w" replaces the previous table; the totals in memory are cumulative, so each write is
  // complete by itself.
  std::FILE* f = std::fopen(t.path.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%-22s %9s %14s %12s\n", "kind", "commands", "bytes", "outstanding");
  std::uint64_t bytes = 0, commands = 0;
  double seconds = 0;
  for (const auto& [kind, k] : t.kinds) {
    std::fprintf(f, "%-22s %9llu %14llu %11.2fs\n", kind.c_str(),
                 static_cast<unsigned long long>(k.commands), static_cast<unsigned long long>(k.bytes),
                 k.outstanding_s);
    bytes += k.bytes;
    commands += k.commands;
    seconds += k.outstanding_s;
  }
  std::fprintf(f, "%-22s %9llu %14llu %11.2fs\n", "all", static_cast<unsigned long long>(commands),
               static_cast<unsigned long long>(bytes), seconds);
  std::fprintf(f, "bodies %llu (%llu bytes), of which fetched again %llu (%llu bytes)\n",
               static_cast<unsigned long long>(t.bodies_total), static_cast<unsigned long long>(t.body_bytes),
               static_cast<unsigned long long>(t.bodies_again), static_cast<unsigned long long>(t.bytes_again));
  std::fprintf(f, "bodies reused without a fetch %llu (%llu bytes)\n",
               static_cast<unsigned long long>(t.reused), static_cast<unsigned long long>(t.reused_bytes));
  std::fclose(f);
}

// One line a command, in the order they complete, beside the totals: when it was sent (the
// steady clock's seconds), how long it was outstanding and how it began, to see where a
// pass waits.
void tap_log(Tap& t, std::chrono::steady_clock::time_point sent, double outstanding,
             const std::string& command) {
  // Opened at the first completed command and kept open. If opening fails, the next completion
  // tries again.
  if (!t.timeline) t.timeline = std::fopen((t.path + ".log").c_str(), "w");
  if (!t.timeline) return;
  std::fprintf(t.timeline, "%.6f %9.3f ms %s\n",
               std::chrono::duration<double>(sent.time_since_epoch()).count(), outstanding * 1000,
               command.c_str());
  // Flushed after each line so the log can be followed while the process runs and keeps its last
  // lines if the process is killed.
  std::fflush(t.timeline);
}

}  // namespace

bool imap_tap_on() { return tap() != nullptr; }

void imap_tap_body(std::string_view mailbox, std::uint32_t uid, std::size_t bytes) {
  Tap* t = tap();
  if (t == nullptr) return;
  std::lock_guard lock(t->mutex);
  ++t->bodies_total;
  t->body_bytes += bytes;
  // emplace reports false when the pair is already in the set. A body of 500 bytes fetched twice
  // counts as 2 bodies and 1000 bytes in total, with 1 body and 500 bytes as fetched again.
  if (!t->bodies.emplace(std::string(mailbox), uid).second) {
    ++t->bodies_again;
    t->bytes_again += bytes;
  }
}

void imap_tap_reused(std::size_t bytes) {
  Tap* t = tap();
  if (t == nullptr) return;
  std::lock_guard lock(t->mutex);
  ++t->reused;
  t->reused_bytes += bytes;
}

// Returns the string with its surrounding quotes. Line breaks pass through unchanged, so callers
// must refuse them first, as login does.
std::string imap_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string read_error_text(const ClientError& e) {
  return e.kind == ClientError::Kind::Io ? e.detail : e.text();
}

namespace {
// Atomic, so clients created on different threads get different serials; the first one gets 1.
std::atomic<std::uint64_t> g_client_serial{0};
}  // namespace

ImapClient::ImapClient(AnyStream stream)
    : stream_(std::move(stream)), serial_(++g_client_serial), buf_(kReadChunk) {}

// Writes the totals here because next_parsed does so only every 256 completions, and a short
// session would otherwise leave no table.
ImapClient::~ImapClient() {
  if (Tap* t = tap()) {
    std::lock_guard lock(t->mutex);
    tap_write(*t);
  }
}

// Raises the untagged limits for the next command only; open_bounds uses the allowance up. It must
// be called before the command is sent.
void ImapClient::expect_answers(std::size_t count, std::size_t bytes_each) {
  next_extra_count_ = count;
  // The division tests for overflow without overflowing itself, and the zero check keeps it from
  // dividing by zero. A product that does not fit becomes SIZE_MAX.
  next_extra_bytes_ = bytes_each == 0 || count <= SIZE_MAX / bytes_each ? count * bytes_each : SIZE_MAX;
}

// Takes one response from bytes already received, without reading. An empty optional means the
// parser needs more input. Change notices, tap timing and the untagged bounds are all kept here,
// so every read path shares them.
Result<std::optional<Response>, ClientError> ImapClient::next_parsed() {
  // Once a limit is exceeded, every later call gives the same error. An ordinary parse error is
  // not remembered, and the next call goes on with the parser.
  if (overflow_) return fail(*overflow_);
  auto next = parser_.next();
  if (!next) {
    if (!next.error().fatal) {
      return fail(ClientError{ClientError::Kind::Parse, next.error().text, std::nullopt, false});
    }
    overflow_ = ClientError{ClientError::Kind::Io, "the server's response exceeds a limit: " + next.error().text,
                            std::nullopt, false};
    return fail(*overflow_);
  }
  if (!*next) return std::optional<Response>();
  if (const auto* count = std::get_if<MailboxCount>(&**next)) {
    // The change count is what unchanged_selection compares against. A Recent count is left out,
    // as it does not add or remove messages.
    if (count->kind != MailboxCount::Kind::Recent) ++change_notices_;
  } else if (const auto* vanished = std::get_if<VanishedData>(&**next); vanished && !vanished->earlier) {
    // VANISHED (EARLIER) answers a question about the past and moves no sequence number
    // (RFC 7162 §3.2.10); only the plain form tells of an expunge now.
    ++change_notices_;
  }
  const auto* status = std::get_if<StatusResponse>(&**next);
  // In a batch only the last tag is watched, so the time measured runs to the end of the batch.
  // Clearing tap_tag_ afterwards keeps a repeated completion from being counted twice.
  if (status != nullptr && status->tag && *status->tag == tap_tag_) {
    if (Tap* t = tap()) {
      std::lock_guard lock(t->mutex);
      const auto now = std::chrono::steady_clock::now();
      const double outstanding = std::chrono::duration<double>(now - tap_sent_).count();
      t->kinds[tap_kind_].outstanding_s += outstanding;
      if (++t->since_write >= 256) tap_write(*t);
      tap_log(*t, tap_sent_, outstanding, tap_command_);
    }
    tap_tag_.clear();
  }
  // Everything except a tagged completion counts, continuations included. The limits themselves
  // are still allowed; the response that passes one is dropped and the error returned in its
  // place.
  if (status == nullptr || !status->tag) {
    ++untagged_seen_;
    untagged_bytes_ += parser_.last_size();
    if (untagged_seen_ > untagged_limit_ || untagged_bytes_ > untagged_bytes_limit_) {
      overflow_ = ClientError{ClientError::Kind::Io,
                              fmt::format("the server sent more than {} untagged responses or {} bytes of "
                                          "them to one command",
                                          untagged_limit_, untagged_bytes_limit_),
                              std::nullopt, false};
      return fail(*overflow_);
    }
  }
  return std::move(*next);
}

// Keeps counts and VANISHED data for the caller and drops anything else. open_bounds empties the
// list, so it must be read before the next command is sent.
void ImapClient::set_aside(Response r) {
  const bool notice = std::holds_alternative<MailboxCount>(r) || std::holds_alternative<VanishedData>(r);
  if (notice) unsolicited_.push_back(std::move(r));
}

// Reads once and feeds the parser; false means the server closed the stream.
asio::awaitable<Result<bool, ClientError>> ImapClient::fill() {
  auto n = co_await stream_.read_some(buf_);
  // Set on every read, failed or not, so idle_wait can tell a lost race from a broken connection.
  last_read_cancelled_ = !n && is_cancelled(n.error());
  if (!n) co_return fail(io_failure(n.error()));
  if (*n == 0) co_return false;
  if (Tap* t = tap()) {
    std::lock_guard lock(t->mutex);
    // tap_kind_ stays empty until the first command, so bytes before it are filed as the greeting.
    // Later bytes are charged to the latest command's kind, even when unsolicited.
    t->kinds[tap_kind_.empty() ? std::string("greeting") : tap_kind_].bytes += *n;
  }
  parser_.feed(std::span<const std::uint8_t>(buf_.data(), *n));
  co_return true;
}

asio::awaitable<Result<std::optional<Response>, ClientError>> ImapClient::read_response() {
  for (;;) {
    // Parses before reading, because one read may bring several responses. Reading first could
    // wait for bytes the server has no reason to send while an answer is already buffered.
    auto next = next_parsed();
    if (!next) co_return fail(std::move(next).error());
    if (*next) co_return std::move(*next);
    auto more = co_await fill();
    if (!more) co_return fail(std::move(more).error());
    if (!*more) co_return std::optional<Response>();
  }
}

asio::awaitable<Result<std::optional<Response>, ClientError>> ImapClient::read_response_within(
    core::Clock& clock, core::Clock::Duration limit, bool& timed_out) {
  timed_out = false;
  // The deadline is fixed once, so a server that sends a few bytes at a time cannot extend it.
  // Responses already buffered are returned even when the limit is zero.
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto next = next_parsed();
    if (!next) co_return fail(std::move(next).error());
    if (*next) co_return std::move(*next);
    const auto now = clock.now();
    if (now >= deadline) {
      timed_out = true;
      co_return std::optional<Response>();
    }
    auto raced = co_await core::with_timeout(clock, deadline - now, stream_.read_some(buf_));
    // The timer may show as an empty race result or as a cancelled read; both mean a timeout. An
    // empty optional with timed_out still false means the stream was closed. A partly received
    // response stays in the parser for a later call.
    if (!raced || (!*raced && is_cancelled(raced->error()))) {
      timed_out = true;
      co_return std::optional<Response>();
    }
    auto n = std::move(*raced);
    if (!n) co_return fail(io_failure(n.error()));
    if (*n == 0) co_return std::optional<Response>();
    parser_.feed(std::span<const std::uint8_t>(buf_.data(), *n));
  }
}

asio::awaitable<Result<void, ClientError>> ImapClient::read_greeting() {
  auto r = co_await read_response();
  if (!r) co_return fail(std::move(r).error());
  if (!*r) co_return fail(lost());
  // OK and PREAUTH both pass, without telling the caller which one came.
  if (const auto* s = std::get_if<StatusResponse>(&**r)) {
    if (s->status == Status::Bye) co_return fail(lost());
    if (s->status == Status::No || s->status == Status::Bad) co_return fail(refusal(*s));
  }
  co_return Result<void, ClientError>();
}

// Call this after the selecting command has completed: sending it clears the old selection, and
// the notices that came with its answer are then part of the count stored here. Only later notices
// make the record out of date.
void ImapClient::note_selection(std::string mailbox, SelectionRecord record, bool condstore) {
  selected_ = std::move(mailbox);
  held_ = HeldSelection{std::move(record), condstore, change_notices_};
}

// The pointer refers into held_, so it stops being valid at the next note_selection or
// selection-changing command. Null means the mailbox must be selected again.
const SelectionRecord* ImapClient::unchanged_selection(std::string_view mailbox,
                                                       bool condstore) const {
  if (!selected_ || *selected_ != mailbox || !held_) return nullptr;
  // A record taken with condstore also serves a request without it, but not the other way round.
  if (held_->notices != change_notices_ || (condstore && !held_->condstore)) return nullptr;
  return &held_->record;
}

void ImapClient::open_bounds() {
  unsolicited_.clear();
  untagged_seen_ = untagged_bytes_ = 0;
  // The exchange sets the allowance back to zero, so a large one granted for one fetch does not
  // loosen the bounds of the next command.
  untagged_limit_ = kUntaggedFloor + std::exchange(next_extra_count_, 0);
  const std::size_t extra_bytes = std::exchange(next_extra_bytes_, 0);
  untagged_bytes_limit_ =
      extra_bytes > SIZE_MAX - kUntaggedBytesFloor ? SIZE_MAX : kUntaggedBytesFloor + extra_bytes;
}

std::string ImapClient::tagged_line(std::string_view command) {
  if (changes_selection(command)) {
    // Forgotten before the command is even written, because a refused SELECT also leaves no
    // mailbox selected and a failed write leaves the state unknown.
    selected_.reset();
    held_.reset();
  }
  std::string line = "a" + std::to_string(next_tag_++) + " ";
  line.append(command);
  line += "\r\n";
  return line;
}

// The first command names the kind for the whole batch. The tap fields of the client need no lock;
// the mutex covers just the totals shared between connections.
void ImapClient::tap_open(std::string_view first, std::string last_tag, std::size_t count) {
  Tap* t = tap();
  if (t == nullptr) return;
  tap_kind_ = tap_kind_of(first);
  // A sign-in's arguments are secrets: only its verb is written.
  const bool secret = tap_kind_ == "LOGIN" || tap_kind_ == "AUTHENTICATE";
  tap_command_ = secret ? tap_kind_ : std::string(first.substr(0, 90));
  if (count > 1) tap_command_ += fmt::format(" (and {} more sent with it)", count - 1);
  tap_tag_ = std::move(last_tag);
  tap_sent_ = std::chrono::steady_clock::now();
  std::lock_guard lock(t->mutex);
  t->kinds[tap_kind_].commands += count;
}

asio::awaitable<Result<std::string, ClientError>> ImapClient::send(std::string_view command) {
  // Refused before anything changes, so no tag is used and the selection and bounds stay as they
  // were.
  if (has_line_break(command)) co_return fail(line_break_refusal(command));
  open_bounds();
  std::string line = tagged_line(command);
  std::string tag = line.substr(0, line.find(' '));
  tap_open(command, tag, 1);
  auto w = co_await stream_.write_all(line);
  if (!w) co_return fail(io_failure(w.error()));
  co_return tag;
}

// For lines inside a running command, such as DONE: it adds no tag and does not reset the bounds.
asio::awaitable<Result<void, ClientError>> ImapClient::write_line(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  auto w = co_await stream_.write_all(out);
  if (!w) co_return fail(io_failure(w.error()));
  co_return Result<void, ClientError>();
}

// A refusal becomes the error, and untagged responses that came before it are discarded with the
// answer.
asio::awaitable<Result<std::vector<Response>, ClientError>> ImapClient::run_collect(
    std::string_view command) {
  auto r = co_await run_collect_each({std::string(command)});
  if (!r) co_return fail(std::move(r).error());
  if (r->refusals.front()) co_return fail(std::move(*r->refusals.front()));
  co_return std::move(r->untagged);
}

// Sends all commands in one write and waits for each completion, in whatever order they come. A
// refused command does not stop the others. Untagged responses land in one list in order of
// arrival, with no record of which command caused them.
asio::awaitable<Result<ImapClient::EachAnswer, ClientError>> ImapClient::run_collect_each(
    const std::vector<std::string>& commands) {
  // All commands are checked before the first is tagged, so one bad command means none is sent.
  for (const auto& command : commands) {
    if (has_line_break(command)) co_return fail(line_break_refusal(command));
  }
  EachAnswer answer;
  if (commands.empty()) co_return answer;
  open_bounds();
  // The index is the tag's number less this one: with next_tag_ at 7, three commands go out as a7,
  // a8 and a9, and "a8" belongs to index 1.
  const std::uint32_t first_tag = next_tag_;
  std::string lines;
  for (const auto& command : commands) lines += tagged_line(command);
  tap_open(commands.front(), "a" + std::to_string(next_tag_ - 1), commands.size());
  auto w = co_await stream_.write_all(lines);
  if (!w) co_return fail(io_failure(w.error()));
  answer.refusals.resize(commands.size());
  std::vector<bool> done(commands.size(), false);
  std::size_t open = commands.size();
  while (open != 0) {
    auto r = co_await read_response();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return fail(lost());
    if (auto* s = std::get_if<StatusResponse>(&**r)) {
      if (s->tag) {
        // Tags are "a" and a number; one outside this run is a stale completion.
        std::uint64_t n = 0;
        const std::string_view t = *s->tag;
        const bool ours =
            t.size() > 1 && t[0] == 'a' &&
            std::from_chars(t.data() + 1, t.data() + t.size(), n).ptr == t.data() + t.size() &&
            n >= first_tag && n < first_tag + commands.size();
        if (!ours) continue;
        const std::size_t i = n - first_tag;
        // A second completion for the same tag must not lower open again, or the loop would end
        // with another command still unanswered.
        if (done[i]) continue;
        switch (s->status) {
          case Status::Ok:
            break;
          case Status::No:
          case Status::Bad:
            answer.refusals[i] = refusal(*s);
            break;
          case Status::PreAuth:
          case Status::Bye:
            co_return fail(lost());
        }
        done[i] = true;
        --open;
        continue;
      }
      if (s->status == Status::Bye) co_return fail(lost());
    }
    answer.untagged.push_back(std::move(**r));
  }
  co_return answer;
}

// For commands whose data does not matter; mailbox change notices among the responses are still
// kept.
asio::awaitable<Result<void, ClientError>> ImapClient::run_ok(std::string_view command) {
  auto r = co_await run_collect(command);
  if (!r) co_return fail(std::move(r).error());
  for (auto& u : *r) set_aside(std::move(u));
  co_return Result<void, ClientError>();
}

asio::awaitable<Result<void, ClientError>> ImapClient::login(std::string_view user,
                                                             std::string_view password) {
  // imap_quoted does not remove line breaks, so both arguments are checked before the command is
  // built.
  if (has_line_break(user)) co_return fail(line_break_refusal(user));
  if (has_line_break(password)) co_return fail(line_break_refusal(password));
  const std::string command = "LOGIN " + imap_quoted(user) + " " + imap_quoted(password);
  co_return co_await run_ok(command);
}

asio::awaitable<Result<std::vector<std::string>, ClientError>> ImapClient::capability() {
  auto r = co_await run_collect("CAPABILITY");
  if (!r) co_return fail(std::move(r).error());
  std::vector<std::string> caps;
  for (auto& u : *r) {
    if (auto* c = std::get_if<CapabilityData>(&u)) {
      // Several CAPABILITY responses are joined in order, and repeated atoms stay repeated.
      for (auto& atom : c->capabilities) caps.push_back(std::move(atom));
    } else {
      set_aside(std::move(u));
    }
  }
  co_return caps;
}

// Succeeds when the server's continuation arrives. The returned tag has to be handed to idle_done,
// which waits for its completion.
asio::awaitable<Result<std::string, ClientError>> ImapClient::idle_start() {
  auto tag = co_await send("IDLE");
  if (!tag) co_return fail(std::move(tag).error());
  for (;;) {
    auto r = co_await read_response();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return fail(lost());
    if (std::holds_alternative<Continuation>(**r)) co_return std::move(*tag);
    if (auto* s = std::get_if<StatusResponse>(&**r)) {
      if (s->tag) {
        if (*s->tag != *tag) continue;
        if (s->status == Status::No || s->status == Status::Bad) co_return fail(refusal(*s));
        // A tagged OK before any continuation means the command ended without idling ever
        // starting, so the connection is treated as lost.
        co_return fail(lost());
      }
      if (s->status == Status::Bye) co_return fail(lost());
    }
    set_aside(std::move(**r));
  }
}

asio::awaitable<Result<ImapClient::IdleOutcome, ClientError>> ImapClient::idle_wait(
    core::Clock& clock, core::Clock::Duration limit, WakeSignal* stop) {
  // The reader runs as one branch of a race; what it learns lands here.
  std::optional<Result<IdleOutcome, ClientError>> seen;
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto r = co_await read_response();
      if (!r) {
        if (last_read_cancelled_) co_return;  // lost the race; the winner decides
        seen = fail(std::move(r).error());
        co_return;
      }
      if (!*r) {
        seen = fail(lost());
        co_return;
      }
      if (auto* s = std::get_if<StatusResponse>(&**r)) {
        // A status without a code is skipped and does not restart the limit, as the timer is a
        // separate branch of the race. One that carries a code ends the wait as new data.
        if (!s->tag && !s->code && s->status != Status::Bye && s->status != Status::PreAuth) {
          continue;  // keep-alive ("* OK Still here")
        }
        if (s->status == Status::Bye) {
          seen = fail(lost());
          co_return;
        }
      }
      // Stored before the outcome is set, so the notice is in unsolicited_ when the caller learns
      // of new data.
      set_aside(std::move(**r));
      seen = IdleOutcome::NewData;
      co_return;
    }
  };
  std::size_t winner = 0;
  if (stop != nullptr) {
    auto picked = co_await core::select(reader(), clock.sleep_for(limit), stop->wait());
    winner = picked.index();
  } else {
    auto picked = co_await core::select(reader(), clock.sleep_for(limit));
    winner = picked.index();
  }
  // The reader's result goes before the winner, so news or a failure that arrives together with
  // the timer or stop signal is not lost.
  if (seen) co_return std::move(*seen);
  // Branch 2 exists only when stop was given; without it the winner cannot be 2 and the wait ends
  // as a timeout.
  co_return winner == 2 ? IdleOutcome::Stopped : IdleOutcome::TimedOut;
}

// Takes the tag from idle_start. The bounds are not reset here, so responses seen since IDLE began
// still count against the same limits.
asio::awaitable<Result<void, ClientError>> ImapClient::idle_done(std::string tag) {
  auto w = co_await write_line("DONE");
  if (!w) co_return fail(std::move(w).error());
  for (;;) {
    auto r = co_await read_response();
    if (!r) co_return fail(std::move(r).error());
    if (!*r) co_return fail(lost());
    if (auto* s = std::get_if<StatusResponse>(&**r)) {
      if (s->tag) {
        if (*s->tag != tag) continue;
        if (s->status == Status::Ok) co_return Result<void, ClientError>();
        if (s->status == Status::No || s->status == Status::Bad) co_return fail(refusal(*s));
        co_return fail(lost());
      }
      if (s->status == Status::Bye) co_return fail(lost());
      if (!s->code) continue;
    }
    // Notices may still arrive between DONE and the completion, and they are kept like those seen
    // while idling.
    set_aside(std::move(**r));
  }
}

}  // namespace orlin::imap
