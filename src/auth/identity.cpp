/*
 * Decides whether a provider's answer names the account a sign-in was meant for.
 * verify_signed_in_identity drives the check: it refuses a blank login, sends the lookup, lets
 * parse_identity gather the addresses and check_identity compare them in canonical form. A failure
 * at any of these steps returns an error instead of an identity. Beside that path, helpers read
 * the tenant and object claims from an access token, compare them with a stored pair, and split
 * the granted scopes. OAuthSignInClient hands its own client, provider and login to the same
 * check.
 */
#include "auth/identity.h"

#include "auth/codec.h"
#include "core/text.h"

namespace orlin::auth {

namespace asio = boost::asio;
namespace json = core::json;

namespace {

constexpr std::string_view kLegacyConsumerDomain = "@googlemail.com";
constexpr std::string_view kCurrentConsumerDomain = "@gmail.com";

// Returns a pointer into v, which must outlive it. The loop does not stop at the first hit, so the
// last of several equal keys wins; a value that is not an object gives null.
const json::Value* member(const json::Value& v, std::string_view key) {
  const auto* obj = v.as_object();
  if (!obj) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& m : *obj) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

// A missing key, a non-string value and a blank string all come back as nullopt, so callers need
// only one test.
std::optional<std::string> trimmed_string(const json::Value* v) {
  if (!v || !v->as_string()) return std::nullopt;
  const auto t = core::trim_white_space(*v->as_string());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string canonical(std::string_view address) {
  std::string out = core::ascii_lower(core::trim_white_space(address));
  if (out.ends_with(kLegacyConsumerDomain)) {
    out.resize(out.size() - kLegacyConsumerDomain.size());
    out += kCurrentConsumerDomain;
  }
  return out;
}

Result<SignedInIdentity, AuthError> parse_identity(IdentityProvider provider,
                                                   const json::Value& answer,
                                                   std::string_view expected_login) {
  SignedInIdentity id;
  const std::vector<std::string_view> keys =
      provider == IdentityProvider::Google
          ? std::vector<std::string_view>{"emailAddress"}
          : std::vector<std::string_view>{"mail", "userPrincipalName"};
  // Both Microsoft names are kept when present, since check_identity accepts a match on either.
  for (auto key : keys) {
    if (auto a = trimmed_string(member(answer, key))) id.addresses.push_back(std::move(*a));
  }
  if (id.addresses.empty()) {
    return fail(AuthError::identity_unverified(std::string(expected_login),
                                               "the provider named no signed-in address"));
  }
  if (provider == IdentityProvider::Microsoft) id.object_id = trimmed_string(member(answer, "id"));
  return id;
}

Result<void, AuthError> check_identity(const SignedInIdentity& identity,
                                       std::string_view expected_login) {
  const std::string want = canonical(expected_login);
  for (const auto& a : identity.addresses) {
    if (canonical(a) == want) return {};
  }
  return fail(
      AuthError::identity_mismatch(std::string(core::trim_white_space(expected_login)),
                                   identity.addresses.empty() ? "" : identity.addresses.front()));
}

Result<void, AuthError> check_stored_subject(const OAuthTokens& stored, const OAuthTokens& fresh) {
  // With nothing stored there is nothing to compare, so the check passes. A half-stored pair
  // matches no fresh tokens, because the next test needs both values.
  if (!stored.subject_tenant_id && !stored.subject_object_id) return {};
  if (stored.subject_tenant_id && stored.subject_object_id &&
      fresh.subject_tenant_id == stored.subject_tenant_id &&
      fresh.subject_object_id == stored.subject_object_id) {
    return {};
  }
  return fail(AuthError::tenant_mismatch());
}

Result<std::pair<std::string, std::string>, AuthError> token_subject_from_endpoint(
    std::string_view access_token, std::string_view expected_login) {
  const auto unusable = [&] {
    return fail(AuthError::identity_unverified(
        std::string(expected_login),
        "Microsoft token endpoint returned no usable tenant/object claims"));
  };
  const std::size_t first = access_token.find('.');
  if (first == std::string_view::npos) return unusable();
  std::string_view payload = access_token.substr(first + 1);
  // For h.p.s the text after the first dot is p.s, and cutting at the next dot leaves p. With no
  // second dot, find returns npos and the rest is taken whole.
  payload = payload.substr(0, payload.find('.'));
  // JWT segments are base64url without padding, so '=' is refused here, before the lenient decoder
  // sees it.
  if (payload.find('=') != std::string_view::npos) return unusable();
  auto bytes = base64url_decode_lenient(payload);
  if (!bytes) return unusable();
  auto v =
      json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!v) return unusable();
  auto tid = trimmed_string(member(*v, "tid"));
  auto oid = trimmed_string(member(*v, "oid"));
  if (!tid || !oid) return unusable();
  return std::pair{std::move(*tid), std::move(*oid)};
}

std::vector<std::string> granted_scopes(const std::optional<std::string>& scope,
                                        const std::vector<std::string>& requested) {
  std::vector<std::string> out;
  if (scope) {
    std::string_view s = *scope;
    std::size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && core::white_space_len_at_front(s.substr(i)) > 0)
        i += core::white_space_len_at_front(s.substr(i));
      const std::size_t start = i;
      while (i < s.size() && core::white_space_len_at_front(s.substr(i)) == 0) ++i;
      // Trailing white space leaves i equal to start, and this test drops the empty word. In "a
      // b" the words start at 0 and 3.
      if (i > start) out.emplace_back(s.substr(start, i - start));
    }
  }
  if (out.empty()) return requested;
  return out;
}

asio::awaitable<Result<SignedInIdentity, AuthError>> verify_signed_in_identity(
    TokenEndpointClientPtr client, IdentityProvider provider, std::string access_token,
    std::string expected_login, IdentityEndpoints endpoints) {
  const std::string login(core::trim_white_space(expected_login));
  if (login.empty()) {
    co_return fail(AuthError::identity_unverified("", "no account login to compare against"));
  }
  // The reference points into endpoints, a by-value parameter held in the coroutine frame, so it
  // stays valid across the await.
  const std::string& url =
      provider == IdentityProvider::Google ? endpoints.google_profile : endpoints.microsoft_me;
  auto answer = co_await client->get_json_bearer(url, std::move(access_token));
  if (!answer) {
    co_return fail(AuthError::identity_unverified(
        login, "the identity lookup failed: " + answer.error().text()));
  }
  auto identity = parse_identity(provider, *answer, login);
  if (!identity) co_return fail(std::move(identity).error());
  if (auto checked = check_identity(*identity, login); !checked)
    co_return fail(std::move(checked).error());
  co_return std::move(*identity);
}

std::string MicrosoftOAuthConfig::auth_endpoint() const {
  return "https://" + login_host + "/" + tenant + "/oauth2/v2.0/authorize";
}

std::string MicrosoftOAuthConfig::token_endpoint() const {
  return "https://" + login_host + "/" + tenant + "/oauth2/v2.0/token";
}

OAuthSignInClient OAuthSignInClient::expect_login(std::string_view login) const {
  // Works on a copy; the client it is called on keeps its own login.
  OAuthSignInClient c = *this;
  const auto t = core::trim_white_space(login);
  c.expected_login = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
  return c;
}

asio::awaitable<Result<SignedInIdentity, AuthError>> OAuthSignInClient::verify(
    std::string access_token, IdentityEndpoints endpoints) const {
  // Without a login to compare against the check would prove nothing: refuse.
  co_return co_await verify_signed_in_identity(client, provider, std::move(access_token),
                                               expected_login.value_or(""), std::move(endpoints));
}

}  // namespace orlin::auth
