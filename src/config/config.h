#pragma once
// The per-user data directory and the two files kept in it: the settings and the
// memory of what was already sent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grimtally {

// The service's own origin; its host name ends the texts that name the service.
inline constexpr std::string_view kDefaultAPIURL = "https://grimtally.gg";
inline constexpr std::string_view kServiceHost = "grimtally.gg";

struct Config {
  std::string APIURL{kDefaultAPIURL};
  std::string CustomWoWPath;
  std::string GuildOverride;
  std::string FactionOverride;
  std::string APIKey;
  std::int64_t PollIntervalSec = 5;
  // Notices on the desktop when the player must act; the page switches them off.
  bool DesktopNotices = true;
};

using StringMap = std::map<std::string, std::string>;

// What a digest map holds for a record that went out without an answer yet: no record's
// digest is this, so the next pass sends the record again, whatever its content.
inline constexpr std::string_view kUnconfirmedDigest = "unconfirmed";

struct SyncState {
  StringMap FileHashes;
  StringMap MatchDigests;
  StringMap ProfileDigests;
  StringMap DuelDigests;
  StringMap MakgoraDigests;
  StringMap FeedbackDigests;
  std::map<std::string, bool> SyncedBGKeys;
  std::int64_t TotalSyncedMatches = 0;
  std::int64_t TotalSyncedBGs = 0;
  std::int64_t LastSyncAt = 0;
  std::string LastSyncSummary;
};

// Whether a key goes into the Authorization header as it is: visible ASCII without spaces, so
// no key can end the header or add one of its own.
bool isSendableAPIKey(std::string_view key);

Result<std::string> DataDir();
// Where the settings and the sync state live in the data directory, and the activity log's copy.
std::string configFilePath(const std::string& dataDir);
std::string stateFilePath(const std::string& dataDir);
std::string logFilePath(const std::string& dataDir);
Config LoadConfig(const std::string& dataDir);
Status SaveConfig(const std::string& dataDir, const Config& cfg);

// LoadConfig with what it could not use: one line per problem, each naming the file (and
// the key, for a value of the wrong type). No problems for a missing or clean file.
struct ConfigLoad {
  Config config;
  std::vector<std::string> problems;
};
ConfigLoad loadConfigReporting(const std::string& dataDir);
// The text of config.json read as loadConfigReporting reads it, before its defaults for an
// empty API URL and a short poll interval; `path` is the name the problems give the file.
ConfigLoad decodeConfig(std::string_view text, std::string_view path);

// SaveConfig that first moves a config.json it could not fully use to config.json.invalid
// (or config.json.invalid.2, .3, ...), so the user's text is never overwritten; gives the
// name it was kept under, or "" when nothing needed keeping.
Result<std::string> saveConfigKeepingInvalid(const std::string& dataDir, const Config& cfg);
SyncState LoadState(const std::string& dataDir);
// LoadState that says why it could not: a missing, unreadable or undecodable state.json.
Result<SyncState> readState(const std::string& dataDir);
Status SaveState(const std::string& dataDir, const SyncState& state);
// The text of state.json read as LoadState reads it; any value of the wrong type gives
// nullopt, so nothing of a damaged file is kept.
std::optional<SyncState> decodeState(std::string_view text);

// The exact texts of the two files (for tests and for SaveConfig/SaveState).
std::string encodeConfig(const Config& cfg);
std::string encodeState(const SyncState& state);

}  // namespace grimtally
