#pragma once
// Errors are values. A wrapped error keeps its kind, so callers can recognise the
// truncation sentinel, the missing-table error or a final HTTP failure through any
// number of context prefixes.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace grimtally {

enum class ErrorKind : std::uint8_t {
  Other,
  Incomplete,    // the SavedVariables text ends early or is malformed: try again later
  MissingTable,  // no add-on table in the file
  NonRetryable,  // a failure the sync client must not retry; carries the HTTP status
  Cancelled,     // the context was cancelled
  Deadline,      // the context's deadline passed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int status = 0)
      : text_(std::move(text)), kind_(kind), status_(status) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }  // HTTP status of a NonRetryable error

  // "prefix: inner" with the inner error's kind and status kept.
  Error wrap(std::string_view prefix) const;
  // `format` holds one "%w" that is replaced by this error's text; kind and status kept.
  Error wrapf(std::string_view format) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline bool isIncomplete(const Error& e) { return e.kind() == ErrorKind::Incomplete; }
inline bool isMissingTable(const Error& e) { return e.kind() == ErrorKind::MissingTable; }
inline bool isNonRetryable(const Error& e) { return e.kind() == ErrorKind::NonRetryable; }
inline bool isContextError(const Error& e) {
  return e.kind() == ErrorKind::Cancelled || e.kind() == ErrorKind::Deadline;
}

}  // namespace grimtally
