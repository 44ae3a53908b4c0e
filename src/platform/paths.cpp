/*
 * Rewrites path strings by the rules of either platform. One set of helpers does the work, and a
 * Flavour tells them which characters separate elements and whether a path can begin with a
 * volume; winpath and posixpath only pass in kWin or kPosix. Joining and taking the folder both
 * end in cleanWith, so their results come out normalised, whereas baseWith just cuts its input.
 * The extended-length functions build on volumeName and clean.
 */
#include "platform/paths.h"

#include <algorithm>

#include "base/ascii.h"

namespace grimtally {
namespace {

struct Flavour {
  bool windows;
  char sep;
  bool isSep(char c) const { return c == '/' || (windows && c == '\\'); }
  // The view points into `p`, so callers copy it before changing slashes.
  std::string_view volume(std::string_view p) const {
    return windows ? winpath::volumeName(p) : std::string_view{};
  }
};

constexpr Flavour kWin{true, '\\'};
constexpr Flavour kPosix{false, '/'};

// One forward pass over the part after the volume: the output only ever shrinks back
// to the last separator, so ".." above a rooted path simply disappears.
std::string cleanWith(const Flavour& f, std::string_view path) {
  std::string_view vol = f.volume(path);
  std::string_view rest = path.substr(vol.size());
  std::string prefix(vol);
  if (f.windows) std::replace(prefix.begin(), prefix.end(), '/', '\\');
  if (rest.empty()) {
    if (vol.size() > 1 && vol[1] != ':') return prefix;  // a bare UNC volume
    // "" gives "." and "C:" gives "C:.", that drive's current folder.
    return prefix + ".";
  }
  const bool rooted = f.isSep(rest[0]);
  const std::size_t n = rest.size();
  std::string out;
  out.reserve(n);
  // `r` reads `rest`; `dotdot` is the length of `out` that a ".." may not cut below: the root
  // separator, or the leading ".." elements already kept. "a/../../b" empties `out`, then keeps
  // "..", raises the floor to 2 and ends as "../b".
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(f.sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (f.isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || f.isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || f.isSep(rest[r + 2]))) {
      r += 2;
      // Drops the last element and the separator before it: "/a/b" shrinks to "/a/", then "/a".
      // From "/a" it stops at "/", because the floor is 1.
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != f.sep) out.pop_back();
        if (out.size() > dotdot && out.back() == f.sep) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back(f.sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(f.sep);
      // "a/../c:" must not turn into the drive-relative "c:".
      if (f.windows && out.empty() && vol.empty() && r != 0) {
        for (std::size_t i = r; i < n && !f.isSep(rest[i]); ++i) {
          if (rest[i] == ':') {
            out += ".\\";
            break;
          }
        }
      }
      for (; r < n && !f.isSep(rest[r]); ++r) out.push_back(rest[r]);
    }
  }
  // Only an unrooted path can end up empty here, such as "a/..".
  if (out.empty()) out.push_back('.');
  return prefix + out;
}

// Empty elements add no separator. Cleaning comes last, so a ".." in one element can cancel the
// end of the one before it.
std::string joinWith(const Flavour& f, std::initializer_list<std::string_view> elems) {
  std::string b;
  for (std::string_view e : elems) {
    if (b.empty()) {
      b.append(e);
      continue;
    }
    char last = b.back();
    if (f.isSep(last)) {
      // Never let two elements meet as a leading "\\" that would read as UNC.
      while (!e.empty() && f.isSep(e.front())) e.remove_prefix(1);
      // "\" and "\host" join as "\host", a rooted path and not the start of a share.
      if (e.empty()) continue;
    } else if (f.windows && last == ':') {
      // "C:" + "f" stays drive-relative, "C:" + "\f" becomes absolute.
    } else if (!e.empty()) {
      b.push_back(f.sep);
    } else {
      continue;
    }
    b.append(e);
  }
  if (b.empty()) return "";
  return cleanWith(f, b);
}

std::string dirWith(const Flavour& f, std::string_view path) {
  std::string_view vol = f.volume(path);
  std::size_t i = path.size();
  while (i > vol.size() && !f.isSep(path[i - 1])) --i;
  // The cut keeps the last separator, so "/a" yields "/" and not ".", while "a/b/" yields "a/b".
  std::string d = cleanWith(f, path.substr(vol.size(), i - vol.size()));
  std::string v(vol);
  if (f.windows) std::replace(v.begin(), v.end(), '/', '\\');
  // Longer than two characters means a UNC volume, which stands without the "."; "C:f" still gives
  // "C:.".
  if (d == "." && vol.size() > 2) return v;
  return v + d;
}

std::string baseWith(const Flavour& f, std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && f.isSep(path.back())) path.remove_suffix(1);
  // The volume goes after the trailing separators, so "C:\" shrinks to "C:", then to nothing, and
  // the result is "\".
  path.remove_prefix(f.volume(path).size());
  std::size_t i = path.size();
  while (i > 0 && !f.isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, f.sep);
  return std::string(path);
}

}  // namespace

namespace winpath {

bool isSeparator(char c) { return kWin.isSep(c); }

std::string_view volumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && ascii::isAlpha(path[0])) return path.substr(0, 2);
  // \\host\share: two separators, a host, a separator, a share.
  const std::size_t n = path.size();
  // Five characters is the shortest share, "\\h\s". Refusing '.' and '?' as the host's first
  // character keeps "\\.\" and "\\?\" paths from being read as shares.
  if (n >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) &&
      path[2] != '.' && path[2] != '?') {
    std::size_t i = 3;
    while (i < n && !isSeparator(path[i])) ++i;
    if (i + 1 < n && !isSeparator(path[i + 1])) {
      std::size_t j = i + 1;
      while (j < n && !isSeparator(path[j])) ++j;
      // For "\\host\share\f", `i` stops at 6 and `j` at 12, which leaves "\\host\share".
      return path.substr(0, j);
    }
  }
  return {};
}

std::string clean(std::string_view path) { return cleanWith(kWin, path); }
std::string join(std::initializer_list<std::string_view> elems) { return joinWith(kWin, elems); }
std::string dir(std::string_view path) { return dirWith(kWin, path); }
std::string base(std::string_view path) { return baseWith(kWin, path); }

std::string extendedLength(std::string_view path) {
  // Below 240 UTF-8 bytes (so no more UTF-16 units) every call takes the path as it is; a
  // folder must leave room for a name of 12 characters (CreateDirectoryW's limit, 248).
  constexpr std::size_t kLong = 240;
  if (path.size() < kLong || path.starts_with("\\\\?\\")) return std::string(path);
  const std::string_view vol = volumeName(path);
  if (vol.empty() || path.size() == vol.size() || !isSeparator(path[vol.size()])) {
    return std::string(path);  // relative to a folder or a drive's current folder
  }
  // Windows does not normalise a path in the extended form, so forward slashes, "." and ".." have
  // to be resolved before the prefix goes on.
  const std::string cleaned = clean(path);
  if (vol[1] == ':') return "\\\\?\\" + cleaned;
  // Dropping the two leading backslashes turns "\\host\share\x" into "\\?\UNC\host\share\x".
  return "\\\\?\\UNC\\" + cleaned.substr(2);
}

std::string withoutExtendedPrefix(std::string_view path) {
  // Tested first because the shorter prefix matches this form too and would leave
  // "UNC\host\share".
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

}  // namespace winpath

namespace posixpath {

bool isSeparator(char c) { return c == '/'; }
std::string_view volumeName(std::string_view) { return {}; }
// A backslash is an ordinary character here, so "a\..\b" is one name and comes back unchanged.
std::string clean(std::string_view path) { return cleanWith(kPosix, path); }
std::string join(std::initializer_list<std::string_view> elems) { return joinWith(kPosix, elems); }
std::string dir(std::string_view path) { return dirWith(kPosix, path); }
std::string base(std::string_view path) { return baseWith(kPosix, path); }

}  // namespace posixpath

}  // namespace grimtally
