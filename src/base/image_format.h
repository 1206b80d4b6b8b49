#pragma once
// The extension table shared by loading and writing: the format is chosen by
// the file name's extension alone, never by content.

#include <optional>
#include <string>
#include <string_view>

enum class ImageFileFormat { Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi };

// "Png", "Jpeg", "Gif", "WebP", ... as failure texts name the format.
std::string_view format_display_name(ImageFileFormat format);

// The extension of the path's final component: none when there is no final
// component, it is "..", it has no dot, or its only dot is its first byte.
// May be empty ("photo.").
std::optional<std::string> file_extension(std::string_view path);

// The table lookup, ASCII letters compared without case.
std::optional<ImageFileFormat> format_for_extension(std::string_view extension);
