#pragma once
// How a failure travels: every stage that can fail returns a Result, the value
// it makes or a Failure; the driver alone turns a Failure into the result line.
// Below the stages, wrappers of single system calls keep the errno value, and
// the stage that called them makes it a Failure (os_error_text).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

// The fixed texts a failure result line's reason starts with. A reason is the
// fixed text alone, or the fixed text (ending in ": ") followed by a detail.
enum class Reason : unsigned char {
  StdinUnreadable,       // the request could not be read, or is not UTF-8
  JsonInvalid,           // + the JSON reader's error text
  UnsupportedOperation,  // + the operation as received
  MissingPaths,
  BaseUnreadable,        // + the base image's load failure
  PersonUnreadable,      // + the person image's load failure
  BoxNotPositive,
  DirectoryFailed,       // + why an output directory could not be made
  SaveFailed,            // + why the output file could not be written
};

inline constexpr std::string_view REASON_TEXTS[] = {
    "无法读取 stdin",
    "JSON 解析失败: ",
    "不支持的操作: ",
    "base / person / out 三个路径都必须给出",
    "底图读取失败: ",
    "人物图读取失败: ",
    "box.w / box.h 必须大于 0",
    "创建输出目录失败: ",
    "保存输出失败: ",
};

constexpr std::string_view reason_text(Reason reason) { return REASON_TEXTS[static_cast<std::size_t>(reason)]; }

// One text per reason, each of its bytes in UTF-8.
static_assert(std::size(REASON_TEXTS) == static_cast<std::size_t>(Reason::SaveFailed) + 1);
static_assert(REASON_TEXTS[0].size() == 18 && REASON_TEXTS[1].size() == 19 && REASON_TEXTS[2].size() == 20 &&
              REASON_TEXTS[3].size() == 47 && REASON_TEXTS[4].size() == 20 && REASON_TEXTS[5].size() == 23 &&
              REASON_TEXTS[6].size() == 28 && REASON_TEXTS[7].size() == 26 && REASON_TEXTS[8].size() == 20);

// The details the program makes itself are in failure_details.h.

// What went wrong: the detail in the words of whoever found it (decoder,
// encoder, JSON reader, operating system), and the fixed text in front of it
// once a stage that knows it has named it. parse_request, fit_person and
// write_output name theirs; a load cannot, as it does not know whether it read
// the base or the person, so the driver names it.
struct Failure {
  explicit Failure(std::string text) : detail(std::move(text)) {}
  explicit Failure(Reason fixed, std::string text = {}) : detail(std::move(text)), reason(fixed) {}

  std::string detail;
  std::optional<Reason> reason;
};

// The text of the failure result line's `reason`: the fixed text, then the
// detail.
inline std::string reason_line_text(Reason reason, std::string_view detail) {
  return std::string(reason_text(reason)) + std::string(detail);
}
// The same for a named failure; one that no stage named gives its detail alone.
inline std::string reason_line_text(const Failure& failure) {
  return failure.reason ? reason_line_text(*failure.reason, failure.detail) : failure.detail;
}

// The value a stage made, or its failure. value() and failure() may only be
// asked for the one the result holds.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failed) : state_(std::in_place_index<1>, std::move(failed)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() & { return *std::get_if<0>(&state_); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  const Failure& failure() const& { return *std::get_if<1>(&state_); }
  Failure&& failure() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, Failure> state_;
};

// A stage that makes nothing but can fail: success, or its failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failed) : failure_(std::move(failed)) {}

  bool ok() const { return !failure_; }
  const Failure& failure() const& { return *failure_; }
  Failure&& failure() && { return std::move(*failure_); }

 private:
  std::optional<Failure> failure_;
};
