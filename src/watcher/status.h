#pragma once
// What the user sees of the watcher: log lines, file rows, guild rows and the snapshot.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "syncer/delta.h"

namespace grimtally {

// Where a watched file stands, from found to uploaded.
enum class FileStatus { Pending, WaitingSave, Syncing, Synced, Error };
// The word the status document and the page use for a file status.
std::string_view fileStatusWord(FileStatus s);

// Where the companion stands as a whole: what the banner shows, and what the icon in the
// notification area follows. NeedsPath, Syncing, Retrying and Watching are the page's first
// design; the others need the user, who is told what is wrong and what to do, where that
// design would have said "retrying automatically" or "Auto-Sync Active".
enum class WatchState {
  NeedsPath,
  Syncing,
  KeyRefused,
  NoPermission,
  Retrying,
  FileProblem,
  Watching
};
// The word the status document and the page use for a state.
std::string_view watchStateWord(WatchState s);

struct ActivityEntry {
  std::int64_t Timestamp = 0;
  std::string Level;
  std::string Message;
};

struct DetectedGuild {
  std::string Name;
  std::string Faction;
  std::int64_t Matches = 0;
  std::int64_t UniqueBGs = 0;
  std::int64_t Players = 0;
  std::int64_t Profiles = 0;
  bool IsSolo = false;
};

struct WatchedFileInfo {
  std::string Path;
  std::string FileName;
  std::string Account;
  std::string DBName;
  std::int64_t SizeBytes = 0;
  std::int64_t ModTime = 0;
  std::int64_t LastSyncAt = 0;
  FileStatus Status = FileStatus::Pending;
  std::string LastError;
  std::optional<std::vector<DetectedGuild>> Guilds;  // unset is written as null
  // What the reader found wrong, and where ("unclosed table at line 12, column 3"), while the
  // file cannot be read; Damaged once the same content has failed for two minutes.
  std::string Fault;
  bool Damaged = false;
  bool NoPermission = false;  // this user may not read the file
  // While an upload of several batches runs: the batch going out now and how many there are.
  std::int64_t Batch = 0;
  std::int64_t Batches = 0;
};

struct StatusSnapshot {
  std::string Version;
  std::string OS;
  std::string State;  // watchStateWord(StateKind)
  std::string StatusText;
  WatchState StateKind = WatchState::Watching;
  // For the states beyond the first design: what is wrong, and what to do where that needs no
  // button of the page; "" otherwise.
  std::string StateDetail;
  std::string APIURL;
  std::string CustomWoWPath;
  bool AutoStartEnabled = false;
  bool AutoStartSupported = true;
  std::vector<WatchedFileInfo> Files;
  std::vector<DetectedGuild> Guilds;
  std::int64_t LastSyncAt = 0;
  std::string LastSyncSummary;
  std::int64_t TotalSyncedBGs = 0;
  std::int64_t TotalSyncedMatches = 0;
  std::string LastError;
  std::int64_t NextRetryAt = 0;
  std::vector<ActivityEntry> Log;
  // Beyond the page's first design: what the user needs to act on a problem.
  std::vector<std::string> ConfigWarnings;  // what config.json held that could not be used
  std::string StateSaveError;  // why state.json could not be saved, until a save works again
  bool KeyRefused = false;     // the service answered the last error with 401/403
  bool APIKeySet = false;
  std::string APIKeyEnd;  // the key's last four characters (apiKeyEnd), never the key
  std::string DataDir;
  std::string ConfigFile;
  std::string LogFile;  // the activity log's copy on disk; "" when it is not kept
  std::int64_t PollIntervalSec = 0;
  // Where the last search looked, while it found nothing: the usual install folders, or the
  // forms of the custom path.
  std::vector<std::string> SearchedFolders;
  // Folders on the game's way this user may not read, as the last search met them.
  std::vector<std::string> DeniedFolders;
  bool DesktopNotices = true;  // the player wants notices when something needs them
  bool Scanned = false;        // discovery has looked since start: an empty table means nothing
};

// The longest texts the log and the status hold, whatever a file or an answer held; longer
// ones end at a character boundary in "...". Names inside them are cut first (shownName).
inline constexpr std::size_t kShownErrorBytes = 1024;
inline constexpr std::size_t kLogMessageBytes = 2048;
inline constexpr std::size_t kShownNamesBytes = 384;  // a list of names within a sentence
// Every other text of the status: room for the longest game path the page may send back.
inline constexpr std::size_t kShownTextBytes = 8192;

// The most guild rows a status document lists in each list; the rest are counted in
// "guildsOmitted". The game's own players are in a few guilds, a crafted file in thousands.
inline constexpr std::size_t kMaxGuildRows = 200;

// The /api/status document, members in declared order.
std::string encodeStatusJSON(const StatusSnapshot& s);

// The service's final answer to an API key it does not take.
inline bool refusesKey(int httpStatus) { return httpStatus == 401 || httpStatus == 403; }

// What the banner goes by: the state, its word and its texts follow from these alone.
struct Standing {
  bool noFiles = true;         // the file table is empty
  bool syncing = false;        // a cycle took a file past its unchanged check, not yet ended
  std::string_view lastError;  // of the latest cycle that failed; "" after one that did not
  int lastErrorStatus = 0;     // the HTTP status of a final refusal behind it
  const std::map<std::string, WatchedFileInfo>* files = nullptr;
  const std::vector<std::string>* denied = nullptr;  // folders the last search was refused
};
struct Banner {
  std::string State;
  std::string StatusText;
  WatchState Kind = WatchState::Watching;
  std::string Detail;
};
// The worst that is true, in this order: nothing found (for want of permission, or at all),
// a file being synced, the key refused, files or folders this user may not read, a failed
// cycle, a file that cannot be synced, else watching.
Banner bannerOf(const Standing& standing);

// Everything a snapshot is made of, as the watcher holds it under its lock.
struct StatusParts {
  const std::map<std::string, WatchedFileInfo>& files;
  const std::vector<ActivityEntry>& log;  // oldest first
  const SyncState& committed;
  const Config& cfg;
  bool syncing = false;
  std::string_view lastError;
  int lastErrorStatus = 0;  // the HTTP status of a final refusal behind it
  std::optional<std::chrono::system_clock::time_point> nextRetryAt;
  std::chrono::system_clock::time_point now;
  bool autoStartEnabled = false;
  std::string_view dataDir;
  std::string_view logFile;
  std::int64_t pollIntervalSec = 0;
  const std::vector<std::string>& configProblems;
  std::string_view stateSaveError;
  bool scanned = false;                      // discovery has looked since start
  const std::vector<std::string>& searched;  // by the last search, when it found nothing
  const std::vector<std::string>& denied;
};
// The snapshot: copies only, so it may be encoded once the lock is let go.
StatusSnapshot composeStatus(const StatusParts& parts);

// A key shows no more of itself than its last four characters, and only when it is at least
// this long, so what is shown is a small part of it.
inline constexpr std::size_t kKeyEndShownFrom = 12;
// The last four characters of an API key, or "" for a key too short to show any of it.
std::string apiKeyEnd(std::string_view key);

// The label that names a file's source in log lines and summaries: its row's named guilds,
// else its account.
std::string sourceLabelOf(const std::string& path,
                          const std::optional<std::vector<DetectedGuild>>& guilds);
// The upload's summary line for the status and the activity log.
std::string buildSyncSummary(std::string_view sourceLabel, const SyncRunOutcome& outcome);

}  // namespace grimtally
