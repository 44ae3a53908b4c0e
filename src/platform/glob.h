#pragma once
// Expansion of a path pattern whose one wildcard component `*` stands for every entry
// of that folder (names starting with '.' included). Every other character is taken
// literally: spaces, apostrophes, brackets and question marks are never special.
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

// Every existing path <dir>/<entry>/<rest> for the entries of `dir`, in byte order of
// the entry names; an empty `rest` gives the entries themselves. A folder that cannot
// be listed gives nothing. Native path rules.
std::vector<std::string> expandWildcard(std::string_view dir, std::string_view rest);

// What one look at a path found. Denied: this user may not search a folder on the way.
enum class PathLook { Present, Absent, Denied };
PathLook lookAt(std::string_view path);

// A folder's entry names in byte order; `denied` when it exists but this user may not list
// it. A folder that is missing or not a folder lists nothing and is not denied.
struct FolderListing {
  std::vector<std::string> names;
  bool denied = false;
};
FolderListing listFolder(std::string_view dir);

// `pattern` with exactly one component that is `*`; any other pattern gives nothing.
std::vector<std::string> expandGlob(std::string_view pattern);

// The path with symbolic links resolved, so two spellings of one folder compare equal;
// "" when it does not exist.
std::string resolvedPath(std::string_view path);

}  // namespace grimtally
