#include <winsock2.h>
// winsock2.h before windows.h, which would bring in the old winsock.h.
#include <windows.h>

#include "base/text.h"
#include "platform/listen_socket.h"
#include "platform/wide.h"

namespace grimtally {

void prepareListenSocket(std::uintptr_t sock) {
  // SO_REUSEADDR on Windows would let a second process bind the same port; exclusive use
  // makes its bind fail, as the single-instance rule needs.
  BOOL yes = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&yes), sizeof yes);
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

void clearLastSocketError() { WSASetLastError(0); }

std::string lastSocketErrorText() {
  const int err = WSAGetLastError();
  return err != 0 ? toLower(windowsErrorText(static_cast<unsigned long>(err)))
                  : "address not available";
}

}  // namespace grimtally
