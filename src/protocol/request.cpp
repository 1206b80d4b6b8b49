#include "protocol/request.h"

#include <cmath>
#include <limits>

namespace {

// 2^63 and 2^32 - 1, exactly representable as doubles.
constexpr double TWO_TO_63 = 9223372036854775808.0;
constexpr double U32_MAX = 4294967295.0;

double number_value_or_zero(const JsonValue* value) {
  const double* number = value ? std::get_if<double>(&value->data) : nullptr;
  return number ? *number : 0.0;
}

// Saturating conversion: below the range gives the minimum, above gives the
// maximum, NaN gives 0, anything else is truncated towards zero.
std::int64_t saturating_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= TWO_TO_63) return std::numeric_limits<std::int64_t>::max();
  if (v < -TWO_TO_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Not above 0 gives 0 (negative values are raised to 0 first).
std::uint32_t feather_width(double f) {
  if (!(f > 0.0)) return 0;
  if (f > U32_MAX) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(f);
}

std::int64_t tolerance_value(double t) {
  if (!(t > 0.0)) return 0;
  return saturating_i64(t);
}

}  // namespace

double number_or_zero(const JsonValue& value, std::string_view key) {
  return number_value_or_zero(json_member(value, key));
}

std::optional<std::string> text_or_none(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_member(value, key);
  if (const std::string* text = member ? std::get_if<std::string>(&member->data) : nullptr) return *text;
  return std::nullopt;
}

// Only the operation and the three paths can fail; every other member reads
// as 0.0 or as no key colour when it is absent or of another type.
Result<ComposeRequest> parse_request(const JsonValue& document) {
  std::string op = text_or_none(document, "op").value_or("compose");
  if (op != "compose") return Failure(Reason::UnsupportedOperation, std::move(op));

  std::optional<std::string> base = text_or_none(document, "base");
  std::optional<std::string> person = text_or_none(document, "person");
  std::optional<std::string> out = text_or_none(document, "out");
  if (!base || base->empty() || !person || person->empty() || !out || out->empty())
    return Failure(Reason::MissingPaths);

  ComposeRequest request;
  request.base = std::move(*base);
  request.person = std::move(*person);
  request.out = std::move(*out);

  if (const JsonValue* box = json_member(document, "box"); box && std::holds_alternative<JsonObject>(box->data)) {
    request.box.x = number_or_zero(*box, "x");
    request.box.y = number_or_zero(*box, "y");
    request.box.w = number_or_zero(*box, "w");
    request.box.h = number_or_zero(*box, "h");
  }
  request.feather = feather_width(number_or_zero(document, "feather"));
  request.tolerance = tolerance_value(number_or_zero(document, "tolerance"));

  // Three or more elements: the first three are red, green and blue.
  const JsonValue* chroma = json_member(document, "chroma");
  const JsonArray* items = chroma ? std::get_if<JsonArray>(&chroma->data) : nullptr;
  if (items && items->size() >= 3) {
    request.key = KeyColour{saturating_i64(number_value_or_zero(&(*items)[0])),
                            saturating_i64(number_value_or_zero(&(*items)[1])),
                            saturating_i64(number_value_or_zero(&(*items)[2]))};
  }
  return request;
}
