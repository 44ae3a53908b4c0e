#include "parser/matches.h"

#include "base/strings.h"
#include "base/text.h"

namespace grimtally {

const std::set<std::int64_t>& validBrackets() {
  static const std::set<std::int64_t> s{19, 29, 39, 49, 59};
  return s;
}

const std::set<std::string, std::less<>>& validBGCodes() {
  static const std::set<std::string, std::less<>> s{"WSG", "AB",  "DI",  "GGDG", "GDC", "KDS",
                                                     "WG",  "CDA", "BDA", "IOD",  "IDD"};
  return s;
}

const std::set<std::string, std::less<>>& validEventKinds() {
  static const std::set<std::string, std::less<>> s{"PICK",   "DROP",   "RET",   "CAP",
                                                     "ASSAULT", "DEFEND", "CLAIM", "SPREE"};
  return s;
}

std::string trimmedText(const luaTable* t, std::string_view key) {
  return std::string(trimSpace(getString(t, key)));
}

namespace {

constexpr std::size_t kMaxEvents = 30;
constexpr std::size_t kMaxDetailRunes = 28;

struct TwinkRow {
  bool pass = false;
  std::int64_t bracket = 0;
  std::string bg;
};

TwinkRow twinkFilter(const luaTable* row) {
  TwinkRow r;
  r.bracket = getInt(row, "bracket");
  // The default applies before trimming: a bg of only blanks is rejected, not WSG.
  r.bg = trimUpper(getStringDefault(row, "bg", "WSG"));
  r.pass = isValidBracket(r.bracket) && validBGCodes().contains(r.bg);
  return r;
}

// The fields friendly and enemy rows read alike.
SyncMatchInput commonRow(const luaTable* row, std::string owner, TwinkRow& tw, bool enemy) {
  SyncMatchInput m;
  m.Owner = std::move(owner);
  m.Class = trimmedText(row, "class");
  m.IsEnemy = enemy;
  m.Bracket = tw.bracket;
  m.BG = std::move(tw.bg);
  m.T = getInt64(row, "t");
  m.Start = getInt64(row, "start");
  m.Dur = getInt64(row, "dur");
  m.Won = getBoolPtr(row, "won");
  m.KB = getInt(row, "kb");
  m.HK = getInt(row, "hk");
  m.Deaths = getInt(row, "deaths");
  m.Dmg = getInt(row, "dmg");
  m.Heal = getInt(row, "heal");
  m.Caps = getInt(row, "caps");
  m.Rets = getInt(row, "rets");
  m.Assaults = getInt(row, "assaults");
  m.Defends = getInt(row, "defends");
  m.PL = getIntPtr(row, "pl");
  m.PN = getIntPtr(row, "pn");
  m.Med = getString(row, "med");
  m.Mid = getString(row, "mid");
  return m;
}

template <typename F>
void forEachRow(const luaTable* section, F&& f) {
  for (std::string_view key : sortedStringKeys(section)) {
    const luaTable* rows = getTable(section, key);
    if (!rows) continue;
    for (const LuaValue& v : items(rows)) {
      if (v.kind == LuaKind::Table) f(key, v.table);
    }
  }
}

}  // namespace

void extractFriendlyRows(const luaTable* records, ParsedPartition& part, PartitionSets& sets) {
  forEachRow(records, [&](std::string_view key, const luaTable* row) {
    TwinkRow tw = twinkFilter(row);
    if (!tw.pass) {
      ++part.SkippedNonTwink;
      return;
    }
    std::string owner = trimmedText(row, "owner");
    if (owner.empty()) owner = std::string(trimSpace(key));
    if (owner.empty()) return;
    sets.owners.insert(owner);
    ++part.FriendlyMatches;
    ++part.BracketCounts[tw.bracket];

    SyncMatchInput m = commonRow(row, std::move(owner), tw, false);
    m.DTaken = getInt(row, "dtaken");
    m.MK = getInt(row, "mk");
    m.KS = getInt(row, "ks");
    m.FCap = getInt(row, "fcap");
    m.BGD = getInt(row, "bgd");
    m.DSP = getInt(row, "dsp");
    m.Party = getString(row, "party");
    m.SelfAuth = getBool(row, "selfAuth");
    m.Reporter = getString(row, "reporter");
    const luaTable* ev = getTable(row, "ev");
    if (!ev) ev = getTable(row, "events");
    m.Events = extractMatchEvents(ev);
    sets.bgKeys.insert(uniqueBGKey(m));
    part.Matches.push_back(std::move(m));
  });
}

void extractEnemyRows(const luaTable* foes, ParsedPartition& part, PartitionSets& sets) {
  forEachRow(foes, [&](std::string_view key, const luaTable* row) {
    TwinkRow tw = twinkFilter(row);
    if (!tw.pass) return;
    std::string owner = trimmedText(row, "name");
    if (owner.empty()) owner = std::string(trimSpace(key));
    if (runeCount(owner) < 2) return;
    sets.enemyNames.insert(owner);
    ++part.EnemyMatchesCount;
    ++part.BracketCounts[tw.bracket];

    SyncMatchInput m = commonRow(row, std::move(owner), tw, true);
    m.Faction = cleanFaction(getString(row, "faction"));
    sets.bgKeys.insert(uniqueBGKey(m));
    part.Matches.push_back(std::move(m));
  });
}

std::vector<SyncMatchEvent> extractMatchEvents(const luaTable* events) {
  std::vector<SyncMatchEvent> out;
  if (!events) return out;
  for (const LuaValue& v : items(events)) {
    if (out.size() >= kMaxEvents) break;
    if (v.kind != LuaKind::Table) continue;
    const luaTable* e = v.table;
    std::string kind = toUpper(firstNonEmptyLuaString(e, {"k", "kind"}));
    if (!validEventKinds().contains(kind)) continue;
    SyncMatchEvent ev;
    // A present t wins even when it is 0 and sec holds a time.
    if (hasKey(e, "t")) {
      ev.Sec = getInt(e, "t");
    } else if (hasKey(e, "sec")) {
      ev.Sec = getInt(e, "sec");
    }
    if (ev.Sec < 0) ev.Sec = 0;
    ev.Kind = std::move(kind);
    ev.Who = firstNonEmptyLuaString(e, {"w", "who"});
    ev.Faction = cleanFaction(firstNonEmptyLuaString(e, {"f", "faction"}));
    ev.Detail = firstNonEmptyLuaString(e, {"d", "detail"});
    if (runeCount(ev.Detail) > kMaxDetailRunes) ev.Detail = firstRunes(ev.Detail, kMaxDetailRunes);
    out.push_back(std::move(ev));
  }
  return out;
}

std::string uniqueBGKey(const SyncMatchInput& m) {
  std::string bg = trimUpper(m.BG);
  if (!m.Mid.empty()) return cat(m.Bracket, ':', bg, ':', m.Mid, ':', m.T / 300);
  return cat(m.Bracket, ':', bg, ':', trimLower(m.Owner), ':', m.T / 180);
}

}  // namespace grimtally
