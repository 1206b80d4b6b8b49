#pragma once
// The failure details that loading returns besides operating-system texts
// (and MEMORY_LIMIT_TEXT, which writing reports too).

#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/image_format.h"

// "Format error decoding Png: <description>", or without ": ..." when the
// decoder gives no description.
inline std::string format_error_text(ImageFileFormat format, std::string_view description) {
  std::string text = "Format error decoding " + std::string(format_display_name(format));
  if (!description.empty()) text += ": " + std::string(description);
  return text;
}

// A feature of a valid file that the decoder does not implement.
inline std::string unsupported_feature_text(ImageFileFormat format, std::string_view description) {
  return "The decoder for " + std::string(format_display_name(format)) + " does not support the format features " +
         std::string(description);
}
