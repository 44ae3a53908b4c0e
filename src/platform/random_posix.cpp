#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/random.h"

namespace grimtally {

// getentropy (Linux and macOS alike) gives at most 256 bytes a call.
Status fillRandom(std::uint8_t* out, std::size_t n) {
  for (std::size_t got = 0; got < n;) {
    const std::size_t piece = std::min<std::size_t>(256, n - got);
    if (::getentropy(out + got, piece) != 0) {
      return fail(cat("random bytes: ", std::strerror(errno)));
    }
    got += piece;
  }
  return {};
}

}  // namespace grimtally
