/*
 * Checks the JSON helpers against fixed expected text: format_real against Python's float repr,
 * dump_json in its default, indented and sorted-compact forms with and without ASCII escaping, the
 * strict typed getters over parse_json, and the streaming JsonLineWriter, whose one-line output is
 * cross-checked by re-parsing it and dumping it through the tree writer.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform {
namespace {

// Expected texts follow Python's float repr: the shortest digits that read back to the same
// double, a trailing .0 for whole values, and exponent form from 1e16 up and below 1e-4, with at
// least two exponent digits (1e-05).
TEST(FormatReal, MatchesPythonRepr) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.0, "-2.0"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345.6, "123456789012345.6"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {1e100, "1e+100"},
      {1700000000.123, "1700000000.123"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real(c.value), c.text) << c.text;
}

TEST(DumpJson, PythonFormsByteForByte) {
  // Keys keep insertion order, so b comes before a in every form but the sorted one; the string
  // holds a two-byte and a four-byte UTF-8 character.
  OrderedJson doc = {{"b", 1}, {"a", {1.0, "\xc3\xa9\xf0\x9f\x98\x80", true, nullptr}}, {"c", OrderedJson::object()}};
  // By default the separators are ", " and ": " and non-ASCII is escaped, the character beyond the
  // Basic Multilingual Plane as a UTF-16 surrogate pair.
  EXPECT_EQ(dump_json(doc), "{\"b\": 1, \"a\": [1.0, \"\\u00e9\\ud83d\\ude00\", true, null], \"c\": {}}");
  // The indented form still writes an empty object on one line as {}.
  EXPECT_EQ(dump_json(doc, pretty2_ascii()),
            "{\n  \"b\": 1,\n  \"a\": [\n    1.0,\n    \"\\u00e9\\ud83d\\ude00\",\n    true,\n    null\n  ],\n  \"c\": {}\n}");
  EXPECT_EQ(dump_json(doc, compact_sorted_ascii()),
            "{\"a\":[1.0,\"\\u00e9\\ud83d\\ude00\",true,null],\"b\":1,\"c\":{}}");
  DumpOptions raw;
  raw.ensure_ascii = false;
  // With ensure_ascii off, UTF-8 and DEL pass through unescaped while the quote, the newline and
  // other control characters are still escaped.
  EXPECT_EQ(dump_json(OrderedJson("\xc3\xa9\x7f\"\n\x01"), raw), "\"\xc3\xa9\x7f\\\"\\n\\u0001\"");
  EXPECT_EQ(dump_json(OrderedJson("\x7f")), "\"\\u007f\"");
  // A lone UTF-8 lead byte cannot be encoded and makes dump_json throw.
  EXPECT_THROW(dump_json(OrderedJson(std::string("\xc3"))), std::invalid_argument);
}

TEST(StrictRead, TypesAreNotConfused) {
  auto doc = parse_json(R"({"i": 1, "b": true, "r": 1.0, "s": "x", "big": 18446744073709551615})");
  ASSERT_TRUE(doc);
  // get_int accepts only a JSON integer: the bool, the real 1.0, the value 2^64-1 and a missing
  // key each give an empty result rather than a conversion.
  EXPECT_EQ(get_int(*doc, "i"), 1);
  EXPECT_FALSE(get_int(*doc, "b"));
  EXPECT_FALSE(get_int(*doc, "r"));
  EXPECT_FALSE(get_int(*doc, "big"));
  EXPECT_FALSE(get_int(*doc, "missing"));
  EXPECT_FALSE(get_bool(*doc, "i"));
  EXPECT_EQ(get_string(*doc, "s"), "x");
  EXPECT_FALSE(get_string(*doc, "i"));
  // Parsing is strict: a trailing comma or empty input gives no document instead of throwing.
  EXPECT_FALSE(parse_json("{\"a\": 1,}"));
  EXPECT_FALSE(parse_json(""));
}

TEST(JsonLineWriter, WritesTheOneLineFormByteForByte) {
  std::string out;
  JsonLineWriter w(out);
  // Each call appends to out at once and returns the writer, so calls chain; commas and the ": "
  // after keys are placed by the writer from what came before.
  w.begin_object().key("version").integer(1).key("seq").integer(-7);
  w.key("entries").begin_object();
  w.key("\xc3\xa9t\xc3\xa9").begin_object().key("mtime").real(1000000000000000.0);
  w.key("size").real(1e16).key("q").string("a\"b\\\n\x7f").end_object();
  // raw_member inserts a whole member text as given and raw a whole value; the writer still adds
  // the separators around them.
  w.raw_member("\"cached\": [1]").key("empty").begin_object().end_object();
  w.end_object();
  w.key("log").begin_array().begin_array().integer(3).string("x").end_array();
  w.raw("[4, \"y\"]").boolean(true).null().begin_array().end_array().end_array();
  w.end_object();
  // The writer leaves non-ASCII and DEL unescaped, which is why the cross-check below dumps with
  // ensure_ascii off.
  EXPECT_EQ(out,
            "{\"version\": 1, \"seq\": -7, \"entries\": {\"\xc3\xa9t\xc3\xa9\": {\"mtime\": "
            "1000000000000000.0, \"size\": 1e+16, \"q\": \"a\\\"b\\\\\\n\x7f\"}, \"cached\": [1], "
            "\"empty\": {}}, \"log\": [[3, \"x\"], [4, \"y\"], true, null, []]}");
  // The same document through the tree writer, as a cross-check of the form.
  OrderedJson tree = OrderedJson::parse(out);
  DumpOptions one_line;
  one_line.ensure_ascii = false;
  EXPECT_EQ(dump_json(tree, one_line), out);

  std::string bad;
  JsonLineWriter wb(bad);
  // A string that is not valid UTF-8 throws here, as it does in dump_json.
  EXPECT_THROW(wb.string("\xc3"), std::invalid_argument);
}

}  // namespace
}  // namespace platform
