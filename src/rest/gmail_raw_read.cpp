#include "rest/gmail_raw_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>
#include <limits>
#include <optional>

namespace orlin::rest::gmail {

namespace json = boost::json;
using Outcome = RawFieldReader::Outcome;

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Base64url decoding of a text that arrives in pieces. White space around the text is
// passed over, as the whole-text decoder does.
class Base64urlStream {
 public:
  explicit Base64urlStream(std::string* out) : out_(out) {}

  bool feed(std::string_view text) {
    for (const char c : text) {
      if (is_ascii_space(c)) {
        trailing_ = symbols_ != 0 || pads_ != 0;
        continue;
      }
      if (trailing_) return false;
      if (c == '=') {
        if (++pads_ > 2) return false;
        continue;
      }
      const int s = base64url_value(c);
      if (s < 0 || pads_ != 0) return false;
      acc_ = (acc_ << 6) | static_cast<std::uint32_t>(s);
      bits_ += 6;
      ++symbols_;
      if (bits_ >= 8) {
        bits_ -= 8;
        out_->push_back(static_cast<char>((acc_ >> bits_) & 0xFF));
      }
    }
    return true;
  }

  bool end() const {
    if (symbols_ % 4 == 1) return false;
    if (pads_ != 0 && (symbols_ + pads_) % 4 != 0) return false;
    // RFC 4648 §3.5: the leftover bits of the last group must be zero.
    return bits_ == 0 || (acc_ & ((1u << bits_) - 1)) == 0;
  }

 private:
  std::string* out_;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  std::size_t symbols_ = 0;
  std::size_t pads_ = 0;
  bool trailing_ = false;  // white space after the text began
};

// The events of one answer. Containers on the field's path are tracked by depth; a key is
// kept only as long as it can still name the next step of the path.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Handler(const std::vector<std::string>* path, std::size_t ceiling)
      : path_(path), ceiling_(ceiling) {}

  std::optional<Outcome> fault;  // decided before the end of the answer
  std::string bytes;
  bool found = false;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    value_begins();
    stack_.push_back(false);
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    stack_.pop_back();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    // The top-level object, or an object that the path goes through.
    const bool on_path = stack_.empty() || (value_begins() && stack_.size() < path_->size());
    stack_.push_back(on_path);
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    stack_.pop_back();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!decoding_) decoding_ = value_begins() && stack_.size() == path_->size();
    return !decoding_ || decode(s, ec);
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (!decoding_) return true;
    decoding_ = false;
    found = true;
    if (!decoder_.end()) return stop(Outcome::Invalid, ec);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    keep_key(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    keep_key(s);
    const std::size_t depth = stack_.size();
    next_on_path_ = !key_long_ && !found && stack_.back() && depth <= path_->size() &&
                    key_ == (*path_)[depth - 1];
    key_.clear();
    key_long_ = false;
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Whether the value that begins is the one the last key named on the path.
  bool value_begins() {
    const bool named = next_on_path_;
    next_on_path_ = false;
    return named;
  }
  // A key longer than any name on the path cannot match: it is not kept.
  void keep_key(json::string_view s) {
    if (key_long_ || key_.size() + s.size() > kLongestKey) {
      key_long_ = true;
      key_.clear();
      return;
    }
    key_.append(s.data(), s.size());
  }
  bool scalar() {
    value_begins();
    return true;
  }
  bool decode(json::string_view s, json::error_code& ec) {
    if (!decoder_.feed(std::string_view(s.data(), s.size()))) return stop(Outcome::Invalid, ec);
    if (bytes.size() > ceiling_) return stop(Outcome::OverCeiling, ec);
    return true;
  }
  bool stop(Outcome outcome, json::error_code& ec) {
    fault = outcome;
    ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
    return false;
  }

  const std::vector<std::string>* path_;
  std::size_t ceiling_;
  std::vector<bool> stack_;  // per open container: whether the path runs through it
  static constexpr std::size_t kLongestKey = 64;
  std::string key_;
  bool key_long_ = false;
  bool next_on_path_ = false;
  bool decoding_ = false;
  Base64urlStream decoder_{&bytes};
};

}  // namespace

struct RawFieldReader::State {
  State(const std::vector<std::string>* path, std::size_t ceiling)
      : parser(json::parse_options{}, path, ceiling) {}
  json::basic_parser<Handler> parser;
  std::optional<std::string> malformed;
};

RawFieldReader::RawFieldReader(std::vector<std::string> path, std::size_t ceiling)
    : path_(std::move(path)), ceiling_(ceiling) {
  restart();
}

RawFieldReader::~RawFieldReader() = default;

void RawFieldReader::restart() { state_ = std::make_unique<State>(&path_, ceiling_); }

bool RawFieldReader::take(std::string_view piece) {
  auto& handler = state_->parser.handler();
  if (handler.fault || state_->malformed || piece.empty()) {
    return handler.fault != Outcome::OverCeiling;
  }
  json::error_code ec;
  const std::size_t used = state_->parser.write_some(true, piece.data(), piece.size(), ec);
  if (!handler.fault) {
    // A parser that stops short of the piece without an error has met a second value.
    if (!ec && used < piece.size()) ec = json::make_error_code(json::error::extra_data);
    if (ec) state_->malformed = ec.message();
  }
  return handler.fault != Outcome::OverCeiling;
}

RawFieldReader::Read RawFieldReader::finish() {
  auto& handler = state_->parser.handler();
  if (!handler.fault && !state_->malformed && !state_->parser.done()) {
    json::error_code ec;
    state_->parser.write_some(false, nullptr, 0, ec);
    if (ec && !handler.fault) state_->malformed = ec.message();
  }
  Read out;
  if (handler.fault) {
    out.outcome = *handler.fault;
  } else if (state_->malformed) {
    out.outcome = Outcome::Malformed;
    out.detail = std::move(*state_->malformed);
  } else if (handler.found) {
    out.outcome = Outcome::Decoded;
    out.bytes = std::move(handler.bytes);
  }
  restart();
  return out;
}

}  // namespace orlin::rest::gmail
