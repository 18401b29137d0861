/*
 * Turns the creation, change or deletion of one calendar event into HTTP requests to a CalDAV
 * server, each write carrying an entity-tag precondition. An operation first passes the account
 * gate, then the payload checks where there is an event, then has its href resolved to a URL
 * inside the collection; a failure in any of these ends it before a request is sent. An update,
 * and a delete without a recorded tag, first read the server's copy. Failures travel as CalResult
 * errors, and the CO_TRY macros end the coroutine with them.
 */
#include "calendar/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/codec.h"
#include "auth/url.h"
#include "calendar/util.h"
#include "core/json.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

// Finds ASCII controls, CR and LF among them, and the C1 range in UTF-8. The bytes C2 85 are
// refused, while the C3 A9 of an accented e passes.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for c < 0x20,
    // so all non-ASCII text would count as control characters without this cast.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// An empty status is no token. NEEDS-ACTION passes; "needs action" fails on its space.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  return true;
}

std::string read_only_text(std::string_view account_id) {
  return fmt::format("account {}: proton calendar is read-only (no CalendarWriter)", account_id);
}
std::string disabled_text(std::string_view account_id) {
  return fmt::format(
      "account {}: write_enabled is false (DEFAULT) \xE2\x80\x94 per-account opt-in required",
      account_id);
}

bool ok_status(std::uint16_t s) { return s >= 200 && s <= 299; }

// Explicit ranges keep the answer independent of the locale, and bytes from 0x80 up fail whether
// char is signed or not.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The path of a URL or absolute path, without query and fragment.
std::string_view path_of(std::string_view url) {
  // The result is a view into the argument, so it must not outlive the caller's string. A URL with
  // nothing after its host gives an empty path.
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const auto slash = url.find('/', scheme + 3);
    url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// Servers decode percent escapes before they resolve a path (Radicale turns "%2F" into a
// separator and honours ".."), so containment is judged on the decoded path: the target
// must be exactly one object segment below the collection.
CalResult<void> inside_collection(std::string_view calendar_url, std::string_view target) {
  // The final slash makes the prefix test end at a segment border: without it, /cal/home would
  // also accept /cal/homeother/x.ics.
  auto collection = auth::pct_decode(path_of(calendar_url));
  if (!collection.ends_with("/")) collection += "/";
  const auto refuse = [&] {
    return fail(CalError::auth(
        fmt::format("CalDAV: href {} is outside the calendar collection {} (fail-closed)",
                    util::display_url(target), util::display_url(calendar_url))));
  };
  // A query or fragment would let one href name something other than the object.
  const auto scheme = target.find("://");
  if (target.find_first_of("?#", scheme == std::string_view::npos ? 0 : scheme + 3) !=
      std::string_view::npos)
    return refuse();
  const auto raw = path_of(target);
  // Both sides are decoded before they are compared, so /cal/%68ome/a.ics lies inside /cal/home/,
  // while /cal/home/..%2Fother%2Fx.ics leaves the name ../other/x.ics and is refused below for its
  // slash.
  const auto path = auth::pct_decode(raw);
  if (!path.starts_with(collection)) return refuse();
  const std::string_view name = std::string_view(path).substr(collection.size());
  // An empty name is the collection itself. A backslash is refused like a slash, since some
  // systems take it as a path separator.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos)
    return refuse();
  return {};
}

}  // namespace

std::string object_name(std::string_view event_id) {
  // Servers keep objects as files or in name columns of bounded size (a file name is at
  // most 255 bytes on common file systems), so a long id is named by its hash as well.
  const bool plain = !event_id.empty() && event_id.size() <= kMaxPlainObjectName &&
                     event_id != "." && event_id != ".." &&
                     std::all_of(event_id.begin(), event_id.end(), unreserved);
  if (plain) return std::string(event_id);
  return auth::hex_lower(auth::sha256(event_id));
}

// The opt-in is tested before the intent, so an account with writes disabled gets that reason
// whether or not an intent is present.
CalResult<void> assert_write_allowed(bool write_enabled, bool intent_present,
                                     std::string_view account_id) {
  if (!write_enabled) return fail(CalError::write_not_allowed(disabled_text(account_id)));
  if (!intent_present) {
    return fail(CalError::write_not_allowed(fmt::format(
        "account {}: calendar write requires an intent token (confirm-gated)", account_id)));
  }
  return {};
}

// The provider is tested first, in any letter case, so a read-only account is reported as such
// even when its flags would also refuse the write. Without a provider only the plain gate decides.
CalResult<void> assert_write_allowed_with_provider(bool write_enabled, bool intent_present,
                                                   std::string_view account_id,
                                                   std::optional<std::string_view> provider) {
  if (provider && core::equals_ascii_ci(*provider, "proton"))
    return fail(CalError::write_not_allowed(read_only_text(account_id)));
  return assert_write_allowed(write_enabled, intent_present, account_id);
}

// Each operation of the writer calls this first. The order settles which reason is reported:
// read-only provider, then configuration, then the missing opt-in. An intent is not looked at
// here; assert_write_allowed takes that as an argument.
CalResult<void> CalDavWriter::validate_for_write() const {
  if (core::equals_ascii_ci(provider_, "proton"))
    return fail(CalError::write_not_allowed(read_only_text(config_.account_id)));
  TRY(config_.validate_for_read());
  if (!write_enabled_) return fail(CalError::write_not_allowed(disabled_text(config_.account_id)));
  return {};
}

// Refuses values that could break out of their line in the calendar text, such as a subject
// holding CR LF and BEGIN:VEVENT. The notes are not in the list, so line breaks are accepted
// there. The table points into e, with null for an unset optional field, and is used only during
// this call.
CalResult<void> validate_event_payload(const NormalizedEvent& e) {
  // Each name follows "event " in the refusal.
  const std::pair<const char*, const std::string*> fields[] = {
      {"id", &e.event_id},
      {"subject", &e.subject},
      {"start", &e.start},
      {"end", &e.end},
      {"organizer", e.organizer_email ? &*e.organizer_email : nullptr},
      {"location", e.location ? &*e.location : nullptr},
      {"recurrence rule", e.rrule ? &*e.rrule : nullptr},
  };
  for (const auto& [name, value] : fields) {
    if (value && has_control(*value)) {
      return fail(CalError::parse(fmt::format(
          "event {} contains a control character and is not writable (fail-closed)", name)));
    }
  }
  for (const auto& a : e.attendees) {
    // The address may hold control characters at this point, so the message quotes it; the status
    // message below can print it as it is, because it has passed this test.
    if (core::trim_white_space(a.email).empty() || has_control(a.email)) {
      return fail(CalError::parse(fmt::format("attendee email {} is not writable (fail-closed)",
                                              core::json::quote_debug(a.email))));
    }
    if (a.status && !is_token(*a.status)) {
      return fail(CalError::parse(
          fmt::format("attendee {} PARTSTAT {} is not an RFC 5545 token (fail-closed)", a.email,
                      core::json::quote_debug(*a.status))));
    }
  }
  return {};
}

std::optional<std::string> https_origin(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  const auto end = url.find_first_of("#/?", 8);
  const auto origin = url.substr(0, end);
  if (origin.size() == 8) return std::nullopt;
  return std::string(origin);
}

// Joins text only and resolves no dot segments: ../other/x.ics is appended as it stands, and
// resolve_href then refuses it.
std::string join_href(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.ends_with("/")) out += "/";
  out += relative;
  return out;
}

// Makes tags comparable: W/"v2" and "v2" both give "v2". The requests send the tag as it was
// received, not this form.
std::string strong_etag(std::string_view tag) {
  auto t = core::trim_white_space(tag);
  if (t.starts_with("W/")) t.remove_prefix(2);
  return std::string(t);
}

// For an all-day event the caller gets the bounds from event_instants instead of the text passed
// in; a timed event keeps its own text.
NormalizedEvent as_written(NormalizedEvent e, const EventInstants& in) {
  if (e.all_day) {
    e.start = util::rfc3339_utc(in.start);
    e.end = util::rfc3339_utc(in.end);
  }
  return e;
}

namespace writer {

namespace {

// Builds an absolute URL from a full URL, an absolute path or a name relative to the collection.
// It settles the origin only; whether the path lies in the collection is left to
// inside_collection.
CalResult<std::string> on_origin(std::string_view calendar_url, std::string_view href_in) {
  const auto href = core::trim_white_space(href_in);
  if (href.empty()) return fail(CalError::not_found("empty server href (fail-closed)"));
  const auto origin = https_origin(calendar_url);
  if (!origin) {
    return fail(CalError::auth("CalDAV: calendar_url must be https:// (fail-closed): " +
                               util::display_url(calendar_url)));
  }
  if (href.find("://") != std::string_view::npos) {
    const auto other = https_origin(href);
    if (other && core::equals_ascii_ci(*other, *origin)) return std::string(href);
    return fail(
        CalError::auth(fmt::format("CalDAV: href {} is not on the calendar origin {} (fail-closed)",
                                   util::display_url(href), util::display_url(*origin))));
  }
  // Must come before the single-slash test, which such an href would also pass.
  if (href.starts_with("//")) {
    return fail(CalError::auth(fmt::format("CalDAV: network-path href {} refused (fail-closed)",
                                           util::display_url(href))));
  }
  if (href.starts_with("/")) return *origin + std::string(href);
  return join_href(calendar_url, href);
}

}  // namespace

// Both steps are needed, in this order: inside_collection compares paths but never hosts, so the
// origin has to be settled first. The target is returned with its percent escapes intact, as
// decoding serves only the check.
CalResult<std::string> resolve_href(std::string_view calendar_url, std::string_view href) {
  auto target = TRY(on_origin(calendar_url, href));
  TRY(inside_collection(calendar_url, target));
  return target;
}

}  // namespace writer

boost::asio::awaitable<CalResult<NormalizedEvent>> CalDavWriter::create_event(NormalizedEvent e) {
  CO_TRY_VOID(validate_for_write());
  CO_TRY_VOID(validate_event_payload(e));
  std::string target;
  if (e.href) {
    CO_TRY(target, writer::resolve_href(config_.calendar_url, *e.href));
  } else {
    // The identifier may come from elsewhere: only a name made of unreserved characters
    // is used as it is, so the object lands in this collection whatever the id holds.
    target = join_href(config_.calendar_url, object_name(e.event_id) + ".ics");
  }
  // Taken before the request because as_written needs the instants after it, and so that an event
  // with unusable times fails before anything is sent.
  CO_TRY(const auto instants, event_instants(e));
  CO_TRY(auto body, event_to_ics(e));
  HttpHeaders headers{{"Content-Type", "text/calendar; charset=utf-8"},
                      {"Authorization", basic_auth(config_.username, config_.password)},
                      {"If-None-Match", "*"}};
  auto answer = co_await http_->request("PUT", target, std::move(headers), std::move(body));
  CO_TRY(auto r, std::move(answer));
  // With If-None-Match: *, 412 means that an object of this name already exists.
  if (r.status == 412) co_return fail(CalError::conflict("create If-None-Match failed"));
  if (!ok_status(r.status))
    co_return fail(CalError::network(fmt::format("CalDAV PUT create status {}", r.status)));
  auto written = as_written(std::move(e), instants);
  written.href = target;
  // When the answer has no tag, the one the event came with stays.
  if (r.etag) written.etag = r.etag;
  co_return written;
}

boost::asio::awaitable<CalResult<NormalizedEvent>> CalDavWriter::update_event(NormalizedEvent e) {
  CO_TRY_VOID(validate_for_write());
  CO_TRY_VOID(validate_event_payload(e));
  CO_TRY(const auto instants, event_instants(e));
  if (!e.href) co_return fail(CalError::not_found("update requires href"));
  CO_TRY(const auto target, writer::resolve_href(config_.calendar_url, *e.href));
  const auto authz = basic_auth(config_.username, config_.password);
  auto got = co_await http_->request(
      "GET", target, {{"Authorization", authz}, {"Accept", "text/calendar"}}, std::nullopt);
  CO_TRY(auto current, std::move(got));
  if (current.status == 401 || current.status == 403)
    co_return fail(CalError::auth(fmt::format("CalDAV GET {} before the edit", current.status)));
  if (current.status == 404 || current.status == 410) {
    co_return fail(CalError::not_found(
        fmt::format("event {} is no longer on the server; the edit was not written", e.event_id)));
  }
  if (!ok_status(current.status)) {
    co_return fail(CalError::network(fmt::format(
        "CalDAV GET status {} before the edit; the edit was not written", current.status)));
  }
  // Compared only when both sides have a tag; if one is missing, the choice below settles the
  // precondition.
  if (current.etag && e.etag && strong_etag(*current.etag) != strong_etag(*e.etag)) {
    co_return fail(CalError::conflict(fmt::format(
        "event {} changed on the server since the last sync (etag {}, edited copy {}); the edit "
        "was not written",
        e.event_id, *current.etag, *e.etag)));
  }
  // The server's tag comes first because it names the very copy the edit is merged into: a change
  // between the GET and the PUT then gives 412. The stored tag serves only when the server sent
  // none.
  const auto if_match = current.etag ? current.etag : e.etag;
  if (!if_match) {
    // Without any tag the write could replace a copy nobody has seen.
    co_return fail(CalError::conflict(fmt::format(
        "event {}: the server gave no entity tag for its copy; the edit was not written "
        "(fail-closed)",
        e.event_id)));
  }
  CO_TRY(auto merged, merge_into_server_copy(current.body, e, instants, dtstamp_now()));
  HttpHeaders headers{{"Content-Type", "text/calendar; charset=utf-8"},
                      {"Authorization", authz},
                      {"If-Match", *if_match}};
  // Only the text is moved out; merged.sequence is still read after the request.
  auto put = co_await http_->request("PUT", target, std::move(headers), std::move(merged.text));
  CO_TRY(auto r, std::move(put));
  if (r.status == 412) co_return fail(CalError::conflict("update If-Match failed"));
  if (!ok_status(r.status))
    co_return fail(CalError::network(fmt::format("CalDAV PUT update status {}", r.status)));
  auto written = as_written(std::move(e), instants);
  // Assigned even when empty, unlike in create_event: the old tag does not describe the merged
  // object just written.
  written.etag = r.etag;
  written.sequence = merged.sequence;
  co_return written;
}

boost::asio::awaitable<CalResult<void>> CalDavWriter::delete_event(
    std::string event_id, std::optional<std::string> href, std::optional<std::string> etag) {
  CO_TRY_VOID(validate_for_write());
  if (!href) {
    co_return fail(CalError::not_found(
        fmt::format("delete {}: no server href recorded (fail-closed; never guessed)", event_id)));
  }
  CO_TRY(const auto target, writer::resolve_href(config_.calendar_url, *href));
  const auto authz = basic_auth(config_.username, config_.password);
  if (!etag) {
    // Without a recorded tag, delete only the copy the server has now, by its tag.
    auto got = co_await http_->request(
        "GET", target, {{"Authorization", authz}, {"Accept", "text/calendar"}}, std::nullopt);
    CO_TRY(auto current, std::move(got));
    if (current.status == 404 || current.status == 410)
      co_return fail(CalError::not_found(event_id));
    if (current.status == 401 || current.status == 403)
      co_return fail(
          CalError::auth(fmt::format("CalDAV GET {} before the delete", current.status)));
    if (!ok_status(current.status)) {
      co_return fail(CalError::network(fmt::format(
          "CalDAV GET status {} before the delete; nothing was deleted", current.status)));
    }
    if (!current.etag) {
      co_return fail(CalError::conflict(
          fmt::format("event {}: the server gave no entity tag for its copy; nothing was deleted "
                      "(fail-closed)",
                      event_id)));
    }
    // From here on etag holds a value on both paths, which the If-Match header relies on.
    etag = current.etag;
  }
  HttpHeaders headers{{"Authorization", authz}, {"If-Match", *etag}};
  auto answer = co_await http_->request("DELETE", target, std::move(headers), std::nullopt);
  CO_TRY(auto r, std::move(answer));
  if (ok_status(r.status)) co_return CalResult<void>{};
  if (r.status == 404) co_return fail(CalError::not_found(event_id));
  if (r.status == 412) co_return fail(CalError::conflict("delete If-Match failed"));
  co_return fail(CalError::network(fmt::format("CalDAV DELETE status {}", r.status)));
}

}  // namespace orlin::calendar
