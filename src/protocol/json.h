#pragma once
// The request's JSON reader: RFC 8259, last duplicate key wins, and the error
// descriptions and byte positions that callers see in the failure line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Depth counter the parse starts with; each array or object decrements it and
// one that would bring it to 0 is refused, so at most 127 levels nest. Bounds
// the reader's recursion on hostile input.
inline constexpr int JSON_NESTING_LIMIT = 128;

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Members in the order of the text; keys are unique, each with the value of
// its last occurrence.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

// One value: null (std::monostate), boolean, number, string, array or
// object. As a variant a value takes 40 bytes, which is what a request made
// of millions of small values costs per value.
struct JsonValue {
  std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> data;
};

struct JsonError {
  std::string description;  // "expected value", "EOF while parsing a string", ...
  std::size_t position = 0; // byte index just after the defect, or the text's length
};

std::variant<JsonValue, JsonError> parse_json(std::string_view text);

// "<description> at line L column C", L and C derived from the position in text.
std::string json_error_text(const JsonError& error, std::string_view text);

// The member with that key of an object, or nullptr (also for non-objects).
const JsonValue* json_member(const JsonValue& value, std::string_view key);
