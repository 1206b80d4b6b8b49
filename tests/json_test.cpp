// The JSON reader: values, the error description and position of every kind
// of defect, the nesting limit, and the exact double each number becomes.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>

#include "protocol/json.h"

namespace {

std::string error_text(const std::string& text) {
  auto result = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&result)) return json_error_text(*error, text);
  return "(parsed)";
}

JsonValue parsed(const std::string& text) {
  auto result = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&result)) {
    ADD_FAILURE() << text << ": " << json_error_text(*error, text);
    return {};
  }
  return std::get<JsonValue>(result);
}

// The value's content of type T; a test failure when it holds another type.
template <class T>
const T& as(const JsonValue& value) {
  static const T none{};
  const T* content = std::get_if<T>(&value.data);
  if (!content) ADD_FAILURE() << "value holds alternative " << value.data.index();
  return content ? *content : none;
}

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

struct ErrorCase {
  std::string text;
  std::string expected;  // description " at line L column C"
};

// Each defect is reported just after the byte that reveals it, or at the
// text's length when the text ends too early. These tables fix that byte for
// every kind of defect.
const ErrorCase ERROR_CASES[] = {
    // The text ends where something must still come.
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"[1 ", "EOF while parsing a list at line 1 column 3"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
    {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"{\"ab", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\", "EOF while parsing a string at line 1 column 3"},
    // ... inside a literal or a number.
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"nul", "EOF while parsing a value at line 1 column 3"},
    {"f", "EOF while parsing a value at line 1 column 1"},
    {"[fals", "EOF while parsing a value at line 1 column 5"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+", "EOF while parsing a value at line 1 column 3"},
    {"[1E-", "EOF while parsing a value at line 1 column 4"},
    // ... inside a \u escape: the four bytes after \u must all be there.
    {"\"\\u", "EOF while parsing a string at line 1 column 3"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
    {"\"\\uG\"", "EOF while parsing a string at line 1 column 5"},
    {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
    {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
    {"\"\\uD800\\u", "EOF while parsing a string at line 1 column 9"},
    {"\"\\uD800\\uDC0", "EOF while parsing a string at line 1 column 12"},

    // A byte that cannot begin a value, at its first byte.
    {"]", "expected value at line 1 column 1"},
    {"}", "expected value at line 1 column 1"},
    {",", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"[1,,2]", "expected value at line 1 column 4"},
    {"{\"a\":}", "expected value at line 1 column 6"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"'a'", "expected value at line 1 column 1"},
    {"True", "expected value at line 1 column 1"},
    {"NaN", "expected value at line 1 column 1"},
    {"Infinity", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},      // byte order mark
    {"\xC3\xA9", "expected value at line 1 column 1"},            // é
    {"[\f1]", "expected value at line 1 column 2"},               // form feed is not JSON white space
    {"[\v1]", "expected value at line 1 column 2"},
    {"[\xC2\xA0" "1]", "expected value at line 1 column 2"},       // U+00A0
    {"[\xE3\x80\x80" "1]", "expected value at line 1 column 2"},   // U+3000

    // A misspelt literal, just after the first wrong byte.
    {"trUe", "expected ident at line 1 column 3"},
    {"tx", "expected ident at line 1 column 2"},
    {"nulL", "expected ident at line 1 column 4"},
    {"fals3", "expected ident at line 1 column 5"},
    {"[nil]", "expected ident at line 1 column 3"},
    {"t\xC3\xA9", "expected ident at line 1 column 2"},

    // Object syntax: at the byte that stands where ':' , ',' or '}' or a key must.
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\",1}", "expected `:` at line 1 column 5"},
    {"{\"a\"}", "expected `:` at line 1 column 5"},
    {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
    {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
    {"{\"a\":1:", "expected `,` or `}` at line 1 column 7"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{,}", "key must be a string at line 1 column 2"},
    {"{a:1}", "key must be a string at line 1 column 2"},
    {"{'a':1}", "key must be a string at line 1 column 2"},
    {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1 , }", "trailing comma at line 1 column 10"},

    // Array syntax.
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    {"[1:2]", "expected `,` or `]` at line 1 column 3"},
    {"[\"a\"\"b\"]", "expected `,` or `]` at line 1 column 5"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[[],]", "trailing comma at line 1 column 5"},

    // Numbers. A leading zero is refused at the digit after it; a sign,
    // point or exponent without a digit at the byte that should be one.
    {"01", "invalid number at line 1 column 2"},
    {"00", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"[01]", "invalid number at line 1 column 3"},
    {"-a", "invalid number at line 1 column 2"},
    {"-.5", "invalid number at line 1 column 2"},
    {"[-]", "invalid number at line 1 column 3"},
    {"1.e5", "invalid number at line 1 column 3"},
    {"1.x", "invalid number at line 1 column 3"},
    {"[1.]", "invalid number at line 1 column 4"},
    {"1ex", "invalid number at line 1 column 3"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e+-1", "invalid number at line 1 column 4"},
    // Too large for a double: just after the number's last byte ...
    {"1e309", "number out of range at line 1 column 5"},
    {"-1e309", "number out of range at line 1 column 6"},
    {"[1e309]", "number out of range at line 1 column 6"},
    {"1.7976931348623158e308", "number out of range at line 1 column 22"},
    {"1e2147483647", "number out of range at line 1 column 12"},
    {"0.1e310", "number out of range at line 1 column 7"},
    {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
    // ... or, when the written exponent leaves 32 bits, just after the digit
    // at which it did.
    {"1e99999999999", "number out of range at line 1 column 12"},
    {"[1e2147483648]", "number out of range at line 1 column 13"},
    {"-0.5e+30000000000", "number out of range at line 1 column 16"},

    // Escapes. A \u escape with a non-hex byte among its four, just after
    // that byte.
    {"\"\\x\"", "invalid escape at line 1 column 3"},
    {"\"\\U0041\"", "invalid escape at line 1 column 3"},
    {"\"\\'\"", "invalid escape at line 1 column 3"},
    {"\"\\\xC3\xA9\"", "invalid escape at line 1 column 3"},
    {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
    {"\"\\uG000\"", "invalid escape at line 1 column 4"},
    {"\"\\u 123\"", "invalid escape at line 1 column 4"},
    {"\"\\u123\"}", "invalid escape at line 1 column 7"},
    {"\"\\uD800\\uG000\"", "invalid escape at line 1 column 10"},
    // A high surrogate not followed by \u: just after the byte in its place.
    {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
    {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
    {"\"\\uDBFF\\\\\"", "unexpected end of hex escape at line 1 column 9"},
    // A low surrogate alone, or a high one paired with a non-low one: just
    // after the fourth hex digit.
    {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uDFFF\"", "lone leading surrogate in hex escape at line 1 column 7"},
    {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"\"\\uDBFF\\uE000\"", "lone leading surrogate in hex escape at line 1 column 13"},

    // A raw control character inside a string (keys too), just after it.
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
    {"[\"\x1F\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {std::string("{\"a\0\":1}", 8), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
    {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},

    // Anything but JSON white space after the value, at its first byte.
    {"{} {}", "trailing characters at line 1 column 4"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"[]]", "trailing characters at line 1 column 3"},
    {"nullx", "trailing characters at line 1 column 5"},
    {"\"a\"\"b\"", "trailing characters at line 1 column 4"},
    {"0x10", "trailing characters at line 1 column 2"},
    {"1.5.3", "trailing characters at line 1 column 4"},
    {"-0-", "trailing characters at line 1 column 3"},
    {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
    {"{}\n\n x", "trailing characters at line 3 column 2"},

    // Line and column count bytes; a line feed starts a new line.
    {"[\n1,\n]", "trailing comma at line 3 column 1"},
    {"\n\n]", "expected value at line 3 column 1"},
    {"{\r\n\"a\" 1}", "expected `:` at line 2 column 5"},
    {"[\"\xE4\xB8\xAD\xE6\x96\x87\",x]", "expected value at line 1 column 11"},
};

TEST(JsonErrors, DescriptionAndPositionOfEachDefect) {
  for (const auto& c : ERROR_CASES) EXPECT_EQ(error_text(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonErrors, NestingStopsAt127Levels) {
  EXPECT_EQ(as<JsonArray>(parsed(repeat("[", 127) + repeat("]", 127))).size(), 1u);
  EXPECT_EQ(as<JsonObject>(parsed(repeat("{\"a\":", 127) + "1" + repeat("}", 127))).size(), 1u);
  EXPECT_EQ(error_text(repeat("[", 128) + repeat("]", 128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_text(repeat("[", 127)), "EOF while parsing a list at line 1 column 127");
  // The 128th container, an object after 127 arrays, at its opening brace.
  EXPECT_EQ(error_text(repeat("[", 127) + "{}" + repeat("]", 127)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_text(repeat("{\"a\":", 128)), "recursion limit exceeded at line 1 column 636");
  // Closing a container gives its level back: siblings 127 deep each parse.
  std::string deep = repeat("[", 126) + repeat("]", 126);
  EXPECT_EQ(as<JsonArray>(parsed("[" + deep + "," + deep + "," + deep + "]")).size(), 3u);
}

TEST(JsonErrors, HostileNestingNeverRecursesPastTheLimit) {
  EXPECT_EQ(error_text(std::string(10'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // Two containers per piece: the 128th is the bracket of the 64th piece.
  EXPECT_EQ(error_text(repeat("{\"\":[", 5'000'000)), "recursion limit exceeded at line 1 column 320");
}

TEST(JsonValues, EveryKind) {
  JsonValue v = parsed(" [ null , true,false ,-1.5, \"s\" ,[ ] ,{ } ,{\"k\" : [0]} ]\r\n\t");
  const JsonArray& items = as<JsonArray>(v);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(items[0].data));
  EXPECT_TRUE(as<bool>(items[1]));
  EXPECT_FALSE(as<bool>(items[2]));
  EXPECT_EQ(as<double>(items[3]), -1.5);
  EXPECT_EQ(as<std::string>(items[4]), "s");
  EXPECT_TRUE(as<JsonArray>(items[5]).empty());
  EXPECT_TRUE(as<JsonObject>(items[6]).empty());
  const JsonValue* k = json_member(items[7], "k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(as<double>(as<JsonArray>(*k).at(0)), 0.0);
  EXPECT_EQ(json_member(v, "k"), nullptr);  // not an object
}

TEST(JsonValues, StringsAreUnescapedToUtf8) {
  EXPECT_EQ(as<std::string>(parsed(R"("\"\\\/\b\f\n\r\t")")), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(as<std::string>(parsed(R"("\u0041\u00e9\u4E2D\uD83D\uDE00\uDBFF\uDFFF")")),
            "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(as<std::string>(parsed(R"("a\u0000b")")), std::string("a\0b", 3));
  // Raw UTF-8, DEL and a solidus pass as they are.
  EXPECT_EQ(as<std::string>(parsed("\"\xE4\xB8\xAD/\x7F\"")), "\xE4\xB8\xAD/\x7F");
  EXPECT_EQ(as<JsonObject>(parsed("{\"\":1}")).at(0).first, "");
}

TEST(JsonValues, LastOfDuplicateKeysWins) {
  JsonValue v = parsed(R"({"a":1,"b":2,"a":3,"c":{"x":1},"c":{"y":2},"a":4})");
  ASSERT_EQ(as<JsonObject>(v).size(), 3u);
  EXPECT_EQ(as<double>(*json_member(v, "a")), 4.0);
  EXPECT_EQ(as<double>(*json_member(v, "b")), 2.0);
  // The later object replaces the earlier one; they are not merged.
  const JsonValue* c = json_member(v, "c");
  EXPECT_EQ(json_member(*c, "x"), nullptr);
  EXPECT_EQ(as<double>(*json_member(*c, "y")), 2.0);
  // Keys compare as bytes.
  JsonValue cases = parsed(R"({"op":1,"Op":2,"op ":3})");
  EXPECT_EQ(as<JsonObject>(cases).size(), 3u);
  EXPECT_EQ(as<double>(*json_member(cases, "op")), 1.0);
}

struct NumberCase {
  std::string text;
  std::uint64_t bits;
};

// The double each number becomes, as bits. The value is the 64-bit
// significand's nearest double, times or divided by one table power of ten.
// Where that differs from the correctly rounded value, the comment says so.
const NumberCase NUMBER_CASES[] = {
    {"0", 0x0000000000000000},
    {"-0", 0x8000000000000000},
    {"1", 0x3ff0000000000000},
    {"-1.5e-1", 0xbfc3333333333333},
    {"1E2", 0x4059000000000000},
    {"1e+2", 0x4059000000000000},
    {"0.25", 0x3fd0000000000000},
    {"0.3", 0x3fd3333333333333},
    {"2.9", 0x4007333333333333},
    {"1e22", 0x4480f0cf064dd592},
    {"1e23", 0x44b52d02c7e14af6},
    // Integers that fit in 64 bits: their nearest double, ties to even.
    {"9007199254740993", 0x4340000000000000},
    {"18446744073709551615", 0x43f0000000000000},
    {"-9223372036854775808", 0xc3e0000000000000},
    {"-18446744073709551615", 0xc3f0000000000000},
    // The same digits with a fraction go through the power of ten:
    // 90071992547409930 rounds to 90071992547409936, divided by 10 that is
    // 9007199254740993.6, which rounds to 9007199254740994 (correct: ...992).
    {"9007199254740993.0", 0x4340000000000001},
    // 9999999999999999 is a tie between 9999999999999998 and 10^16 and goes
    // to the even 10^16; 10^16 / 10^16 is exactly 1 (correct: the double
    // below 1). So feather or tolerance 0.9999999999999999 truncates to 1.
    {"0.9999999999999999", 0x3ff0000000000000},
    // Longer than the significand: the 21st integer digit raises the
    // exponent, later fraction digits are ignored.
    {"18446744073709551616", 0x43f0000000000000},
    {"587320478161116480663150048312", 0x461da6f073998065},   // correct: ...066
    {"0.1948757491186252760189555", 0x3fc8f1b0449fbe59},      // correct: ...058
    {"1" + std::string(400, '0') + "e-400", 0x3ff0000000000000},
    {"0." + std::string(399, '0') + "1e400", 0x3ff0000000000000},
    // Powers of ten beyond 10^22 are not exact in the table.
    {"123768769655718e44", 0x4bff8c49ff9881ef},               // correct: ...1ee
    {"1.7976931348623157e308", 0x7fefffffffffffff},
    // Below 10^-308 the value is first divided by 10^308.
    {"2.2250738585072014e-308", 0x0010000000000000},
    {"951892296987592e-317", 0x013a1c6a3f571baf},             // correct: ...bb0
    {"5e-324", 0x0000000000000001},
    {"2.4703282292062328e-324", 0x0000000000000000},          // correct: 0x1
    {"1e-400", 0x0000000000000000},
    // A written exponent beyond 32 bits: zero, sign kept.
    {"1e-99999999999", 0x0000000000000000},
    {"-1e-99999999999", 0x8000000000000000},
    {"0e99999999999", 0x0000000000000000},
    {"1e-2147483648", 0x0000000000000000},
    {"-0.0e+2147483648", 0x8000000000000000},
};

TEST(JsonNumbers, ExactDoubleOfEachNumber) {
  for (const auto& c : NUMBER_CASES) {
    double number = as<double>(parsed(c.text));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(number), c.bits) << "input: " << c.text << " value " << number;
  }
}

}  // namespace
