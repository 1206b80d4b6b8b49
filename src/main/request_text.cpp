#include "main/request_text.h"

bool is_valid_utf8(std::string_view) { return true; }
std::string_view trim_unicode_white_space(std::string_view text) { return text; }
std::optional<std::string> read_standard_input() { return std::nullopt; }
