#include "parser/saved_variables.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include "base/strings.h"
#include "base/text.h"
#include "parser/duels.h"
#include "parser/feedback.h"
#include "parser/lua_parser.h"
#include "parser/matches.h"
#include "parser/profiles.h"
#include "platform/memory.h"

namespace grimtally {

namespace {

// The only root entries that are read, in ascending byte order; every other one is passed
// over unbuilt.
constexpr KeyList<13> kRootKeys{{"achv", "armory", "byGuild", "charGuild", "duels", "feedbackQueue",
                                 "foes", "homeFaction", "homeGuild", "makgoras", "profiles",
                                 "records", "solo"}};

bool isRootKey(std::string_view key) {
  const auto& keys = kRootKeys.keys;
  return std::binary_search(keys.begin(), keys.end(), key);
}

// A partition's friendly rows with the counters read from them.
struct FriendlyRows {
  ParsedPartition part;
  PartitionSets sets;
};

// The rest of a partition, after its friendly rows.
ParsedPartition finishPartition(FriendlyRows rows, std::string_view guild, std::string_view faction,
                                bool isRoot, bool isSolo, const luaTable* table) {
  ParsedPartition part = std::move(rows.part);
  PartitionSets& sets = rows.sets;
  part.HomeGuild = cleanGuildName(guild);
  part.HomeFaction = cleanFaction(faction);
  part.IsRoot = isRoot;
  part.IsSolo = isSolo;
  extractEnemyRows(getTable(table, "foes"), part, sets);
  part.Profiles.append(extractProfiles(table));
  if (const luaTable* d = getTable(table, "duels")) part.Duels.append(extractDuels(d));
  if (const luaTable* m = getTable(table, "makgoras")) part.Makgoras.append(extractMakgoras(m));
  part.PlayerCount = static_cast<std::int64_t>(sets.owners.size());
  part.EnemyPlayerCount = static_cast<std::int64_t>(sets.enemyNames.size());
  part.UniqueBGCount = static_cast<std::int64_t>(sets.bgKeys.size());
  return part;
}

// ---- Entries read one at a time -------------------------------------------------------------

// What a table read one entry at a time would hold, in the places the value model gives its
// entries (Array, NumMap, Map; a later equal key replacing an earlier one), so that what is
// taken from each entry comes out in `items` order or in Map order.
template <typename T>
struct Keyed {
  std::string key;
  T value;
};

template <typename T>
class Items {
 public:
  void add(const EntryKey& key, T value) {
    if (std::string_view name; key.mapKey(name)) {
      map_.push_back({std::string(name), std::move(value)});
      mapSorted_ = false;
      return;
    }
    if (key.form == EntryKey::Form::Bracketed) {
      const std::int64_t k = floorToInt64(key.value.num);
      if (key.value.num != static_cast<double>(k) ||
          k != static_cast<std::int64_t>(array_.size()) + 1) {
        num_.push_back({k, std::move(value)});
        return;
      }
    }
    array_.push_back(std::move(value));
  }
  // The Map entries in key order (sorted once, in place).
  std::vector<Keyed<T>>& mapEntries() {
    if (!mapSorted_) {
      keepLast(map_, [](const Keyed<T>& a, const Keyed<T>& b) { return a.key < b.key; });
      mapSorted_ = true;
    }
    return map_;
  }
  // Every value in `items` order; the entries are gone afterwards.
  std::vector<T> takeInItemsOrder() {
    std::vector<T> out = std::move(array_);
    keepLast(num_, [](const Num& a, const Num& b) { return a.key < b.key; });
    for (Num& n : num_) out.push_back(std::move(n.value));
    for (Keyed<T>& m : mapEntries()) out.push_back(std::move(m.value));
    clear();
    return out;
  }
  void clear() {
    array_.clear();
    num_.clear();
    map_.clear();
    mapSorted_ = false;
  }

 private:
  struct Num {
    std::int64_t key;
    T value;
  };
  // Sorts by key, equal keys in text order, and keeps the last of each.
  template <typename E, typename Less>
  static void keepLast(std::vector<E>& v, Less less) {
    std::stable_sort(v.begin(), v.end(), less);
    std::size_t w = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i + 1 < v.size() && !less(v[i], v[i + 1])) continue;
      if (w != i) v[w] = std::move(v[i]);
      ++w;
    }
    v.resize(w);
  }
  std::vector<T> array_;
  std::vector<Num> num_;
  std::vector<Keyed<T>> map_;
  bool mapSorted_ = false;
};

// The game writes names far shorter; a longer one is a damaged file, and its partition is left
// out whole rather than copied into every record.
constexpr std::size_t kMaxNameBytes = 1024;

std::string tooLong(std::string_view what, std::size_t bytes) {
  return cat(what, " is ", bytes, " bytes long (a name has at most ", kMaxNameBytes, ")");
}

// The text of a scalar entry as getString reads it.
struct TextEntry {
  std::string text;
  bool present = false;
};

// The rows of records or foes as they were read, each entry's rows a range of them.
struct RowSection {
  RecordList<SyncMatchInput> rows;
  Items<std::pair<std::size_t, std::size_t>> entries;  // per owner key or enemy name
  void clear() {
    rows = {};
    entries.clear();
  }
  // The rows in the order of their entries' keys.
  RecordList<SyncMatchInput> takeInKeyOrder() {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (auto& e : entries.mapEntries()) ranges.push_back(e.value);
    rows.keepRanges(ranges);
    rows.shrink();
    RecordList<SyncMatchInput> out = std::move(rows);
    clear();
    return out;
  }
};

// One partition table's sections, each read an entry at a time: only what the records take
// from an entry is kept, never the entry's tree.
struct PartitionSections {
  RowSection friendly;
  std::int64_t skippedNonTwink = 0;
  RowSection enemies;
  Items<std::optional<SyncProfileInput>> profiles;
  Items<std::optional<ArmoryPart>> armory;
  Items<std::optional<std::vector<int>>> achv;
  Items<std::vector<SyncDuelInput>> duels;
  Items<std::vector<SyncMakgoraInput>> makgoras;
  bool hasDuels = false, hasMakgoras = false;
  TextEntry homeFaction, homeGuild;
  std::string fault;  // why the partition is left out; empty when it is not
};

// The keys of a partition table that are read; every other entry is passed over unbuilt.
enum class Section : std::uint8_t {
  None,
  Records,
  Foes,
  Profiles,
  Armory,
  Achv,
  Duels,
  Makgoras,
  HomeFaction,
  HomeGuild
};

Section sectionOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Section> kSections[] = {
      {"achv", Section::Achv},
      {"armory", Section::Armory},
      {"duels", Section::Duels},
      {"foes", Section::Foes},
      {"homeFaction", Section::HomeFaction},
      {"homeGuild", Section::HomeGuild},
      {"makgoras", Section::Makgoras},
      {"profiles", Section::Profiles},
      {"records", Section::Records}};
  for (const auto& [k, s] : kSections) {
    if (k == key) return s;
  }
  return Section::None;
}

// A value's entries one at a time: `each` gets the entry's key and its value built in
// `arena`, which is emptied after each. False when the value was no table.
template <typename Each>
Result<bool> eachEntry(luaParser& p, LuaArena& arena, Each each) {
  arena.clear();
  return p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
    auto v = at.parseValue();
    if (!v) return fail(v.error());
    each(key, *v);
    arena.clear();
    return {};
  });
}

// A table holding one value, for the extractors that take a whole table.
struct OneItem {
  explicit OneItem(const LuaValue& v) : value(v) { table.Array = {&value, 1}; }
  const luaTable* get() const { return &table; }
  LuaValue value;
  luaTable table;
};

class PartitionReader {
 public:
  PartitionReader(LuaArena& arena, PartitionSections& out) : arena_(arena), out_(out) {}

  // Reads the entry of a partition table under `key`; false when the key is not one of them.
  Result<bool> readEntry(std::string_view key, luaParser& p) {
    switch (sectionOf(key)) {
      case Section::None:
        return false;
      case Section::Records:
        return done(readRecords(p));
      case Section::Foes:
        out_.enemies.clear();
        return done(mapEntries(p, [&](std::string_view name, const LuaValue& v) {
          rows_.clear();
          readEnemyRows(name, tableOf(&v), rows_);
          out_.enemies.entries.add({EntryKey::Form::Name, name, {}}, keep(rows_, out_.enemies));
        }));
      case Section::Profiles:
        out_.profiles.clear();
        return done(mapEntries(p, [&](std::string_view name, const LuaValue& v) {
          std::optional<SyncProfileInput> f;
          if (const luaTable* t = tableOf(&v)) f = profileFieldsOf(name, t);
          out_.profiles.add({EntryKey::Form::Name, name, {}}, std::move(f));
        }));
      case Section::Armory:
        out_.armory.clear();
        return done(mapEntries(p, [&](std::string_view name, const LuaValue& v) {
          std::optional<ArmoryPart> a;
          if (const luaTable* t = tableOf(&v)) a = armoryPartOf(t);
          out_.armory.add({EntryKey::Form::Name, name, {}}, std::move(a));
        }));
      case Section::Achv:
        out_.achv.clear();
        return done(mapEntries(p, [&](std::string_view name, const LuaValue& v) {
          std::optional<std::vector<int>> e;
          if (const luaTable* t = tableOf(&v)) e = earnedAchievements(t);
          out_.achv.add({EntryKey::Form::Name, name, {}}, std::move(e));
        }));
      case Section::Duels: {
        out_.duels.clear();
        auto r = eachEntry(p, arena_, [&](const EntryKey& k, const LuaValue& v) {
          out_.duels.add(k, extractDuels(OneItem(v).get()));
        });
        if (!r) return fail(r.error());
        out_.hasDuels = *r;
        return true;
      }
      case Section::Makgoras: {
        out_.makgoras.clear();
        auto r = eachEntry(p, arena_, [&](const EntryKey& k, const LuaValue& v) {
          out_.makgoras.add(k, extractMakgoras(OneItem(v).get()));
        });
        if (!r) return fail(r.error());
        out_.hasMakgoras = *r;
        return true;
      }
      case Section::HomeFaction:
        return done(readText(p, out_.homeFaction));
      case Section::HomeGuild:
        return done(readText(p, out_.homeGuild));
    }
    return false;
  }

 private:
  static Result<bool> done(Status s) {
    if (!s) return fail(s.error());
    return true;
  }

  // The entries with a Map key; the others are passed over.
  template <typename Each>
  Status mapEntries(luaParser& p, Each each) {
    arena_.clear();
    auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
      std::string_view name;
      if (!key.mapKey(name)) return at.skipValue();
      auto v = at.parseValue();
      if (!v) return fail(v.error());
      each(name, *v);
      arena_.clear();
      return {};
    });
    if (!r) return fail(r.error());
    return {};
  }

  Status readRecords(luaParser& p) {
    out_.friendly.clear();
    out_.skippedNonTwink = 0;
    arena_.clear();
    auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
      std::string_view name;
      if (!key.mapKey(name)) return at.skipValue();
      if (name.size() > kMaxNameBytes) {
        if (out_.fault.empty()) out_.fault = tooLong("an owner name in records", name.size());
        return at.skipValue();
      }
      auto v = at.parseValue();
      if (!v) return fail(v.error());
      rows_.clear();
      out_.skippedNonTwink += readOwnerRows(name, tableOf(&*v), rows_);
      for (const SyncMatchInput& m : rows_) {
        if (m.Owner.size() > kMaxNameBytes && out_.fault.empty())
          out_.fault = tooLong("an owner name in records", m.Owner.size());
      }
      out_.friendly.entries.add(key, keep(rows_, out_.friendly));
      arena_.clear();
      return {};
    });
    if (!r) return fail(r.error());
    return {};
  }

  Status readText(luaParser& p, TextEntry& out) {
    auto v = p.parseValue();
    if (!v) return fail(v.error());
    out = {luaValueToString(*v), true};
    return {};
  }

  // An entry's rows encoded into the section as they stand: their range there.
  static std::pair<std::size_t, std::size_t> keep(const std::vector<SyncMatchInput>& rows,
                                                  RowSection& section) {
    const std::size_t from = section.rows.size();
    section.rows.append(rows);
    return {from, section.rows.size()};
  }

  LuaArena& arena_;
  PartitionSections& out_;
  std::vector<SyncMatchInput> rows_;  // one entry's rows until they are encoded
};

template <typename T>
void appendAll(RecordList<T>& to, const std::vector<std::vector<T>>& lists) {
  for (const auto& l : lists) to.append(l);
}

// The three sections joined by name, as extractProfiles joins their tables.
RecordList<SyncProfileInput> joinProfiles(PartitionSections& s) {
  auto& prof = s.profiles.mapEntries();
  auto& arm = s.armory.mapEntries();
  auto& ach = s.achv.mapEntries();
  RecordList<SyncProfileInput> out;
  std::size_t i = 0, j = 0, k = 0;
  while (i < prof.size() || j < arm.size() || k < ach.size()) {
    const std::string* name = nullptr;
    for (const std::string* n :
         {i < prof.size() ? &prof[i].key : nullptr, j < arm.size() ? &arm[j].key : nullptr,
          k < ach.size() ? &ach[k].key : nullptr}) {
      if (n && (!name || *n < *name)) name = n;
    }
    const std::string key = *name;
    std::optional<SyncProfileInput>* p = nullptr;
    std::optional<ArmoryPart>* a = nullptr;
    std::optional<std::vector<int>>* e = nullptr;
    if (i < prof.size() && prof[i].key == key) p = &prof[i++].value;
    if (j < arm.size() && arm[j].key == key) a = &arm[j++].value;
    if (k < ach.size() && ach[k].key == key) e = &ach[k++].value;
    const bool hasProf = p && *p, hasArm = a && *a, hasAch = e && *e;
    if (!hasProf && !hasArm && !hasAch) continue;
    SyncProfileInput fields = hasProf ? std::move(**p) : profileFieldsOf(key, nullptr);
    if (auto joined = joinProfile(std::move(fields), hasProf, hasArm ? &**a : nullptr,
                                  hasAch ? &**e : nullptr))
      out.push_back(*joined);
  }
  out.shrink();
  return out;
}

// The partition of a table's sections, as extractPartition builds it from the tree.
ParsedPartition buildPartition(PartitionSections& s, std::string_view guild,
                               std::string_view faction, bool isRoot, bool isSolo) {
  ParsedPartition part;
  PartitionSets sets;
  part.HomeGuild = cleanGuildName(guild);
  part.HomeFaction = cleanFaction(faction);
  part.IsRoot = isRoot;
  part.IsSolo = isSolo;
  part.Matches = s.friendly.takeInKeyOrder();
  part.SkippedNonTwink = s.skippedNonTwink;
  countFriendlyRows(part, 0, sets);
  const std::size_t enemiesFrom = part.Matches.size();
  part.Matches.append(s.enemies.takeInKeyOrder());
  countEnemyRows(part, enemiesFrom, sets);
  part.Profiles = joinProfiles(s);
  if (s.hasDuels) appendAll(part.Duels, s.duels.takeInItemsOrder());
  if (s.hasMakgoras) appendAll(part.Makgoras, s.makgoras.takeInItemsOrder());
  part.PlayerCount = static_cast<std::int64_t>(sets.owners.size());
  part.EnemyPlayerCount = static_cast<std::int64_t>(sets.enemyNames.size());
  part.UniqueBGCount = static_cast<std::int64_t>(sets.bgKeys.size());
  return part;
}

// A partition's own faction: its homeFaction, else that of the first armory entry (in name
// order) that has one, as inferPartitionFaction reads it from the tree.
std::string ownFaction(PartitionSections& s) {
  if (std::string f = cleanFaction(s.homeFaction.text); !f.empty()) return f;
  for (const auto& e : s.armory.mapEntries()) {
    if (e.value && !e.value->faction.empty()) return e.value->faction;
  }
  return "";
}

// A byGuild or solo entry whose value is a partition table, read an entry at a time.
struct GuildEntry {
  std::optional<ParsedPartition> part;
  bool takesRootFaction = false;
};

// The root table's own entries beside its partition sections.
struct RootReading {
  PartitionSections root;
  Items<GuildEntry> byGuild;
  Items<GuildEntry> solo;
  Items<std::vector<SyncFeedbackInput>> feedback;
  bool hasFeedback = false;
  std::vector<std::string> charGuildKeys;
  std::vector<std::string> faults;
};

// Reads a partition table's entries (the cursor at its value); none when the value is no
// table.
Result<std::optional<PartitionSections>> readPartitionTable(luaParser& p, LuaArena& arena) {
  PartitionSections s;
  PartitionReader reader(arena, s);
  auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
    auto read = reader.readEntry(key.text(), at);
    if (!read) return fail(read.error());
    return *read ? Status{} : at.skipValue();
  });
  if (!r) return fail(r.error());
  if (!*r) return std::optional<PartitionSections>();
  return std::optional<PartitionSections>(std::move(s));
}

Status readByGuild(luaParser& p, LuaArena& arena, RootReading& out) {
  out.byGuild.clear();
  auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
    std::string_view name;
    if (!key.mapKey(name)) return at.skipValue();
    if (name == kLegacyGuild) {
      out.byGuild.add(key, {});
      return at.skipValue();
    }
    if (name.size() > kMaxNameBytes) {
      out.faults.push_back(tooLong("the guild name of a byGuild entry", name.size()));
      out.byGuild.add(key, {});
      return at.skipValue();
    }
    const std::string guild = cleanGuildName(name);
    auto s = readPartitionTable(at, arena);
    if (!s) return fail(s.error());
    GuildEntry g;
    if (*s && (*s)->fault.empty()) {
      // No fallback to the root faction: another guild may play the other side.
      const std::string faction = ownFaction(**s);
      g.part = buildPartition(**s, guild, faction, false, false);
    } else if (*s) {
      out.faults.push_back(cat((*s)->fault, " (guild ", guild, ")"));
    }
    out.byGuild.add(key, std::move(g));
    return {};
  });
  if (!r) return fail(r.error());
  return {};
}

// The root's faction may stand later in the file; partitions without one of their own are
// given it once the root table is read.
Status readSolo(luaParser& p, LuaArena& arena, RootReading& out) {
  out.solo.clear();
  auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
    std::string_view name;
    if (!key.mapKey(name)) return at.skipValue();
    auto s = readPartitionTable(at, arena);
    if (!s) return fail(s.error());
    GuildEntry g;
    if (*s) {
      PartitionSections& sec = **s;
      if (sec.homeGuild.text.size() > kMaxNameBytes && sec.fault.empty())
        sec.fault = tooLong("the homeGuild of a solo entry", sec.homeGuild.text.size());
      if (sec.fault.empty()) {
        const std::string faction = ownFaction(sec);
        std::string guild = cleanGuildName(sec.homeGuild.text);
        if (guild.empty()) guild = std::string(kUnclaimedGuild);
        g.part = buildPartition(sec, guild, faction, false, true);
        g.takesRootFaction = faction.empty();
      } else {
        out.faults.push_back(sec.fault);
      }
    }
    out.solo.add(key, std::move(g));
    return {};
  });
  if (!r) return fail(r.error());
  return {};
}

// The keys of a table whose values are not needed.
Status readKeys(luaParser& p, std::vector<std::string>& keys) {
  keys.clear();
  auto r = p.readTableEntries([&](const EntryKey& key, luaParser& at) -> Status {
    if (std::string_view name; key.mapKey(name)) keys.emplace_back(name);
    return at.skipValue();
  });
  if (!r) return fail(r.error());
  return {};
}

// Reads the root table's entries (the cursor just past its opening brace): its partition
// sections, byGuild and solo an entry at a time straight into partitions, and the few root
// entries beside them. Every other entry is passed over unbuilt.
Status readRootEntries(luaParser& p, std::string_view dbName, LuaArena& arena, RootReading& out) {
  const std::string unclosed = cat("%w: root ", dbName, " table not closed");
  const TableTexts rootTexts{unclosed, "%w: missing ']' in root table",
                             "%w: missing '=' in root table"};
  PartitionReader reader(arena, out.root);
  auto read = [&](const EntryKey& key, luaParser& at) -> Status {
    const std::string_view k = key.text();
    if (!isRootKey(k)) return at.skipValue();
    if (k == "byGuild") return readByGuild(at, arena, out);
    if (k == "solo") return readSolo(at, arena, out);
    if (k == "charGuild") return readKeys(at, out.charGuildKeys);
    if (k == "feedbackQueue") {
      out.feedback.clear();
      auto r = eachEntry(at, arena, [&](const EntryKey& ek, const LuaValue& v) {
        out.feedback.add(ek, extractFeedbackQueue(OneItem(v).get()));
      });
      if (!r) return fail(r.error());
      out.hasFeedback = *r;
      return {};
    }
    auto r = reader.readEntry(k, at);
    if (!r) return fail(r.error());
    return {};
  };
  return p.readEntries(read, rootTexts);
}

}  // namespace

const Error& errMissingSavedVariablesTable() {
  static const Error e("could not find GrimtallyDB or EmberhollowDB table in SavedVariables file",
                       ErrorKind::MissingTable);
  return e;
}

std::string inferPartitionFaction(const luaTable* table) {
  const luaTable* armory = getTable(table, "armory");
  for (std::string_view name : sortedStringKeys(armory)) {
    const luaTable* entry = getTable(armory, name);
    if (!entry) continue;
    if (std::string f = cleanFaction(getString(entry, "faction")); !f.empty()) return f;
  }
  return "";
}

std::string inferUploaderName(const luaTable* root) {
  // The smallest key is taken even when it trims to nothing; the next one is not tried.
  for (std::string_view section : {"armory", "charGuild"}) {
    auto keys = sortedStringKeys(getTable(root, section));
    if (!keys.empty()) return std::string(trimSpace(keys.front()));
  }
  return "";
}

ParsedPartition extractPartition(std::string_view guild, std::string_view faction, bool isRoot,
                                 bool isSolo, const luaTable* table) {
  FriendlyRows rows;
  extractFriendlyRows(getTable(table, "records"), rows.part, rows.sets);
  return finishPartition(std::move(rows), guild, faction, isRoot, isSolo, table);
}

Result<ParsedSavedVariables> ParseSavedVariables(std::string_view data) {
  TextWindow whole(data);
  return ParseSavedVariables(whole);
}

Result<ParsedSavedVariables> ParseSavedVariables(TextWindow& window) {
  auto start = findDBStart(window);
  if (!start) return fail(start.error());
  if (!start->found) return fail(errMissingSavedVariablesTable());

  // The records are where a big file's memory goes; only they get huge pages.
  HugePageHeap whileParsing;
  LuaArena arena;  // the tree of one entry at a time
  luaParser p(window, start->brace + 1, arena);
  RootReading r;
  if (auto s = readRootEntries(p, start->name, arena, r); !s) return fail(s.error());

  ParsedSavedVariables out;
  out.DBName = std::string(start->name);
  // The smallest key is taken even when it trims to nothing; the next one is not tried.
  if (const auto& armory = r.root.armory.mapEntries(); !armory.empty()) {
    out.Uploader = std::string(trimSpace(armory.front().key));
  } else if (!r.charGuildKeys.empty()) {
    out.Uploader =
        std::string(trimSpace(*std::min_element(r.charGuildKeys.begin(), r.charGuildKeys.end())));
  }

  const std::string rootFaction = cleanFaction(r.root.homeFaction.text);
  if (r.root.homeGuild.text.size() > kMaxNameBytes && r.root.fault.empty())
    r.root.fault = tooLong("the root's homeGuild", r.root.homeGuild.text.size());
  auto byGuild = std::move(r.byGuild.mapEntries());
  auto solo = std::move(r.solo.mapEntries());
  out.Partitions.reserve(1 + byGuild.size() + solo.size());
  if (r.root.fault.empty()) {
    out.Partitions.push_back(
        buildPartition(r.root, r.root.homeGuild.text, rootFaction, true, false));
  } else {
    // Always first, even when it holds nothing.
    PartitionSections none;
    out.Partitions.push_back(buildPartition(none, "", rootFaction, true, false));
    r.faults.insert(r.faults.begin(), r.root.fault);
  }
  for (auto& g : byGuild) {
    if (g.value.part && g.value.part->hasRecords())
      out.Partitions.push_back(std::move(*g.value.part));
  }
  for (auto& g : solo) {
    if (!g.value.part || !g.value.part->hasRecords()) continue;
    if (g.value.takesRootFaction) g.value.part->HomeFaction = rootFaction;
    out.Partitions.push_back(std::move(*g.value.part));
  }
  if (r.hasFeedback) appendAll(out.FeedbackQueue, r.feedback.takeInItemsOrder());
  out.Faults = std::move(r.faults);
  return out;
}

Result<SavedVariablesRead> readSavedVariables(const std::string& path, std::size_t maxBytes,
                                              std::size_t windowBytes) {
  auto window = TextWindow::open(path, maxBytes, windowBytes);
  if (!window) return fail(window.error());
  SavedVariablesRead read{{}, window->info(), ParseSavedVariables(*window)};
  // A read that failed under the parser is the file's fault, not the text's.
  auto hash = window->finish();
  if (!hash) return fail(hash.error());
  read.hash = std::move(*hash);
  return read;
}

}  // namespace grimtally
