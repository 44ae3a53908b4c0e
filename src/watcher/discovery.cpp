#include "watcher/discovery.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/strings.h"
#include "base/text.h"
#include "parser/lua_parser.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "watcher/steam_libraries.h"

namespace grimtally {
namespace {

constexpr std::string_view kFileNames[] = {"Grimtally.lua", "Emberhollow.lua"};

// Where on a Windows drive the game is installed, in the order searched: the two Program
// Files folders on the system drive only, then the drive's top and three usual folders.
constexpr std::string_view kProgramFilesFolders[] = {"Program Files (x86)", "Program Files"};
constexpr std::string_view kDriveFolders[] = {"", "Games", "Battle.net", "Blizzard"};

// The game's install folders below the root of a drive, joined with `sep`.
std::vector<std::string> gameFoldersOnDrive(std::string_view drive, bool systemDrive, char sep) {
  std::vector<std::string> out;
  auto add = [&](std::string_view folder) {
    std::string p(drive);
    p.push_back(sep);
    if (!folder.empty()) appendCat(p, folder, sep);
    appendCat(p, "World of Warcraft", sep, "_forever_");
    out.push_back(std::move(p));
  };
  if (systemDrive) {
    for (std::string_view f : kProgramFilesFolders) add(f);
  }
  for (std::string_view f : kDriveFolders) add(f);
  return out;
}

#if defined(__APPLE__)
constexpr std::string_view kGameFolders[] = {
    "/Applications/World of Warcraft/_forever_",
    "~/Applications/World of Warcraft/_forever_",
};
#elif !defined(_WIN32)
// Install folders outside any Wine prefix.
constexpr std::string_view kGameFolders[] = {
    "~/Games/World of Warcraft/_forever_",
};
// Wine prefixes, each holding a Windows drive C below drive_c, in the order they are searched:
// plain Wine, Lutris (a prefix per game, any name), Heroic (older and newer layout), Bottles
// (Flatpak and native), PlayOnLinux. Steam's Proton prefixes follow, from kSteamInstalls.
constexpr std::string_view kWinePrefixes[] = {
    "~/.wine",
    "~/Games/*",
    "~/Games/Heroic/Prefixes/*",
    "~/Games/Heroic/Prefixes/default/*",
    "~/.var/app/com.usebottles.bottles/data/bottles/bottles/*",
    "~/.local/share/bottles/bottles/*",
    "~/PlayOnLinux's virtual drives/*",
};
// Steam's usual library and its Flatpak form; each may list further libraries (another
// drive, an SD card) in steamapps/libraryfolders.vdf.
constexpr std::string_view kSteamInstalls[] = {
    "~/.local/share/Steam",
    "~/.steam/steam",
    "~/.var/app/com.valvesoftware.Steam/.local/share/Steam",
};
// libraryfolders.vdf is a few hundred bytes; more is no Steam file.
constexpr std::size_t kMaxLibraryFileBytes = std::size_t{1} << 20;

std::string protonPrefixes(std::string_view library) {
  return nativepath::join({library, "steamapps", "compatdata", "*", "pfx"});
}

std::vector<std::string> prefixPatterns() {
  std::vector<std::string> out(std::begin(kWinePrefixes), std::end(kWinePrefixes));
  for (std::string_view steam : kSteamInstalls) out.push_back(protonPrefixes(steam));
  return out;
}

// The game's install folders inside a Wine prefix: its drive C, searched as Windows' is.
std::vector<std::string> gameFoldersInPrefix(std::string_view prefix) {
  return gameFoldersOnDrive(nativepath::join({prefix, "drive_c"}), true, '/');
}
#endif

#if defined(_WIN32) || defined(__APPLE__)
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

// What to tell a user who may not read a folder.
#if defined(_WIN32)
constexpr std::string_view kPermissionAdvice =
    "give your Windows user read access in the folder's Properties (Security tab), or pick "
    "another folder.";
#else
constexpr std::string_view kPermissionAdvice =
    "give your user read access (chmod -R u+rX on a folder of your own; otherwise ask its "
    "owner, or add your user to its group), or pick another folder.";
#endif

// How a custom folder was searched, for the user when nothing was found there.
#if defined(_WIN32)
constexpr std::string_view kSearchedAs =
    ", searched as a World of Warcraft, _forever_, WTF, Account, account or SavedVariables "
    "folder, and as a drive that holds World of Warcraft (at its top, in Program Files, Games, "
    "Battle.net or Blizzard).";
#else
constexpr std::string_view kSearchedAs =
    ", searched as a World of Warcraft, _forever_, WTF, Account, account or SavedVariables "
    "folder, as a drive that holds World of Warcraft (at its top, in Program Files, Games, "
    "Battle.net or Blizzard), and as a Wine prefix whose drive_c holds it in one of those "
    "places.";
#endif

// Ignores case, so "Grimtally.LUA" counts. The length test comes first because size() - 4 would
// wrap around for a shorter name.
bool endsWithLua(std::string_view path) {
  std::string lower = toLower(path);
  return lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".lua") == 0;
}

// The deepest folder on the way to `path` that exists: the one this user may not search
// when a look at `path` was denied.
std::string blockedAt(std::string_view path) {
  std::string p = nativepath::dir(path);
  while (lookAt(p) != PathLook::Present) {
    std::string up = nativepath::dir(p);
    if (up == p) break;
    p = std::move(up);
  }
  return p;
}

// One search: the candidate files it met, and the folders it was not let into.
struct Search {
  std::vector<std::string> files;
  std::vector<std::string> denied;

  void deny(std::string folder) {
    if (std::find(denied.begin(), denied.end(), folder) == denied.end())
      denied.push_back(std::move(folder));
  }
  // A file that exists is a candidate; a look that was refused names the folder in the way.
  void look(std::string path) {
    switch (lookAt(path)) {
      case PathLook::Present:
        files.push_back(std::move(path));
        break;
      case PathLook::Denied:
        deny(blockedAt(path));
        break;
      case PathLook::Absent:
        break;
    }
  }
  // Every <accounts>/<account>/SavedVariables/<file name>. A refused account folder counts
  // only in a folder named Account: elsewhere (a custom folder searched at every level) the
  // entries may be anything, and a locked one of them is no account.
  void accounts(const std::string& folder) {
    if (lookAt(folder) == PathLook::Denied) return deny(blockedAt(folder));
    FolderListing listing = listFolder(folder);
    if (listing.denied) return deny(folder);
    const bool namedAccount = equalFoldLower(nativepath::base(folder), "account");
    for (const std::string& entry : listing.names) {
      const std::string account = nativepath::join({folder, entry});
      for (std::string_view name : kFileNames) {
        std::string p = nativepath::join({account, "SavedVariables", name});
        const PathLook seen = lookAt(p);
        if (seen == PathLook::Present) {
          files.push_back(std::move(p));
        } else if (seen == PathLook::Denied) {
          std::string blocked = blockedAt(p);
          if (blocked != account || namedAccount) deny(std::move(blocked));
        }
      }
    }
  }
};

std::string accountsBelow(std::string_view gameFolder) {
  return nativepath::join({gameFolder, "WTF", "Account"});
}

// The folders that hold account folders when a custom folder stands at each level the user
// may have picked: the Account folder, WTF, _forever_, the install folder that holds it, a
// drive that holds that, and (outside Windows) a Wine prefix.
std::vector<std::string> customAccountFolders(const std::string& path) {
  std::vector<std::string> out = {
      path,
      nativepath::join({path, "Account"}),
      nativepath::join({path, "WTF", "Account"}),
      nativepath::join({path, "_forever_", "WTF", "Account"}),
  };
  for (const std::string& game : gameFoldersOnDrive(path, true, nativepath::kSeparator))
    out.push_back(accountsBelow(nativepath::clean(game)));
#if !defined(_WIN32)
  for (const std::string& game : gameFoldersInPrefix(path)) out.push_back(accountsBelow(game));
#endif
  return out;
}

Search searchCustomPath(const std::string& path, std::vector<std::string>& searched) {
  Search search;
  auto info = statFile(path);
  if (!info) {
    if (lookAt(path) == PathLook::Denied) search.deny(blockedAt(path));
    return search;
  }
  if (!info->isDir) {
    if (endsWithLua(path)) search.files.push_back(path);
    return search;
  }
  // The folder itself or its SavedVariables folder holds the files.
  searched.push_back(path);
  searched.push_back(nativepath::join({path, "SavedVariables"}));
  for (std::string_view name : kFileNames) search.look(nativepath::join({path, name}));
  for (std::string_view name : kFileNames)
    search.look(nativepath::join({path, "SavedVariables", name}));
  for (const std::string& accounts : customAccountFolders(path)) {
    searched.push_back(nativepath::join({accounts, "*", "SavedVariables"}));
    search.accounts(accounts);
  }
  return search;
}

// The install folders the default search looks in, as patterns for the user: those of this
// platform and, on Linux, those inside each Steam library that `libraries` adds.
std::vector<std::string> defaultSearchedFolders(const std::vector<std::string>& libraries) {
  std::vector<std::string> out = defaultRootPatterns();
#if !defined(_WIN32) && !defined(__APPLE__)
  for (const std::string& library : libraries) {
    for (const std::string& game : gameFoldersInPrefix(protonPrefixes(library)))
      out.push_back(game);
  }
#else
  (void)libraries;
#endif
  return out;
}

#if !defined(_WIN32) && !defined(__APPLE__)
// The Wine prefixes of every pattern, and the Steam libraries that the installs'
// libraryfolders.vdf name beyond the installs themselves (Steam's two usual paths are often
// one folder behind a link, so installs and libraries are told apart by their resolved path).
struct WinePrefixes {
  std::vector<std::string> prefixes;
  std::vector<std::string> extraLibraries;
};

WinePrefixes findWinePrefixes() {
  WinePrefixes out;
  std::set<std::string> seenPrefixes;
  auto addPrefixes = [&](const std::string& pattern) {
    std::string expanded = expandHomeDir(pattern);
    if (expanded.starts_with("~")) return;  // no home folder to search below
    std::vector<std::string> found;
    if (expanded.find('*') != std::string::npos) {
      found = expandGlob(expanded);
    } else {
      found.push_back(std::move(expanded));
    }
    for (std::string& prefix : found) {
      if (seenPrefixes.insert(prefix).second) out.prefixes.push_back(std::move(prefix));
    }
  };
  for (const std::string& pattern : prefixPatterns()) addPrefixes(pattern);

  std::set<std::string> seenLibraries;
  std::vector<std::string> installs;
  for (std::string_view steam : kSteamInstalls) {
    std::string install = expandHomeDir(steam);
    if (install.starts_with("~")) continue;
    if (std::string key = resolvedPath(install); !key.empty() && seenLibraries.insert(key).second)
      installs.push_back(std::move(install));
  }
  for (const std::string& install : installs) {
    auto vdf = readFile(nativepath::join({install, "steamapps", "libraryfolders.vdf"}),
                        kMaxLibraryFileBytes);
    if (!vdf) continue;
    for (std::string& library : steamLibraryPaths(vdf->view())) {
      std::string key = resolvedPath(library);
      if (key.empty() || !seenLibraries.insert(key).second) continue;
      addPrefixes(protonPrefixes(library));
      out.extraLibraries.push_back(std::move(library));
    }
  }
  return out;
}
#endif

// The install folders of the default search that exist, each once.
std::vector<std::string> defaultGameFolders(std::vector<std::string>& searched) {
  std::vector<std::string> candidates;
#if defined(_WIN32)
  candidates = windowsDefaultRoots();
  searched = defaultSearchedFolders({});
#else
  for (std::string_view folder : kGameFolders) candidates.push_back(expandHomeDir(folder));
#if !defined(__APPLE__)
  const WinePrefixes wine = findWinePrefixes();
  for (const std::string& prefix : wine.prefixes) {
    if (lookAt(nativepath::join({prefix, "drive_c"})) != PathLook::Present) continue;
    for (std::string& game : gameFoldersInPrefix(prefix)) candidates.push_back(std::move(game));
  }
  searched = defaultSearchedFolders(wine.extraLibraries);
#else
  searched = defaultSearchedFolders({});
#endif
#endif
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (std::string& root : candidates) {
    if (root.starts_with("~")) continue;
    if (!volumeAnswers(root)) continue;  // no drive there, or a share that is away
    // Only what exists is resolved: that looks at every component of the path.
    if (lookAt(root) != PathLook::Present) continue;
    std::string key = resolvedPath(root);
    if (key.empty() || !seen.insert(key).second) continue;
    roots.push_back(std::move(root));
  }
  return roots;
}

}  // namespace

std::vector<std::string> windowsDefaultRoots() {
  std::vector<std::string> roots;
  for (char drive : std::string_view("CDEFG")) {
    for (std::string& r : gameFoldersOnDrive(std::string(1, drive) + ":", drive == 'C', '\\'))
      roots.push_back(std::move(r));
  }
  return roots;
}

std::vector<std::string> defaultRootPatterns() {
#if defined(_WIN32)
  return windowsDefaultRoots();
#else
  std::vector<std::string> roots(std::begin(kGameFolders), std::end(kGameFolders));
#if !defined(__APPLE__)
  for (const std::string& prefix : prefixPatterns()) {
    for (std::string& game : gameFoldersInPrefix(prefix)) roots.push_back(std::move(game));
  }
#endif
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

std::vector<std::string> discoverFromCustomPath(const std::string& path) {
  std::vector<std::string> searched;
  return searchCustomPath(path, searched).files;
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

Discovery discover(std::string_view customPath) {
  Discovery out;
  Search search;
  if (std::string_view trimmed = trimSpace(customPath); !trimmed.empty()) {
    search = searchCustomPath(expandHomeDir(trimmed), out.searched);
  } else {
    for (const std::string& root : defaultGameFolders(out.searched))
      search.accounts(accountsBelow(root));
  }
  out.files = dedupeAndSortFiles(search.files);
  out.denied = std::move(search.denied);
  return out;
}

std::vector<std::string> DiscoverSavedVariables(std::string_view customPath) {
  return discover(customPath).files;
}

std::string deniedFinding(const std::vector<std::string>& denied) {
  std::vector<std::string> shown;
  for (const std::string& folder : denied) shown.push_back(shortenText(folder, 300));
  return cat("Grimtally AutoSync has no permission to read ", shortenText(join(shown, ", "), 1000),
             ": ", kPermissionAdvice);
}

namespace {

// Why a custom path gives no file, and the words for it ("" when it gives files or is empty).
enum class Nothing { No, Missing, Denied, NotFound };
std::pair<Nothing, std::string> nothingAt(std::string_view customPath) {
  const std::string_view trimmed = trimSpace(customPath);
  if (trimmed.empty()) return {Nothing::No, ""};
  const Discovery found = discover(trimmed);
  if (!found.files.empty()) return {Nothing::No, ""};
  if (!found.denied.empty()) return {Nothing::Denied, deniedFinding(found.denied)};
  const std::string shown = shortenText(trimmed, 300);
  if (!statFile(expandHomeDir(trimmed)))
    return {Nothing::Missing, cat("Nothing was found at ", shown, ": it does not exist.")};
  return {Nothing::NotFound,
          cat("No Grimtally.lua or Emberhollow.lua was found below ", shown, kSearchedAs)};
}

}  // namespace

std::string whyNothingAt(std::string_view customPath) { return nothingAt(customPath).second; }

std::string customPathFinding(std::string_view customPath) {
  auto [nothing, why] = nothingAt(customPath);
  switch (nothing) {
    case Nothing::No:
      return why;
    case Nothing::Missing:
      return cat(why,
                 " The path is saved anyway; check its spelling, or pick the folder with "
                 "\u201cBrowse for WoW Folder\u2026\u201d.");
    case Nothing::NotFound:
      return cat(why,
                 " The path is saved anyway; pick one of those folders or the .lua file itself.");
    case Nothing::Denied:
      break;
  }
  return cat(why, " The path is saved anyway.");
}

}  // namespace grimtally
