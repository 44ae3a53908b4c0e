/*
 * Finds the saved-variables files to watch, below a path the user chose or else below the usual
 * install folders. DiscoverSavedVariables turns either source into a list of candidate paths,
 * which may hold duplicates, folders and empty files. dedupeAndSortFiles then filters that list,
 * keeps one file where a folder holds both known names, and puts it in a fixed order.
 * customPathFinding runs the same search to explain a chosen path that yields nothing. Nothing is
 * cached, so each call looks at the disk afresh.
 */
#include "watcher/discovery.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/text.h"
#include "parser/lua_parser.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/paths.h"

namespace grimtally {
namespace {

constexpr std::string_view kFileNames[] = {"Grimtally.lua", "Emberhollow.lua"};

// The install folders searched when the user chose none. A Wine prefix keeps the
// Windows layout below drive_c; PlayOnLinux and Proton add one folder per prefix.
#if defined(_WIN32)
#elif defined(__APPLE__)
constexpr std::string_view kPosixRoots[] = {
    "/Applications/World of Warcraft/_forever_",
    "~/Applications/World of Warcraft/_forever_",
};
#else
// Wine prefixes, each holding a Windows drive below drive_c, in the order they are searched:
// plain Wine, Lutris (a prefix per game, any name), Heroic (older and newer layout), Bottles
// (Flatpak and native), PlayOnLinux, and Steam's Proton prefixes in its two usual libraries.
constexpr std::string_view kWinePrefixes[] = {
    "~/.wine",
    "~/Games/*",
    "~/Games/Heroic/Prefixes/*",
    "~/Games/Heroic/Prefixes/default/*",
    "~/.var/app/com.usebottles.bottles/data/bottles/bottles/*",
    "~/.local/share/bottles/bottles/*",
    "~/PlayOnLinux's virtual drives/*",
    "~/.local/share/Steam/steamapps/compatdata/*/pfx",
    "~/.steam/steam/steamapps/compatdata/*/pfx",
};
#endif

#if !defined(_WIN32)
// Where the game sits inside a Wine prefix, as on a Windows drive C.
constexpr std::string_view kInsidePrefix[] = {
    "drive_c/Program Files (x86)/World of Warcraft/_forever_",
    "drive_c/Program Files/World of Warcraft/_forever_",
};
#endif

#if defined(_WIN32) || defined(__APPLE__)
// Whether two paths that differ only in letter case count as the same file; pathCompareKey reads
// it.
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

// True for a folder as well; dedupeAndSortFiles drops those later.
bool exists(const std::string& path) { return statFile(path).has_value(); }

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  for (auto& p : more) out.push_back(std::move(p));
}

// Ignores case, so "Grimtally.LUA" counts. The length test comes first because size() - 4 would
// wrap around for a shorter name.
bool endsWithLua(std::string_view path) {
  std::string lower = toLower(path);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".lua") == 0;
}

// Existing install folders for the default search. Steam's two usual library paths are
// often one folder behind a symbolic link, so a folder reached twice is searched once.
std::vector<std::string> defaultSearchRoots() {
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const std::string& pattern : defaultRootPatterns()) {
    std::string expanded = expandHomeDir(pattern);
    if (expanded.starts_with("~")) continue;  // no home folder to search below
    std::vector<std::string> found;
    // Only patterns with a star go through the glob; a plain path is taken as it is and tested
    // below.
    if (expanded.find("*") != std::string::npos) {
      found = expandGlob(expanded);
    } else {
      found.push_back(expanded);
    }
    for (auto& root : found) {
      // The resolved path serves only as the key for spotting repeats; the root is kept in the
      // spelling it was found under. An empty key drops the root.
      std::string key = resolvedPath(root);
      if (key.empty() || !seen.insert(key).second) continue;
      roots.push_back(std::move(root));
    }
  }
  return roots;
}

}  // namespace

// Two fixed folders on C, then four layouts on each of five drives: 22 paths in all. Being free of
// platform conditions, it builds the same list on every system.
std::vector<std::string> windowsDefaultRoots() {
  std::vector<std::string> roots = {
      "C:\\Program Files (x86)\\World of Warcraft\\_forever_",
      "C:\\Program Files\\World of Warcraft\\_forever_",
  };
  constexpr std::string_view suffixes[] = {
      ":\\World of Warcraft\\_forever_",
      ":\\Games\\World of Warcraft\\_forever_",
      ":\\Battle.net\\World of Warcraft\\_forever_",
      ":\\Blizzard\\World of Warcraft\\_forever_",
  };
  for (char drive : std::string_view("CDEFG")) {
    for (std::string_view s : suffixes) roots.push_back(std::string(1, drive) + std::string(s));
  }
  return roots;
}

std::vector<std::string> defaultRootPatterns() {
#if defined(_WIN32)
  return windowsDefaultRoots();
#elif defined(__APPLE__)
  return {std::begin(kPosixRoots), std::end(kPosixRoots)};
#else
  std::vector<std::string> roots;
  for (std::string_view prefix : kWinePrefixes) {
    // Both Program Files spellings of one prefix come before the next prefix, so "~/.wine" gives
    // the first two patterns.
    for (std::string_view inside : kInsidePrefix) roots.push_back(cat(prefix, "/", inside));
  }
  return roots;
#endif
}

// Expands only "~" alone or a leading "~/"; "~name/x" comes back unchanged. Without a home folder
// the tilde stays too, which is what defaultSearchRoots tests for.
std::string expandHomeDir(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = homeDir();
  if (!home || home->empty()) return std::string(path);
  if (path == "~") return *home;
  return nativepath::join({*home, path.substr(2)});
}

// Accepts a .lua file of any name, or a folder at several levels of the game's tree. One file may
// be found by more than one of the tries below, so callers pass the result through
// dedupeAndSortFiles.
std::vector<std::string> discoverFromCustomPath(const std::string& path) {
  auto info = statFile(path);
  if (!info) return {};
  if (!info->isDir) {
    if (endsWithLua(path)) return {path};
    return {};
  }
  std::vector<std::string> out;
  for (std::string_view name : kFileNames) {
    std::string p = nativepath::join({path, name});
    if (auto st = statFile(p); st && !st->isDir) out.push_back(std::move(p));
  }
  for (std::string_view name : kFileNames) {
    std::string p = nativepath::join({path, "SavedVariables", name});
    if (exists(p)) out.push_back(std::move(p));
  }
  // The chosen folder is tried in turn as Account itself, as WTF, as _forever_ and as the folder
  // that holds _forever_.
  std::vector<std::string> accountLevels = {
      path,
      nativepath::join({path, "Account"}),
      nativepath::join({path, "WTF", "Account"}),
      nativepath::join({path, "_forever_", "WTF", "Account"}),
  };
#if !defined(_WIN32)
  // The root of a Wine prefix, with the game where the Windows installer puts it.
  for (std::string_view inside : kInsidePrefix) {
    accountLevels.push_back(nativepath::join({path, inside, "WTF", "Account"}));
  }
#endif
  for (const std::string& accounts : accountLevels) {
    for (std::string_view name : kFileNames) {
      append(out, expandWildcard(accounts, nativepath::join({"SavedVariables", name})));
    }
  }
  return out;
}

// Tells whether the file holds the GrimtallyDB table, so dedupeAndSortFiles can choose between two
// files in one folder. A file of 64 bytes or less, or one that can't be opened or read, counts as
// not holding it.
bool hasValidGrimtallyDB(const std::string& path) {
  auto info = statFile(path);
  if (!info || info->isDir || info->size <= 64) return false;
  auto file = InputFile::open(path);
  if (!file) return false;
  // The table usually stands near the top, so the first 64 KiB decide without a whole read.
  std::string first(65536, '\0');
  std::size_t len = 0;
  // One read may return fewer bytes than asked for, so reading goes on until the buffer is full or
  // the file ends.
  while (len < first.size()) {
    auto got = file->read(first.data() + len, first.size() - len);
    if (!got) return false;
    if (*got == 0) break;
    len += *got;
  }
  first.resize(len);
  if (findDBStart(first).name == "GrimtallyDB") return true;
  // The first part was already the whole file, so a second read could find nothing more. A file of
  // 5000 bytes stops here; one of 200000 bytes has shown only 65536 and is read again, up to the
  // size cap.
  if (static_cast<std::int64_t>(len) >= info->size) return false;
  auto whole = readFile(path, kMaxSavedVariablesBytes);
  return whole && findDBStart(whole->view()).name == "GrimtallyDB";
}

// A key for comparing only: where case is folded it is in lower case, so the original spelling
// must be kept for opening and showing.
std::string pathCompareKey(std::string_view path) {
  if constexpr (kFoldCase) return toLower(path);
  return std::string(path);
}

// The account is the folder above SavedVariables: "Account/NAME/SavedVariables/Grimtally.lua"
// gives "NAME". A file that lies elsewhere, or has no named folder above, gives "Default".
std::string extractAccountName(std::string_view path) {
  std::string folder = nativepath::dir(path);
  if (equalFoldLower(nativepath::base(folder), "savedvariables")) {
    std::string account = nativepath::base(nativepath::dir(folder));
    if (!account.empty() && account != "." && account != std::string(1, nativepath::kSeparator)) {
      return account;
    }
  }
  return "Default";
}

// Works in three passes: drop what can't be used, group by folder, then choose and sort. Since the
// choice is made per folder, different accounts never compete with each other.
std::vector<std::string> dedupeAndSortFiles(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  std::set<std::string> keys;
  for (const std::string& candidate : candidates) {
    std::string path = nativepath::clean(candidate);
    auto info = statFile(path);
    if (!info || info->isDir || info->size == 0) continue;
    // The first spelling found wins; later ones with the same key are dropped.
    if (!keys.insert(pathCompareKey(path)).second) continue;
    kept.push_back(std::move(path));
  }

  struct dirEntries {
    std::string grimtally;
    std::string emberhollow;
    std::vector<std::string> others;
  };
  std::vector<dirEntries> folders;
  std::map<std::string, std::size_t> folderIndex;
  for (std::string& path : kept) {
    std::string key = pathCompareKey(nativepath::dir(path));
    // The index stored is the one the new entry gets on the next line; an existing key keeps its
    // old index.
    auto [it, added] = folderIndex.try_emplace(key, folders.size());
    if (added) folders.emplace_back();
    // Taken after emplace_back, which may move the entries and leave an earlier reference
    // dangling.
    dirEntries& d = folders[it->second];
    std::string name = toLower(nativepath::base(path));
    // Where file names keep their case, a folder may hold two spellings; keep both.
    if (name == "grimtally.lua" && d.grimtally.empty()) {
      d.grimtally = std::move(path);
    } else if (name == "emberhollow.lua" && d.emberhollow.empty()) {
      d.emberhollow = std::move(path);
    } else {
      d.others.push_back(std::move(path));
    }
  }

  std::vector<std::string> result;
  for (dirEntries& d : folders) {
    for (auto& p : d.others) result.push_back(std::move(p));
    // With both names in one folder just one is kept: Grimtally.lua if it holds its table,
    // otherwise Emberhollow.lua. A file without its partner is kept without looking inside.
    if (!d.grimtally.empty() && !d.emberhollow.empty()) {
      result.push_back(hasValidGrimtallyDB(d.grimtally) ? std::move(d.grimtally)
                                                        : std::move(d.emberhollow));
    } else if (!d.grimtally.empty()) {
      result.push_back(std::move(d.grimtally));
    } else if (!d.emberhollow.empty()) {
      result.push_back(std::move(d.emberhollow));
    }
  }

  auto isGrimtally = [](const std::string& p) {
    return toLower(nativepath::base(p)) == "grimtally.lua";
  };
  // Every Grimtally.lua comes before the other names, whatever its folder; within each group the
  // full path decides, with capitals before small letters.
  std::sort(result.begin(), result.end(), [&](const std::string& a, const std::string& b) {
    bool ga = isGrimtally(a), gb = isGrimtally(b);
    if (ga != gb) return ga;
    return a < b;  // std::string compares as unsigned bytes
  });
  return result;
}

// A chosen path replaces the default search: when nothing is found below it, the result is empty
// and the install folders are not tried. A path of blanks counts as none chosen.
std::vector<std::string> DiscoverSavedVariables(std::string_view customPath) {
  std::string_view trimmed = trimSpace(customPath);
  if (!trimmed.empty()) {
    return dedupeAndSortFiles(discoverFromCustomPath(expandHomeDir(trimmed)));
  }
  std::vector<std::string> candidates;
  for (const std::string& root : defaultSearchRoots()) {
    std::string accounts = nativepath::join({root, "WTF", "Account"});
    for (std::string_view name : kFileNames) {
      append(candidates, expandWildcard(accounts, nativepath::join({"SavedVariables", name})));
    }
  }
  return dedupeAndSortFiles(candidates);
}

// Returns the warning to show, or "" when no path is set or at least one usable file was found.
std::string customPathFinding(std::string_view customPath) {
  const std::string_view trimmed = trimSpace(customPath);
  if (trimmed.empty() || !DiscoverSavedVariables(trimmed).empty()) return "";
  // Shortened for the message only; the checks use the full path.
  const std::string shown = shortenText(trimmed, 300);
  if (!statFile(expandHomeDir(trimmed))) {
    return cat("Nothing was found at ", shown,
               ": it does not exist. The path is saved anyway; check its spelling, or pick the "
               "folder with \u201cBrowse for WoW Folder\u2026\u201d.");
  }
  return cat("No Grimtally.lua or Emberhollow.lua was found below ", shown,
             ". The path is saved anyway; pick the World of Warcraft, _forever_, WTF, Account or "
             "SavedVariables folder, a Wine prefix, or the .lua file itself.");
}

}  // namespace grimtally
