#include "protocol/json.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

// The doubles nearest to 10^0 .. 10^308, written as literals so the compiler
// rounds each one correctly. A number's value is its integer significand
// times or divided by one of these, in one operation.
constexpr double POW10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22, 1e23,
    1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47,
    1e48, 1e49, 1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69, 1e70, 1e71,
    1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79, 1e80, 1e81, 1e82, 1e83,
    1e84, 1e85, 1e86, 1e87, 1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95,
    1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107,
    1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131,
    1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143,
    1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167,
    1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191,
    1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203,
    1e204, 1e205, 1e206, 1e207, 1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215,
    1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227,
    1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251,
    1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263,
    1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275,
    1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287,
    1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};
constexpr int POW10_MAX = 308;

constexpr const char* EOF_VALUE = "EOF while parsing a value";
constexpr const char* EOF_LIST = "EOF while parsing a list";
constexpr const char* EOF_OBJECT = "EOF while parsing an object";
constexpr const char* EOF_STRING = "EOF while parsing a string";
constexpr const char* EXPECTED_VALUE = "expected value";
constexpr const char* EXPECTED_IDENT = "expected ident";
constexpr const char* EXPECTED_COLON = "expected `:`";
constexpr const char* EXPECTED_LIST_COMMA = "expected `,` or `]`";
constexpr const char* EXPECTED_OBJECT_COMMA = "expected `,` or `}`";
constexpr const char* KEY_NOT_STRING = "key must be a string";
constexpr const char* TRAILING_COMMA = "trailing comma";
constexpr const char* INVALID_NUMBER = "invalid number";
constexpr const char* NUMBER_OUT_OF_RANGE = "number out of range";
constexpr const char* INVALID_ESCAPE = "invalid escape";
constexpr const char* CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr const char* LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr const char* TRAILING_CHARACTERS = "trailing characters";
constexpr const char* RECURSION_LIMIT = "recursion limit exceeded";

// One pass over the text. Every defect is reported at the byte that reveals
// it: `position` is the index just after that byte, or the text's length when
// the text ends too early. `pos` is the next byte to read.
struct Parser {
  std::string_view text;
  std::size_t pos = 0;
  int depth = JSON_NESTING_LIMIT;
  JsonError error;
};

bool fail(Parser& p, const char* description, std::size_t position) {
  p.error = JsonError{description, position};
  return false;
}

bool at_end(const Parser& p) { return p.pos == p.text.size(); }
char peek(const Parser& p) { return p.text[p.pos]; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int digit_value(char c) { return c - '0'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// JSON white space between tokens: space, tab, line feed, carriage return.
void skip_white_space(Parser& p) {
  while (!at_end(p)) {
    char c = peek(p);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++p.pos;
  }
}

bool parse_value(Parser& p, JsonValue& out);

// The rest of true, false or null after its first letter.
bool parse_literal(Parser& p, std::string_view rest) {
  for (char expected : rest) {
    if (at_end(p)) return fail(p, EOF_VALUE, p.text.size());
    if (p.text[p.pos++] != expected) return fail(p, EXPECTED_IDENT, p.pos);
  }
  return true;
}

// Adds digit d to the significand while it fits in 64 bits. Once a digit does
// not fit, the significand is full and takes no further digit.
bool take_digit(std::uint64_t& significand, bool& full, int d) {
  if (!full && significand <= (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) {
    significand = significand * 10 + static_cast<std::uint64_t>(d);
    return true;
  }
  full = true;
  return false;
}

// A number, from its first byte ('-' or a digit). The decimal digits go into
// a 64-bit significand; integer digits beyond it raise the decimal exponent,
// fraction digits beyond it are ignored. The value is the significand's
// nearest double times (or divided by) one table power of ten, sign last.
// An integer that fits in 64 bits thus becomes its nearest double.
bool parse_number(Parser& p, double& out) {
  const std::string_view s = p.text;
  bool negative = false;
  if (peek(p) == '-') {
    negative = true;
    ++p.pos;
  }
  if (at_end(p)) return fail(p, EOF_VALUE, s.size());

  std::uint64_t significand = 0;
  std::int64_t exponent = 0;  // bounded by the text's length
  bool full = false;
  char first = s[p.pos++];
  if (first == '0') {
    if (!at_end(p) && is_digit(peek(p))) return fail(p, INVALID_NUMBER, p.pos + 1);
  } else if (is_digit(first)) {
    significand = static_cast<std::uint64_t>(digit_value(first));
    while (!at_end(p) && is_digit(peek(p)))
      if (!take_digit(significand, full, digit_value(s[p.pos++]))) ++exponent;
  } else {
    return fail(p, INVALID_NUMBER, p.pos);
  }

  if (!at_end(p) && peek(p) == '.') {
    ++p.pos;
    if (at_end(p)) return fail(p, EOF_VALUE, s.size());
    if (!is_digit(peek(p))) return fail(p, INVALID_NUMBER, p.pos + 1);
    while (!at_end(p) && is_digit(peek(p)))
      if (take_digit(significand, full, digit_value(s[p.pos++]))) --exponent;
  }

  if (!at_end(p) && (peek(p) == 'e' || peek(p) == 'E')) {
    ++p.pos;
    bool positive_exponent = true;
    if (!at_end(p) && (peek(p) == '+' || peek(p) == '-')) positive_exponent = s[p.pos++] == '+';
    if (at_end(p)) return fail(p, EOF_VALUE, s.size());
    char c = s[p.pos++];
    if (!is_digit(c)) return fail(p, INVALID_NUMBER, p.pos);
    // The written exponent must stay within signed 32 bits. Beyond it a
    // positive exponent of a non-zero significand is out of range, and
    // anything else is zero.
    const std::int64_t limit = positive_exponent ? 2147483647 : 2147483648;
    std::int64_t written = digit_value(c);
    while (!at_end(p) && is_digit(peek(p))) {
      written = written * 10 + digit_value(s[p.pos++]);
      if (written > limit) {
        if (significand != 0 && positive_exponent) return fail(p, NUMBER_OUT_OF_RANGE, p.pos);
        while (!at_end(p) && is_digit(peek(p))) ++p.pos;
        out = negative ? -0.0 : 0.0;
        return true;
      }
    }
    exponent += positive_exponent ? written : -written;
  }

  double f = static_cast<double>(significand);
  for (;;) {
    if (exponent >= -POW10_MAX && exponent <= POW10_MAX) {
      if (exponent >= 0) {
        f *= POW10[exponent];
        if (std::isinf(f)) return fail(p, NUMBER_OUT_OF_RANGE, p.pos);
      } else {
        f /= POW10[-exponent];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent > 0) return fail(p, NUMBER_OUT_OF_RANGE, p.pos);
    f /= POW10[POW10_MAX];
    exponent += POW10_MAX;
  }
  out = negative ? -f : f;
  return true;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The four bytes after \u: all four must be there, then each must be a hex
// digit.
bool parse_hex4(Parser& p, std::uint32_t& unit) {
  if (p.text.size() - p.pos < 4) return fail(p, EOF_STRING, p.text.size());
  unit = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p.text[p.pos++]);
    if (h < 0) return fail(p, INVALID_ESCAPE, p.pos);
    unit = unit * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// After \u. A high surrogate must be followed by \u and a low surrogate; a
// low surrogate on its own, or a high one followed by anything else, fails.
// Every escape that passes these checks is a valid code point, so there is
// no separate failure for an invalid one.
bool parse_unicode_escape(Parser& p, std::string& out) {
  std::uint32_t unit = 0;
  if (!parse_hex4(p, unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(p, LONE_SURROGATE, p.pos);
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end(p)) return fail(p, EOF_STRING, p.text.size());
    if (p.text[p.pos++] != expected) return fail(p, END_OF_HEX_ESCAPE, p.pos);
  }
  std::uint32_t low = 0;
  if (!parse_hex4(p, low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail(p, LONE_SURROGATE, p.pos);
  append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  return true;
}

// A string's content, after its opening quotation mark, unescaped. The text
// is valid UTF-8 already, so bytes from 0x80 up are copied as they are.
bool parse_string(Parser& p, std::string& out) {
  const std::string_view s = p.text;
  for (;;) {
    std::size_t start = p.pos;
    while (!at_end(p)) {
      auto c = static_cast<unsigned char>(peek(p));
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++p.pos;
    }
    out.append(s.data() + start, p.pos - start);
    if (at_end(p)) return fail(p, EOF_STRING, s.size());
    char c = s[p.pos++];
    if (c == '"') return true;
    if (c != '\\') return fail(p, CONTROL_CHARACTER, p.pos);
    if (at_end(p)) return fail(p, EOF_STRING, s.size());
    char escape = s[p.pos++];
    switch (escape) {
      case '"': case '\\': case '/': out += escape; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!parse_unicode_escape(p, out)) return false;
        break;
      default: return fail(p, INVALID_ESCAPE, p.pos);
    }
  }
}

// Each opening bracket or brace takes one from the depth counter; the one
// that would bring it to 0 is refused before it is read.
bool enter_container(Parser& p) {
  if (--p.depth == 0) return fail(p, RECURSION_LIMIT, p.pos + 1);
  ++p.pos;
  return true;
}

// Between two elements or members: the comma and the white space after it.
// Fails at a closing bracket right after the comma, or at the text's end.
bool parse_separator(Parser& p, char close, const char* expected) {
  if (peek(p) != ',') return fail(p, expected, p.pos + 1);
  ++p.pos;
  skip_white_space(p);
  if (at_end(p)) return fail(p, EOF_VALUE, p.text.size());
  if (peek(p) == close) return fail(p, TRAILING_COMMA, p.pos + 1);
  return true;
}

bool parse_array(Parser& p, JsonArray& items) {
  if (!enter_container(p)) return false;
  for (bool first = true;; first = false) {
    skip_white_space(p);
    if (at_end(p)) return fail(p, EOF_LIST, p.text.size());
    if (peek(p) == ']') break;
    if (!first && !parse_separator(p, ']', EXPECTED_LIST_COMMA)) return false;
    if (!parse_value(p, items.emplace_back())) return false;
  }
  ++p.pos;
  ++p.depth;
  return true;
}

// Of members with equal keys only the last stays, where it stood.
void keep_last_of_equal_keys(JsonObject& members) {
  if (members.size() < 2) return;
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
  std::vector<bool> replaced(members.size(), false);
  bool any = false;
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (members[order[i]].first == members[order[i + 1]].first) {
      replaced[order[i]] = true;
      any = true;
    }
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!replaced[i]) members[kept++] = std::move(members[i]);
  members.resize(kept);
}

bool parse_object(Parser& p, JsonObject& members) {
  if (!enter_container(p)) return false;
  for (bool first = true;; first = false) {
    skip_white_space(p);
    if (at_end(p)) return fail(p, EOF_OBJECT, p.text.size());
    if (peek(p) == '}') break;
    if (!first && !parse_separator(p, '}', EXPECTED_OBJECT_COMMA)) return false;
    if (peek(p) != '"') return fail(p, KEY_NOT_STRING, p.pos + 1);
    ++p.pos;
    auto& member = members.emplace_back();
    if (!parse_string(p, member.first)) return false;
    skip_white_space(p);
    if (at_end(p)) return fail(p, EOF_OBJECT, p.text.size());
    if (peek(p) != ':') return fail(p, EXPECTED_COLON, p.pos + 1);
    ++p.pos;
    if (!parse_value(p, member.second)) return false;
  }
  ++p.pos;
  ++p.depth;
  keep_last_of_equal_keys(members);
  return true;
}

bool parse_value(Parser& p, JsonValue& out) {
  skip_white_space(p);
  if (at_end(p)) return fail(p, EOF_VALUE, p.text.size());
  char c = peek(p);
  switch (c) {
    case 'n':
      ++p.pos;
      return parse_literal(p, "ull");
    case 't':
      ++p.pos;
      out.data = true;
      return parse_literal(p, "rue");
    case 'f':
      ++p.pos;
      out.data = false;
      return parse_literal(p, "alse");
    case '"':
      ++p.pos;
      return parse_string(p, out.data.emplace<std::string>());
    case '[': return parse_array(p, out.data.emplace<JsonArray>());
    case '{': return parse_object(p, out.data.emplace<JsonObject>());
    default:
      if (c == '-' || is_digit(c)) return parse_number(p, out.data.emplace<double>());
      return fail(p, EXPECTED_VALUE, p.pos + 1);
  }
}

}  // namespace

std::variant<JsonValue, JsonError> parse_json(std::string_view text) {
  Parser p;
  p.text = text;
  JsonValue value;
  if (!parse_value(p, value)) return std::move(p.error);
  skip_white_space(p);
  if (!at_end(p)) return JsonError{TRAILING_CHARACTERS, p.pos + 1};
  return value;
}

// Line: 1 + line feeds before the position. Column: bytes between the last
// line feed before the position (or the start) and the position.
std::string json_error_text(const JsonError& error, std::string_view text) {
  std::size_t position = std::min(error.position, text.size());
  std::string_view before = text.substr(0, position);
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  std::size_t last_feed = before.rfind('\n');
  std::size_t column = last_feed == std::string_view::npos ? position : position - last_feed - 1;
  return error.description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

const JsonValue* json_member(const JsonValue& value, std::string_view key) {
  const auto* members = std::get_if<JsonObject>(&value.data);
  if (!members) return nullptr;
  for (const auto& member : *members)
    if (member.first == key) return &member.second;
  return nullptr;
}
