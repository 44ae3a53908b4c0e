#pragma once
// The bodies the status page sends with its actions, read apart from the handlers so that
// every outside byte they take is decoded in one small place. Each body is a JSON object
// whose other keys are ignored; it must end within the endpoint's limit, and what follows
// it is not read.
#include <optional>
#include <string>
#include <string_view>

namespace grimtally {

// `force` of /api/sync-now (4096 bytes): a missing, malformed or oversized body reads as false.
bool decodeSyncNowBody(std::string_view body);
// `enabled` of /api/autostart (4096 bytes), false when absent; nullopt for a body that is
// not such an object.
std::optional<bool> decodeAutoStartBody(std::string_view body);
// `path` of /api/config/wow-path (8192 bytes), empty when absent; nullopt as above.
std::optional<std::string> decodeWoWPathBody(std::string_view body);

// `key` of /api/config/api-key (4096 bytes), empty when absent; nullopt as above.
std::optional<std::string> decodeAPIKeyBody(std::string_view body);

// Whether a /api/ping answer body is this program's: `ok` true and `service`
// "grimtally-autosync"; other members are ignored.
bool isOwnPingAnswer(std::string_view body);

}  // namespace grimtally
