#pragma once
// The request document: what a compose run is asked to do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/key_colour.h"
#include "base/placement_box.h"
#include "protocol/json.h"

struct ComposeRequest {
  std::string base;
  std::string person;
  std::string out;
  PlacementBox box;
  std::uint32_t feather = 0;
  std::int64_t tolerance = 0;
  std::optional<KeyColour> key;
};

// The member's value when it is a JSON number, otherwise 0.0.
double number_or_zero(const JsonValue& value, std::string_view key);
// The member's text when it is a JSON string, otherwise none.
std::optional<std::string> text_or_none(const JsonValue& value, std::string_view key);

// The request, or the failure Reason::UnsupportedOperation with the operation
// as its detail, or Reason::MissingPaths.
Result<ComposeRequest> parse_request(const JsonValue& document);
