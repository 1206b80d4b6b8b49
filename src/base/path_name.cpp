/*
 * Splits paths as text alone, without asking the file system; the views returned point into the
 * caller's characters, which must outlive them.
 */
#include "base/path_name.h"

std::string_view trim_path_end(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() >= 2 && path.ends_with("/.")) {
      // Only the dot goes, so "/." leaves the root; for "a/." the next pass takes the slash.
      path.remove_suffix(1);
    } else {
      return path;
    }
  }
}

std::string_view final_component(std::string_view path) { return name_after_last_separator(trim_path_end(path)); }

std::optional<std::string_view> parent_of(std::string_view path) {
  path = trim_path_end(path);
  if (path.empty() || path == "/") return std::nullopt;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view{};
  // Keeping the slash lets "/a" give "/", while "a//b" trims to "a".
  return trim_path_end(path.substr(0, slash + 1));
}

std::string_view name_after_last_separator(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
