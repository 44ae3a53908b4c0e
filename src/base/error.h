#pragma once
// Errors are values that must be looked at: dropping an Error, Result or Status is a
// compile error. A wrapped error keeps its kind, so callers can recognise the truncation
// sentinel, the missing-table error or a final HTTP failure through any number of wraps.
#include <cstdint>
#include <expected>
#include <optional>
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
  FileBusy,      // another program holds the file without sharing it (a game saving it)
  NoPermission,  // the file system refused this user (a file's or a folder's mode)
};

// Where in a text a reader found a fault: the byte offset from the text's first byte, and
// for people the line and the column (both from 1; the column counts bytes).
struct TextPosition {
  std::int64_t offset = 0;
  std::int64_t line = 1;
  std::int64_t column = 1;

  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

// The position of byte `offset` of `text` (an offset past the end counts as the end).
TextPosition positionIn(std::string_view text, std::int64_t offset);

class [[nodiscard]] Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int status = 0)
      : text_(std::move(text)), kind_(kind), status_(status) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  int status() const { return status_; }  // HTTP status of a NonRetryable error
  // Where a parse error was found; none for every other error.
  const std::optional<TextPosition>& position() const { return position_; }

  // This error with `where` as its position; the text does not change.
  Error at(TextPosition where) && {
    position_ = where;
    return std::move(*this);
  }

  // The one way to add context: "%w" at the end or the start of `format` stands for this
  // error's text ("sync ... batch 2/3 failed: %w", "%w: unclosed table"); kind, status and
  // position are kept. The text is never dropped: any other format reads as "format: %w".
  Error wrap(std::string_view format) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int status_ = 0;
  std::optional<TextPosition> position_;
};

// std::expected with the error type fixed, marked so that a dropped result does not build.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline bool isIncomplete(const Error& e) { return e.kind() == ErrorKind::Incomplete; }
inline bool isMissingTable(const Error& e) { return e.kind() == ErrorKind::MissingTable; }
inline bool isNoPermission(const Error& e) { return e.kind() == ErrorKind::NoPermission; }
inline bool isNonRetryable(const Error& e) { return e.kind() == ErrorKind::NonRetryable; }
inline bool isFileBusy(const Error& e) { return e.kind() == ErrorKind::FileBusy; }
inline bool isContextError(const Error& e) {
  return e.kind() == ErrorKind::Cancelled || e.kind() == ErrorKind::Deadline;
}

}  // namespace grimtally
