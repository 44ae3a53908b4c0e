#pragma once
// Whose process holds the other end of a loopback TCP connection. Linux lists every socket
// with the uid of its owner (/proc/net/tcp, tcp6); elsewhere the answer is "cannot tell"
// (Windows does not show one user the command lines of another's processes, which is what
// this guards against).
#include <optional>

namespace grimtally {

// Whether the connection from port `peerPort` to port `ourPort`, both on loopback, is held
// by a process of the user this process runs as: false when it is another user's or is no
// longer there, nullopt when the system cannot tell.
std::optional<bool> loopbackPeerIsThisUser(int peerPort, int ourPort);

}  // namespace grimtally
