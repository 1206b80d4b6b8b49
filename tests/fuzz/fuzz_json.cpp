// The request intake: UTF-8 check, trimming, the JSON reader and
// parse_request, on any bytes.
//
// Properties:
// - is_valid_utf8 agrees with a plain code-point decoder, and the trimmed
//   text is what remains after dropping White_Space code points at both ends;
// - a parse error lies within the text and has a line and column;
// - a parsed document has unique keys in every object, and writing it out
//   again and reading that back gives the same document (numbers within a
//   few units in the last place: the reader is not correctly rounded);
// - parse_request never accepts an empty path.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_input.h"
#include "main/request_text.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"

namespace {

// Code points of strict UTF-8, or none.
std::optional<std::vector<std::uint32_t>> decode_utf8(std::string_view s) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : b >> 5 == 6 ? 2 : b >> 4 == 14 ? 3 : b >> 3 == 30 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return std::nullopt;
    std::uint32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c >> 6 != 2) return std::nullopt;
      cp = cp << 6 | (c & 0x3F);
    }
    static const std::uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += length;
  }
  return out;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t utf8_length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

void check_unique_keys(const JsonValue& v) {
  if (const auto* array = std::get_if<JsonArray>(&v.data)) {
    for (const auto& e : *array) check_unique_keys(e);
  } else if (const auto* object = std::get_if<JsonObject>(&v.data)) {
    std::set<std::string> keys;
    for (const auto& [key, value] : *object) {
      FUZZ_CHECK(keys.insert(key).second);
      check_unique_keys(value);
    }
  }
}

void write_json(const JsonValue& v, std::string& out) {
  switch (v.data.index()) {
    case 0: out += "null"; break;
    case 1: out += std::get<bool>(v.data) ? "true" : "false"; break;
    case 2: {
      char number[40];
      std::snprintf(number, sizeof number, "%.17g", std::get<double>(v.data));
      out += number;
      break;
    }
    case 3: out += json_quote(std::get<std::string>(v.data)); break;
    case 4: {
      out += '[';
      bool first = true;
      for (const auto& e : std::get<JsonArray>(v.data)) {
        if (!first) out += ',';
        first = false;
        write_json(e, out);
      }
      out += ']';
      break;
    }
    default: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : std::get<JsonObject>(v.data)) {
        if (!first) out += ',';
        first = false;
        out += json_quote(key);
        out += ':';
        write_json(value, out);
      }
      out += '}';
    }
  }
}

bool same_number(double a, double b) {
  if (a == b) return std::signbit(a) == std::signbit(b);
  // Subnormal values carry few digits; below 1e-300 an absolute bound serves.
  return std::fabs(a - b) <= std::fmax(std::fabs(a) * 1e-14, 1e-300);
}

bool same_document(const JsonValue& a, const JsonValue& b) {
  if (a.data.index() != b.data.index()) return false;
  switch (a.data.index()) {
    case 0: return true;
    case 1: return std::get<bool>(a.data) == std::get<bool>(b.data);
    case 2: return same_number(std::get<double>(a.data), std::get<double>(b.data));
    case 3: return std::get<std::string>(a.data) == std::get<std::string>(b.data);
    case 4: {
      const auto &x = std::get<JsonArray>(a.data), &y = std::get<JsonArray>(b.data);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_document(x[i], y[i])) return false;
      return true;
    }
    default: {
      const auto &x = std::get<JsonObject>(a.data), &y = std::get<JsonObject>(b.data);
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !same_document(x[i].second, y[i].second)) return false;
      return true;
    }
  }
}

void check_parse(std::string_view text) {
  auto parsed = parse_json(text);
  if (const auto* error = std::get_if<JsonError>(&parsed)) {
    FUZZ_CHECK(!error->description.empty());
    FUZZ_CHECK(error->position <= text.size());
    FUZZ_CHECK(json_error_text(*error, text).find(" at line ") != std::string::npos);
    return;
  }
  const JsonValue& document = std::get<JsonValue>(parsed);
  check_unique_keys(document);
  std::string again;
  write_json(document, again);
  auto reparsed = parse_json(again);
  FUZZ_CHECK(std::holds_alternative<JsonValue>(reparsed));
  FUZZ_CHECK(same_document(document, std::get<JsonValue>(reparsed)));

  auto request = parse_request(document);
  if (request.ok()) {
    const ComposeRequest& r = request.value();
    FUZZ_CHECK(!r.base.empty() && !r.person.empty() && !r.out.empty());
  } else {
    FUZZ_CHECK(request.failure().reason.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto code_points = decode_utf8(bytes);
  FUZZ_CHECK(is_valid_utf8(bytes) == code_points.has_value());
  if (!code_points) {
    // The program never parses such text, but the reader must not fail on it.
    (void)parse_json(bytes);
    return 0;
  }
  std::size_t begin = 0, end = code_points->size(), front = 0, back = 0;
  while (begin < end && is_white_space((*code_points)[begin])) front += utf8_length((*code_points)[begin++]);
  while (end > begin && is_white_space((*code_points)[end - 1])) back += utf8_length((*code_points)[--end]);
  std::string_view text = trim_unicode_white_space(bytes);
  FUZZ_CHECK(text.data() == bytes.data() + front && text.size() == bytes.size() - front - back);
  check_parse(text);
  return 0;
}
