/*
 * Answers every call with nullopt, which is neither yes nor no.
 */
#include "platform/peer_user.h"

namespace grimtally {

std::optional<bool> loopbackPeerIsThisUser(int, int) { return std::nullopt; }

}  // namespace grimtally
