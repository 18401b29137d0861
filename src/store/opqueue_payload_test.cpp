/*
 * Pins down the exact text that version_task writes and the payloads that it and
 * check_task_version refuse. Each test walks a table of inputs and expected results, with
 * SCOPED_TRACE naming the case that fails.
 */
#include "store/opqueue_payload.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace orlin::store {
namespace {

TEST(OpQueuePayloadTest, VersionTaskStampsAndCanonicalises) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  const Case kCases[] = {
      {"adds v", R"({"op":"archive","message_id":"m1"})",
       R"({"message_id":"m1","op":"archive","v":1})"},
      {"keeps v 1", R"({ "v" : 1, "op" : "archive" })", R"({"op":"archive","v":1})"},
      {"sorts nested objects", R"({"z":{"b":1,"a":[{"y":true,"x":null}]},"a":"\u00e9\n"})",
       "{\"a\":\"\u00e9\\n\",\"v\":1,\"z\":{\"a\":[{\"x\":null,\"y\":true}],\"b\":1}}"},
      {"repeated key keeps its last value", R"({"a":1,"a":2})", R"({"a":2,"v":1})"},
      {"repeated v judged by its last value", R"({"v":7,"v":1})", R"({"v":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = version_task(c.input);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(OpQueuePayloadTest, VersionTaskRefusals) {
  struct Case {
    const char* name;
    const char* input;
    std::string want;
  };
  // The "not json" case takes its text from the parser, so a change in the parser's wording does
  // not break this test.
  const Case kCases[] = {
      {"version 2", R"({"op":"archive","v":2})",
       "unsupported offline op payload version 2; row retained"},
      {"array", "[1]", "offline op task must be a JSON object"},
      {"string", "\"x\"", "offline op task must be a JSON object"},
      {"number", "3", "offline op task must be a JSON object"},
      {"not json", "{\"op\":", core::json::parse("{\"op\":").error().text()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = version_task(c.input);
    ASSERT_FALSE(got);
    // Compares the whole error, so the Serde kind is checked along with the message.
    EXPECT_EQ(got.error(), StoreError::serde(c.want));
  }
}

TEST(OpQueuePayloadTest, CheckTaskVersionAcceptsOnlyTheInteger1) {
  struct Case {
    const char* input;
    std::optional<std::string> want;
  };
  // Builds the full message from the offending value as compact JSON, which is why the string "1"
  // is passed with its quotes.
  const auto refused = [](std::string v) {
    return std::optional<std::string>("unsupported offline op payload version " + v +
                                      "; row retained");
  };
  // A payload without "v" is accepted, while a "v" that is null counts as present and is refused.
  const Case kCases[] = {
      {R"({"op":"archive"})", std::nullopt},
      {R"({"v":1})", std::nullopt},
      {R"({"v":2})", refused("2")},
      {R"({"v":0})", refused("0")},
      {R"({"v":-1})", refused("-1")},
      {R"({"v":1.0})", refused("1.0")},
      {R"({"v":"1"})", refused("\"1\"")},
      {R"({"v":null})", refused("null")},
      {R"({"v":{"x":1}})", refused("{\"x\":1}")},
      {R"({"v":[1]})", refused("[1]")},
      {R"([{"v":2}])", std::nullopt},  // only an object has members
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(check_task_version(c.input), c.want);
  }
  // Text that is not JSON gives the parser's message alone, without the "row retained" wording.
  EXPECT_EQ(check_task_version("{"), core::json::parse("{").error().text());
}

}  // namespace
}  // namespace orlin::store
