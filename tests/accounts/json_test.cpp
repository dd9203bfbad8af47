// The JSON subset reader and escaper: JSONTestSuite's parsing cases, the
// subset's own edge cases, and the escape round trip.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "accounts/json.h"
#include "support/process.h"

namespace krv {
namespace {

using namespace std::string_literals;

// The only suite files that are flat objects of string values, with the
// members a standard JSON parser reads from them.
const std::map<std::string, JsonStringObject> kSuiteObjects = {
    {"y_object.json", {{"asd", "sdf"}, {"dfg", "fgh"}}},
    {"y_object_basic.json", {{"asd", "sdf"}}},
    {"y_object_empty.json", {}},
    {"y_object_string_unicode.json", {{"title", "Полтора Землекопа"}}},
    {"y_object_with_newlines.json", {{"a", "b"}}},
};
// Valid JSON that the subset refuses on purpose: duplicate keys.
const char* const kRefusedOnPurpose[] = {"y_object_duplicated_key.json",
                                         "y_object_duplicated_key_and_value.json"};

// Each file found is parsed, and the map alone decides the expected result. A file missing from
// the map must be refused even if it is valid JSON, such as a bare array or an object holding a
// number.
TEST(JsonSuite, AcceptsExactlyTheFlatStringObjects) {
  const std::filesystem::path dir = std::filesystem::path(KRV_TEST_DATA_DIR) /
                                    "JSONTestSuite" / "test_parsing";
  std::map<char, int> seen;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string text = test::ReadFile(entry.path().string());
    // The first letter of a suite file name gives its class: y must be accepted by a full parser,
    // n must be rejected, and i is left to the implementation. Here the letter is only tallied for
    // the totals below and does not affect the expected outcome.
    ++seen[name[0]];
    JsonStringObject members;
    const bool ok = ParseJsonStringObject(text, members);
    const auto expected = kSuiteObjects.find(name);
    if (expected == kSuiteObjects.end()) {
      EXPECT_FALSE(ok) << name << " is outside the subset but was accepted";
      continue;
    }
    ++accepted;
    EXPECT_TRUE(ok) << name;
    EXPECT_EQ(members, expected->second) << name;
  }
  // These totals prove that the whole suite was read. With an empty directory the loop would check
  // nothing and pass without a word. Updating the suite data means updating these numbers too.
  EXPECT_EQ(seen['y'], 95);
  EXPECT_EQ(seen['n'], 188);
  EXPECT_EQ(seen['i'], 35);
  // Catches a map entry whose file is not in the directory: it would never be looked up, so
  // accepted would stay at 4 instead of 5.
  EXPECT_EQ(accepted, static_cast<int>(kSuiteObjects.size()));
  // Only existence is checked here, because the loop above has already required the refusal of
  // these names by not finding them in the map. A renamed file would otherwise leave the
  // duplicate-key rule untested by the suite.
  for (const char* name : kRefusedOnPurpose) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
}

struct ObjectCase {
  const char* what;
  std::string text;
  bool ok;
  JsonStringObject members;
};

TEST(ParseJsonStringObject, EdgeCases) {
  const ObjectCase cases[] = {
      {"empty object", "{}", true, {}},
      {"whitespace around and inside", " \t\r\n{ \n\t\r}\r\n\t ", true, {}},
      {"empty text", "", false, {}},
      {"spaces only", "   ", false, {}},
      {"array", "[]", false, {}},
      {"lone brace", "{", false, {}},
      {"two members", R"({"a":"1","b":"2"})", true, {{"a", "1"}, {"b", "2"}}},
      {"spread out", " { \"b\" :\t\"2\" ,\n\"a\"\r:\"1\" } ", true, {{"a", "1"}, {"b", "2"}}},
      {"empty key and value", R"({"":""})", true, {{"", ""}}},
      {"trailing comma", R"({"a":"1",})", false, {}},
      {"missing comma", R"({"a":"1" "b":"2"})", false, {}},
      {"duplicate key", R"({"a":"1","a":"2"})", false, {}},
      {"missing colon", R"({"a" "1"})", false, {}},
      {"unquoted key", R"({a:"1"})", false, {}},
      {"number", R"({"a":1})", false, {}},
      {"true", R"({"a":true})", false, {}},
      {"null", R"({"a":null})", false, {}},
      {"nested object", R"({"a":{"b":"c"}})", false, {}},
      {"array value", R"({"a":["b"]})", false, {}},
      {"trailing space", R"({"a":"x"} )", true, {{"a", "x"}}},
      {"trailing byte", R"({"a":"x"}x)", false, {}},
      {"second object", R"({"a":"x"}{})", false, {}},
      {"stray comma", R"({"a":"x"},)", false, {}},
      {"trailing zero byte", "{\"a\":\"x\"}\0"s, false, {}},
      {"unclosed", R"({"a":"x")", false, {}},
      {"unterminated string", R"({"a":"x)", false, {}},
      {"raw line feed", "{\"a\":\"x\ny\"}", false, {}},
      {"raw tab", "{\"a\":\"x\ty\"}", false, {}},
      {"raw zero byte", "{\"a\":\"x\0y\"}"s, false, {}},
      {"escaped line feed and tab", R"({"a":"x\ny\tz"})", true, {{"a", "x\ny\tz"}}},
      {"every short escape", R"({"a":"\"\\\/\b\f\n\r\t"})", true, {{"a", "\"\\/\b\f\n\r\t"}}},
      {"two-byte escape", R"({"a":"\u00e9"})", true, {{"a", "\xC3\xA9"}}},
      {"three-byte escape, upper case", R"({"a":"\u20AC"})", true, {{"a", "\xE2\x82\xAC"}}},
      {"mixed-case digits", R"({"a":"\u00Ea"})", true, {{"a", "\xC3\xAA"}}},
      {"escaped zero byte", R"({"a":"x\u0000y"})", true, {{"a", "x\0y"s}}},
      {"escaped key", R"({"\u0061":"b"})", true, {{"a", "b"}}},
      {"range ends", R"({"a":"\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff"})", true,
       {{"a", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"}}},
      {"surrogate pair", R"({"a":"\ud83d\ude00"})", false, {}},
      {"lowest surrogate", R"({"a":"\uD800"})", false, {}},
      {"highest surrogate", R"({"a":"\uDFFF"})", false, {}},
      {"short \\u escape", R"({"a":"\u12"})", false, {}},
      {"non-hex digit", R"({"a":"\u12g4"})", false, {}},
      {"text ends in \\u", R"({"a":"\u12)", false, {}},
      {"text ends after backslash", R"({"a":"\)", false, {}},
      {"unknown escape", R"({"a":"\x41"})", false, {}},
      {"escaped apostrophe", R"({"a":"\'"})", false, {}},
      {"raw UTF-8", R"({"a":"não"})", true, {{"a", "não"}}},
      {"bytes that are not UTF-8", "{\"a\":\"\xff\xfe\x80\"}", true, {{"a", "\xff\xfe\x80"}}},
      {"raw delete", "{\"a\":\"\x7f\"}", true, {{"a", "\x7f"}}},
      {"form feed between tokens", "{\f}", false, {}},
      {"vertical tab between tokens", "{\"a\":\v\"b\"}", false, {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, {}},
  };
  for (const ObjectCase& c : cases) {
    // The map starts with a leftover entry so that a successful parse must replace the old
    // contents, not add to them: "{}" has to leave it empty.
    JsonStringObject members = {{"left", "over"}};
    const bool ok = ParseJsonStringObject(c.text, members);
    EXPECT_EQ(ok, c.ok) << c.what;
    // Members are compared only after an expected success. What a failed parse leaves in the map
    // is not pinned down, so callers should not rely on it.
    if (ok && c.ok) {
      EXPECT_EQ(members, c.members) << c.what;
    }
  }
}

TEST(ParseObjectAt, StopsJustAfterTheClosingBrace) {
  JsonCursor cursor(" \n{\"a\":\"b\"} ,{}");
  JsonStringObject members;
  ASSERT_TRUE(ParseObjectAt(cursor, members));
  // The space and line feed take offsets 0 and 1, the object runs from 2 to 10, and the cursor
  // rests on 11. The rest, " ,{}", is left unread for the caller, unlike ParseJsonStringObject,
  // which refuses trailing text.
  EXPECT_EQ(cursor.pos, 11u);
  EXPECT_EQ(members, (JsonStringObject{{"a", "b"}}));
}

TEST(ParseString, SkipsLeadingWhitespaceAndStopsAfterTheQuote) {
  JsonCursor cursor("\t \"a\\\"b\"x");
  std::string out = "stale";
  ASSERT_TRUE(cursor.ParseString(out));
  EXPECT_EQ(out, "a\"b");
  // The opening quote is at offset 2, the escaped one at 5 and the closing one at 7, so the cursor
  // ends at 8, on the x. The escaped quote must not end the string, and "stale" must be gone from
  // the output.
  EXPECT_EQ(cursor.pos, 8u);
  // Two ways to find no opening quote: another character after the blanks, and the end of the
  // text. The second must fail without reading past the end.
  JsonCursor not_a_string("  x");
  EXPECT_FALSE(not_a_string.ParseString(out));
  JsonCursor nothing(" ");
  EXPECT_FALSE(nothing.ParseString(out));
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlBytes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain/text", "plain/text"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01", "\\u0001"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"\0"s, "\\u0000"},
      {"\x0b", "\\u000b"},
      {"\x7f\x80\xff não", "\x7f\x80\xff não"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

TEST(JsonEscape, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string literal(1, '"');
  // Doubling the 256 bytes also puts 0xff directly before 0x00, so both ends of the range are
  // tried in mid-string. Quotes, backslashes and control bytes must be escaped here, or the reader
  // would stop early or refuse the text.
  literal += JsonEscape(all + all);
  literal.push_back('"');
  JsonCursor cursor(literal);
  std::string back;
  ASSERT_TRUE(cursor.ParseString(back));
  EXPECT_EQ(back, all + all);
  // Being at the end shows that the quote added last was the one that closed the string, with
  // nothing left behind it.
  EXPECT_TRUE(cursor.AtEnd());
}

}  // namespace
}  // namespace krv
