#pragma once
#include <string>

// The operating system's message for an errno value with trailing white
// space removed, then " (os error N)": "No such file or directory (os error 2)".
std::string os_error_text(int code);
