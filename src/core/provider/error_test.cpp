/*
 * Checks how provider errors are built, moved and rendered. Compile-time checks hold the type to
 * being move-only, a table runs builders through both text forms, and the remaining tests cover
 * the kind without a detail and errors kept in a std::function or a Result.
 */
#include "core/provider/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "core/result.h"

namespace orlin::core {
namespace {

using Kind = ProviderError::Kind;

// Checked at compile time, so making the type copyable breaks the build of this test.
static_assert(!std::is_copy_constructible_v<ProviderError>);
static_assert(!std::is_copy_assignable_v<ProviderError>);
static_assert(std::is_nothrow_move_constructible_v<ProviderError>);

TEST(ProviderError, TextIsTheKindsPrefixFollowedByTheDetailUnchanged) {
  // The builders are taken as plain function values, as the provider factory keeps them.
  const struct {
    // This member type compiles only while the builders share one signature. cursor_invalid takes
    // no detail and so has a test of its own.
    ProviderError (*build)(std::string);
    const char* detail;
    Kind kind;
    const char* text;
    // Differs from `text` in escaping: in the last row the quotes, newline and backslash stay raw
    // in the text but appear as escapes here.
    const char* diagnostic;
  } kCases[] = {
      {&ProviderError::auth, "token expired", Kind::Auth,
       "authentication failed or token expired: token expired", R"(Auth("token expired"))"},
      {&ProviderError::network, "connection reset", Kind::Network,
       "network error: connection reset", R"(Network("connection reset"))"},
      {&ProviderError::remote, "HTTP 429", Kind::Remote, "provider rejected the request: HTTP 429",
       R"(Remote("HTTP 429"))"},
      {&ProviderError::not_found, "gml/123", Kind::NotFound, "not found: gml/123",
       R"(NotFound("gml/123"))"},
      {&ProviderError::unsupported, "x", Kind::Unsupported, "unsupported by this provider: x",
       R"(Unsupported("x"))"},
      {&ProviderError::unsupported, "", Kind::Unsupported,
       "unsupported by this provider: ", R"(Unsupported(""))"},
      {&ProviderError::store, "disk full", Kind::Store, "local store error: disk full",
       R"(Store("disk full"))"},
      {&ProviderError::pre_transport, "not connected", Kind::PreTransport,
       "pre_transport: not connected", R"(PreTransport("not connected"))"},
      {&ProviderError::certificate, "pin mismatch", Kind::Certificate,
       "untrusted certificate: pin mismatch", R"(Certificate("pin mismatch"))"},
      {&ProviderError::remote, "a: \"b\"\nc\\d", Kind::Remote,
       "provider rejected the request: a: \"b\"\nc\\d", R"(Remote("a: \"b\"\nc\\d"))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ProviderError e = c.build(c.detail);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.diagnostic(), c.diagnostic);
  }
}

TEST(ProviderError, CursorInvalidIsOneFixedSentence) {
  const ProviderError e = ProviderError::cursor_invalid();
  EXPECT_EQ(e.kind(), Kind::CursorInvalid);
  EXPECT_EQ(e.text(), "the sync cursor is invalid or expired and a full resync is required");
  // The length of the bare sentence, so no separator or detail has been added to it.
  EXPECT_EQ(e.text().size(), 67u);
  EXPECT_EQ(e.diagnostic(), "CursorInvalid");
}

TEST(ProviderError, BuildersStoreAsFunctionsAndErrorsMove) {
  const std::function<ProviderError(std::string)> later = &ProviderError::certificate;
  ProviderError e = later("self-signed");
  // Only `moved` is read from here on, as a moved-from string has no specified content.
  ProviderError moved = std::move(e);
  EXPECT_EQ(moved.text(), "untrusted certificate: self-signed");

  // A move-only error has to be moved into the Result; this would not compile if that path made a
  // copy.
  Result<int, ProviderError> r = fail(ProviderError::not_found("t9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
}

}  // namespace
}  // namespace orlin::core
