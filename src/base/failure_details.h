#pragma once
// Every detail text the program makes itself, beside the nine fixed texts of
// failure.h. A failure's detail is one of these, or a text a platform
// component gave: the operating system's (os_error_text), the JSON reader's
// (json_error_text), libjpeg's, libspng's. A new detail text goes here.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/image_format.h"

// ---- any step ----------------------------------------------------------------

// Memory ran out, or a decoded image would take more than its budget.
inline constexpr const char* MEMORY_LIMIT_TEXT = "Memory limit exceeded";
// No system call can name a path with a NUL byte in it: opening the text's
// prefix up to the NUL would reach another file.
inline constexpr const char* NUL_IN_PATH_TEXT = "file name contained an unexpected NUL byte";
// The name has no extension to choose a format by.
inline constexpr const char* FORMAT_UNDETERMINED_TEXT = "The image format could not be determined";

// "The file extension `.\"txt\"` was not recognized as an image format": the
// extension as a quoted string, with backslash escapes for quote, backslash,
// unprintable code points (\u{7f}) and bytes that are not UTF-8 (\xFF).
std::string unrecognized_extension_text(std::string_view extension);

// ---- loading -------------------------------------------------------------------

// An I/O failure without an operating-system code: the file ended before the
// bytes the decoder needed.
inline constexpr const char* SHORT_READ_TEXT = "failed to fill whole buffer";

// "The image format Gif is not supported": a format of the table that no
// decoder reads.
std::string no_decoder_text(ImageFileFormat format);

// "Format error decoding Png: <description>", or without ": ..." when the
// decoder gives no description.
std::string format_error_text(ImageFileFormat format, std::string_view description);

// A feature of a valid file that the decoder does not implement.
std::string unsupported_feature_text(ImageFileFormat format, std::string_view description);

// The descriptions the loaders give where the decoder libraries give none.
inline constexpr const char* PNG_BAD_SIGNATURE_DESCRIPTION = "Invalid PNG signature.";
inline constexpr const char* JPEG_CUT_DESCRIPTION = "Premature end of JPEG file";
// "Error parsing image. Illegal start bytes:FFD9"
std::string jpeg_bad_start_description(std::uint8_t first, std::uint8_t second);
// "more than 500 scans"
std::string jpeg_too_many_scans_description(int limit);
// "Invalid RIFF signature: [89, 50, 4e, 47]"
std::string webp_bad_signature_description(const std::uint8_t signature[4]);
// libwebp gives a status code alone; these are its meanings.
inline constexpr const char* WEBP_ANIMATED_DESCRIPTION = "animated images are not supported";
inline constexpr const char* WEBP_UNSUPPORTED_DESCRIPTION = "unsupported feature";
inline constexpr const char* WEBP_INVALID_PARAM_DESCRIPTION = "invalid parameter";
inline constexpr const char* WEBP_BITSTREAM_DESCRIPTION = "invalid bitstream";
inline constexpr const char* WEBP_FAILED_DESCRIPTION = "decoding failed";

// ---- writing -------------------------------------------------------------------

// "The image format `Gif` is not supported": a format of the table that no
// encoder writes. Note the backticks, which the loading text has not.
std::string no_encoder_text(ImageFileFormat format);

// A canvas outside the sides an encoder can write.
inline constexpr const char* PNG_SIZE_TEXT = "Format error encoding Png:\nInvalid image dimensions";
inline constexpr const char* WEBP_SIZE_TEXT = "Format error encoding WebP:\nInvalid dimensions";
// "Format error encoding Jpeg:\nInvalid image size (70000 x 10) to encode as
// JPEG: width and height must be >= 1 and <= 65535"
std::string jpeg_size_text(std::uint32_t width, std::uint32_t height);
// The WebP writer found its own counts and its output disagreeing.
inline constexpr const char* WEBP_INTERNAL_ERROR_TEXT = "Format error encoding WebP:\ninternal inconsistency";
