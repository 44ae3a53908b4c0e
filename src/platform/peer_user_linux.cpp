#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/peer_user.h"

namespace grimtally {

namespace {

// The port of an "ADDRESS:PORT" field, both in hexadecimal; -1 when it is no such field.
int portOf(std::string_view field) {
  const auto colon = field.rfind(':');
  if (colon == std::string_view::npos) return -1;
  int port = -1;
  const char* end = field.data() + field.size();
  auto [at, ec] = std::from_chars(field.data() + colon + 1, end, port, 16);
  return ec == std::errc() && at == end ? port : -1;
}

// Looks for the socket in one table: its owner's uid, -1 when it is not listed there, -2 when
// the table cannot be read.
long ownerIn(const char* table, int peerPort, int ourPort) {
  std::ifstream in(table);
  if (!in) return -2;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    // The client's own socket: its end is the peer port, the other end ours.
    if (portOf(local) != peerPort || portOf(remote) != ourPort) continue;
    long owner = -1;
    auto [at, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
    if (ec == std::errc()) return owner;
  }
  return -1;
}

}  // namespace

std::optional<bool> loopbackPeerIsThisUser(int peerPort, int ourPort) {
  if (peerPort <= 0 || ourPort <= 0) return std::nullopt;
  bool readable = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const long owner = ownerIn(table, peerPort, ourPort);
    if (owner == -2) continue;
    readable = true;
    if (owner >= 0) return static_cast<uid_t>(owner) == ::geteuid();
  }
  if (!readable) return std::nullopt;
  return false;
}

}  // namespace grimtally
