/*
 * Checks the JSON reader, the typed field readers and the writer against exact texts, so a changed
 * word, column or digit fails a test. Input text goes through `parse` into a `Value`, which is
 * then inspected directly or handed to the `read_*` functions, whose value or error text is
 * compared. Writer tests go the other way, and several feed the output back to `parse` to show
 * that the two sides agree. The tests share only small helpers and constants, no mutable state, so
 * they can run in any order. Most are tables of cases looped over with the input or name as trace.
 */
#include "core/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json_fields.h"
#include "core/json_write.h"

namespace orlin::core::json {
namespace {

// Turns an unexpected success into the marker `<parsed>`, which no case expects, so the comparison
// fails readably instead of asking a successful result for its error.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "<parsed>";
  return r.error().text();
}

TEST(JsonReader, SyntaxMessagesCarryTheirPositions) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uzzzz\"", "invalid escape at line 1 column 7"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
      {"[\n1,\n\n  2,]", "trailing comma at line 4 column 5"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const auto& c : cases) {
    // The rows share one assertion line, so the trace is what tells which input failed.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_error(c.input), c.want);
  }
}

TEST(JsonReader, NestingLimitIs128Levels) {
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(nested(127)).has_value());
  // The 128th opening bracket is itself refused, before any closing bracket is read; 127 levels is
  // the deepest accepted nesting.
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  // Objects count towards the same limit. One `{"a":` is 5 bytes, so the 128th brace stands at 127
  // * 5 + 1 = 636.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  // Depth is released on the way out: many siblings at depth 127 are fine.
  std::string wide = std::string(126, '[') + "[],[],[]" + std::string(126, ']');
  // With 126 outer arrays, the first `[]` reaches depth 127. A counter that was not lowered on
  // closing would reach 128 at the second `[]` and fail.
  EXPECT_TRUE(parse(wide).has_value());
}

TEST(JsonReader, ValuesKeepOrderDuplicatesAndExactIntegers) {
  auto v = parse(R"({"b":1,"a":[true,null,"x\u00e9\ud83d\ude00"],"b":-2,"c":{}})");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const auto& obj = *v->as_object();
  // Both `b` entries are kept. The record readers rely on this: a parser that merged equal keys
  // would leave them no duplicate to report.
  ASSERT_EQ(obj.size(), 4u);
  EXPECT_EQ(obj[0].key, "b");
  // Non-negative integers are held as `uint64_t` and negative ones as `int64_t`, so the expected
  // values must be built with the matching type.
  EXPECT_EQ(obj[0].value, Value(std::uint64_t{1}));
  EXPECT_EQ(obj[2].key, "b");
  EXPECT_EQ(obj[2].value, Value(std::int64_t{-2}));
  const auto& arr = *obj[1].value.as_array();
  EXPECT_EQ(arr[0], Value(true));
  EXPECT_TRUE(arr[1].is_null());
  EXPECT_EQ(*arr[2].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(to_text(*v), R"({"b":1,"a":[true,null,"xé😀"],"b":-2,"c":{}})");

  struct Num {
    std::string_view text;
    Value want;
  };
  // Integers stay exact up to the limits of the 64-bit types, and one step beyond either end falls
  // back to `double`. 9007199254740993 is 2^53 + 1, which a `double` cannot hold, so it would
  // expose a detour through floating point. `-0` becomes a `double` because integers have no
  // negative zero.
  const Num nums[] = {
      {"0", Value(std::uint64_t{0})},
      {"18446744073709551615", Value(std::numeric_limits<std::uint64_t>::max())},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"2.5E-3", Value(0.0025)},
      {"9007199254740993", Value(std::uint64_t{9007199254740993})},
  };
  for (const auto& n : nums) {
    SCOPED_TRACE(n.text);
    auto r = parse(n.text);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, n.want);
    // Pins the stored alternative as well as the value, since the typed readers choose their error
    // by it: `1.0` must stay a `double` although it is a whole number.
    EXPECT_EQ(r->v.index(), n.want.v.index());
  }
  // `-0.0 == 0.0` holds for doubles, so the equality check in the loop cannot see a lost sign.
  EXPECT_TRUE(std::signbit(std::get<double>(parse("-0")->v)));
}

TEST(JsonReader, EveryPrefixOfADocumentFailsWithAPositionOrParses) {
  const std::string doc =
      R"({"command":"execute_task","request_id":18446744073709551615,)"
      R"("task":{"op":"move","message_id":"m\"1\u00e9","to":{"custom":"L"}},)"
      R"("xs":[1.5e3,-7,true,false,null,[],{}]})";
  // Shows that the full document is valid, so the failures in the loop come from the cut alone.
  ASSERT_TRUE(parse(doc).has_value());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(std::string_view(doc).substr(0, n));
    // The document is one object whose closing brace is its last byte, so no proper prefix is
    // complete, the empty one at `n` = 0 included.
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_TRUE(r.error().has_position()) << n;
    // The document has no line break, so the column is a plain byte count and may not point past
    // the `n` bytes supplied.
    EXPECT_LE(r.error().column, n) << n;
  }
}

TEST(JsonText, FloatsUseTheShortestFormWithAFractionOrExponent) {
  struct Case {
    double d;
    std::string_view want;
  };
  // Whole numbers get `.0` so that they parse back as `double` and not as an integer. The rows
  // also fix where the notation switches: 1e15 is written out but 1e16 is not, and 0.00001 is
  // written out but 0.000001 becomes `1e-6`.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-2.75e300, "-2.75e300"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_f64(c.d), c.want);
    // Reads back to the same number.
    EXPECT_EQ(std::strtod(std::string(c.want).c_str(), nullptr), c.d);
  }
}

TEST(JsonText, FoundValueDescriptions) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // The description follows the stored type, not the spelling: 2^64 does not fit an integer, so it
  // is called a floating point and printed in its shortest form. Strings are escaped again, while
  // arrays and objects are named without their contents.
  const Case cases[] = {
      {R"("a\"b\\c\n")", R"(string "a\"b\\c\n")"},
      {"5", "integer `5`"},
      {"-100", "integer `-100`"},
      {"1.0", "floating point `1.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"true", "boolean `true`"},
      {"null", "null"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(describe(*parse(c.json)), c.want);
  }
}

TEST(JsonFields, ScalarReadersReportExactTexts) {
  auto err = [](auto r) { return r ? std::string("<ok>") : r.error().text(); };
  // Dereferences the parse result unchecked, so the literals passed here must be valid JSON.
  auto v = [](std::string_view t) { return *parse(t); };
  EXPECT_EQ(*read_u64(v("18446744073709551615")), std::numeric_limits<std::uint64_t>::max());
  // An integer outside the target's range is an invalid value, whereas a number held as `double`
  // is an invalid type even when it is whole, as with `1.0` and `-0` below.
  EXPECT_EQ(err(read_u64(v("-100"))), "invalid value: integer `-100`, expected u64");
  EXPECT_EQ(err(read_u64(v("1.0"))), "invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(err(read_u64(v("-0"))), "invalid type: floating point `-0.0`, expected u64");
  EXPECT_EQ(err(read_u64(v("\"7\""))), "invalid type: string \"7\", expected u64");
  EXPECT_EQ(err(read_u64(v("null"))), "invalid type: null, expected u64");
  EXPECT_EQ(err(read_u64(v("18446744073709551616"))),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  EXPECT_EQ(*read_u32(v("4294967295")), 4294967295u);
  EXPECT_EQ(err(read_u32(v("4294967296"))), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(err(read_u32(v("-1"))), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(*read_i64(v("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*read_i64(v("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  // 2^63 still fits `uint64_t`, so it reaches the reader as an integer and fails on range. One
  // below the `int64_t` minimum has already become a `double`, so the next check gets a type error
  // instead.
  EXPECT_EQ(err(read_i64(v("9223372036854775808"))),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(err(read_i64(v("-9223372036854775809"))),
            "invalid type: floating point `-9.223372036854776e18`, expected i64");
  EXPECT_EQ(err(read_bool(v("1"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(err(read_bool(v("\"true\""))), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(err(read_string(v("{}"))), "invalid type: map, expected a string");
  EXPECT_EQ(err(read_string_seq(v("\"a\""))), "invalid type: string \"a\", expected a sequence");
  // The element's own error is passed on unchanged, with neither the index nor the sequence
  // mentioned.
  EXPECT_EQ(err(read_string_seq(v("[\"a\",2]"))), "invalid type: integer `2`, expected a string");
  EXPECT_EQ((*read_optional<std::string>(v("null"), read_string)), std::nullopt);
}

TEST(JsonFields, NameListsFollowTheirCount) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  // Takes the error without checking for success, so `zz` must not be among the names. The `x`
  // argument would only show up for a value that is not a string.
  auto msg = [](std::span<const std::string_view> names) {
    return read_name(Value("zz"), names, "x").error().text();
  };
  EXPECT_EQ(msg(one), "unknown variant `zz`, expected `a`");
  EXPECT_EQ(msg(two), "unknown variant `zz`, expected `a` or `b`");
  EXPECT_EQ(msg(three), "unknown variant `zz`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(*read_name(Value("b"), three, "x"), 1u);
}

// A record with a required, an optional and a defaulted field, to exercise the
// object-and-array rules.
struct Rec {
  std::string id;
  std::optional<std::uint64_t> n;
  // The initialiser is the default for a record that leaves `flag` out; `read_rec` has no other
  // step that applies it.
  bool flag = true;
};
// The order here is the declaration order: it gives the index passed to the callback, the
// positions in the array form and the order in which missing fields are judged. The `switch` in
// `read_rec` must be changed along with it.
constexpr FieldSpec kRecFields[] = {
    {"id", Presence::Required}, {"n", Presence::Optional}, {"flag", Presence::Defaulted}};

Result<Rec, Error> read_rec(const Value& v) {
  Rec r;
  // The returned list of supplied fields is dropped because the initial values of `Rec` already
  // stand for the absent ones. The lambda needs its explicit return type, as `return {}` gives
  // nothing to deduce from.
  TRY(read_record(v, "struct Rec", kRecFields, [&](std::size_t i, const Value& f) -> Result<void, Error> {
    switch (i) {
      case 0: r.id = TRY(read_string(f)); break;
      // An explicit `null` leaves `n` empty, the same as leaving the key out.
      case 1: r.n = TRY(read_optional<std::uint64_t>(f, read_u64)); break;
      case 2: r.flag = TRY(read_bool(f)); break;
    }
    return {};
  }));
  return r;
}

TEST(JsonFields, RecordsReadFromObjectsAndArrays) {
  struct Case {
    std::string_view json;
    std::string_view want;  // error text, or "id/n/flag" of the record read
  };
  // The two forms differ on the optional field: an object may omit `n`, but an array must hold its
  // place with `null`, because only the trailing defaulted `flag` may be left off. So `["x",null]`
  // is accepted and `["x"]` is too short, though the message names the full length of 3.
  const Case cases[] = {
      {R"({"id":"x"})", "x/-/1"},
      {R"({"flag":false,"n":null,"id":"x","other":[1,{"deep":2}]})", "x/-/0"},
      {R"({"n":5,"id":"x"})", "x/5/1"},
      {R"({"n":5})", "missing field `id`"},
      {R"({"id":"x","id":"y"})", "duplicate field `id`"},
      // A bad value met before a duplicate is reported first: payload order.
      {R"({"n":"5","id":"x","id":"y"})", "invalid type: string \"5\", expected u64"},
      // Missing fields are judged only after every present entry decoded.
      {R"({"n":-1})", "invalid value: integer `-1`, expected u64"},
      {R"(["x",null])", "x/-/1"},
      {R"(["x",3,false])", "x/3/0"},
      {R"(["x"])", "invalid length 1, expected struct Rec with 3 elements"},
      {R"([])", "invalid length 0, expected struct Rec with 3 elements"},
      {R"(["x",1,true,4])", "invalid length 4, expected 3 elements in sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec"},
      {R"(null)", "invalid type: null, expected struct Rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parsed value is a temporary that dies after this statement; `Rec` owns its string and
    // numbers, so `r` stays valid.
    auto r = read_rec(*parse(c.json));
    std::string got = r ? fmt::format("{}/{}/{}", r->id, r->n ? std::to_string(*r->n) : "-",
                                      r->flag ? 1 : 0)
                        : r.error().text();
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonFields, ExternallyAndInternallyTaggedUnions) {
  const std::string_view roles[] = {"inbox", "custom"};
  auto e = [&](std::string_view json) {
    // Kept in a named local because the payload in the result points into it and is still read
    // when the text is formatted.
    auto v = *parse(json);
    auto r = read_enum(v, roles);
    return r ? fmt::format("{}:{}", r->index, r->payload ? to_text(*r->payload) : "-")
             : r.error().text();
  };
  EXPECT_EQ(e(R"("inbox")"), "0:-");
  EXPECT_EQ(e(R"({"custom":"L"})"), "1:\"L\"");
  // No key and two keys fail alike, because the case and its payload can only be told apart from a
  // single entry.
  EXPECT_EQ(e(R"({})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(e(R"({"inbox":null,"custom":"x"})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(e(R"(5)"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(e(R"("Inbox")"), "unknown variant `Inbox`, expected `inbox` or `custom`");

  const std::string_view ops[] = {"a", "b", "c"};
  auto t = [&](std::string_view json, bool allow_index = false) {
    auto v = *parse(json);
    auto r = read_tagged(v, "op", "internally tagged enum T", ops, allow_index);
    if (!r) return r.error().text();
    std::string rest;
    // Only the list for the form that was read has entries, so running both loops prints either
    // the remaining keys or the remaining elements, in payload order.
    for (const auto* m : r->entries) rest += m->key + ",";
    for (const auto* el : r->elements) rest += to_text(*el) + ",";
    return fmt::format("{}:{}", r->index, rest);
  };
  // The tag may stand anywhere among the keys; here it is taken from the middle and `x` and `y`
  // keep their order.
  EXPECT_EQ(t(R"({"x":1,"op":"b","y":2})"), "1:x,y,");
  EXPECT_EQ(t(R"(["c",1,"z"])"), "2:1,\"z\",");
  EXPECT_EQ(t(R"({"x":1})"), "missing field `op`");
  EXPECT_EQ(t(R"([])"), "missing field `op`");
  // Repeating the tag fails even when both values agree.
  EXPECT_EQ(t(R"({"op":"a","op":"a"})"), "duplicate field `op`");
  EXPECT_EQ(t(R"({"op":"A"})"), "unknown variant `A`, expected one of `a`, `b`, `c`");
  // The same integer tag is a type error by default and selects case 2 once `allow_index` is set.
  // With three names, 3 is the first index out of range.
  EXPECT_EQ(t(R"({"op":2})"), "invalid type: integer `2`, expected variant identifier");
  EXPECT_EQ(t(R"({"op":2})", true), "2:");
  EXPECT_EQ(t(R"({"op":3})", true),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(t(R"("a")"), "invalid type: string \"a\", expected internally tagged enum T");
}

TEST(JsonWriter, CompactOutputInCallOrder) {
  std::string out;
  Writer w(out);
  std::optional<std::string> none;
  std::optional<std::string> some = "s";
  // An empty optional is written as `null` by `field_or_null` and left out entirely by `field_if`.
  // The skipped `c` must not disturb the comma between `b` and `d`. After `key`, the array opens
  // without a comma, and infinity, which JSON cannot express, becomes `null`.
  w.begin_object()
      .field("a", "x\"\\\n\x01/é")
      .field_or_null("b", none)
      .field_if("c", none)
      .field_if("d", some)
      .key("e")
      .begin_array()
      .value(std::uint64_t{18446744073709551615ull})
      .value(std::int64_t{-5})
      .value(2.5)
      .value(true)
      .begin_object()
      .end_object()
      .end_array()
      .field("f", std::numeric_limits<double>::infinity())
      .end_object();
  EXPECT_EQ(out,
            R"({"a":"x\"\\\n\u0001/é","b":null,"d":"s","e":[18446744073709551615,-5,2.5,true,{}],"f":null})");
  EXPECT_TRUE(parse(out).has_value());
}

TEST(JsonWriter, MalformedUtf8NeverReachesTheOutput) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // the string's JSON text
  };
  // A bad byte is replaced on its own and scanning resumes at the next one, so a broken sequence
  // gives as many U+FFFD as it has bytes: `\xe2\x82` gives two and `\xf4\x90\x80\x80` four. The
  // literal `"a\x80" "b"` is split because `b` would otherwise be read as another hex digit.
  const Case kCases[] = {
      {"valid text of every length", "a\u00e9\u20ac\U0001F600", "\"a\u00e9\u20ac\U0001F600\""},
      {"a lone continuation byte", "a\x80" "b", "\"a\uFFFDb\""},
      {"a Latin-1 mailbox name", "Entw\xfcrfe", "\"Entw\uFFFDrfe\""},
      {"a sequence cut short at the end", "x\xe2\x82", "\"x\uFFFD\uFFFD\""},
      {"an overlong slash", "\xc0\xaf", "\"\uFFFD\uFFFD\""},
      {"an encoded surrogate", "\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"escapes beside a bad byte", "\"\xff\n", "\"\\\"\uFFFD\\n\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Writer w(out);
    // Uses the same text as key and value, so both places are checked for escaping and mending.
    w.begin_object().field(c.in, c.in).end_object();
    EXPECT_EQ(out, "{" + c.out + ":" + c.out + "}");
    // The strict reader takes what the writer wrote.
    EXPECT_TRUE(parse(out).has_value()) << out;
  }
  // Stored JSON text passed through raw() is mended the same way, its structure untouched.
  std::string out;
  Writer w(out);
  // `raw` still takes part in comma handling but does not quote or escape its argument, so the
  // inner brackets and quotes arrive as structure. Only the byte `\xfc` is replaced.
  w.begin_array().raw("[\"INBOX\",\"Entw\xfcrfe\"]").end_array();
  EXPECT_EQ(out, "[[\"INBOX\",\"Entw\uFFFDrfe\"]]");
  EXPECT_TRUE(parse(out).has_value());
}

TEST(JsonWriter, Rfc3339InstantsUseTheNeededFractionDigits) {
  using namespace std::chrono;
  const auto base = sys_days{2024y / May / 1} + 9h + 30min;
  struct Case {
    SysNanos t;
    std::string_view want;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 250us is 250000 ns, not a
  // whole number of milliseconds, hence `.000250`. For -1 ns the split rounds down to second -1
  // with 999999999 ns left, which gives the last second of 1969 and not a negative fraction.
  const Case cases[] = {
      {base, "2024-05-01T09:30:00Z"},
      {base + 250ms, "2024-05-01T09:30:00.250Z"},
      {base + 250us, "2024-05-01T09:30:00.000250Z"},
      {base + 1ns, "2024-05-01T09:30:00.000000001Z"},
      {SysNanos{} - 1ns, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339_auto(c.t), c.want);
  }
  EXPECT_EQ(format_rfc3339_auto_ms(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_auto_ms(-1), "1969-12-31T23:59:59.999Z");
  // This instant is about 2.5e20 ns, too large for a 64-bit count, so the millisecond function
  // must not convert to nanoseconds first. Years beyond 9999 carry a plus sign.
  EXPECT_EQ(format_rfc3339_auto_ms(253402300800000), "+10000-01-01T00:00:00Z");
  // One millisecond before the start of year 0 falls in year -1, written with a sign and four
  // digits.
  EXPECT_EQ(format_rfc3339_auto_ms(-62167219200001), "-0001-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace orlin::core::json
