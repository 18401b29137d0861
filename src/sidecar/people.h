#pragma once
// The contacts of a Google account, read from the People API connections listing
// (people.connections.list with requestSyncToken) as one `ContactsSyncBatch`: without a
// sync token a full listing, with one the changes since it (deleted people included).
// A token Google no longer accepts (400 EXPIRED_SYNC_TOKEN) is `CursorInvalid`: the caller
// reads again without one. Reads are bounded (200 pages of 1000) and refuse rather than
// truncate; any failure drops the whole batch, so a read is applied completely or not at all.
//
// Keeps no state between reads; `sync` may run concurrently on different values.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/contacts.h"
#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "rest/gmail_http.h"

namespace orlin::sidecar {

inline constexpr std::uint32_t kPeoplePageSize = 1000;
inline constexpr std::uint32_t kPeopleMaxPages = 200;
inline constexpr std::size_t kErrorDetailChars = 300;

// One person of a listing.
namespace person_outcome {
struct Contact {
  core::ProviderContact contact;
};
struct Deleted {
  std::string provider_id;
};
struct Skipped {};  // no usable address
}  // namespace person_outcome
using PersonOutcome =
    std::variant<person_outcome::Contact, person_outcome::Deleted, person_outcome::Skipped>;

class PeopleSource {
 public:
  // `base` is the People API origin followed by "/v1".
  explicit PeopleSource(rest::gmail::HttpTransportPtr transport,
                        std::string base = "https://people.googleapis.com/v1")
      : transport_(std::move(transport)), base_(std::move(base)) {}

  boost::asio::awaitable<Result<core::ContactsSyncBatch, core::ProviderError>> sync(
      std::optional<std::string> sync_token) const;

  std::string connections_url(const std::optional<std::string>& sync_token,
                              const std::optional<std::string>& page_token) const;

 private:
  rest::gmail::HttpTransportPtr transport_;
  std::string base_;
};

// Percent-encoding of a query value: letters, digits and "-._~" kept, every other byte
// "%XX" in upper-case hexadecimal.
std::string encode(std::string_view text);
// The error of an answer outside 200-299.
core::ProviderError map_status(std::uint16_t status, std::string_view body);
Result<PersonOutcome, core::ProviderError> person(const core::json::Value& p);
// The values of a multi-valued field, primary ones first, trimmed (addresses normalised),
// empty and repeated ones dropped.
std::vector<std::string> values(const core::json::Value& p, std::string_view field, bool emails);
// The first `n` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace orlin::sidecar
