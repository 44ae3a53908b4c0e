#include "base/error.h"

#include <algorithm>

namespace grimtally {

TextPosition positionIn(std::string_view text, std::int64_t offset) {
  const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, text.size()));
  const std::string_view before = text.substr(0, at);
  const std::size_t lineStart = before.rfind('\n') + 1;  // npos + 1 == 0: the first line
  return {static_cast<std::int64_t>(at),
          static_cast<std::int64_t>(std::count(before.begin(), before.end(), '\n')) + 1,
          static_cast<std::int64_t>(at - lineStart) + 1};
}

Error Error::wrap(std::string_view format) const {
  // The end is tried first: a context prefix may hold outside text, such as a guild name.
  std::string_view before = format, between = ": ", after;
  if (format.ends_with("%w")) {
    before = format.substr(0, format.size() - 2);
    between = {};
  } else if (format.starts_with("%w")) {
    before = between = {};
    after = format.substr(2);
  }
  std::string t;
  t.reserve(before.size() + between.size() + text_.size() + after.size());
  t.append(before).append(between).append(text_).append(after);
  Error e(std::move(t), kind_, status_);
  e.position_ = position_;
  return e;
}

}  // namespace grimtally
