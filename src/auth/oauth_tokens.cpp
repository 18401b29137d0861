/*
 * Converts OAuth tokens between their in-memory form, JSON text and the wire struct. In memory an
 * expiry is a nanosecond time point; in the other forms it is date-time text, which parse_rfc3339
 * reads back. Both JSON readers, for a single token set and for a map of accounts, go through
 * read_oauth_tokens and turn its structured error into plain text. The two JSON writers put the
 * same fields in the same order, one through json::Writer and the other with hand-written
 * indentation, so a new field has to be added to the table, the reader, both writers and both wire
 * conversions.
 */
#include "auth/oauth_tokens.h"

#include <fmt/format.h>

#include <limits>

#include "core/json_fields.h"
#include "core/text.h"

namespace orlin::auth {

namespace json = core::json;
using std::chrono::nanoseconds;

namespace {

// The position in this table is the index that the switch in read_oauth_tokens receives.
// Reordering or inserting an entry without changing the case labels would store values in the
// wrong members.
constexpr json::FieldSpec kTokenFields[] = {
    {"access_token", json::Presence::Required},
    {"refresh_token", json::Presence::Optional},
    {"expires_at", json::Presence::Required},
    {"scopes", json::Presence::Defaulted},
    {"subject_tenant_id", json::Presence::Optional},
    {"subject_object_id", json::Presence::Optional},
};

// Reads exactly n ASCII digits starting at `at`; signs and spaces are refused. On failure `out` is
// left untouched. Callers ask for at most 4 digits, so v cannot overflow.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

Result<std::optional<std::string>, json::Error> read_opt_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

// The callers below add no quotation marks of their own and rely on append_escaped to write them.
void pretty_string(std::string& out, std::string_view s) { json::append_escaped(out, s); }

// An absent value is written as a bare null, so the field still appears in the output.
void pretty_opt(std::string& out, const std::optional<std::string>& s) {
  if (s)
    pretty_string(out, *s);
  else
    out += "null";
}

}  // namespace

SysNanos utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

// An expires_in of 3600 becomes 3,600,000,000,000 ns added to `now`. A zero or negative lifetime
// is accepted and gives an expiry at or before `now`. The tenant and object ids start out unset.
OAuthTokens OAuthTokens::from_expires_in(std::string access_token,
                                         std::optional<std::string> refresh_token,
                                         std::int64_t expires_in, std::vector<std::string> scopes,
                                         SysNanos now) {
  // An endpoint's absurd lifetime is clamped to the representable range, never trusted to
  // overflow.
  const std::int64_t now_ns = now.time_since_epoch().count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t delta_ns = 0;
  // The product overflows from 9,223,372,037 seconds upward, about 292 years. The sign of the
  // input then decides which end of the range is used.
  if (__builtin_mul_overflow(expires_in, std::int64_t{1'000'000'000}, &delta_ns)) {
    delta_ns = expires_in > 0 ? kMax : kMin;
  }
  std::int64_t at_ns = 0;
  // A sum can overflow only when both parts have the same sign, so the sign of delta_ns tells
  // which end was passed. With a present-day `now`, a delta of kMax ends here and stays at kMax.
  if (__builtin_add_overflow(now_ns, delta_ns, &at_ns)) at_ns = delta_ns > 0 ? kMax : kMin;
  return OAuthTokens{std::move(access_token),
                     std::move(refresh_token),
                     SysNanos(nanoseconds(at_ns)),
                     std::move(scopes),
                     std::nullopt,
                     std::nullopt};
}

// Accepts "YYYY-MM-DDThh:mm:ss", an optional fraction and a mandatory zone, and returns the
// instant in UTC. A time without a zone gives nullopt, as does text left over after the zone.
std::optional<SysNanos> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The size test comes before the first direct index, so the separators at 4, 7, 10, 13 and 16
  // can be read without further bounds checks. Positions are fixed, hence a one-digit month or day
  // is refused.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    // The first fraction digit is worth 100,000,000 ns and each later one a tenth of that: ".25"
    // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
    // accepted but add nothing.
    std::int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A point must be followed by at least one digit.
    if (i == start) return std::nullopt;
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The explicit bound on i + 3 guards the direct read of the colon; digits() checks its own
    // range.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign applies to hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(y),
                                        std::chrono::month(static_cast<unsigned>(mo)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  // ok() refuses dates that do not exist, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00:00+02:00 becomes
  // 08:00:00 UTC.
  const auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
                     std::chrono::seconds(sec) - std::chrono::minutes(offset_min);
  return std::chrono::time_point_cast<nanoseconds>(local) + nanoseconds(frac_ns);
}

// The result contains the token values in plain text. Unset optional fields are written as null
// rather than left out.
std::string tokens_to_json(const OAuthTokens& t) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.field("access_token", t.access_token);
  w.field_or_null("refresh_token", t.refresh_token);
  w.field("expires_at", json::format_rfc3339_auto(t.expires_at));
  w.key("scopes");
  w.begin_array();
  for (const auto& s : t.scopes) w.value(s);
  w.end_array();
  w.field_or_null("subject_tenant_id", t.subject_tenant_id);
  w.field_or_null("subject_object_id", t.subject_object_id);
  w.end_object();
  return out;
}

// std::map iterates in key order, so the same accounts give the same text whatever order they were
// added in. The text ends without a newline, and token values appear in it unmasked.
std::string token_map_to_pretty_json(const std::map<std::string, OAuthTokens>& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [account, t] : map) {
    // The separator is written before an entry, not after it, so nothing has to be removed behind
    // the last account.
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    pretty_string(out, account);
    out += ": {\n    \"access_token\": ";
    pretty_string(out, t.access_token);
    out += ",\n    \"refresh_token\": ";
    pretty_opt(out, t.refresh_token);
    out += ",\n    \"expires_at\": ";
    pretty_string(out, json::format_rfc3339_auto(t.expires_at));
    out += ",\n    \"scopes\": ";
    // An empty list stays on one line as "[]"; otherwise each scope gets a line of its own, with a
    // comma after all but the last.
    if (t.scopes.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < t.scopes.size(); ++i) {
        out += "      ";
        pretty_string(out, t.scopes[i]);
        out += i + 1 < t.scopes.size() ? ",\n" : "\n";
      }
      out += "    ]";
    }
    out += ",\n    \"subject_tenant_id\": ";
    pretty_opt(out, t.subject_tenant_id);
    out += ",\n    \"subject_object_id\": ";
    pretty_opt(out, t.subject_object_id);
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Result<OAuthTokens, json::Error> read_oauth_tokens(const json::Value& v) {
  OAuthTokens t;
  // The lambda fills `t` through a reference as fields are read. TRY inside it returns from the
  // lambda, while the outer TRY returns from this function, so a failed read hands back the error
  // and never a half-filled `t`.
  auto seen = TRY(json::read_record(
      v, "struct OAuthTokens", kTokenFields,
      [&t](std::size_t index, const json::Value& value) -> Result<void, json::Error> {
        switch (index) {
          case 0:
            t.access_token = TRY(json::read_string(value));
            break;
          case 1:
            t.refresh_token = TRY(read_opt_string(value));
            break;
          case 2: {
            const std::string text = TRY(json::read_string(value));
            auto at = parse_rfc3339(text);
            if (!at) {
              // The error is built from the JSON value, not from the copied text, as with the
              // other field errors.
              return fail(json::invalid_value(value, "an RFC 3339 date-time"));
            }
            t.expires_at = *at;
            break;
          }
          case 3:
            t.scopes = TRY(json::read_string_seq(value));
            break;
          case 4:
            t.subject_tenant_id = TRY(read_opt_string(value));
            break;
          case 5:
            t.subject_object_id = TRY(read_opt_string(value));
            break;
        }
        return {};
      }));
  (void)seen;
  return t;
}

Result<OAuthTokens, std::string> parse_tokens_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  auto t = read_oauth_tokens(*v);
  if (!t) return fail(t.error().text());
  return std::move(*t);
}

// One unreadable entry fails the whole map; accounts read before it are not returned.
Result<std::map<std::string, OAuthTokens>, std::string> parse_token_map(std::string_view text) {
  std::map<std::string, OAuthTokens> out;
  // A file that exists but holds nothing (what opening a missing path leaves behind) holds
  // no accounts.
  if (core::trim_white_space(text).empty()) return out;
  auto v = json::parse(text);
  if (!v) return fail(v.error().text());
  // Valid JSON of another kind, such as an array, is reported as a type error instead of counting
  // as no accounts.
  const auto* obj = v->as_object();
  if (!obj) return fail(json::invalid_type(*v, "a map").text());
  for (const auto& m : *obj) {
    auto t = read_oauth_tokens(m.value);
    if (!t) return fail(t.error().text());
    out[m.key] = std::move(*t);  // a later duplicate wins
  }
  return out;
}

// Both tokens are wrapped in core::Secret, and the expiry becomes text that from_wire parses
// again.
core::OAuthTokensWire to_wire(const OAuthTokens& t) {
  core::OAuthTokensWire w;
  w.access_token = core::Secret(t.access_token);
  if (t.refresh_token) w.refresh_token = core::Secret(*t.refresh_token);
  w.expires_at = core::format_token_expiry(t.expires_at);
  w.scopes = t.scopes;
  w.subject_tenant_id = t.subject_tenant_id;
  w.subject_object_id = t.subject_object_id;
  return w;
}

OAuthTokens from_wire(const core::OAuthTokensWire& w, SysNanos now) {
  OAuthTokens t;
  t.access_token = w.access_token.expose();
  if (w.refresh_token) t.refresh_token = w.refresh_token->expose();
  // Reading the wire form has no error path. An expiry that cannot be parsed becomes `now`, which
  // leaves the token with no remaining lifetime instead of an unknown one.
  t.expires_at = parse_rfc3339(w.expires_at).value_or(now);
  t.scopes = w.scopes;
  t.subject_tenant_id = w.subject_tenant_id;
  t.subject_object_id = w.subject_object_id;
  return t;
}

}  // namespace orlin::auth
