/*
 * Turns the friendly and enemy sections of a partition into match rows and counts them. Each row's
 * values are fetched in one pass over its table, checked by the twink filter and then converted
 * field by field into a record appended to a list. Reading and counting are separate steps: the
 * read functions fill a plain list for one owner or enemy, and the count functions later walk
 * part.Matches from a given index to update totals and the distinct sets. A row must therefore be
 * in part.Matches before it is counted, and should be covered by one count call. Events nested in
 * friendly rows are read by the same key lookup.
 */
#include "parser/matches.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/strings.h"
#include "base/text.h"
#include "records/rules.h"

namespace grimtally {

// Built on the first call and shared after that. The transparent comparator allows lookups by
// string_view without building a string.
const std::set<std::string, std::less<>>& validBGCodes() {
  static const std::set<std::string, std::less<>> s{"WSG", "AB",  "DI",  "GGDG", "GDC", "KDS",
                                                    "WG",  "CDA", "BDA", "IOD",  "IDD"};
  return s;
}

const std::set<std::string, std::less<>>& validEventKinds() {
  static const std::set<std::string, std::less<>> s{"PICK",    "DROP",   "RET",   "CAP",
                                                    "ASSAULT", "DEFEND", "CLAIM", "SPREE"};
  return s;
}

std::string trimmedText(const luaTable* t, std::string_view key) {
  // The temporary from getString lives until the end of this statement, long enough for the
  // trimmed view to be copied.
  return std::string(trimSpace(getString(t, key)));
}

std::string textOf(const LuaValue* v) { return v ? luaValueToString(*v) : std::string(); }

std::string trimmedTextOf(const LuaValue* v) {
  std::string scratch;
  // The view may point into scratch, so it is copied before scratch goes out of scope.
  return std::string(trimmedViewOf(v, scratch));
}

std::string firstNonEmptyOf(std::initializer_list<const LuaValue*> values) {
  std::string scratch;
  return std::string(firstNonEmptyView(values, scratch));
}

std::optional<std::int64_t> intPtrOf(const LuaValue* v) {
  if (!v) return std::nullopt;
  // Most values are plain numbers well inside the range: floor them here.
  if (v->kind == LuaKind::Number && v->num > -9.0e18 && v->num < 9.0e18) {
    const auto i = static_cast<std::int64_t>(v->num);
    // The cast cuts toward zero, so a negative fraction lands one too high: -2.5 becomes -2, which
    // is above it, and -3 is returned. This matches floorToInt64.
    return static_cast<double>(i) > v->num ? i - 1 : i;
  }
  auto [d, ok] = luaValueToFloat(*v);
  if (!ok) return std::nullopt;
  return floorToInt64(d);
}

namespace {

// Limits for one row's events: how many are kept, and how many code points of each detail.
constexpr std::size_t kMaxEvents = 30;
constexpr std::size_t kMaxDetailRunes = 28;

// Every key a match row is read by.
constexpr KeyList<34> kRowKeys{
    {"assaults", "bg",       "bgd",  "bracket",  "caps",   "class",   "deaths", "defends", "dmg",
     "dsp",      "dtaken",   "dur",  "ev",       "events", "faction", "fcap",   "heal",    "hk",
     "kb",       "ks",       "med",  "mid",      "mk",     "name",    "owner",  "party",   "pl",
     "pn",       "reporter", "rets", "selfAuth", "start",  "t",       "won"}};

// Most fields have a short and a long spelling, such as "k" and "kind"; the short one is tried
// first. New keys must go in at their sorted place, or the list does not compile.
constexpr KeyList<10> kEventKeys{
    {"d", "detail", "f", "faction", "k", "kind", "sec", "t", "w", "who"}};

using RowValues = std::array<const LuaValue*, kRowKeys.size()>;

// The filter's verdict with the two values it had to work out, so that addCommonRow need not read
// them again.
struct TwinkRow {
  bool pass = false;
  std::int64_t bracket = 0;
  std::string bg;
};

TwinkRow twinkFilter(const RowValues& row) {
  TwinkRow r;
  // A missing or unreadable bracket becomes 0 and is then judged like any other number.
  r.bracket = intOf(row[kRowKeys.index("bracket")]);
  // The default applies before trimming: a bg of only blanks is rejected, not WSG.
  std::string scratch;
  std::string_view bg = textViewOf(row[kRowKeys.index("bg")], scratch);
  // " ab " becomes "AB", while an absent or empty bg becomes "WSG".
  r.bg = bg.empty() ? std::string("WSG") : trimUpper(bg);
  r.pass = isValidBracket(r.bracket) && validBGCodes().contains(r.bg);
  return r;
}

// The fields friendly and enemy rows read alike, into a row made in place in its list.
SyncMatchInput& addCommonRow(std::vector<SyncMatchInput>& out, const RowValues& row,
                             std::string owner, TwinkRow& tw, bool enemy) {
  // The reference returned points into the list and holds until the next row is added. Callers
  // finish one row before starting another.
  SyncMatchInput& m = out.emplace_back();
  m.Owner = std::move(owner);
  m.Class = trimmedTextOf(row[kRowKeys.index("class")]);
  m.IsEnemy = enemy;
  m.Bracket = tw.bracket;
  // Leaves tw.bg moved from, so the caller must not read it afterwards.
  m.BG = std::move(tw.bg);
  m.T = intOf(row[kRowKeys.index("t")]);
  m.Start = intOf(row[kRowKeys.index("start")]);
  m.Dur = intOf(row[kRowKeys.index("dur")]);
  // Read as an optional, like PL and PN below, so a missing result differs from a loss. The
  // counters around them use 0 for missing.
  m.Won = boolPtrOf(row[kRowKeys.index("won")]);
  m.KB = intOf(row[kRowKeys.index("kb")]);
  m.HK = intOf(row[kRowKeys.index("hk")]);
  m.Deaths = intOf(row[kRowKeys.index("deaths")]);
  m.Dmg = intOf(row[kRowKeys.index("dmg")]);
  m.Heal = intOf(row[kRowKeys.index("heal")]);
  m.Caps = intOf(row[kRowKeys.index("caps")]);
  m.Rets = intOf(row[kRowKeys.index("rets")]);
  m.Assaults = intOf(row[kRowKeys.index("assaults")]);
  m.Defends = intOf(row[kRowKeys.index("defends")]);
  m.PL = intPtrOf(row[kRowKeys.index("pl")]);
  m.PN = intPtrOf(row[kRowKeys.index("pn")]);
  // Med and Mid keep their surrounding blanks, unlike Class.
  m.Med = textOf(row[kRowKeys.index("med")]);
  m.Mid = textOf(row[kRowKeys.index("mid")]);
  return m;
}

// The rows of one entry of a section: its key and its list.
template <typename F>
void forEachRowOf(std::string_view key, const luaTable* rows, F&& f) {
  if (!rows) return;
  forEachItem(rows, [&](const LuaValue& v) {
    // Items that are not tables are passed over silently and do not reach the skipped count.
    if (v.kind == LuaKind::Table) f(key, lookupKeys(v.table, kRowKeys));
  });
}

template <typename F>
void forEachRow(const luaTable* section, F&& f) {
  if (!section) return;
  for (const LuaMapEntry& e : section->Map) forEachRowOf(e.key(), tableOf(&e.value), f);
}

// The known kind an event's text names once trimmed and upper-cased, or "". Plain ASCII
// texts are compared in place; others go through Unicode case mapping ("pıck" is PICK).
StaticText knownKind(std::string_view text) {
  // Holds the same eight names as validEventKinds; a new kind has to be added to both.
  static constexpr std::array<StaticText, 8> kKinds{"PICK",    "DROP",   "RET",   "CAP",
                                                    "ASSAULT", "DEFEND", "CLAIM", "SPREE"};
  auto find = [](std::string_view upper) -> StaticText {
    for (StaticText k : kKinds) {
      if (k == upper) return k;
    }
    return {};
  };
  // Seven bytes fit the longest kind, ASSAULT. A longer kind would need a larger buffer.
  char upper[7];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested before the length, because upper-casing can shorten such a text: "pıck" is 5 bytes
    // and PICK is 4. The result is taken from kKinds, so it does not depend on the temporary
    // upper-cased text.
    if (static_cast<unsigned char>(c) >= 0x80) return find(toUpper(text));
    if (i == sizeof upper) return {};  // longer than every kind
    upper[i] = ascii::toUpper(c);
  }
  return find(std::string_view(upper, text.size()));
}

// The first of the values whose text is not blank, as a known kind.
StaticText eventKind(std::initializer_list<const LuaValue*> values) {
  for (const LuaValue* v : values) {
    if (!v) continue;
    switch (v->kind) {
      case LuaKind::Nil:
      case LuaKind::Table:
        continue;
      case LuaKind::String:
        // The first text that is not blank settles it, known or not: k = "foo" with kind = "PICK"
        // gives no kind.
        if (std::string_view t = trimSpace(v->stringView()); !t.empty()) return knownKind(t);
        continue;
      case LuaKind::Number:
      case LuaKind::Boolean:
        // Their text is never blank (a number that is not finite has none) and never a kind.
        if (textOf(v).empty()) continue;
        return {};
    }
  }
  return {};
}

// The first n code points; a text no longer than that is kept byte for byte. Most details
// are ASCII, where that is a plain prefix.
template <typename Text>
void assignRunes(Text& out, std::string_view s, std::size_t n) {
  if (s.size() <= n) {  // at most n bytes: at most n code points
    out = s;
    return;
  }
  // The text is longer than n bytes here, so the scan stays inside it. If the first n bytes are
  // all ASCII, they are the first n code points.
  std::size_t ascii = 0;
  while (ascii < n && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
  if (ascii == n) {
    out = s.substr(0, n);
  } else if (runeCount(s) > n) {
    out = firstRunes(s, n);
  } else {
    out = s;
  }
}

}  // namespace

std::int64_t readOwnerRows(std::string_view key, const luaTable* rows,
                           std::vector<SyncMatchInput>& out) {
  std::int64_t skipped = 0;
  forEachRowOf(key, rows, [&](std::string_view, const RowValues& row) {
    TwinkRow tw = twinkFilter(row);
    if (!tw.pass) {
      // The return value counts just the rows the filter refuses. A row dropped below for want of
      // an owner is not in it.
      ++skipped;
      return;
    }
    std::string owner = trimmedTextOf(row[kRowKeys.index("owner")]);
    // The row's own owner wins; the key it is filed under is the fallback.
    if (owner.empty()) owner = std::string(trimSpace(key));
    if (owner.empty()) return;

    // The row is added once all checks have passed, as addCommonRow puts it straight into the list
    // and nothing here takes it out again.
    SyncMatchInput& m = addCommonRow(out, row, std::move(owner), tw, false);
    m.DTaken = intOf(row[kRowKeys.index("dtaken")]);
    m.MK = intOf(row[kRowKeys.index("mk")]);
    m.KS = intOf(row[kRowKeys.index("ks")]);
    m.FCap = intOf(row[kRowKeys.index("fcap")]);
    m.BGD = intOf(row[kRowKeys.index("bgd")]);
    m.DSP = intOf(row[kRowKeys.index("dsp")]);
    m.Party = textOf(row[kRowKeys.index("party")]);
    m.SelfAuth = boolOf(row[kRowKeys.index("selfAuth")]);
    m.Reporter = textOf(row[kRowKeys.index("reporter")]);
    const luaTable* ev = tableOf(row[kRowKeys.index("ev")]);
    // The long key is used when "ev" is not a table. An "ev" table that is present but empty still
    // hides "events".
    if (!ev) ev = tableOf(row[kRowKeys.index("events")]);
    m.Events = extractMatchEvents(ev);
  });
  return skipped;
}

void countFriendlyRows(ParsedPartition& part, std::size_t from, PartitionSets& sets) {
  std::string bgKey;
  std::string_view lastOwner;
  for (std::size_t i = from; i < part.Matches.size(); ++i) {
    const MatchFields& m = part.Matches[i];
    // Rows come grouped by owner key, so most rows repeat the owner just counted.
    if (i == from || lastOwner != std::string_view(m.Owner)) {
      sets.owners.emplace(m.Owner);
      lastOwner = m.Owner;
    }
    ++part.FriendlyMatches;
    ++part.BracketCounts[m.Bracket];
    // The key is appended to the buffer, so it has to be emptied for each row.
    bgKey.clear();
    appendUniqueBGKey(bgKey, m);
    // Friendly and enemy rows share this set, so a battleground that yields the same key on both
    // sides counts once.
    sets.bgKeys.insert(bgKey);
  }
}

void extractFriendlyRows(const luaTable* records, ParsedPartition& part, PartitionSets& sets) {
  // Taken before anything is appended, so rows already in the partition are not counted again.
  const std::size_t from = part.Matches.size();
  std::vector<SyncMatchInput> rows;
  if (records) {
    for (const LuaMapEntry& e : records->Map) {
      // One buffer serves all owners. Without the clear, earlier owners' rows would be appended
      // again.
      rows.clear();
      part.SkippedNonTwink += readOwnerRows(e.key(), tableOf(&e.value), rows);
      part.Matches.append(rows);
    }
  }
  // With no records the range is empty and nothing changes.
  countFriendlyRows(part, from, sets);
}

void readEnemyRows(std::string_view key, const luaTable* rows, std::vector<SyncMatchInput>& out) {
  forEachRowOf(key, rows, [&](std::string_view, const RowValues& row) {
    TwinkRow tw = twinkFilter(row);
    // Enemy rows that fail the filter leave no trace, while refused friendly rows are counted.
    if (!tw.pass) return;
    std::string owner = trimmedTextOf(row[kRowKeys.index("name")]);
    if (owner.empty()) owner = std::string(trimSpace(key));
    // Drops empty and one-character names. The length is in code points, so a single accented
    // letter of two bytes is still too short.
    if (runeCount(owner) < 2) return;
    SyncMatchInput& m = addCommonRow(out, row, std::move(owner), tw, true);
    std::string scratch;
    m.Faction = cleanFaction(textViewOf(row[kRowKeys.index("faction")], scratch));
  });
}

void countEnemyRows(ParsedPartition& part, std::size_t from, PartitionSets& sets) {
  std::string bgKey;
  std::string_view lastName;
  for (std::size_t i = from; i < part.Matches.size(); ++i) {
    const MatchFields& m = part.Matches[i];
    // Compares neighbours only: names A, A, B, A cause three insertions and leave two names in the
    // set.
    if (i == from || lastName != std::string_view(m.Owner)) {
      sets.enemyNames.emplace(m.Owner);
      lastName = m.Owner;
    }
    // Enemy rows have a total of their own but add to the same BracketCounts as friendly ones.
    ++part.EnemyMatchesCount;
    ++part.BracketCounts[m.Bracket];
    bgKey.clear();
    appendUniqueBGKey(bgKey, m);
    sets.bgKeys.insert(bgKey);
  }
}

// Mirrors extractFriendlyRows, without a skipped count. Only string keys are visited, as the names
// are in Map.
void extractEnemyRows(const luaTable* foes, ParsedPartition& part, PartitionSets& sets) {
  const std::size_t from = part.Matches.size();
  std::vector<SyncMatchInput> rows;
  if (foes) {
    for (const LuaMapEntry& e : foes->Map) {
      rows.clear();
      readEnemyRows(e.key(), tableOf(&e.value), rows);
      part.Matches.append(rows);
    }
  }
  countEnemyRows(part, from, sets);
}

std::vector<SyncMatchEvent> extractMatchEvents(const luaTable* events) {
  std::vector<SyncMatchEvent> out;
  if (!events) return out;
  // Sized by the number of items but never above the limit, so a huge list does not reserve a huge
  // block.
  out.reserve(std::min(itemCount(events), kMaxEvents));
  std::string scratch;
  forEachItem(events, [&](const LuaValue& v) {
    // The limit applies to events kept, not items seen, so unknown kinds use up no places. The
    // visit cannot be stopped early, so later items just return.
    if (out.size() >= kMaxEvents || v.kind != LuaKind::Table) return;
    auto e = lookupKeys(v.table, kEventKeys);
    const StaticText kind = eventKind({e[kEventKeys.index("k")], e[kEventKeys.index("kind")]});
    // Checked before the event is added, so an unknown kind leaves no half-filled entry.
    if (kind.empty()) return;
    SyncMatchEvent& ev = out.emplace_back();
    // A present t wins even when it is 0 and sec holds a time.
    ev.Sec = e[kEventKeys.index("t")] ? intOf(e[kEventKeys.index("t")])
                                      : intOf(e[kEventKeys.index("sec")]);
    // Negative times become 0; -0.5 is floored to -1 first and ends as 0 too.
    if (ev.Sec < 0) ev.Sec = 0;
    ev.Kind = kind;
    // All reads share scratch, and a number's text lives in it, so each view has to be used before
    // the next read overwrites it.
    ev.Who = firstNonEmptyView({e[kEventKeys.index("w")], e[kEventKeys.index("who")]}, scratch);
    if (std::string_view f =
            firstNonEmptyView({e[kEventKeys.index("f")], e[kEventKeys.index("faction")]}, scratch);
        !f.empty()) {
      // Set when some faction text is not blank; otherwise the field keeps its initial value.
      ev.Faction = factionLetter(f);
    }
    assignRunes(
        ev.Detail,
        firstNonEmptyView({e[kEventKeys.index("d")], e[kEventKeys.index("detail")]}, scratch),
        kMaxDetailRunes);
  });
  return out;
}

}  // namespace grimtally
