#pragma once
// Writing host edits to a CalDAV collection with entity-tag preconditions (RFC 4791 §5.3,
// RFC 9110 §13), so a write never silently overwrites a change made on the server:
//  * a create sends If-None-Match: * and never replaces an existing object;
//  * an update reads the server's copy, refuses when its tag differs from the one the edit
//    was based on, merges the edit into that copy and writes it with If-Match (the copy's
//    tag; a server that gives no tag at all is refused rather than overwritten blindly);
//  * a delete needs the href recorded at read time (never guessed) and always carries an
//    If-Match: the recorded tag, or the server copy's current one.
// A write never names anything but one object directly inside the configured collection:
// new objects are named from the event id (as it is when it is short and made of RFC 3986
// unreserved characters, its SHA-256 in hex otherwise), and a stored or given href must, once
// percent-decoded, be one segment below the collection path on the collection's origin.
// Every failure says that nothing was written. A writer is used for one operation and
// holds nothing but its fields.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/caldav_source.h"
#include "calendar/model.h"
#include "calendar/serialize.h"
#include "calendar/transport.h"

namespace orlin::calendar {

class CalendarWriter {
 public:
  virtual ~CalendarWriter() = default;
  virtual boost::asio::awaitable<CalResult<NormalizedEvent>> create_event(NormalizedEvent e) = 0;
  virtual boost::asio::awaitable<CalResult<NormalizedEvent>> update_event(NormalizedEvent e) = 0;
  virtual boost::asio::awaitable<CalResult<void>> delete_event(std::string event_id,
                                                               std::optional<std::string> href,
                                                               std::optional<std::string> etag) = 0;
};

class CalDavWriter final : public CalendarWriter {
 public:
  CalDavWriter(CalDavConfig config, std::string provider, bool write_enabled, CalDavHttpPtr http)
      : config_(std::move(config)),
        provider_(std::move(provider)),
        write_enabled_(write_enabled),
        http_(std::move(http)) {}

  CalResult<void> validate_for_write() const;

  boost::asio::awaitable<CalResult<NormalizedEvent>> create_event(NormalizedEvent e) override;
  boost::asio::awaitable<CalResult<NormalizedEvent>> update_event(NormalizedEvent e) override;
  boost::asio::awaitable<CalResult<void>> delete_event(std::string event_id,
                                                       std::optional<std::string> href,
                                                       std::optional<std::string> etag) override;

 private:
  CalDavConfig config_;
  std::string provider_;
  bool write_enabled_ = false;
  CalDavHttpPtr http_;
};

CalResult<void> validate_event_payload(const NormalizedEvent& e);
// "https://" + authority of an https URL, or none.
std::optional<std::string> https_origin(std::string_view url);
std::string join_href(std::string_view base, std::string_view relative);
// Trimmed, without a leading "W/".
std::string strong_etag(std::string_view tag);
// The longest id used as its own object name.
inline constexpr std::size_t kMaxPlainObjectName = 128;
// The object name (without ".ics") a new event gets inside its collection: the id itself
// when it is at most kMaxPlainObjectName unreserved characters (RFC 3986 §2.3) and not a
// dot segment, else the lower-case hex SHA-256 of the id.
std::string object_name(std::string_view event_id);
NormalizedEvent as_written(NormalizedEvent e, const EventInstants& instants);

namespace writer {
// An href against the collection URL; only hrefs naming one object directly inside the
// collection, on its origin, are accepted.
CalResult<std::string> resolve_href(std::string_view calendar_url, std::string_view href);
}  // namespace writer

// The write gate: writes need the account's opt-in and the user's intent; ICS feed
// accounts ("proton") are read-only.
CalResult<void> assert_write_allowed(bool write_enabled, bool intent_present,
                                     std::string_view account_id);
CalResult<void> assert_write_allowed_with_provider(bool write_enabled, bool intent_present,
                                                   std::string_view account_id,
                                                   std::optional<std::string_view> provider);

}  // namespace orlin::calendar
