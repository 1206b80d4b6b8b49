#include "protocol/json.h"

std::variant<JsonValue, JsonError> parse_json(std::string_view) { return JsonError{"EOF while parsing a value", 0}; }
std::string json_error_text(const JsonError& error, std::string_view) { return error.description + " at line 1 column 0"; }
const JsonValue* json_member(const JsonValue&, std::string_view) { return nullptr; }
