#include "protocol/request.h"

double number_or_zero(const JsonValue&, std::string_view) { return 0.0; }
std::optional<std::string> text_or_none(const JsonValue&, std::string_view) { return std::nullopt; }
std::variant<ComposeRequest, std::string> parse_request(const JsonValue&) {
  return std::string("base / person / out 三个路径都必须给出");
}
