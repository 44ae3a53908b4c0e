#pragma once
// Lexical path rules of both flavours, always compiled so either can be tested anywhere.
// Nothing here touches the file system. The Windows rules follow the game's home
// platform: backslash separator, forward slashes accepted, a drive letter or a UNC
// \\host\share prefix as the volume.
#include <initializer_list>
#include <string>
#include <string_view>

namespace grimtally {

namespace winpath {
inline constexpr char kSeparator = '\\';
bool isSeparator(char c);
// "C:" or "\\host\share" (spelled as in `path`); "" when there is none.
std::string_view volumeName(std::string_view path);
// Repeated separators collapsed, "." and ".." resolved, backslashes throughout.
std::string clean(std::string_view path);
// Non-empty elements joined with a backslash, then cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> elems);
// Everything but the last element, cleaned; "." when there is no folder part.
std::string dir(std::string_view path);
// The last element; "." for "", "\" for a path of separators only.
std::string base(std::string_view path);
// The path as Windows' file API takes it past MAX_PATH whatever the system's long-path
// setting: a long absolute path, cleaned, in the extended-length form ("\\?\C:\..." or
// "\\?\UNC\host\share\..."); every other path as it is.
std::string extendedLength(std::string_view path);
// The path without such a prefix.
std::string withoutExtendedPrefix(std::string_view path);
}  // namespace winpath

namespace posixpath {
inline constexpr char kSeparator = '/';
bool isSeparator(char c);
std::string_view volumeName(std::string_view path);  // always ""
std::string clean(std::string_view path);
std::string join(std::initializer_list<std::string_view> elems);
std::string dir(std::string_view path);
std::string base(std::string_view path);
inline std::string extendedLength(std::string_view path) { return std::string(path); }
inline std::string withoutExtendedPrefix(std::string_view path) { return std::string(path); }
}  // namespace posixpath

// The rules of the platform the program runs on.
#ifdef _WIN32
namespace nativepath = winpath;
#else
namespace nativepath = posixpath;
#endif

}  // namespace grimtally
