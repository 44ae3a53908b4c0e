#include "base/error.h"

namespace grimtally {

Error Error::wrap(std::string_view prefix) const {
  std::string t;
  t.reserve(prefix.size() + 2 + text_.size());
  t.append(prefix).append(": ").append(text_);
  return Error(std::move(t), kind_, status_);
}

Error Error::wrapf(std::string_view format) const {
  std::string t(format);
  if (auto at = t.find("%w"); at != std::string::npos) t.replace(at, 2, text_);
  return Error(std::move(t), kind_, status_);
}

}  // namespace grimtally
