/*
 * Turns a stream of IMAP server bytes into Response records. feed appends to a buffer; next asks
 * frame for the end of the next complete response, literals included, and passes just those bytes
 * to parse_response. That function tells continuation, untagged and tagged responses apart by
 * their start and reads them with a Cursor, which takes grammar elements one after another and
 * reports errors with a byte position. A framing error stops the parser for good, because the
 * place in the stream is lost. A grammar error costs one response, and the next call goes on
 * behind it.
 */
#include "imap/response_parser.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace orlin::imap {

std::string_view status_name(Status s) {
  switch (s) {
    case Status::Ok:
      return "Ok";
    case Status::No:
      return "No";
    case Status::Bad:
      return "Bad";
    case Status::PreAuth:
      return "PreAuth";
    case Status::Bye:
      return "Bye";
  }
  // Not reached for the five enumerators; it gives a defined result for a value outside them.
  return "Ok";
}

std::string ResponseCode::render() const {
  // Empty args drop the separating space as well, giving [ALERT] and not [ALERT ].
  return args.empty() ? "[" + name + "]" : "[" + name + " " + args + "]";
}

namespace {

// Changes ASCII letters only and ignores the locale, so bytes from 0x80 up pass unchanged.
// Protocol words go through here before they are compared, because servers may send them in either
// case.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Takes a plain char of any value, whereas std::isdigit is undefined for negative ones.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3501 §9 ATOM-CHAR: any CHAR except atom-specials ( ) { SP CTL % * " \ ]. We also stop
// at '[' so that BODY[...] splits; list-wildcards and ']' are handled by callers.
bool is_atom_char(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // refused as control characters.
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '{':
    case '"':
    case '\\':
    case ']':
    case '[':
      return false;
    default:
      return true;
  }
}

// Whether a line (without its line end) announces a literal: it ends with "{digits}" or
// "{digits+}". Returns the literal's size.
std::optional<std::uint64_t> trailing_literal(std::string_view line) {
  // Reads backwards from the closing brace. For a line ending in {12+} it steps over the plus,
  // walks back across 12 and then needs the opening brace. Neither {} nor 12} counts as a literal.
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t i = line.size() - 1;
  if (i > 0 && line[i - 1] == '+') --i;
  std::size_t digits_end = i;
  while (i > 0 && is_digit(line[i - 1])) --i;
  if (i == digits_end || i == 0 || line[i - 1] != '{') return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t k = i; k < digits_end; ++k) {
    const auto d = static_cast<std::uint64_t>(line[k] - '0');
    // Tested before the multiplication so that n * 10 + d cannot wrap. With n at
    // 1844674407370955161 a further 5 still fits in 64 bits, while a 6 does not. A length that
    // large makes the line count as having no literal.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Reads one framed response from a view it does not own, so the bytes must stay in place while it
// is used. atom and rest_of_line return views into them; the string readers return copies. After
// an error the position may be partway through an element, so callers give up at the first
// failure.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // Gives NUL at the end, which looks the same as a real NUL byte. That is why eat also asks
  // at_end.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  std::size_t pos() const { return pos_; }

  // Returns a failed Result for the caller to pass on. The excerpt is the first 80 bytes at most,
  // so the reported position may lie beyond it. Line ends are cut off and other control bytes
  // become spaces, which keeps the message on one line.
  Result<void, ParseError> error(std::string_view what) const {
    std::string excerpt(s_.substr(0, std::min<std::size_t>(s_.size(), 80)));
    while (!excerpt.empty() && (excerpt.back() == '\n' || excerpt.back() == '\r')) excerpt.pop_back();
    for (char& c : excerpt) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    return fail(ParseError{fmt::format("{} at byte {} of \"{}\"", what, pos_, excerpt)});
  }

  // The same error wrapped in a Result of another value type, for methods that return a value.
  template <class T>
  Result<T, ParseError> err(std::string_view what) const {
    return fail(error(what).error());
  }

  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  Result<void, ParseError> expect(char c, std::string_view what) {
    if (!eat(c)) return error(what);
    return {};
  }

  // The line end: CRLF or LF.
  bool at_line_end() const {
    // A CR without LF is not a line end and stays part of the text around it.
    return peek() == '\n' || (peek() == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n');
  }
  Result<void, ParseError> expect_line_end() {
    // The CR is optional. Bytes after the LF are an error because frame hands over one response at
    // a time, so anything left means the grammar did not cover what was framed.
    if (peek() == '\r') ++pos_;
    if (!eat('\n')) return error("expected end of line");
    if (!at_end()) return error("trailing bytes after end of line");
    return {};
  }

  void skip_spaces() {
    while (peek() == ' ') ++pos_;
  }

  // May return an empty view without an error; callers that need a word must test for it.
  std::string_view atom() {
    const std::size_t start = pos_;
    while (!at_end() && is_atom_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // Everything up to the line end (not consumed).
  std::string_view rest_of_line() {
    const std::size_t start = pos_;
    while (!at_end() && !at_line_end()) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  Result<std::uint64_t, ParseError> number64() {
    if (!is_digit(peek())) return err<std::uint64_t>("expected a number");
    std::uint64_t n = 0;
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(s_[pos_] - '0');
      // The same check before multiplying as in trailing_literal, but here an overflow is an
      // error, with the position left at the digit that did not fit.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return err<std::uint64_t>("number out of range");
      }
      n = n * 10 + d;
      ++pos_;
    }
    return n;
  }

  Result<std::uint32_t, ParseError> number32() {
    const std::size_t start = pos_;
    auto n = number64();
    if (!n) return fail(std::move(n).error());
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
      // Go back to the first digit, so the error points at the number and not behind it.
      pos_ = start;
      return err<std::uint32_t>("number out of range");
    }
    return static_cast<std::uint32_t>(*n);
  }

  // quoted = DQUOTE *QUOTED-CHAR DQUOTE, with \" and \\ escapes.
  Result<std::string, ParseError> quoted() {
    if (!eat('"')) return err<std::string>("expected a quoted string");
    std::string out;
    for (;;) {
      // A quoted string cannot span lines; text with line ends has to come as a literal.
      if (at_end() || at_line_end()) return err<std::string>("unterminated quoted string");
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (at_end()) return err<std::string>("unterminated quoted string");
        // Whatever byte follows the backslash is taken as it stands, not just a quote or another
        // backslash.
        out.push_back(s_[pos_++]);
      } else {
        out.push_back(c);
      }
    }
  }

  // literal = ["~"] "{" number ["+"] "}" CRLF *OCTET. Framing made sure the octets are here.
  Result<std::string, ParseError> literal() {
    // The result is ignored because the tilde is optional, and so is the plus sign after the
    // number.
    eat('~');
    if (!eat('{')) return err<std::string>("expected a literal");
    auto n = number64();
    if (!n) return fail(std::move(n).error());
    eat('+');
    if (!eat('}')) return err<std::string>("malformed literal length");
    if (peek() == '\r') ++pos_;
    if (!eat('\n')) return err<std::string>("literal length not followed by end of line");
    // Comparing with the remaining size avoids pos_ + *n, which could wrap for a huge length. pos_
    // does not pass the end, so the subtraction cannot wrap either.
    if (*n > s_.size() - pos_) return err<std::string>("literal shorter than announced");
    std::string out(s_.substr(pos_, static_cast<std::size_t>(*n)));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }

  // A tilde counts only with a brace right behind it, since by itself it is an ordinary atom
  // character.
  bool at_literal() const { return peek() == '{' || (peek() == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{'); }

  // string = quoted / literal
  Result<std::string, ParseError> string() {
    if (peek() == '"') return quoted();
    if (at_literal()) return literal();
    return err<std::string>("expected a string");
  }

  bool at_nil() const {
    if (s_.size() - pos_ < 3) return false;
    // The word must also end here, so an atom such as NILS is not taken for NIL.
    return upper(s_.substr(pos_, 3)) == "NIL" &&
           (pos_ + 3 == s_.size() || !is_atom_char(s_[pos_ + 3]));
  }

  // nstring = string / NIL
  Result<std::optional<std::string>, ParseError> nstring() {
    if (at_nil()) {
      pos_ += 3;
      // A success that holds no string. An empty quoted string gives a present but empty one
      // instead, so callers can tell the two apart.
      return std::optional<std::string>();
    }
    auto s = string();
    if (!s) return fail(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
  }

  // astring = 1*ASTRING-CHAR / string; ASTRING-CHAR adds ']' to the atom characters.
  Result<std::string, ParseError> astring() {
    if (peek() == '"' || at_literal()) return string();
    // Accepts '[' as well, where atom would stop, so an unquoted name such as [a]/b is read whole.
    const std::size_t start = pos_;
    while (!at_end() && (is_atom_char(s_[pos_]) || s_[pos_] == ']' || s_[pos_] == '[')) ++pos_;
    // An empty name has to be sent as a quoted string or a literal; no characters at all is an
    // error.
    if (pos_ == start) return err<std::string>("expected an atom or string");
    return std::string(s_.substr(start, pos_ - start));
  }

  // flag = "\" atom / atom / "\*"
  Result<std::string, ParseError> flag() {
    const std::size_t start = pos_;
    if (eat('\\')) {
      if (eat('*')) return std::string("\\*");
    }
    const auto a = atom();
    if (a.empty()) {
      // Go back over a lone backslash, so the error names the place where the flag began.
      pos_ = start;
      return err<std::string>("expected a flag");
    }
    // Cut from start and not from the atom, which keeps the backslash in \Seen.
    return std::string(s_.substr(start, pos_ - start));
  }

  // "(" [flag *(SP flag)] ")"
  Result<std::vector<std::string>, ParseError> flag_list() {
    if (!eat('(')) return err<std::vector<std::string>>("expected a flag list");
    std::vector<std::string> out;
    skip_spaces();
    while (!eat(')')) {
      auto f = flag();
      if (!f) return fail(std::move(f).error());
      out.push_back(std::move(*f));
      // Two flags need a space between them, so (\Seen\Draft) fails. Extra spaces are let through,
      // also before the closing parenthesis.
      if (peek() != ')' && !eat(' ')) return err<std::vector<std::string>>("expected a space or ')'");
      skip_spaces();
    }
    return out;
  }

  // Any value: skipped (ENVELOPE, BODYSTRUCTURE, unknown items).
  Result<void, ParseError> skip_value(int depth = 0) {
    // The recursion follows the nesting the server sends, so this bounds the stack use. A value
    // inside 100 lists still parses; one inside 101 does not.
    if (depth > 100) return error("nesting too deep");
    if (eat('(')) {
      skip_spaces();
      while (!eat(')')) {
        if (at_end() || at_line_end()) return error("unterminated list");
        auto v = skip_value(depth + 1);
        if (!v) return v;
        skip_spaces();
      }
      return {};
    }
    // Strings and literals go through their own readers because their content may hold parentheses
    // or line ends that are not structure.
    if (peek() == '"') {
      auto q = quoted();
      if (!q) return fail(std::move(q).error());
      return {};
    }
    if (at_literal()) {
      auto l = literal();
      if (!l) return fail(std::move(l).error());
      return {};
    }
    const std::size_t start = pos_;
    eat('\\');
    while (!at_end() && (is_atom_char(s_[pos_]) || s_[pos_] == '[' || s_[pos_] == ']')) {
      // A section is passed over as a unit, spaces and parentheses included, so BODY[HEADER.FIELDS
      // (TO)] is one value.
      if (s_[pos_] == '[') {
        while (!at_end() && s_[pos_] != ']' && !at_line_end()) ++pos_;
        if (!eat(']')) return error("unterminated section");
        continue;
      }
      ++pos_;
    }
    // Success without progress would make the list loop above run forever on a byte that no branch
    // takes.
    if (pos_ == start) return error("expected a value");
    return {};
  }

  // resp-text = ["[" resp-text-code "]" SP] text
  Result<void, ParseError> resp_text(std::optional<ResponseCode>& code, std::string& text) {
    skip_spaces();
    if (eat('[')) {
      ResponseCode rc;
      rc.name = upper(atom());
      if (rc.name.empty()) return error("expected a response code");
      // Noted before the arguments are read, so that args can be cut from the raw bytes even when
      // a branch below also parses them.
      const std::size_t args_start = pos_ + (peek() == ' ' ? 1 : 0);
      if (eat(' ')) {
        if (rc.name == "PERMANENTFLAGS") {
          auto f = flag_list();
          if (!f) return fail(std::move(f).error());
          rc.flags = std::move(*f);
        } else if (rc.name == "UIDVALIDITY" || rc.name == "UIDNEXT" || rc.name == "UNSEEN" ||
                   rc.name == "HIGHESTMODSEQ") {
          auto n = number64();
          if (!n) return fail(std::move(n).error());
          rc.number = *n;
        } else {
          // Other codes keep their arguments raw; brackets may nest only inside parentheses.
          int parens = 0;
          // A closing bracket inside parentheses belongs to the arguments, so (a]b) is kept whole.
          // The loop also stops at the line end, which lets a missing bracket be reported below.
          while (!at_end() && !at_line_end() && !(peek() == ']' && parens == 0)) {
            if (peek() == '(') ++parens;
            if (peek() == ')' && parens > 0) --parens;
            ++pos_;
          }
        }
      }
      // For [UIDNEXT 5] this gives args "5" beside the number 5. For [ALERT] the position has not
      // passed args_start, and args stays empty.
      rc.args = pos_ > args_start ? std::string(s_.substr(args_start, pos_ - args_start)) : "";
      if (!eat(']')) return error("unterminated response code");
      // Handed out only once the bracket has closed, so a failure leaves the caller's code unset.
      code = std::move(rc);
      skip_spaces();
    }
    text = std::string(rest_of_line());
    return {};
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Gives nothing for other words, which is how untagged tells a status response from data.
std::optional<Status> status_of(std::string_view word) {
  const std::string w = upper(word);
  if (w == "OK") return Status::Ok;
  if (w == "NO") return Status::No;
  if (w == "BAD") return Status::Bad;
  if (w == "PREAUTH") return Status::PreAuth;
  if (w == "BYE") return Status::Bye;
  return std::nullopt;
}

// RFC 3501 date-time: "dd-Mon-yyyy hh:mm:ss +zzzz", the day space-padded or two digits.
bool valid_date_time(std::string_view t) {
  // Comes first because the fixed indexes below rely on it. Hyphens sit at 2 and 6, the year at 7,
  // the time at 12, the zone sign at 21 and its digits at 22 to 25. Apart from the month name only
  // the shape is checked: day 39 or hour 99 passes.
  if (t.size() != 26) return false;
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i) {
      if (!is_digit(t[i])) return false;
    }
    return true;
  };
  if (!(t[0] == ' ' || is_digit(t[0])) || !is_digit(t[1]) || t[2] != '-' || t[6] != '-') return false;
  static constexpr std::array<std::string_view, 12> kMonths = {
      "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (std::find(kMonths.begin(), kMonths.end(), upper(t.substr(3, 3))) == kMonths.end()) return false;
  return digits(7, 4) && t[11] == ' ' && digits(12, 2) && t[14] == ':' && digits(15, 2) &&
         t[17] == ':' && digits(18, 2) && t[20] == ' ' && (t[21] == '+' || t[21] == '-') &&
         digits(22, 4);
}

// Reads one item, name first, and stops right behind its value; the separators are left to the
// caller. The name decides which fields get filled, and kind tells the reader which ones those
// are.
Result<FetchAttr, ParseError> fetch_attr(Cursor& c) {
  FetchAttr a;
  const std::size_t name_start = c.pos();
  a.name = upper(c.atom());
  if (a.name.empty()) return c.err<FetchAttr>("expected a FETCH item");
  auto need_space = [&]() { return c.expect(' ', "expected a space after FETCH item"); };
  if (a.name == "UID" || a.name == "RFC822.SIZE") {
    TRY(need_space());
    if (a.name == "UID") {
      // UIDs are 32-bit in IMAP, so a larger one is an error here, while sizes below may use 64
      // bits.
      auto n = c.number32();
      if (!n) return fail(std::move(n).error());
      a.number = *n;
      a.kind = FetchAttr::Kind::Uid;
    } else {
      auto n = c.number64();
      if (!n) return fail(std::move(n).error());
      a.number = *n;
      a.kind = FetchAttr::Kind::Rfc822Size;
    }
    return a;
  }
  if (a.name == "FLAGS") {
    TRY(need_space());
    auto f = c.flag_list();
    if (!f) return fail(std::move(f).error());
    a.flags = std::move(*f);
    a.kind = FetchAttr::Kind::Flags;
    return a;
  }
  if (a.name == "MODSEQ") {
    TRY(need_space());
    // The value comes in parentheses of its own, as in MODSEQ (624).
    TRY(c.expect('(', "expected '(' after MODSEQ"));
    auto n = c.number64();
    if (!n) return fail(std::move(n).error());
    TRY(c.expect(')', "expected ')' after MODSEQ value"));
    a.number = *n;
    a.kind = FetchAttr::Kind::ModSeq;
    return a;
  }
  if (a.name == "INTERNALDATE") {
    TRY(need_space());
    auto q = c.quoted();
    if (!q) return fail(std::move(q).error());
    // A malformed date fails the whole FETCH response and not just this item, since the caller
    // passes the error on.
    if (!valid_date_time(*q)) return c.err<FetchAttr>("invalid INTERNALDATE \"" + *q + "\"");
    a.text = std::move(*q);
    a.kind = FetchAttr::Kind::InternalDate;
    return a;
  }
  if (a.name == "RFC822.HEADER" || a.name == "RFC822" || a.name == "RFC822.TEXT") {
    TRY(need_space());
    auto d = c.nstring();
    if (!d) return fail(std::move(d).error());
    a.data = std::move(*d);
    a.kind = a.name == "RFC822"          ? FetchAttr::Kind::Rfc822
             : a.name == "RFC822.HEADER" ? FetchAttr::Kind::Rfc822Header
                                         : FetchAttr::Kind::Rfc822Text;
    return a;
  }
  if ((a.name == "BODY" || a.name == "BINARY" || a.name == "BODY.PEEK" ||
       a.name == "BINARY.PEEK") &&
      c.peek() == '[') {
    // atom stops at '[', so BODY may be followed by a section or by a space and a body structure.
    // The second form does not enter this branch and is skipped at the end.
    c.eat('[');
    const std::size_t start = c.pos();
    std::string section;
    while (!c.at_end() && c.peek() != ']' && !c.at_line_end()) {
      section.push_back(c.peek());
      // Always consumes, because the loop condition has ruled out the end of the input.
      c.eat(c.peek());
    }
    (void)start;
    TRY(c.expect(']', "unterminated section"));
    // The origin of a partial body, such as <0>, is checked for syntax and then dropped, so the
    // record does not show that the data is partial.
    if (c.eat('<')) {
      auto origin = c.number64();
      if (!origin) return fail(std::move(origin).error());
      TRY(c.expect('>', "unterminated section origin"));
    }
    TRY(need_space());
    auto d = c.nstring();
    if (!d) return fail(std::move(d).error());
    a.section = upper(section);
    a.data = std::move(*d);
    a.kind = FetchAttr::Kind::Body;
    return a;
  }
  (void)name_start;
  // ENVELOPE, BODYSTRUCTURE, BODY (structure) and unknown items: one value, skipped.
  TRY(need_space());
  TRY(c.skip_value());
  a.kind = FetchAttr::Kind::Other;
  return a;
}

// Entered right behind the star and its space. A leading digit means message data such as 3
// EXISTS; otherwise the first word picks the branch. The branches read through to the line end, so
// unexpected leftovers become an error and are not dropped unseen.
Result<Response, ParseError> untagged(Cursor& c) {
  if (is_digit(c.peek())) {
    auto n = c.number32();
    if (!n) return fail(std::move(n).error());
    TRY(c.expect(' ', "expected a space after message number"));
    const std::string kind = upper(c.atom());
    if (kind == "EXISTS" || kind == "RECENT" || kind == "EXPUNGE") {
      TRY(c.expect_line_end());
      return Response(MailboxCount{kind == "EXISTS"   ? MailboxCount::Kind::Exists
                                   : kind == "RECENT" ? MailboxCount::Kind::Recent
                                                      : MailboxCount::Kind::Expunge,
                                   *n});
    }
    if (kind == "FETCH") {
      TRY(c.expect(' ', "expected a space after FETCH"));
      TRY(c.expect('(', "expected '(' to open FETCH attributes"));
      FetchResponse f;
      f.seq = *n;
      c.skip_spaces();
      while (!c.eat(')')) {
        auto a = fetch_attr(c);
        if (!a) return fail(std::move(a).error());
        // Items stay in the order sent, and a repeated item is kept twice, not merged.
        f.attrs.push_back(std::move(*a));
        if (c.peek() != ')') TRY(c.expect(' ', "expected a space between FETCH items"));
        c.skip_spaces();
      }
      TRY(c.expect_line_end());
      return Response(std::move(f));
    }
    if (kind.empty()) return c.err<Response>("expected a message data keyword");
    // Called only to move the cursor. An unknown keyword after a number is accepted, but just its
    // name is kept; the number and the rest are dropped.
    c.rest_of_line();
    TRY(c.expect_line_end());
    return Response(OtherData{kind});
  }
  const std::string name = upper(c.atom());
  if (name.empty()) return c.err<Response>("expected a response keyword");
  if (auto status = status_of(name)) {
    StatusResponse r;
    r.status = *status;
    TRY(c.resp_text(r.code, r.text));
    TRY(c.expect_line_end());
    return Response(std::move(r));
  }
  if (name == "CAPABILITY") {
    CapabilityData d;
    while (c.eat(' ')) {
      const auto a = c.atom();
      // Doubled or trailing spaces give empty atoms, which are passed over.
      if (!a.empty()) d.capabilities.emplace_back(a);
    }
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  if (name == "FLAGS") {
    TRY(c.expect(' ', "expected a space after FLAGS"));
    auto f = c.flag_list();
    if (!f) return fail(std::move(f).error());
    c.skip_spaces();
    TRY(c.expect_line_end());
    return Response(FlagsData{std::move(*f)});
  }
  // Both keywords fill the same record, so the result does not show which of them was sent.
  if (name == "LIST" || name == "LSUB") {
    ListData d;
    TRY(c.expect(' ', "expected a space after LIST"));
    auto attrs = c.flag_list();
    if (!attrs) return fail(std::move(attrs).error());
    d.attributes = std::move(*attrs);
    TRY(c.expect(' ', "expected a space before the delimiter"));
    auto delim = c.nstring();
    if (!delim) return fail(std::move(delim).error());
    d.delimiter = std::move(*delim);
    TRY(c.expect(' ', "expected a space before the mailbox name"));
    auto mailbox = c.astring();
    if (!mailbox) return fail(std::move(mailbox).error());
    d.name = std::move(*mailbox);
    // RFC 5258 extended data may follow; it is not used.
    if (c.eat(' ')) TRY(c.skip_value());
    c.skip_spaces();
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  if (name == "SEARCH" || name == "SORT") {
    SearchData d;
    while (c.eat(' ')) {
      if (c.peek() == '(') {
        TRY(c.skip_value());  // RFC 7162 §3.1.5 "(MODSEQ n)"
        continue;
      }
      // A search without hits may be sent as the bare keyword, with or without a trailing space.
      // Both give an empty list and no error.
      if (c.at_line_end()) break;
      auto n = c.number32();
      if (!n) return fail(std::move(n).error());
      // The order sent is kept, because for SORT the order is the result.
      d.numbers.push_back(*n);
    }
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  if (name == "VANISHED") {
    VanishedData d;
    TRY(c.expect(' ', "expected a space after VANISHED"));
    if (c.eat('(')) {
      const std::string tag = upper(c.atom());
      if (tag != "EARLIER") return c.err<Response>("expected EARLIER");
      TRY(c.expect(')', "expected ')' after EARLIER"));
      TRY(c.expect(' ', "expected a space after (EARLIER)"));
      d.earlier = true;
    }
    for (;;) {
      auto lo = c.number32();
      if (!lo) return fail(std::move(lo).error());
      std::uint32_t hi = *lo;
      if (c.eat(':')) {
        auto h = c.number32();
        if (!h) return fail(std::move(h).error());
        hi = *h;
      }
      // A range may be written either way round, and a single UID becomes a range of one. So
      // 41,43:45,9:7 gives (41,41), (43,45) and (7,9); overlaps are not merged.
      d.ranges.emplace_back(std::min(*lo, hi), std::max(*lo, hi));
      if (!c.eat(',')) break;
    }
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  if (name == "QUOTA") {
    QuotaData d;
    TRY(c.expect(' ', "expected a space after QUOTA"));
    auto root = c.astring();
    if (!root) return fail(std::move(root).error());
    d.root = std::move(*root);
    TRY(c.expect(' ', "expected a space before the quota list"));
    TRY(c.expect('(', "expected '(' to open the quota list"));
    c.skip_spaces();
    // An empty list () is accepted and leaves resources empty.
    while (!c.eat(')')) {
      QuotaResource r;
      r.name = std::string(c.atom());
      if (r.name.empty()) return c.err<Response>("expected a quota resource name");
      TRY(c.expect(' ', "expected a space after the resource name"));
      auto usage = c.number64();
      if (!usage) return fail(std::move(usage).error());
      TRY(c.expect(' ', "expected a space after the resource usage"));
      auto limit = c.number64();
      if (!limit) return fail(std::move(limit).error());
      r.usage = *usage;
      r.limit = *limit;
      d.resources.push_back(std::move(r));
      c.skip_spaces();
    }
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  if (name == "STATUS") {
    StatusData d;
    TRY(c.expect(' ', "expected a space after STATUS"));
    auto mailbox = c.astring();
    if (!mailbox) return fail(std::move(mailbox).error());
    d.mailbox = std::move(*mailbox);
    TRY(c.expect(' ', "expected a space before the status list"));
    TRY(c.expect('(', "expected '(' to open the status list"));
    c.skip_spaces();
    while (!c.eat(')')) {
      const std::string item = upper(c.atom());
      if (item.empty()) return c.err<Response>("expected a status item name");
      TRY(c.expect(' ', "expected a space after the status item name"));
      auto value = c.number64();
      if (!value) return fail(std::move(value).error());
      // Limited and not cut: a plain cast would turn 4294967296 into 0, while this gives
      // 4294967295. HIGHESTMODSEQ below takes the full 64-bit value. Items with other names are
      // read and ignored, but their value must still be a number.
      const auto n32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 0xFFFFFFFFu));
      if (item == "MESSAGES") d.messages = n32;
      if (item == "UIDNEXT") d.uid_next = n32;
      if (item == "UIDVALIDITY") d.uid_validity = n32;
      if (item == "HIGHESTMODSEQ") d.highest_modseq = *value;
      c.skip_spaces();
    }
    c.skip_spaces();
    TRY(c.expect_line_end());
    return Response(std::move(d));
  }
  // QUOTAROOT, ENABLED, ESEARCH, NAMESPACE, ID, ...: values are skipped.
  while (c.eat(' ')) {
    // Without this a trailing space would lead to skip_value, which fails when there is no value.
    if (c.at_line_end()) break;
    // Walked value by value, because a literal among them brings line ends of its own.
    TRY(c.skip_value());
  }
  TRY(c.expect_line_end());
  return Response(OtherData{name});
}

}  // namespace

// Expects exactly one complete response with its line end, as frame delimits it. The record
// returned owns its strings, so the bytes may change afterwards.
Result<Response, ParseError> parse_response(std::string_view bytes) {
  Cursor c(bytes);
  if (c.eat('+')) {
    // The space is optional, so a bare plus sign gives a continuation with empty text.
    c.eat(' ');
    Continuation k{std::string(c.rest_of_line())};
    TRY(c.expect_line_end());
    return Response(std::move(k));
  }
  if (c.eat('*')) {
    TRY(c.expect(' ', "expected a space after '*'"));
    return untagged(c);
  }
  // tag = 1*<any ASTRING-CHAR except "+">
  const std::string_view tag = c.atom();
  if (tag.empty()) return c.err<Response>("expected a tag, '*' or '+'");
  TRY(c.expect(' ', "expected a space after the tag"));
  const auto status = status_of(c.atom());
  if (!status) return c.err<Response>("expected OK, NO, BAD, PREAUTH or BYE after the tag");
  StatusResponse r;
  r.tag = std::string(tag);
  r.status = *status;
  TRY(c.resp_text(r.code, r.text));
  TRY(c.expect_line_end());
  return Response(std::move(r));
}

void ResponseParser::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;  // the stream is lost; nothing more is kept
  // Drops consumed bytes only once they make up half the buffer: with 600 of 1000 consumed, 400
  // are moved down, while with 400 consumed nothing moves yet. This keeps the copying in
  // proportion to the input. The other two offsets point into the same buffer at or behind start_,
  // so they must shift by the same amount.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scan_ -= start_;
    line_start_ -= start_;
    start_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void ResponseParser::feed(std::string_view bytes) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Finds the end of the response that begins at start_, or reports that more bytes are needed, and
// consumes nothing. It goes line by line, since a line that announces a literal continues behind
// the literal's octets. After a line ending in {3}, three octets are jumped over even if one is an
// LF, and the search resumes with the rest of that response.
Result<std::optional<std::size_t>, ParseError> ResponseParser::frame() {
  // Size errors set the second field of ParseError, which the grammar errors leave at its default.
  auto too_big = [](std::string text) { return fail(ParseError{std::move(text), true}); };
  for (;;) {
    const std::size_t lf = buf_.find('\n', scan_);
    if (lf == std::string::npos) {
      // There is no LF up to here, so the next call needs to search the new bytes only.
      scan_ = buf_.size();
      // Checked on the unfinished line too; otherwise input without an LF could grow the buffer
      // without bound.
      if (buf_.size() - line_start_ > limits_.max_line) {
        return too_big(fmt::format("response line longer than {} bytes without an end", limits_.max_line));
      }
      if (buf_.size() - start_ > limits_.max_response) {
        return too_big(fmt::format("response longer than {} bytes", limits_.max_response));
      }
      return std::optional<std::size_t>();
    }
    if (lf - line_start_ > limits_.max_line) {
      return too_big(fmt::format("response line longer than {} bytes", limits_.max_line));
    }
    std::size_t line_end = lf;
    // The comparison keeps the index within this line, also when the LF is its first byte.
    if (line_end > line_start_ && buf_[line_end - 1] == '\r') --line_end;
    const std::string_view line(buf_.data() + line_start_, line_end - line_start_);
    const auto literal = trailing_literal(line);
    if (!literal) return std::optional<std::size_t>(lf + 1);
    // Judged on the announcement, before any octet is waited for.
    if (*literal > limits_.max_literal) {
      return too_big(fmt::format("literal of {} bytes announced; the limit is {} bytes", *literal,
                                 limits_.max_literal));
    }
    const std::size_t body = lf + 1;
    // Counts everything since start_, so several literals that are small enough one by one cannot
    // add up past the limit.
    if (body - start_ + *literal > limits_.max_response) {
      return too_big(fmt::format("response longer than {} bytes", limits_.max_response));
    }
    if (*literal > buf_.size() - body) {
      // Not all octets are here yet: judge this line end again later. (Resuming inside the
      // literal would misread its octets as line ends.)
      scan_ = lf;
      return std::optional<std::size_t>();
    }
    // The response goes on with the line that follows the literal's octets.
    scan_ = line_start_ = body + static_cast<std::size_t>(*literal);
  }
}

// Gives one response, an empty optional when more bytes are needed, or an error. One feed may
// bring several responses, so call this until the optional comes back empty.
Result<std::optional<Response>, ParseError> ResponseParser::next() {
  if (failed_) return fail(*failed_);
  auto end = frame();
  if (!end) {
    // Kept so that later calls return the same error and feed ignores further input. Nobody knows
    // where the next response would start, so the buffered bytes are of no use and their memory is
    // released.
    failed_ = end.error();
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = scan_ = line_start_ = 0;
    return fail(*failed_);
  }
  if (!*end) return std::optional<Response>();
  const std::string_view bytes(buf_.data() + start_, **end - start_);
  // Counts the line end and any literals, and is set even when the response then fails to parse.
  last_size_ = bytes.size();
  auto parsed = parse_response(bytes);
  // Moves on before the result is looked at, so a response that does not parse is consumed as
  // well. Otherwise the next call would meet the same bytes and fail again without end.
  start_ = scan_ = line_start_ = **end;
  if (!parsed) return fail(std::move(parsed).error());
  return std::optional<Response>(std::move(*parsed));
}

}  // namespace orlin::imap
