#pragma once
// Where the add-on's SavedVariables files are looked for: the folder or file the user
// chose, or else the usual install folders of the platform. Vanished files and folders that
// fail for other reasons are skipped; only folders this user may not read are reported.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

// The most of a SavedVariables file that is ever read: far above any file the game writes,
// low enough that a runaway file (or a link to an endless one) cannot exhaust memory.
inline constexpr std::size_t kMaxSavedVariablesBytes = std::size_t{1} << 30;

// What one search found.
struct Discovery {
  std::vector<std::string> files;     // to watch, in their fixed order
  std::vector<std::string> denied;    // folders on the game's way this user may not read
  std::vector<std::string> searched;  // where the files were looked for, for the user
};
Discovery discover(std::string_view customPath);

// The files to watch, in their fixed order; may be empty.
std::vector<std::string> DiscoverSavedVariables(std::string_view customPath);

// Why a custom path gives no file to watch, in words for the user: it does not exist, this
// user may not read it, or nothing is where it was searched (said how); "" when it names
// files to watch, or is empty.
std::string whyNothingAt(std::string_view customPath);
// The same, as said when the path is saved: with what to do about it.
std::string customPathFinding(std::string_view customPath);
// The sentence that names folders this user may not read and what to do about it.
std::string deniedFinding(const std::vector<std::string>& denied);

// Candidates below a custom folder (it may be any level from the install folder down to
// SavedVariables itself), or the custom file itself. Unordered, possibly with duplicates.
std::vector<std::string> discoverFromCustomPath(const std::string& path);

// "~" and "~/..." relative to the user's home folder; anything else unchanged.
std::string expandHomeDir(std::string_view path);

// Whether the file assigns the GrimtallyDB root table.
bool hasValidGrimtallyDB(const std::string& path);

// Existing, non-empty, unique files, one per folder, Grimtally files first.
std::vector<std::string> dedupeAndSortFiles(const std::vector<std::string>& candidates);

// The key under which two spellings of a path are the same file: lower-cased where the
// platform's file names ignore case (Windows, macOS), exact elsewhere.
std::string pathCompareKey(std::string_view path);

// The folder that holds the file's SavedVariables folder, or "Default".
std::string extractAccountName(std::string_view path);

// The install folders searched without a custom path, in order. A pattern may begin
// with "~/" and may hold one `*` component. On Linux the Steam libraries that
// libraryfolders.vdf lists are searched as well (Discovery::searched names them).
std::vector<std::string> defaultRootPatterns();
// The 22 install folders of the Windows game, always available for tests and docs.
std::vector<std::string> windowsDefaultRoots();

}  // namespace grimtally
