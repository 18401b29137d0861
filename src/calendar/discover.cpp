/*
 * Finds the calendar collections of a CalDAV account from a server URL.
 * discover_calendar_collections asks /.well-known/caldav, or the given URL if that is absent, then
 * the principal and its calendar homes, and returns early if one of the first answers already
 * lists calendars. propfind makes each request and follows one redirect; calendars_in and hrefs_in
 * read the answers through element_inners, a small tag scanner that ignores namespace prefixes. A
 * URL named by the server passes through resolve_href before it is requested, which keeps the
 * credentials on the configured origin.
 */
#include "calendar/discover.h"

#include <fmt/format.h>

#include "calendar/caldav_source.h"
#include "calendar/util.h"
#include "core/text.h"

namespace orlin::calendar {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_';
}

std::string_view local_of(std::string_view name) {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Goes on after the inserted text, so a replacement is not scanned again. from must not be empty,
// since an empty string is found at each position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string_view propfind_body() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\n"
         "  <D:prop>\n"
         "    <D:current-user-principal/>\n"
         "    <C:calendar-home-set/>\n"
         "    <D:resourcetype/>\n"
         "    <D:displayname/>\n"
         "  </D:prop>\n"
         "</D:propfind>";
}

// True when the URL names just a server: a path of "/" or "/?x" is cut at the query and stripped
// of trailing slashes until it is empty. A path such as "/dav/" becomes "/dav" and gives false.
bool calendar_url_needs_discovery(std::string_view url) {
  if (!url.starts_with("https://")) return false;
  const auto rest = url.substr(8);
  const auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  path = path.substr(0, path.find_first_of("#?"));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() || path == "/.well-known/caldav";
}

CalResult<std::string> origin_of(std::string_view url) {
  if (!url.starts_with("https://"))
    return fail(CalError::auth("CalDAV URL is not https://: " + util::display_url(url)));
  const auto rest = url.substr(8);
  const auto authority = rest.substr(0, rest.find_first_of("#/?"));
  if (authority.empty() || authority.find(' ') != std::string_view::npos)
    return fail(CalError::parse("CalDAV URL has no host: " + util::display_url(url)));
  return "https://" + std::string(authority);
}

CalResult<std::string> resolve_href(std::string_view base, std::string_view href_in) {
  const auto href = core::trim_white_space(href_in);
  if (href.empty()) return fail(CalError::parse("CalDAV discovery: empty href (fail-closed)"));
  if (href.starts_with("http://"))
    return fail(
        CalError::auth("CalDAV discovery: refusing non-https href " + util::display_url(href)));
  const auto origin = TRY(origin_of(base));
  if (href.starts_with("https://")) {
    // The user's credentials go only to the origin they were configured for.
    auto other = origin_of(href);
    // Origins are compared as text apart from letter case, so an explicit :443 does not match an
    // origin written without a port.
    if (!other || !core::equals_ascii_ci(*other, origin)) {
      return fail(CalError::auth("CalDAV discovery: refusing href " + util::display_url(href) +
                                 " outside " + util::display_url(origin) + " (fail-closed)"));
    }
    return std::string(href);
  }
  // Must come before the test for a single slash: "//other/x" names its own host, yet would pass
  // that test and be glued to the origin as a path.
  if (href.starts_with("//")) {
    return fail(CalError::auth("CalDAV discovery: refusing href " + util::display_url(href) +
                               " outside " + util::display_url(origin) + " (fail-closed)"));
  }
  if (href.starts_with("/")) return origin + std::string(href);
  // A relative href replaces what follows the last slash of the base path: "x" against /cal/home/
  // gives /cal/home/x, and against /cal/home it gives /cal/x.
  const auto whole = base;
  const auto cut = whole.substr(0, whole.find_first_of("?#"));
  std::string dir;
  if (whole.ends_with("/")) {
    dir = std::string(cut);
    if (!dir.ends_with("/")) dir += "/";
  } else {
    const auto last = cut.rfind('/');
    // The scheme fills indexes 0 to 7 and ends in a slash. The host has at least one character, so
    // a path slash is at 9 or later; a smaller index means that the base has no path.
    if (last != std::string_view::npos && last >= 9) {
      dir = std::string(cut.substr(0, last + 1));
    } else {
      dir = origin + "/";
    }
  }
  return dir + std::string(href);
}

// Returns the content of each matching element in document order. local must be lower case,
// because it is compared with names from a lower-cased copy. The views point into xml, so the
// caller has to keep that text alive. Offsets found in the copy are applied to the original, which
// needs both to have the same length.
std::vector<std::string_view> element_inners(std::string_view xml, std::string_view local) {
  const auto lower = core::ascii_lower(xml);
  const std::string_view low = lower;
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto lt = low.find('<', pos);
    if (lt == std::string_view::npos) break;
    if (lt + 1 < low.size() && (low[lt + 1] == '/' || low[lt + 1] == '!' || low[lt + 1] == '?')) {
      pos = lt + 1;
      continue;
    }
    std::size_t e = lt + 1;
    while (e < low.size() && name_char(low[e])) ++e;
    if (local_of(low.substr(lt + 1, e - lt - 1)) != local) {
      pos = e;
      continue;
    }
    const auto gt = low.find('>', e);
    if (gt == std::string_view::npos) break;
    // A self-closing element yields no entry, so callers cannot tell it from an absent one.
    if (low[gt - 1] == '/') {
      pos = gt + 1;
      continue;
    }
    const std::size_t inner = gt + 1;
    // Counts open elements of the same name, so that the match is the closing tag of the outer
    // one. With href nested in href, depth goes 1, 2, 1, 0 and the outer content, inner tags
    // included, is one entry.
    int depth = 1;
    std::size_t scan = inner;
    std::optional<std::size_t> end_at;
    while (true) {
      const auto t = low.find('<', scan);
      if (t == std::string_view::npos) break;
      std::size_t k = t + 1;
      if (k < low.size() && (low[k] == '!' || low[k] == '?')) {
        scan = k;
        continue;
      }
      const bool closing = k < low.size() && low[k] == '/';
      if (closing) ++k;
      std::size_t ke = k;
      while (ke < low.size() && name_char(low[ke])) ++ke;
      scan = ke;
      if (local_of(low.substr(k, ke - k)) != local || ke == k) continue;
      if (closing) {
        if (--depth == 0) {
          end_at = t;
          break;
        }
      } else {
        const auto g = low.find('>', ke);
        if (g != std::string_view::npos && low[g - 1] != '/') ++depth;
      }
    }
    // Without its closing tag the element's extent is unknown; the scan ends and the entries found
    // so far are returned.
    if (!end_at) break;
    out.push_back(xml.substr(inner, *end_at - inner));
    pos = *end_at + 1;
  }
  return out;
}

std::vector<std::string> hrefs_in(std::string_view xml, std::string_view property) {
  std::vector<std::string> out;
  for (auto prop : element_inners(xml, property)) {
    for (auto h : element_inners(prop, "href")) {
      auto t = core::trim_white_space(h);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

std::optional<std::string> first_href_in(std::string_view xml, std::string_view property) {
  auto all = hrefs_in(xml, property);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// The result has three shapes: a list, an empty list for a blank body or a multistatus without
// calendars, and no value for a body that is something else. An href that resolve_href refuses
// fails the whole call, not just its own entry.
CalResult<std::optional<std::vector<DiscoveredCalendar>>> calendars_in(std::string_view body,
                                                                       std::string_view base) {
  if (core::ascii_lower(body).find("multistatus") == std::string::npos) {
    if (core::trim_white_space(body).empty())
      return std::optional(std::vector<DiscoveredCalendar>{});
    return std::optional<std::vector<DiscoveredCalendar>>{};
  }
  std::vector<DiscoveredCalendar> out;
  for (auto response : element_inners(body, "response")) {
    auto types = element_inners(response, "resourcetype");
    if (types.empty()) continue;
    const auto lower = core::ascii_lower(types.front());
    bool calendar = false;
    // Names are read whole before the comparison, so a longer one such as calendar-home-set does
    // not pass for calendar.
    for (std::size_t p = lower.find('<'); p != std::string::npos; p = lower.find('<', p + 1)) {
      if (p + 1 < lower.size() &&
          (lower[p + 1] == '/' || lower[p + 1] == '!' || lower[p + 1] == '?'))
        continue;
      std::size_t e = p + 1;
      while (e < lower.size() && name_char(lower[e])) ++e;
      if (local_of(std::string_view(lower).substr(p + 1, e - p - 1)) == "calendar") {
        calendar = true;
        break;
      }
    }
    if (!calendar) continue;
    auto hrefs = element_inners(response, "href");
    if (hrefs.empty()) continue;
    const auto href = TRY(resolve_href(base, core::trim_white_space(hrefs.front())));
    std::optional<std::string> name;
    if (auto names = element_inners(response, "displayname"); !names.empty()) {
      auto n = std::string(core::trim_white_space(names.front()));
      n = replace_all(std::move(n), "&lt;", "<");
      n = replace_all(std::move(n), "&gt;", ">");
      n = replace_all(std::move(n), "&quot;", "\"");
      // Must stay last: "&amp;lt;" stands for the text "&lt;", and decoding the ampersand first
      // would let a later step turn it into "<".
      n = replace_all(std::move(n), "&amp;", "&");
      if (!n.empty()) name = std::move(n);
    }
    const bool seen = std::any_of(out.begin(), out.end(),
                                  [&](const DiscoveredCalendar& c) { return c.href == href; });
    if (!seen) out.push_back({href, std::move(name)});
  }
  return std::optional(std::move(out));
}

// Returns the URL that answered together with the body, or no value on 404, which lets the caller
// try elsewhere. The strings are taken by value so that the coroutine frame owns them while a
// request is pending.
boost::asio::awaitable<CalResult<std::optional<std::pair<std::string, std::string>>>> propfind(
    CalDavHttpPtr http, std::string url, std::string depth, std::string authorization) {
  std::string current = url;
  // The second pass exists only for a redirect; another redirect in it is an error. Headers are
  // built anew in each pass because they are moved into the request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HttpHeaders headers{{"Content-Type", "application/xml; charset=utf-8"},
                        {"Depth", depth},
                        {"Authorization", authorization}};
    auto answer = co_await http->request("PROPFIND", current, std::move(headers),
                                         std::string(propfind_body()));
    CO_TRY(auto r, std::move(answer));
    const auto shown = util::display_url(current);
    if (r.status == 401 || r.status == 403) {
      co_return fail(
          CalError::auth(fmt::format("CalDAV discovery PROPFIND {} for {}", r.status, shown)));
    }
    if (r.status == 404) co_return std::optional<std::pair<std::string, std::string>>{};
    if (r.status >= 300 && r.status <= 399) {
      if (attempt == 1) {
        co_return fail(CalError::network(
            fmt::format("CalDAV discovery: {} redirected twice (fail-closed)", shown)));
      }
      const auto target = r.location ? core::trim_white_space(*r.location) : std::string_view{};
      if (target.empty()) {
        co_return fail(CalError::network(
            fmt::format("CalDAV discovery: {} redirected without a Location target", shown)));
      }
      // The next pass sends the Authorization header again, so the target has to pass the origin
      // check of resolve_href first.
      CO_TRY(current, resolve_href(current, target));
      continue;
    }
    if (r.status >= 200 && r.status <= 299) {
      co_return std::optional(std::pair{current, std::move(r.body)});
    }
    co_return fail(CalError::network(
        fmt::format("CalDAV discovery PROPFIND status {} for {}", r.status, shown)));
  }
  co_return fail(CalError::network("CalDAV discovery: " + util::display_url(current) +
                                   " redirected twice (fail-closed)"));
}

boost::asio::awaitable<CalResult<std::vector<DiscoveredCalendar>>> discover_calendar_collections(
    CalDavHttpPtr http, std::string url_in, std::string username, std::string password) {
  const std::string url(core::trim_white_space(url_in));
  const auto shown = util::display_url(url);
  if (!url.starts_with("https://")) {
    co_return fail(
        CalError::auth("CalDAV discovery: server URL must be https:// (fail-closed): " + shown));
  }
  if (username.empty() || password.empty())
    co_return fail(CalError::auth("CalDAV discovery: empty credentials (fail-closed)"));
  const auto authz = basic_auth(username, password);
  CO_TRY(const auto origin, origin_of(url));

  // Only a 404 here leads on to the given URL; a refused login, a network error or a bad redirect
  // ends discovery at once.
  auto well_known = co_await propfind(http, origin + "/.well-known/caldav", "0", authz);
  CO_TRY(auto entry, std::move(well_known));
  if (!entry) {
    auto direct = co_await propfind(http, url, "0", authz);
    CO_TRY(entry, std::move(direct));
  }
  if (!entry) {
    co_return fail(CalError::not_found(fmt::format(
        "CalDAV discovery: {} has no /.well-known/caldav and did not answer PROPFIND", shown)));
  }
  auto [answer_url, body] = std::move(*entry);
  {
    CO_TRY(auto found, calendars_in(body, answer_url));
    if (found && !found->empty()) co_return std::move(*found);
  }
  std::string principal = answer_url;
  if (auto p = first_href_in(body, "current-user-principal")) {
    // An href that cannot be resolved is dropped and the answering URL keeps the role of
    // principal, so a home may still be found in the body at hand.
    if (auto resolved = resolve_href(answer_url, *p)) principal = std::move(*resolved);
  }
  if (principal != answer_url) {
    auto got = co_await propfind(http, principal, "0", authz);
    CO_TRY(auto answered, std::move(got));
    if (!answered) {
      co_return fail(CalError::not_found("CalDAV discovery: principal " +
                                         util::display_url(principal) + " was not found"));
    }
    body = std::move(answered->second);
  }
  {
    CO_TRY(auto found, calendars_in(body, principal));
    if (found && !found->empty()) co_return std::move(*found);
  }
  const auto homes = hrefs_in(body, "calendar-home-set");
  if (homes.empty()) {
    co_return fail(CalError::not_found(
        fmt::format("CalDAV discovery: {} advertised no calendar-home-set", shown)));
  }
  std::vector<DiscoveredCalendar> result;
  for (const auto& h : homes) {
    CO_TRY(const auto home, resolve_href(principal, h));
    // Depth 1 asks for the home and its direct children, where calendars are listed; the earlier
    // requests use 0 for a single resource.
    auto got = co_await propfind(http, home, "1", authz);
    CO_TRY(auto answered, std::move(got));
    // One absent home fails the whole discovery, even when an earlier home already gave calendars.
    if (!answered) {
      co_return fail(CalError::not_found("CalDAV discovery: calendar home " +
                                         util::display_url(home) + " was not found"));
    }
    // The URL that answered is the base, so relative hrefs still resolve correctly after a
    // redirect.
    CO_TRY(auto found, calendars_in(answered->second, answered->first));
    if (!found) continue;
    for (auto& c : *found) {
      const bool seen = std::any_of(result.begin(), result.end(),
                                    [&](const DiscoveredCalendar& d) { return d.href == c.href; });
      if (!seen) result.push_back(std::move(c));
    }
  }
  if (result.empty()) {
    co_return fail(CalError::not_found(
        fmt::format("CalDAV discovery: {} calendar home listed no calendar collection", shown)));
  }
  co_return result;
}

}  // namespace orlin::calendar
