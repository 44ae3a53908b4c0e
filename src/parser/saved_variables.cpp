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

// The only root entries that are built; in ascending byte order, so the root table's
// Map can point straight at the values kept in this order.
constexpr KeyList<13> kRootKeys{{"achv", "armory", "byGuild", "charGuild", "duels", "feedbackQueue",
                                 "foes", "homeFaction", "homeGuild", "makgoras", "profiles",
                                 "records", "solo"}};

constexpr std::size_t kByGuildKey = kRootKeys.index("byGuild");
constexpr std::size_t kFoesKey = kRootKeys.index("foes");
constexpr std::size_t kRecordsKey = kRootKeys.index("records");
constexpr std::size_t kSoloKey = kRootKeys.index("solo");

int rootKeyIndex(std::string_view key) {
  const auto& keys = kRootKeys.keys;
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  return it != keys.end() && *it == key ? static_cast<int>(it - keys.begin()) : -1;
}

std::string factionOf(const luaTable* entry) {
  std::string f = cleanFaction(getString(entry, "homeFaction"));
  if (f.empty()) f = inferPartitionFaction(entry);
  return f;
}

// A partition's friendly rows with the counters read from them.
struct FriendlyRows {
  ParsedPartition part;
  PartitionSets sets;
};

// `foes`, where already known, is room made for the enemy rows that follow.
FriendlyRows readFriendlyRows(const luaTable* records, const luaTable* foes) {
  FriendlyRows rows;
  rows.part.Matches.reserve(matchRowCapacity(records) + matchRowCapacity(foes));
  extractFriendlyRows(records, rows.part, rows.sets);
  return rows;
}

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
  part.Profiles = extractProfiles(table);
  if (const luaTable* d = getTable(table, "duels")) part.Duels = extractDuels(d);
  if (const luaTable* m = getTable(table, "makgoras")) part.Makgoras = extractMakgoras(m);
  part.PlayerCount = static_cast<std::int64_t>(sets.owners.distinct());
  part.EnemyPlayerCount = static_cast<std::int64_t>(sets.enemyNames.distinct());
  part.UniqueBGCount = static_cast<std::int64_t>(sets.bgKeys.distinct());
  return part;
}

// What the root table's entries are read into. byGuild, solo and the root's own records
// are read one entry (a guild, a character, an owner's rows) at a time, and each entry's
// tree is dropped as soon as its records are taken: only the root's smaller sections stay
// in memory until the root table is closed.
struct GuildPartitions {
  std::vector<ParsedPartition> byGuild;
  std::vector<ParsedPartition> solo;
  std::vector<std::size_t> soloTakingRootFaction;  // indexes into solo
  FriendlyRows rootRows;
};

// An entry of a table read one entry at a time, under the key its Map would give it.
template <typename T>
struct Keyed {
  std::string key;
  T value;
};

// The values in the order the table's Map would hold them: by key, the later of two
// equal keys kept.
template <typename T>
std::vector<T> inMapOrder(std::vector<Keyed<T>> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Keyed<T>& a, const Keyed<T>& b) { return a.key < b.key; });
  std::vector<T> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    out.push_back(std::move(entries[i].value));
  }
  return out;
}

// Parses the value at p's cursor. A table is read one entry at a time: `read` takes what
// it needs from an entry's tree, which then leaves `arena` for the next one.
template <typename T, typename Read>
Result<std::vector<T>> streamEntries(luaParser& p, LuaArena& arena, Read read) {
  arena.clear();
  std::vector<Keyed<T>> entries;
  auto v = p.parseValueStreaming(arena, [&](std::string_view key, const LuaValue& value) {
    entries.push_back({std::string(key), read(key, value)});
  });
  if (!v) return fail(v.error());
  return inMapOrder(std::move(entries));
}

Status readByGuild(luaParser& p, LuaArena& arena, GuildPartitions& out) {
  auto parts = streamEntries<std::optional<ParsedPartition>>(
      p, arena, [](std::string_view key, const LuaValue& value) -> std::optional<ParsedPartition> {
        const luaTable* entry = tableOf(&value);
        if (key == kLegacyGuild || !entry) return std::nullopt;
        // No fallback to the root faction: another guild may play the other side.
        return extractPartition(cleanGuildName(key), factionOf(entry), false, false, entry);
      });
  if (!parts) return fail(parts.error());
  out.byGuild.clear();
  for (auto& part : *parts) {
    if (part && part->hasRecords()) out.byGuild.push_back(std::move(*part));
  }
  return {};
}

// The root's faction may stand later in the file; partitions without one of their own
// are given it once the root table is read.
Status readSolo(luaParser& p, LuaArena& arena, GuildPartitions& out) {
  struct Solo {
    ParsedPartition part;
    bool takesRootFaction;
  };
  auto solos = streamEntries<std::optional<Solo>>(
      p, arena, [](std::string_view, const LuaValue& value) -> std::optional<Solo> {
        const luaTable* entry = tableOf(&value);
        if (!entry) return std::nullopt;
        std::string faction = factionOf(entry);
        std::string guild = cleanGuildName(getString(entry, "homeGuild"));
        if (guild.empty()) guild = std::string(kUnclaimedGuild);
        return Solo{extractPartition(guild, faction, false, true, entry), faction.empty()};
      });
  if (!solos) return fail(solos.error());
  out.solo.clear();
  out.soloTakingRootFaction.clear();
  for (auto& solo : *solos) {
    if (!solo || !solo->part.hasRecords()) continue;
    if (solo->takesRootFaction) out.soloTakingRootFaction.push_back(out.solo.size());
    out.solo.push_back(std::move(solo->part));
  }
  return {};
}

// The root's own `records`, one owner at a time; `foes`, where already known, is room
// made for the enemy rows that follow.
Status readRootRecords(luaParser& p, LuaArena& arena, const luaTable* foes, GuildPartitions& out) {
  struct Owner {
    std::vector<SyncMatchInput> rows;
    std::int64_t skipped = 0;
  };
  auto owners = streamEntries<Owner>(p, arena, [](std::string_view key, const LuaValue& value) {
    Owner o;
    const luaTable* rows = tableOf(&value);
    // Room for every row at once: a grown list would move its large rows again and again.
    o.rows.reserve(itemCount(rows));
    o.skipped = readOwnerRows(key, rows, o.rows);
    return o;
  });
  if (!owners) return fail(owners.error());
  FriendlyRows rows;
  std::size_t n = matchRowCapacity(foes);
  for (const Owner& o : *owners) n += o.rows.size();
  rows.part.Matches.reserve(n);
  for (Owner& o : *owners) {
    rows.part.SkippedNonTwink += o.skipped;
    std::move(o.rows.begin(), o.rows.end(), std::back_inserter(rows.part.Matches));
  }
  countFriendlyRows(rows.part, 0, rows.sets);
  out.rootRows = std::move(rows);
  return {};
}

using RootValues = std::array<std::optional<LuaValue>, kRootKeys.size()>;

// Reads the root table's entries (the cursor just past its opening brace), building only
// the entries in kRootKeys: byGuild and solo straight into partitions, the root's records
// into its rows, the others into `entries` (their trees live in the parser's arena). Every
// other entry is passed over unbuilt.
Status readRootEntries(luaParser& p, std::string_view dbName, RootValues& entries,
                       GuildPartitions& guilds) {
  const std::string unclosed = cat("%w: root ", dbName, " table not closed");
  const TableTexts rootTexts{unclosed, "%w: missing ']' in root table",
                             "%w: missing '=' in root table"};
  LuaArena transient;  // the tree of one entry of byGuild, solo or records at a time
  auto read = [&](const EntryKey& key, luaParser& at) -> Status {
    const int idx = rootKeyIndex(key.text());
    if (idx < 0) return at.skipValue();
    switch (static_cast<std::size_t>(idx)) {
      case kByGuildKey:
        return readByGuild(at, transient, guilds);
      case kSoloKey:
        return readSolo(at, transient, guilds);
      case kRecordsKey: {
        const auto& foes = entries[kFoesKey];
        return readRootRecords(at, transient, foes ? tableOf(&*foes) : nullptr, guilds);
      }
      default: {
        auto v = at.parseValue();
        if (!v) return fail(v.error());
        entries[static_cast<std::size_t>(idx)] = *v;
        return {};
      }
    }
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
  FriendlyRows rows = readFriendlyRows(getTable(table, "records"), getTable(table, "foes"));
  return finishPartition(std::move(rows), guild, faction, isRoot, isSolo, table);
}

Result<ParsedSavedVariables> ParseSavedVariables(std::string_view data) {
  DBStart start = findDBStart(data);
  if (!start.found) return fail(errMissingSavedVariablesTable());

  // The tree and the records are where a big file's memory goes; only they get huge pages.
  HugePageHeap whileParsing;
  LuaArena arena;
  luaParser p(data, start.brace + 1, arena);
  RootValues entries;
  GuildPartitions guilds;
  if (auto s = readRootEntries(p, start.name, entries, guilds); !s) return fail(s.error());

  std::vector<LuaMapEntry> map;
  for (std::size_t i = 0; i < kRootKeys.size(); ++i) {
    if (entries[i]) map.push_back(LuaMapEntry(kRootKeys[i], *entries[i], arena));
  }
  luaTable rootTable;
  rootTable.Map = map;
  const luaTable* root = &rootTable;

  ParsedSavedVariables out;
  out.DBName = std::string(start.name);

  std::string rootFaction = cleanFaction(getString(root, "homeFaction"));
  out.Partitions.reserve(1 + guilds.byGuild.size() + guilds.solo.size());
  out.Partitions.push_back(finishPartition(std::move(guilds.rootRows),
                                           cleanGuildName(getString(root, "homeGuild")),
                                           rootFaction, true, false, root));
  for (std::size_t i : guilds.soloTakingRootFaction) guilds.solo[i].HomeFaction = rootFaction;
  for (auto& part : guilds.byGuild) out.Partitions.push_back(std::move(part));
  for (auto& part : guilds.solo) out.Partitions.push_back(std::move(part));

  out.Uploader = inferUploaderName(root);
  if (const luaTable* q = getTable(root, "feedbackQueue"))
    out.FeedbackQueue = extractFeedbackQueue(q);
  return out;
}

}  // namespace grimtally
