#pragma once
// What both forms of tcp.h (POSIX, Windows) do alike: the text of a failed listen and the
// wait's timeout in the milliseconds poll() and WSAPoll() take.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "platform/tcp.h"

namespace grimtally::tcp::common {

// "listen tcp 127.0.0.1:<port>: bind: <reason>" (or "[::1]:<port>").
inline std::string listenError(Loopback at, int port, std::string_view reason) {
  return cat("listen tcp ", at == Loopback::V6 ? "[::1]" : "127.0.0.1", ":", port,
             ": bind: ", reason);
}

// -1 (no limit) without a timeout, else the timeout within 0 and about twelve days.
inline int waitMillis(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return -1;
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, 1 << 30));
}

}  // namespace grimtally::tcp::common
