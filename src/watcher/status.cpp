/*
 * Turns the watcher's present condition into what people read: a snapshot, its JSON, a one-line
 * banner and the sentences about a sync. Data flows one way: composeStatus copies and merges the
 * file rows, asks bannerOf for the headline and fills a StatusSnapshot, which encodeStatusJSON
 * writes out. The functions keep no state between calls and work from their arguments and constant
 * tables. Sentences share the same small helpers for names, so guilds and files are worded alike
 * in the banner, the source label and the sync summary.
 */
#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/version.h"
#include "platform/paths.h"
#include "watcher/discovery.h"
#include "watcher/status.h"

namespace grimtally {
namespace {

// A guild of this name keeps its row and counts in the sums, but the source label and the
// up-to-date sentence do not name it.
constexpr std::string_view kUnconfiguredGuild = "Unconfigured Guild";

#if defined(_WIN32)
constexpr std::string_view kOS = "windows";
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#else
constexpr std::string_view kOS = "linux";
#endif

struct FileStatusWord {
  FileStatus status;
  std::string_view word;
};
constexpr FileStatusWord kFileStatusWords[] = {
    {FileStatus::Pending, "pending"}, {FileStatus::WaitingSave, "waiting_save"},
    {FileStatus::Syncing, "syncing"}, {FileStatus::Synced, "synced"},
    {FileStatus::Error, "error"},
};

// A guild as shown within a sentence.
std::string bracketed(std::string_view name) { return cat("<", shownName(name), ">"); }
// Names within a sentence; a long list ends in "...".
std::string nameList(const std::vector<std::string>& names) {
  return shortenText(join(names, ", "), kShownNamesBytes);
}

void writeGuild(JsonWriter& w, const DetectedGuild& g) {
  w.beginObject()
      .member("name", g.Name)
      .member("faction", g.Faction)
      .member("matches", g.Matches)
      .member("uniqueBgs", g.UniqueBGs)
      .member("players", g.Players)
      .member("profiles", g.Profiles);
  if (g.IsSolo) w.member("isSolo", true);
  w.endObject();
}

// The first kMaxGuildRows rows, then "guildsOmitted" with the count of the rest when there is
// a rest: a crafted file naming 20,000 guilds made a status of 3.5 MB, which clients that do
// not read it held in memory. (Figure: status size, bench/slow_readers.py.)
void writeGuildRows(JsonWriter& w, const std::vector<DetectedGuild>& guilds) {
  const std::size_t shown = std::min(guilds.size(), kMaxGuildRows);
  // The caller has just written the key this array belongs to and still has its object open, so
  // the count of omitted rows lands beside the array, in that same object.
  w.beginArray();
  for (std::size_t i = 0; i < shown; ++i) writeGuild(w, guilds[i]);
  w.endArray();
  if (guilds.size() > shown) {
    w.member("guildsOmitted", static_cast<std::int64_t>(guilds.size() - shown));
  }
}

void writeFile(JsonWriter& w, const WatchedFileInfo& f) {
  w.beginObject()
      .member("path", f.Path)
      .member("fileName", f.FileName)
      .member("account", f.Account)
      .member("dbName", f.DBName)
      .member("sizeBytes", f.SizeBytes)
      .member("modTime", f.ModTime)
      .member("lastSyncAt", f.LastSyncAt)
      .member("status", fileStatusWord(f.Status));
  if (!f.LastError.empty()) w.member("lastError", f.LastError);
  w.key("guilds");
  // A file without a guild list gives null, not an empty array. composeStatus drops empty lists
  // beforehand, so in its snapshots both cases reach the reader as null.
  if (f.Guilds) {
    writeGuildRows(w, *f.Guilds);
  } else {
    w.null();
  }
  if (!f.Fault.empty()) w.member("fault", f.Fault);
  if (f.Damaged) w.member("damaged", true);
  if (f.NoPermission) w.member("noPermission", true);
  // The two numbers go together: with no batches there is no progress to show, and both keys are
  // absent.
  if (f.Batches > 0) w.member("batch", f.Batch).member("batches", f.Batches);
  w.endObject();
}

bool isGrimtallyName(std::string_view fileName) { return toLower(fileName) == "grimtally.lua"; }

struct WatchStateWord {
  WatchState state;
  std::string_view word;
};
constexpr WatchStateWord kWatchStateWords[] = {
    {WatchState::NeedsPath, "needs_path"},   {WatchState::Syncing, "syncing"},
    {WatchState::KeyRefused, "key_refused"}, {WatchState::NoPermission, "no_permission"},
    {WatchState::Retrying, "retrying"},      {WatchState::FileProblem, "file_problem"},
    {WatchState::Watching, "watching"},
};

// Word and kind come from the same value, so the text sent to the page and the enum kept in the
// snapshot cannot disagree.
Banner banner(WatchState kind, std::string text, std::string detail = {}) {
  return {std::string(watchStateWord(kind)), std::move(text), kind, std::move(detail)};
}

// A file as a sentence names it: its name, and its account where it has one.
std::string fileWithAccount(const WatchedFileInfo& f) {
  // "Default" is treated like a missing account, so the sentence then names the file alone.
  if (f.Account.empty() || f.Account == "Default") return shownName(f.FileName);
  return cat(shownName(f.FileName), " of account ", shownName(f.Account));
}

// The first of the rows that holds, and how many more do.
template <typename Pred>
std::pair<const WatchedFileInfo*, std::size_t> firstRow(
    const std::map<std::string, WatchedFileInfo>* files, Pred pred) {
  // The count leaves out the row that is returned: three matching rows give the first by path and
  // 2, which andMore words as " (and 2 more files)". A null map gives no row and 0. The pointer
  // leads into the caller's map, so it is good only while that map lives and keeps the row.
  std::pair<const WatchedFileInfo*, std::size_t> out{nullptr, 0};
  if (!files) return out;
  for (const auto& [path, row] : *files) {
    if (!pred(row)) continue;
    if (!out.first) {
      out.first = &row;
    } else {
      ++out.second;
    }
  }
  return out;
}

std::string andMore(std::size_t more) {
  if (more == 0) return "";
  return more == 1 ? " (and 1 more file)" : cat(" (and ", more, " more files)");
}

// What a refused key is told with, whatever page or tool shows it.
std::string keyRefusedDetail(std::string_view lastError) {
  return cat("The service answered: ", lastError,
             ". Nothing is uploaded until it takes the key; it is tried again every 5 minutes, "
             "and at once when a new key is saved.");
}

}  // namespace

// A state without a row in the table gives an empty word, so a new enum value needs its row there
// as well.
std::string_view watchStateWord(WatchState s) {
  for (const auto& [state, word] : kWatchStateWords) {
    if (state == s) return word;
  }
  return {};
}

std::string_view fileStatusWord(FileStatus s) {
  for (const auto& [status, word] : kFileStatusWords) {
    if (status == s) return word;
  }
  return {};
}

// Keys that only matter in some conditions are left out when they have nothing to tell, while
// files, guilds and log are written even when empty. The writer takes keys and values strictly in
// sequence, so each key() must be followed at once by its value or array.
std::string encodeStatusJSON(const StatusSnapshot& s) {
  JsonWriter w;
  w.beginObject()
      .member("version", s.Version)
      .member("os", s.OS)
      .member("state", s.State)
      .member("statusText", s.StatusText)
      .member("apiUrl", s.APIURL)
      .member("customWowPath", s.CustomWoWPath)
      .member("autoStartEnabled", s.AutoStartEnabled)
      .member("autoStartSupported", s.AutoStartSupported);
  w.key("files").beginArray();
  for (const auto& f : s.Files) writeFile(w, f);
  w.endArray();
  w.key("guilds");
  writeGuildRows(w, s.Guilds);
  w.member("lastSyncAt", s.LastSyncAt)
      .member("lastSyncSummary", s.LastSyncSummary)
      .member("totalSyncedBgs", s.TotalSyncedBGs)
      .member("totalSyncedMatches", s.TotalSyncedMatches);
  if (!s.LastError.empty()) w.member("lastError", s.LastError);
  if (s.NextRetryAt != 0) w.member("nextRetryAt", s.NextRetryAt);
  w.key("log").beginArray();
  for (const auto& e : s.Log) {
    w.beginObject()
        .member("ts", e.Timestamp)
        .member("level", e.Level)
        .member("message", e.Message)
        .endObject();
  }
  w.endArray();
  if (!s.ConfigWarnings.empty()) {
    w.key("configWarnings").beginArray();
    for (const auto& line : s.ConfigWarnings) w.string(line);
    w.endArray();
  }
  if (s.KeyRefused) w.member("keyRefused", true);
  // The API key itself is not written: a reader learns whether one is set and, if it is long
  // enough, how it ends.
  if (s.APIKeySet) w.member("apiKeySet", true);
  if (!s.APIKeyEnd.empty()) w.member("apiKeyEnd", s.APIKeyEnd);
  if (!s.StateSaveError.empty()) w.member("stateSaveError", s.StateSaveError);
  w.member("dataDir", s.DataDir)
      .member("configFile", s.ConfigFile)
      .member("logFile", s.LogFile)
      .member("pollIntervalSec", s.PollIntervalSec);
  if (!s.SearchedFolders.empty()) {
    w.key("searchedFolders").beginArray();
    for (const auto& folder : s.SearchedFolders) w.string(folder);
    w.endArray();
  }
  // Like config.json, only when switched off: the page reads a missing key as on.
  if (!s.DesktopNotices) w.member("desktopNotices", false);
  if (!s.StateDetail.empty()) w.member("stateDetail", s.StateDetail);
  if (!s.DeniedFolders.empty()) {
    w.key("deniedFolders").beginArray();
    for (const auto& folder : s.DeniedFolders) w.string(folder);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// The order of the tests is the priority, as the first that holds decides the banner. A running
// sync hides earlier errors, a refused key outranks unreadable files, and a denied file outranks a
// failed upload: with both of those, the banner speaks of permission and not of retrying. Moving a
// test changes what users are told first.
Banner bannerOf(const Standing& in) {
  const bool deniedFolders = in.denied && !in.denied->empty();
  // Must come before the plain no-files case: when folders were denied, the advice is about
  // permission, and asking for a path would not help.
  if (in.noFiles && deniedFolders) {
    return banner(WatchState::NoPermission, "No permission to read your WoW folder",
                  deniedFinding(*in.denied));
  }
  if (in.noFiles) {
    return banner(WatchState::NeedsPath, "Point to your WoW _forever_ folder to enable Auto-Sync");
  }
  if (in.syncing) {
    return banner(WatchState::Syncing, cat("Syncing battlegrounds to ", kServiceHost, "\u2026"));
  }
  // The status counts only together with an error text. composeStatus uses the same pair of tests
  // for KeyRefused, so change both together.
  if (!in.lastError.empty() && refusesKey(in.lastErrorStatus)) {
    return banner(WatchState::KeyRefused, "The sync service refused the API key",
                  keyRefusedDetail(in.lastError));
  }
  const auto [denied, moreDenied] =
      firstRow(in.files, [](const WatchedFileInfo& f) { return f.NoPermission; });
  if (denied) {
    return banner(WatchState::NoPermission, "No permission to read a SavedVariables file",
                  deniedFinding({denied->Path}) + andMore(moreDenied));
  }
  // Reached only when files were found, so it speaks of some folders, unlike the first case.
  if (deniedFolders) {
    return banner(WatchState::NoPermission, "No permission to read some of your WoW folders",
                  deniedFinding(*in.denied));
  }
  if (!in.lastError.empty()) {
    return banner(WatchState::Retrying, "Temporary sync issue \u2014 retrying automatically");
  }
  // Looked at after the upload errors, so a file that cannot be synced is reported only when no
  // sync error is pending.
  const auto [broken, moreBroken] =
      firstRow(in.files, [](const WatchedFileInfo& f) { return f.Status == FileStatus::Error; });
  if (broken) {
    return banner(WatchState::FileProblem, "A SavedVariables file cannot be synced",
                  cat(fileWithAccount(*broken), ": ", broken->LastError, andMore(moreBroken)));
  }
  return banner(WatchState::Watching, "Watching WoW Forever \u00b7 Auto-Sync Active");
}

// Builds the snapshot from copies, leaving the parts untouched. Order matters in places: the
// guilds must be merged and sorted before the summary names them, and the sums must be complete
// before they can stand in for missing totals.
StatusSnapshot composeStatus(const StatusParts& in) {
  StatusSnapshot s;

  s.Files.reserve(in.files.size());
  std::vector<DetectedGuild> merged;
  std::map<std::string, std::size_t> byKey;
  std::int64_t sumBGs = 0, sumMatches = 0;
  for (const auto& [path, row] : in.files) {
    WatchedFileInfo copy = row;
    if (copy.Guilds && copy.Guilds->empty()) copy.Guilds.reset();
    if (copy.Guilds) {
      for (const DetectedGuild& g : *copy.Guilds) {
        // The sums take in every file's rows, but the merged list keeps one row per guild. The
        // same guild with 30 matches in one file and 20 in another adds 50 to sumMatches and is
        // shown with 30.
        sumBGs += g.UniqueBGs;
        sumMatches += g.Matches;
        // The map holds the guild's index in merged, so the size is read before the push. Names
        // differing only in letter case are one guild, the same name in two factions is two. On
        // equal matches the row met first, in path order, stays.
        auto [it, added] = byKey.try_emplace(cat(g.Faction, ":", toLower(g.Name)), merged.size());
        if (added) {
          merged.push_back(g);
        } else if (g.Matches > merged[it->second].Matches) {
          merged[it->second] = g;
        }
      }
    }
    s.Files.push_back(std::move(copy));
  }
  // Files named grimtally.lua, in any letter case, lead the list; within each group the path
  // decides.
  std::sort(s.Files.begin(), s.Files.end(), [](const WatchedFileInfo& a, const WatchedFileInfo& b) {
    bool ga = isGrimtallyName(a.FileName), gb = isGrimtallyName(b.FileName);
    if (ga != gb) return ga;
    return a.Path < b.Path;
  });
  // Equal counts are ordered by name and faction so the page does not reshuffle them.
  std::sort(merged.begin(), merged.end(), [](const DetectedGuild& a, const DetectedGuild& b) {
    if (a.Matches != b.Matches) return a.Matches > b.Matches;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Faction < b.Faction;
  });
  s.Guilds = std::move(merged);

  // Reversed, so the last entry of the log is shown first.
  s.Log.assign(in.log.rbegin(), in.log.rend());

  Banner b = bannerOf(
      {in.files.empty(), in.syncing, in.lastError, in.lastErrorStatus, &in.files, &in.denied});
  s.State = std::move(b.State);
  s.StatusText = std::move(b.StatusText);
  s.StateKind = b.Kind;
  s.StateDetail = shortenText(b.Detail, kShownTextBytes);

  const SyncState& st = in.committed;
  s.TotalSyncedBGs = st.TotalSyncedBGs;
  s.TotalSyncedMatches = st.TotalSyncedMatches;
  // States written before the totals were kept still show what the files hold.
  if (s.TotalSyncedBGs == 0 && st.LastSyncAt > 0) s.TotalSyncedBGs = sumBGs;
  // Without a past sync the total stays 0 even if the files hold matches, since none of them has
  // been uploaded yet.
  if (s.TotalSyncedMatches == 0 && st.LastSyncAt > 0) s.TotalSyncedMatches = sumMatches;

  // A retry time that has already passed is not shown. Fractions are cut off, so 1500.9 seconds
  // becomes 1500.
  if (in.nextRetryAt && *in.nextRetryAt > in.now) {
    s.NextRetryAt =
        std::chrono::duration_cast<std::chrono::seconds>(in.nextRetryAt->time_since_epoch())
            .count();
  }

  s.LastSyncSummary = shortenText(st.LastSyncSummary, kShownTextBytes);
  // A stored summary that mentions this file name is replaced by a sentence made from the merged
  // guilds, in their sorted order, so this has to follow the assignment of s.Guilds.
  if (containsText(toLower(st.LastSyncSummary), "emberhollow.lua")) {
    std::vector<std::string> names;
    for (const auto& g : s.Guilds) {
      if (!g.Name.empty() && g.Name != kUnconfiguredGuild) names.push_back(bracketed(g.Name));
    }
    s.LastSyncSummary =
        names.empty()
            ? std::string("Up to date \u2014 watching for new battlegrounds.")
            : cat("Up to date for ", nameList(names), " \u2014 watching for new battlegrounds.");
  }

  s.Version = std::string(kVersion);
  s.OS = std::string(kOS);
  s.APIURL = shortenText(in.cfg.APIURL, kShownTextBytes);
  s.CustomWoWPath = shortenText(in.cfg.CustomWoWPath, kShownTextBytes);
  s.AutoStartEnabled = in.autoStartEnabled;
  s.AutoStartSupported = true;
  s.LastSyncAt = st.LastSyncAt;
  s.LastError = std::string(in.lastError);
  for (const auto& line : in.configProblems) {
    s.ConfigWarnings.push_back(shortenText(line, kShownTextBytes));
  }
  s.StateSaveError = std::string(in.stateSaveError);
  // Worked out separately from the banner, so the flag stays true during a sync, when the banner
  // says only that one is running.
  s.KeyRefused = !in.lastError.empty() && refusesKey(in.lastErrorStatus);
  // Trimmed first, so a key of nothing but spaces counts as not set.
  s.APIKeySet = !trimSpace(in.cfg.APIKey).empty();
  s.APIKeyEnd = apiKeyEnd(trimSpace(in.cfg.APIKey));
  s.DataDir = std::string(in.dataDir);
  s.LogFile = std::string(in.logFile);
  s.ConfigFile = configFilePath(s.DataDir);
  s.PollIntervalSec = in.pollIntervalSec;
  // The searched folders help only when nothing was found; with a file present the list stays
  // empty and the JSON omits it.
  if (in.files.empty()) {
    for (const auto& folder : in.searched)
      s.SearchedFolders.push_back(shortenText(folder, kShownTextBytes));
  }
  for (const auto& folder : in.denied)
    s.DeniedFolders.push_back(shortenText(folder, kShownTextBytes));
  s.DesktopNotices = in.cfg.DesktopNotices;
  s.Scanned = in.scanned;
  return s;
}

// A key below the limit shows nothing, because four characters would be a large part of it. The
// limit must be at least 4, or size() - 4 would wrap round for a shorter key.
std::string apiKeyEnd(std::string_view key) {
  if (key.size() < kKeyEndShownFrom) return "";
  return std::string(key.substr(key.size() - 4));
}

// Prefers the guilds' names, then the account taken from the path, then a fixed text, so the label
// is never empty.
std::string sourceLabelOf(const std::string& path,
                          const std::optional<std::vector<DetectedGuild>>& guilds) {
  std::vector<std::string> names;
  if (guilds) {
    for (const auto& g : *guilds) {
      if (!g.Name.empty() && g.Name != kUnconfiguredGuild) names.push_back(bracketed(g.Name));
    }
  }
  if (!names.empty()) return nameList(names);
  std::string account = extractAccountName(path);
  if (account.empty() || account == "Default") return "Grimtally SavedVariables";
  return cat("Account ", account);
}

// Picks one of four sentences from the totals: nothing sent, rows changed, records checked without
// a change, or only extras sent. The name in it falls back from the partitions to sourceLabel and
// then to a fixed text.
std::string buildSyncSummary(std::string_view sourceLabel, const SyncRunOutcome& o) {
  std::vector<std::string> synced;
  std::vector<std::string> seenLower;
  for (const auto& p : o.Partitions) {
    if (p.GuildName.empty() || p.SkippedIncomplete) continue;
    // Compared as shown and in lower case, so a guild present in two partitions is named once, in
    // the spelling met first.
    std::string lower = toLower(shownName(p.GuildName));
    if (std::find(seenLower.begin(), seenLower.end(), lower) != seenLower.end()) continue;
    seenLower.push_back(std::move(lower));
    synced.push_back(bracketed(p.GuildName));
  }
  const std::string syncedText = nameList(synced);
  // Returns a string of its own, because the views may point at temporaries that end with the
  // calling statement.
  auto firstNonEmpty = [](std::initializer_list<std::string_view> options) {
    for (std::string_view s : options) {
      if (!s.empty()) return std::string(s);
    }
    return std::string("Grimtally data");
  };

  if (o.TotalMatchesSent == 0 && o.TotalProfilesSent == 0 && o.TotalDuelsSent == 0 &&
      o.TotalMakgorasSent == 0 && o.TotalFeedbackSent == 0) {
    return cat("Up to date for ", firstNonEmpty({syncedText, sourceLabel}), " (0 new records).");
  }

  std::vector<std::string> senders;
  for (const auto& p : o.Partitions) {
    if (p.MatchesSent > 0 || p.ProfilesSent > 0 || p.DuelsSent > 0 || p.MakgorasSent > 0 ||
        p.FeedbackSent > 0) {
      senders.push_back(bracketed(p.GuildName));
    }
  }
  // Partitions that sent something are named first; the wider list, which includes those already
  // up to date, serves only when there are no senders.
  const std::string name = firstNonEmpty({nameList(senders), syncedText, sourceLabel});

  std::vector<std::string> extras;
  if (o.TotalMakgorasSent == 1) {
    extras.emplace_back("1 Mak'gora");
  } else if (o.TotalMakgorasSent > 1) {
    extras.push_back(cat(o.TotalMakgorasSent, " Mak'goras"));
  }
  if (o.TotalFeedbackSent == 1) {
    extras.emplace_back("1 feedback note");
  } else if (o.TotalFeedbackSent > 1) {
    extras.push_back(cat(o.TotalFeedbackSent, " feedback notes"));
  }
  const std::string extrasText = extras.empty() ? std::string() : cat(", ", join(extras, ", "));

  // With 12 matches, 3 profiles, 1 Mak'gora and 5 changed rows the counts read "+12 matches, 3
  // profiles, 1 Mak'gora (5 live updates on ...)".
  if (o.TotalRowsChanged != 0) {
    return cat("Synced ", name, ": +", o.TotalMatchesSent, " matches, ", o.TotalProfilesSent,
               " profiles", extrasText, " (", o.TotalRowsChanged, " live updates on ", kServiceHost,
               ").");
  }
  // Empty extras must end here too, as the last sentence would have nothing to put after its
  // colon.
  if (o.TotalMatchesSent != 0 || o.TotalProfilesSent != 0 || extras.empty()) {
    return cat("Synced ", name, " (", o.TotalMatchesSent, " matches, ", o.TotalProfilesSent,
               " profiles", extrasText, " checked \u2014 ladder already up to date).");
  }
  // Left for extras alone, with no matches, profiles or changed rows: 2 feedback notes give "2
  // feedback notes uploaded to ...".
  return cat("Synced ", name, ": ", join(extras, ", "), " uploaded to ", kServiceHost, ".");
}

}  // namespace grimtally
