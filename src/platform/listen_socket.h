#pragma once
// The status server's listening socket, as the operating system needs it set up.
#include <cstdint>
#include <string>

namespace grimtally {

// No port sharing, so a second instance's bind fails and the single-instance rule holds,
// and no inheritance, so a child process never keeps the port alive after we exit. `sock`
// is the socket's descriptor or handle.
void prepareListenSocket(std::uintptr_t sock);

// Forgets the calling thread's last socket error, so a later failure that sets none is
// not blamed on an old one.
void clearLastSocketError();
// The reason of the calling thread's last failed socket call, in lower case ("address
// already in use"); "address not available" when the system gave none.
std::string lastSocketErrorText();

}  // namespace grimtally
