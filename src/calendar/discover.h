#pragma once
// CalDAV discovery: a server address (its root or /.well-known/caldav) becomes the list of
// calendar collections the account can reach, through WebDAV PROPFIND (RFC 4918) and the
// CalDAV properties of RFC 4791 and RFC 6764: the well-known entry, the current user's
// principal, the principal's calendar home set, the collections inside the homes.
//
// Credentials go only where they were given: every href and redirect target must stay on
// the configured origin (scheme, host and port); anything else is refused. At most one
// redirect per request. All or nothing: the first error ends discovery. Stateless.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/model.h"
#include "calendar/transport.h"

namespace orlin::calendar {

struct DiscoveredCalendar {
  std::string href;  // absolute https:// URL of the collection
  std::optional<std::string> display_name;
  bool operator==(const DiscoveredCalendar&) const = default;
};

bool calendar_url_needs_discovery(std::string_view url);
// "https://" + authority.
CalResult<std::string> origin_of(std::string_view url);
// An href (absolute on the same origin, absolute path, or relative) against a base URL.
CalResult<std::string> resolve_href(std::string_view base, std::string_view href);
// None when the resource does not exist (404); else (URL that answered, body).
boost::asio::awaitable<CalResult<std::optional<std::pair<std::string, std::string>>>> propfind(
    CalDavHttpPtr http, std::string url, std::string depth, std::string authorization);
// Inner texts of the outermost elements with that local name (lower case), in order.
std::vector<std::string_view> element_inners(std::string_view xml, std::string_view local);
std::vector<std::string> hrefs_in(std::string_view xml, std::string_view property);
std::optional<std::string> first_href_in(std::string_view xml, std::string_view property);
// None when the body is not a multistatus answer.
CalResult<std::optional<std::vector<DiscoveredCalendar>>> calendars_in(std::string_view body,
                                                                       std::string_view base);
boost::asio::awaitable<CalResult<std::vector<DiscoveredCalendar>>> discover_calendar_collections(
    CalDavHttpPtr http, std::string url, std::string username, std::string password);

// The fixed PROPFIND body.
std::string_view propfind_body();

}  // namespace orlin::calendar
