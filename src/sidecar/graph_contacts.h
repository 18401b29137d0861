#pragma once
// The contacts of a Microsoft 365 or Outlook account, read from Microsoft Graph as one
// `ContactsSyncBatch`: the user's contact folders, and the contacts delta of each folder
// (one delta link per folder, kept in the cursor text {"folders":{id:link},"v":1}). A folder
// that disappeared, or an expired delta link (410), turns the call into one full read.
// Every link taken from an answer or a stored cursor must stay on the Graph origin before
// it is fetched or stored: the bearer token goes wherever the link points.
// Reads are bounded (100 folders, 200 pages per listing) and refuse rather than truncate;
// any failure drops the whole batch.
//
// Keeps no state between reads; `sync` may run concurrently on different values.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contacts.h"
#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "rest/graph_http.h"

namespace orlin::sidecar {

inline constexpr std::size_t kGraphMaxFolders = 100;
inline constexpr std::uint32_t kGraphMaxPages = 200;
inline constexpr std::string_view kGraphOrigin = "https://graph.microsoft.com";

using FolderLinks = std::map<std::string, std::string>;  // folder id -> delta link

class GraphContactsSource {
 public:
  // `origin` is the Graph HTTPS origin; reads go to origin + "/v1.0/me".
  explicit GraphContactsSource(rest::graph::HttpTransportPtr transport,
                               std::string origin = std::string(kGraphOrigin))
      : transport_(std::move(transport)), origin_(std::move(origin)) {}

  boost::asio::awaitable<Result<core::ContactsSyncBatch, core::ProviderError>> sync(
      std::optional<std::string> cursor) const;
  boost::asio::awaitable<Result<core::ContactsSyncBatch, core::ProviderError>> read(
      std::optional<FolderLinks> links) const;
  boost::asio::awaitable<Result<std::vector<std::string>, core::ProviderError>> list_folders()
      const;
  // The folder's new delta link.
  boost::asio::awaitable<Result<std::string, core::ProviderError>> read_folder(
      std::string first_url, core::ContactsSyncBatch& batch) const;
  boost::asio::awaitable<Result<core::json::Value, core::ProviderError>> get_json(
      std::string url, bool page_size) const;

  // The trimmed link, when it is on the Graph origin.
  Result<std::string, core::ProviderError> valid_link(std::string_view link) const;

 private:
  std::string base() const { return origin_ + "/v1.0/me"; }

  rest::graph::HttpTransportPtr transport_;
  std::string origin_;
};

// ": " + code + ": " + message of a Graph error body (cut to 300 characters), or "".
std::string detail(std::string_view body);
std::string seg(std::string_view text);
std::optional<FolderLinks> parse_cursor(std::string_view text);
std::string encode_cursor(const FolderLinks& links);
std::optional<core::ProviderContact> contact(const std::string& id, const core::json::Value& c);

}  // namespace orlin::sidecar
