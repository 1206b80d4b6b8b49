#pragma once
// Taking a path apart by the platform's rules: "/" separates components,
// repeated separators count as one, "." components other than a leading one
// are ignored, and trailing separators add no empty component.

#include <optional>
#include <string_view>

// Drops trailing separators and "." components, never a leading root or a
// leading ".".
std::string_view trim_path_end(std::string_view path);

// The final component: "" for a path without components ("" and the root).
std::string_view final_component(std::string_view path);

// The path without its final component: none for a path without components,
// "" for a single component ("result.png").
std::optional<std::string_view> parent_of(std::string_view path);

// The text after the last separator, all of it without one: the name that
// opening the path as given creates or opens in its directory ("" for a path
// ending in "/").
std::string_view name_after_last_separator(std::string_view path);

// Whether the text holds a NUL byte: no system call can name such a path
// (opening the text's prefix up to the NUL would reach another file).
inline bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
