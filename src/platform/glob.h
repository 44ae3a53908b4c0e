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

// `pattern` with exactly one component that is `*`; any other pattern gives nothing.
std::vector<std::string> expandGlob(std::string_view pattern);

// The path with symbolic links resolved, so two spellings of one folder compare equal;
// "" when it does not exist.
std::string resolvedPath(std::string_view path);

}  // namespace grimtally
