#pragma once
// What a wrapper of system calls gives back, on the input side and the
// output side alike: the value it made, or the errno of the call that failed.
// The stage that called it makes the errno a Failure (os_error_text) of its
// own family; the wrapper itself knows no failure texts.

#include <utility>

// The errno of a failed call, where an OsResult is returned.
struct OsError {
  int code = 0;
};

template <class T>
struct [[nodiscard]] OsResult {
  OsResult(T made) : value(std::move(made)) {}
  OsResult(OsError failed) : error(failed.code) {}

  bool ok() const { return error == 0; }

  T value{};
  int error = 0;  // 0, or the errno of the call that failed
};

template <>
struct [[nodiscard]] OsResult<void> {
  OsResult() = default;
  OsResult(OsError failed) : error(failed.code) {}

  bool ok() const { return error == 0; }

  int error = 0;
};
