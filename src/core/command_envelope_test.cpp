/*
 * Checks the envelope reader through one helper, `outcome`, that turns a payload into a single
 * comparable string: either the error text or the command name followed by the held values. The
 * tests cover accepted forms, the exact text and position of failures, and the nesting limit.
 */
#include "core/command_envelope.h"

#include <gtest/gtest.h>

namespace orlin::core {
namespace {

// The order matters: `outcome` maps the returned index back through this array, and the
// unknown-variant messages list the names in the same order.
constexpr std::string_view kNames[] = {"list_accounts", "reconnect", "network_changed"};
constexpr std::string_view kEnum = "internally tagged enum ClientCommand";

// Runs the two steps in the order a caller would, envelope first and trailing check second. A `{`
// or `[` after the name shows which form was read, so `["list_accounts", 7, null]` becomes
// `list_accounts[7;null;`.
std::string outcome(std::string_view payload) {
  auto r = read_command_envelope(payload, "command", kNames, kEnum);
  if (!r) return r.error().text();
  if (auto t = check_trailing(payload, r->end_offset); !t) return t.error().text();
  std::string s = std::string(kNames[r->index]) + (r->from_array ? "[" : "{");
  for (const auto& m : r->entries) s += m.key + "=" + json::to_text(m.value) + ";";
  for (const auto& e : r->elements) s += json::to_text(e) + ";";
  return s;
}

TEST(CommandEnvelope, TagAnywhereAndEntriesHeldInOrder) {
  EXPECT_EQ(outcome(R"({"request_id": 7, "command": "list_accounts", "x": {"deep": [1, 2]}})"),
            R"(list_accounts{request_id=7;x={"deep":[1,2]};)");
  EXPECT_EQ(outcome(R"(["list_accounts", 7, null])"), "list_accounts[7;null;");
  EXPECT_EQ(outcome(R"(["network_changed"])"), "network_changed[");
  EXPECT_EQ(outcome("{\"command\":\"reconnect\"} \r\n "), "reconnect{");
  // Keys are compared after unescaping.
  EXPECT_EQ(outcome(R"({"comm\u0061nd":"reconnect"})"), "reconnect{");
}

// Columns show how much was consumed. The unclosed `{"command": "nope"` is 18 characters long and
// fails at column 18 for its name, not for the missing brace. In the duplicate case the second key
// ends at column 32 and the skipped blank makes it 33.
TEST(CommandEnvelope, FailuresOfTheFirstPassCarryPositions) {
  struct Case {
    std::string_view payload;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"command": "List_Accounts"})",
       "unknown variant `List_Accounts`, expected one of `list_accounts`, `reconnect`, "
       "`network_changed` at line 1 column 27"},
      {R"({"command": "nope")",
       "unknown variant `nope`, expected one of `list_accounts`, `reconnect`, "
       "`network_changed` at line 1 column 18"},
      {R"({"command": 9})", "invalid type: integer `9`, expected variant identifier at line 1 "
                            "column 13"},
      {R"({"command": null})", "invalid type: null, expected variant identifier at line 1 "
                               "column 16"},
      {R"({"command": [1]})", "invalid type: sequence, expected variant identifier at line 1 "
                              "column 12"},
      {R"([{"a":1}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"({"request_id": 7})", "missing field `command` at line 1 column 17"},
      {"[]", "missing field `command` at line 1 column 2"},
      {R"({"command":"reconnect","command" :1})", "duplicate field `command` at line 1 column 33"},
      {R"("list_accounts")", "invalid type: string \"list_accounts\", expected internally tagged "
                             "enum ClientCommand at line 1 column 15"},
      {"null", "invalid type: null, expected internally tagged enum ClientCommand at line 1 "
               "column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {R"({"command":"reconnect"} x)", "trailing characters at line 1 column 25"},
      {R"({"x": [1,], "command":"reconnect"})", "trailing comma at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(outcome(c.payload), c.want);
  }
}

TEST(CommandEnvelope, TheCommandObjectCountsAsTheFirstNestingLevel) {
  auto payload = [](int brackets) {
    return R"({"command":"reconnect","x":)" + std::string(brackets, '[') +
           std::string(brackets, ']') + "}";
  };
  // The object takes one level, so 126 arrays reach 127 levels and pass. One more array makes 128
  // and fails at column 154: 27 characters before the brackets plus 127 brackets.
  EXPECT_EQ(outcome(payload(126)).substr(0, 10), "reconnect{");
  EXPECT_EQ(outcome(payload(127)), "recursion limit exceeded at line 1 column 154");
}

}  // namespace
}  // namespace orlin::core
