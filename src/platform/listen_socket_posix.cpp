#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "platform/listen_socket.h"

namespace grimtally {

void prepareListenSocket(std::uintptr_t sock) {
  const int fd = static_cast<int>(sock);
  // On POSIX systems this only lets a restart reuse a port whose old connections linger; an
  // active listener still refuses a second bind.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void clearLastSocketError() { errno = 0; }

std::string lastSocketErrorText() {
  const int err = errno;
  return err != 0 ? toLower(std::strerror(err)) : "address not available";
}

}  // namespace grimtally
