#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "platform/random.h"

namespace grimtally {

Status fillRandom(std::uint8_t* out, std::size_t n) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return fail("random bytes: BCryptGenRandom failed");
  }
  return {};
}

}  // namespace grimtally
