/*
 * Brings faction and guild names to one spelling and builds the text key under which rows of the
 * same battleground fall together.
 */
#include "records/rules.h"

#include "base/ascii.h"
#include "base/strings.h"
#include "base/text.h"

namespace grimtally {

const std::set<std::int64_t>& validBrackets() {
  static const std::set<std::int64_t> s{19, 29, 39, 49, 59};
  return s;
}

StaticText factionLetter(std::string_view s) {
  const std::string_view t = trimSpace(s);
  std::string upper;
  std::string_view f = t;
  if (!isAscii(t)) {
    upper = toUpper(t);
    f = upper;
  }
  // An ASCII text is compared as upper-cased without building that text.
  auto is = [f](std::string_view word) {
    // Only f is upper-cased here, so word must be given in capitals.
    if (f.size() != word.size()) return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (ascii::toUpper(f[i]) != word[i]) return false;
    }
    return true;
  };
  if (is("A") || is("ALLIANCE")) return "A";
  if (is("H") || is("HORDE")) return "H";
  return {};
}

std::string cleanFaction(std::string_view s) { return std::string(factionLetter(s)); }

std::string cleanGuildName(std::string_view s) {
  std::string_view g = trimSpace(s);
  if (g == kLegacyGuild) return "";
  return std::string(g);
}

std::string uniqueBGKey(const MatchFields& m) {
  std::string key;
  appendUniqueBGKey(key, m);
  return key;
}

void appendUniqueBGKey(std::string& out, const MatchFields& m) {
  const std::string bg = trimUpper(m.BG);
  if (!m.Mid.empty()) {
    // The integer division puts times into windows of 300: T from 900 to 1199 gives 3, and 1200
    // starts 4.
    appendCat(out, m.Bracket, ':', bg, ':', std::string_view(m.Mid), ':', m.T / 300);
  } else {
    // Without a Mid the owner stands in for it, so different owners get different keys. The window
    // is 180 here: T from 900 to 1079 gives 5.
    appendCat(out, m.Bracket, ':', bg, ':', trimLower(m.Owner), ':', m.T / 180);
  }
}

}  // namespace grimtally
