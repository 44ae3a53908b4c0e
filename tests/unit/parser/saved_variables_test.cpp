/*
 * Checks how saved-variables text becomes partitions of records, and which error a missing, cut or
 * faulty table gives. Short Lua snippets go through ParseSavedVariables, often by way of parseOK,
 * while the tests of the inference, cleaning and partition helpers call those functions directly,
 * with luaFixture building the table where one is needed. Larger inputs come from a generator
 * script and from game-written files whose first root is renamed so that the reader accepts them.
 * Several tests take one reading as the reference for another: the whole tree for entry-by-entry
 * reading, the full text for its prefixes, and the unwindowed text for small windows.
 */
#include "parser/saved_variables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "lua_fixture.h"
#include "parser/lua_parser.h"
#include "parser/text_window.h"
#include "platform/sha256.h"
#include "support/corpus.h"
#include "support/parsed_fingerprint.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

// Error texts are compared in full, so this must match the reader's wording exactly; the cases
// append the part that follows the colon.
const std::string kIncomplete =
    "incomplete or truncated SavedVariables file (WoW may still be saving)";

// On an error the test is marked as failed but goes on with an empty result, which is why several
// callers assert that Partitions is not empty before they index it.
ParsedSavedVariables parseOK(std::string_view text) {
  auto r = ParseSavedVariables(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().text());
  return r ? std::move(*r) : ParsedSavedVariables{};
}

TEST(ParseSavedVariables, MissingTableIsItsOwnError) {
  // The table counts when a global of exactly that name is assigned a table. A local, a longer
  // name, nil and a commented-out line all leave it missing, just as empty text does.
  const char* texts[] = {
      "",
      "x = 1\n",
      "local GrimtallyDB = {}\n",
      "GrimtallyDBX = {}\n",
      "GrimtallyDB = nil\n",
      "-- GrimtallyDB = {}\n",
  };
  for (const char* t : texts) {
    auto r = ParseSavedVariables(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_TRUE(isMissingTable(r.error())) << t;
    EXPECT_FALSE(isIncomplete(r.error())) << t;
    EXPECT_EQ(r.error().text(),
              "could not find GrimtallyDB or EmberhollowDB table in SavedVariables file");
  }
  EXPECT_TRUE(isMissingTable(errMissingSavedVariablesTable()));
}

TEST(ParseSavedVariables, EmptyRootTable) {
  ParsedSavedVariables sv = parseOK("GrimtallyDB = {}");
  EXPECT_EQ(sv.DBName, "GrimtallyDB");
  EXPECT_EQ(sv.Uploader, "");
  EXPECT_TRUE(sv.FeedbackQueue.empty());
  // The root partition is present even when it holds nothing, so index 0 can be read as the root
  // throughout these tests.
  ASSERT_EQ(sv.Partitions.size(), 1u);
  const auto& root = sv.Partitions[0];
  EXPECT_TRUE(root.IsRoot);
  EXPECT_FALSE(root.IsSolo);
  EXPECT_EQ(root.HomeGuild, "");
  EXPECT_EQ(root.HomeFaction, "");
  EXPECT_FALSE(root.hasRecords());
}

TEST(ParseSavedVariables, TableName) {
  struct Case {
    const char* text;
    const char* name;
  };
  // GrimtallyDB wins even when EmberhollowDB stands before it. A byte order mark in front, and
  // line breaks between the name, the equals sign and the brace, do not hide the table.
  const Case cases[] = {
      {"EmberhollowDB = {}\n", "EmberhollowDB"},
      {"EmberhollowDB = {}\nGrimtallyDB = {}\n", "GrimtallyDB"},
      {"\xef\xbb\xbf\nGrimtallyDB =\r\n{\r\n}\r\n", "GrimtallyDB"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOK(c.text).DBName, c.name) << c.text;
}

TEST(ParseSavedVariables, ReadingErrors) {
  struct Case {
    const char* text;
    std::string message;  // "" when only the kind is checked
    bool incomplete;
  };
  // Text that ends inside the root is incomplete, and so is a root entry with its ']' or '='
  // missing, since a half-written file can look like that. Numbers that do not fit are another
  // kind of error: 1e999 is beyond the largest double, and more text would not change that.
  const Case cases[] = {
      {"GrimtallyDB = {", kIncomplete + ": root GrimtallyDB table not closed", true},
      {"EmberhollowDB = {\n  homeGuild = 'x',\n",
       kIncomplete + ": root EmberhollowDB table not closed", true},
      {"GrimtallyDB = {\n  junk = 1 -- comment to the end",
       kIncomplete + ": root GrimtallyDB table not closed", true},
      {"GrimtallyDB = { ['records' = {} }", kIncomplete + ": missing ']' in root table", true},
      {"GrimtallyDB = { ['records'", kIncomplete + ": missing ']' in root table", true},
      {"GrimtallyDB = { ['records'] {} }", kIncomplete + ": missing '=' in root table", true},
      {"GrimtallyDB = { ['records']", kIncomplete + ": missing '=' in root table", true},
      {"GrimtallyDB = { , }", kIncomplete, true},  // an empty value is the bare sentinel
      {"GrimtallyDB = { records = {", "", true},
      {"GrimtallyDB = { junk = { {", "", true},
      {"GrimtallyDB = { junk = 'cut", "", true},
      {"GrimtallyDB = { --[[ never closed", "", true},
      {"GrimtallyDB = { records = 0x1ffffffffffffffff }", "", false},
      {"GrimtallyDB = { homeGuild = 1e999 }", "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseSavedVariables(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(isIncomplete(r.error()), c.incomplete) << c.text << ": " << r.error().text();
    // Once the root's brace has been found, no later fault may be reported as a missing table.
    EXPECT_FALSE(isMissingTable(r.error())) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message) << c.text;
    }
    EXPECT_TRUE(r.error().position().has_value()) << c.text;
  }
  // The root's own faults say where: the end of a cut file, the byte in place of ']'.
  const std::pair<std::string_view, TextPosition> where[] = {
      {"GrimtallyDB = {\n  a = 1,\n", {25, 3, 1}},
      {"GrimtallyDB = { ['records' = {} }", {27, 1, 28}},
  };
  for (const auto& [text, at] : where) {
    auto r = ParseSavedVariables(text);
    ASSERT_FALSE(r.has_value()) << text;
    ASSERT_TRUE(r.error().position().has_value()) << text;
    EXPECT_EQ(*r.error().position(), at) << text;
  }
}

TEST(ParseSavedVariables, RootEntries) {
  struct Case {
    const char* body;
    const char* guild;
    std::size_t rootMatches;
  };
  // A row with nothing but bracket = 19 is enough to count as a match. The spaces in "[
  // [[records]] ]" matter, because "[[" without a space would open a long string instead of a key.
  const Case cases[] = {
      {"['records'] = {Zed = {{bracket = 19}}}", "", 1},
      {"[\"homeGuild\"] = 'G'; records = {Zed = {{bracket = 19}}};", "G", 1},
      // Numeric keys and positional values are skipped, whatever they hold.
      {"[1] = {records = {Zed = {{bracket = 19}}}}, {homeGuild = 'X'}, 'homeGuild', [[long]]", "",
       0},
      {"[true] = 'G', [ [[records]] ] = {Zed = {{bracket = 19}}}", "",
       1},  // a long-string key is a string
      // A key given twice keeps the later value.
      {"homeGuild = 'A', homeGuild = 'B', records = {Zed = {{bracket = 19}}}, records = {}", "B",
       0},
      // Unread entries are skipped without being checked.
      {"junk = 12 abc, other = {[[ } ]], '}'}, homeGuild = 'G'", "G", 0},
      {"homeGuild\n= 'G'", "", 0},  // no key across a line break: two skipped values
  };
  for (const auto& c : cases) {
    // The body gets lines of its own, so a case can hold line breaks without touching the braces
    // around it.
    ParsedSavedVariables sv = parseOK(std::string("GrimtallyDB = {\n") + c.body + "\n}\n");
    ASSERT_FALSE(sv.Partitions.empty()) << c.body;
    EXPECT_EQ(sv.Partitions[0].HomeGuild, c.guild) << c.body;
    EXPECT_EQ(sv.Partitions[0].Matches.size(), c.rootMatches) << c.body;
  }
}

TEST(ParseSavedVariables, NothingAfterTheRootTableIsRead) {
  // The unclosed table after the root does no harm, because reading stops at the root's closing
  // brace. The prefix test further down relies on this: a cut after that brace must still give the
  // whole result.
  ParsedSavedVariables sv = parseOK("GrimtallyDB = {homeGuild = 'G'}\nOther = { unclosed");
  EXPECT_EQ(sv.Partitions[0].HomeGuild, "G");
}

TEST(ParseSavedVariables, HomeGuildAndFaction) {
  struct Case {
    const char* guild;
    const char* faction;
    const char* wantGuild;
    const char* wantFaction;
  };
  // The placeholder is compared after trimming and as a whole, so '__legacy_guild__x' stays a real
  // name. A number serves as a guild name through its text, while a table reads as empty. A
  // faction needs an exact word, whatever its letter case, so 'Horde!' gives none.
  const Case cases[] = {
      {"'__legacy_guild__'", "'alliance'", "", "A"},
      {"'  Twinks  '", "' Horde '", "Twinks", "H"},
      {"' __legacy_guild__ '", "'a'", "", "A"},
      {"'__legacy_guild__x'", "'h'", "__legacy_guild__x", "H"},
      {"42", "'Horde!'", "42", ""},
      {"{}", "''", "", ""},
  };
  for (const auto& c : cases) {
    ParsedSavedVariables sv = parseOK(std::string("GrimtallyDB = {homeGuild = ") + c.guild +
                                      ", homeFaction = " + c.faction + "}");
    EXPECT_EQ(sv.Partitions[0].HomeGuild, c.wantGuild) << c.guild;
    EXPECT_EQ(sv.Partitions[0].HomeFaction, c.wantFaction) << c.faction;
  }
}

TEST(ParseSavedVariables, PartitionsFromByGuildAndSolo) {
  // The entries cover the ways a partition gets its name and faction or is dropped. Beta's own
  // homeGuild loses to its key, while solo entries take their name from homeGuild. Alpha's faction
  // comes from its armory, where Ann is the first name in byte order with a usable one.
  ParsedSavedVariables sv = parseOK(R"(
GrimtallyDB = {
  homeGuild = "Home",
  homeFaction = "Horde",
  feedbackQueue = {{category = "bug", message = "root note"}},
  byGuild = {
    ["__legacy_guild__"] = {records = {Zed = {{bracket = 19}}}},
    Beta = {homeFaction = "alliance", homeGuild = "Ignored", records = {Bob = {{bracket = 29}}}},
    Alpha = {armory = {Zed = {faction = "x"}, Ann = {faction = "Alliance"}, Cid = {faction = "horde"}}},
    Empty = {},
    Gamma = {records = {Zed = {{bracket = 60}}}},
    NoFaction = {duels = {{w = "a", l = "b"}}},
    [" __legacy_guild__ "] = {makgoras = {{w = "a", l = "b"}}},
    Str = "not a table",
  },
  solo = {
    b = {duels = {{w = "a", l = "b"}}},
    a = {homeGuild = " Solo Guild ", homeFaction = "A", records = {Ann = {{bracket = 19}}},
         feedbackQueue = {{category = "bug", message = "partition note"}}},
    c = {homeFaction = "", armory = {X = {faction = "alliance"}}},
    d = {homeGuild = "__legacy_guild__"},
    e = 7,
  },
}
)");
  struct Want {
    std::string guild, faction;
    bool isRoot, isSolo;
  };
  // The root comes first, then byGuild and then solo, both in key byte order; the key with a
  // leading space sorts before "Alpha". Entries without records drop out: Empty, solo d, Gamma
  // with its lone bracket 60 row, and the values that are not tables. The plain placeholder key is
  // dropped although it holds a row. Solo b has no faction and takes the root's, while c finds one
  // in its armory.
  const std::vector<Want> want = {
      {"Home", "H", true, false},
      {"", "", false, false},  // the key trims to the legacy placeholder
      {"Alpha", "A", false, false},
      {"Beta", "A", false, false},
      {"NoFaction", "", false, false},  // no fallback to the root's faction
      {"Solo Guild", "A", false, true},
      {"Unclaimed / Scoreboard", "H", false, true},
      {"Unclaimed / Scoreboard", "A", false, true},
  };
  // The loop indexes both lists by i, so unequal sizes must stop the test here.
  ASSERT_EQ(sv.Partitions.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& p = sv.Partitions[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.HomeGuild, want[i].guild);
    EXPECT_EQ(p.HomeFaction, want[i].faction);
    EXPECT_EQ(p.IsRoot, want[i].isRoot);
    EXPECT_EQ(p.IsSolo, want[i].isSolo);
  }
  // Index 3 is Beta, after the root, the trimmed placeholder and Alpha.
  EXPECT_EQ(sv.Partitions[3].Matches.size(), 1u);
  // The queue is read from the root alone; the note inside solo a must not appear.
  ASSERT_EQ(sv.FeedbackQueue.size(), 1u);
  EXPECT_EQ(sv.FeedbackQueue[0].Message, "root note");
}

TEST(ParseSavedVariables, PartitionEntriesInAnyOrderAndRepeated) {
  struct Case {
    const char* body;
    // A slash joins the two, so "Second/" is a guild without a faction. The label for unclaimed
    // characters has a slash of its own: "Unclaimed / Scoreboard/H" ends in faction H.
    std::vector<std::string> partitions;  // guild/faction after the root
  };
  const Case cases[] = {
      // The root's faction may come after the solo entries that fall back to it.
      {"solo = {x = {duels = {{w = 'a', l = 'b'}}}, y = {homeFaction = 'A', duels = {{w = 'a', l = "
       "'b'}}}},"
       " homeFaction = 'Horde'",
       {"Unclaimed / Scoreboard/H", "Unclaimed / Scoreboard/A"}},
      // A repeated key keeps its later value, for partition tables too.
      {"byGuild = {First = {duels = {{w = 'a', l = 'b'}}}}, byGuild = {Second = {duels = {{w = "
       "'a', l = 'b'}}}}",
       {"Second/"}},
      {"byGuild = {First = {duels = {{w = 'a', l = 'b'}}}}, byGuild = 5", {}},
      {"solo = {x = {duels = {{w = 'a', l = 'b'}}}}, solo = {}", {}},
      // byGuild before solo in the output whatever their order in the file.
      {"solo = {x = {homeGuild = 'S', duels = {{w = 'a', l = 'b'}}}}, byGuild = {G = {makgoras = "
       "{{w = 'a', l = 'b'}}}}",
       {"G/", "S/"}},
  };
  for (const auto& c : cases) {
    ParsedSavedVariables sv = parseOK(std::string("GrimtallyDB = {") + c.body + "}");
    ASSERT_FALSE(sv.Partitions.empty()) << c.body;
    std::vector<std::string> got;
    // Index 0 is the root, which these cases do not compare.
    for (std::size_t i = 1; i < sv.Partitions.size(); ++i) {
      got.push_back(sv.Partitions[i].HomeGuild + "/" + sv.Partitions[i].HomeFaction);
    }
    EXPECT_EQ(got, c.partitions) << c.body;
  }
}

// The root's friendly rows are read as soon as its records entry ends; the partition must
// read the same wherever that entry stands and whichever of repeated entries comes last.
TEST(ParseSavedVariables, RootRecordsInAnyOrderAndRepeated) {
  const std::string ann = "records = {Ann = {{bracket = 19, bg = 'WSG', t = 1}}}";
  const std::string foes = "foes = {Ork = {{bracket = 29, bg = 'AB', t = 2}}}";
  // The counters stand beside the rows because they could go wrong separately: a replaced records
  // entry must take back its rows, its skipped count, its players and its bracket counts together.
  struct Case {
    std::string body;
    std::vector<std::string> owners;  // friendly rows first, then enemy rows
    std::int64_t friendly, skipped, players;
    std::map<std::int64_t, std::int64_t> brackets;
  };
  // In the third case Old's row and its bracket 49 vanish with the first records entry, and Bob's
  // row is counted as skipped, which leaves Ann as the one friendly player. BracketCounts covers
  // friendly and enemy rows alike, hence 19 and 29. In the last case the same rows under solo and
  // byGuild must not add to the root's counters.
  const Case cases[] = {
      {ann + ", " + foes, {"Ann", "Ork"}, 1, 0, 1, {{19, 1}, {29, 1}}},
      {foes + ", " + ann, {"Ann", "Ork"}, 1, 0, 1, {{19, 1}, {29, 1}}},
      {"records = {Old = {{bracket = 49, bg = 'WSG', t = 9}}}, " + foes +
           ", records = {Ann = {{bracket = 19, bg = 'WSG', t = 1}}, Bob = {{bracket = 19, bg = "
           "'XX', t = 1}}}",
       {"Ann", "Ork"},
       1,
       1,
       1,
       {{19, 1}, {29, 1}}},
      {ann + ", " + foes + ", records = 5", {"Ork"}, 0, 0, 0, {{29, 1}}},
      {"solo = {x = {" + ann + "}}, " + ann + ", byGuild = {G = {" + ann + "}}",
       {"Ann"},
       1,
       0,
       1,
       {{19, 1}}},
  };
  for (const auto& c : cases) {
    ParsedSavedVariables sv = parseOK("GrimtallyDB = {" + c.body + "}");
    ASSERT_FALSE(sv.Partitions.empty()) << c.body;
    const ParsedPartition& root = sv.Partitions.front();
    std::vector<std::string> owners;
    for (const auto& m : root.Matches) owners.emplace_back(m.Owner);
    EXPECT_EQ(owners, c.owners) << c.body;
    EXPECT_EQ(root.FriendlyMatches, c.friendly) << c.body;
    EXPECT_EQ(root.SkippedNonTwink, c.skipped) << c.body;
    EXPECT_EQ(root.PlayerCount, c.players) << c.body;
    EXPECT_EQ(root.BracketCounts, c.brackets) << c.body;
  }
}

// byGuild, solo and the root's records are read one entry at a time, yet must come out as
// the whole table would: in key byte order, the later of two equal keys winning even when
// it holds no rows, and entries that the Map does not hold left out.
TEST(ParseSavedVariables, SectionsReadEntryByEntryAsTheWholeTable) {
  // Both rows carry a bracket, a battleground and a time, so where a body uses them, differences
  // in the result come from the keys around them.
  const std::string row19 = "{{bracket = 19, bg = 'WSG', t = 1}}",
                    row29 = "{{bracket = 29, bg = 'AB', t = 2}}";
  // Positional values and the keys [2] and [true] have no string key and give no owner. In the
  // escaped key, \111 is a decimal Lua escape for 'o', so it reads as "Bob". The duplicate keys
  // try both endings: a later table with rows, and a later string that wipes the earlier rows out.
  const std::string bodies[] = {
      "{Zed = " + row19 + ", Ann = " + row29 + ", Bob = " + row19 + "}",
      "{Ann = " + row19 + ", Ann = " + row29 + "}",
      "{Ann = " + row19 + ", Bob = " + row29 + ", Ann = 'gone'}",
      "{" + row19 + ", [2] = " + row29 + ", [\"B\\111b\"] = " + row19 + ", [true] = " + row29 + "}",
      "{Ann = {{bracket = 19, bg = 'XX'}, {bracket = 19, owner = ' Cid '}}, [' '] = " + row19 + "}",
      "{}",
  };
  for (const auto& body : bodies) {
    // Records: the same rows and counters as reading them from the whole tree.
    ParsedSavedVariables sv = parseOK("GrimtallyDB = {records = " + body + "}");
    LuaFixture f = luaFixture("{records = " + body + "}");
    // The reference parses the same body into one tree and extracts the root partition from that.
    // The guild and faction are empty because the streamed text sets neither.
    const ParsedPartition whole = extractPartition("", "", true, false, f.table());
    const ParsedPartition& streamed = sv.Partitions.front();
    std::vector<std::string> want, got;
    for (const auto& m : whole.Matches)
      want.push_back(std::string(m.Owner) + "/" + std::to_string(m.Bracket));
    for (const auto& m : streamed.Matches)
      got.push_back(std::string(m.Owner) + "/" + std::to_string(m.Bracket));
    EXPECT_EQ(got, want) << body;
    EXPECT_EQ(streamed.FriendlyMatches, whole.FriendlyMatches) << body;
    // A skipped row does not show up in Matches, so a difference there can be seen only in this
    // counter.
    EXPECT_EQ(streamed.SkippedNonTwink, whole.SkippedNonTwink) << body;
    EXPECT_EQ(streamed.PlayerCount, whole.PlayerCount) << body;
    EXPECT_EQ(streamed.UniqueBGCount, whole.UniqueBGCount) << body;
    EXPECT_EQ(streamed.BracketCounts, whole.BracketCounts) << body;
  }

  // Guilds and characters: one partition per key that still holds rows, in key order.
  struct Case {
    std::string section;
    std::vector<std::string> guilds;
  };
  // Makes a guild or character table with one match. The extra text goes in after records inside
  // the same table, so it has to begin with a comma.
  auto rows = [&](const std::string& extra) {
    return "{records = {Ann = " + row19 + "}" + extra + "}";
  };
  // What counts is the last value under a key: G followed by {} leaves no partition, while 5
  // followed by a full table leaves one. A replaced solo entry loses its homeGuild too, so the
  // second "a" gets the unclaimed label and not 'Old'.
  const Case cases[] = {
      {"byGuild = {Zed = " + rows("") + ", Ann = " + rows("") + "}", {"Ann", "Zed"}},
      {"byGuild = {G = " + rows("") + ", G = {}}", {}},
      {"byGuild = {G = 5, G = " + rows(", homeFaction = 'Horde'") + "}", {"G"}},
      {"byGuild = {__legacy_guild__ = " + rows("") + ", " + rows("") + "}", {}},
      {"solo = {z = " + rows(", homeGuild = 'Zed'") + ", a = " + rows(", homeGuild = 'Ann'") + "}",
       {"Ann", "Zed"}},
      {"solo = {a = " + rows(", homeGuild = 'Old'") + ", a = " + rows("") + "}",
       {"Unclaimed / Scoreboard"}},
  };
  for (const auto& c : cases) {
    ParsedSavedVariables sv = parseOK("GrimtallyDB = {" + c.section + "}");
    std::vector<std::string> guilds;
    for (std::size_t i = 1; i < sv.Partitions.size(); ++i)
      guilds.push_back(sv.Partitions[i].HomeGuild);
    EXPECT_EQ(guilds, c.guilds) << c.section;
  }
}

TEST(InferUploaderName, SmallestKeyOfArmoryThenCharGuild) {
  struct Case {
    const char* root;
    const char* want;
  };
  // Keys compare by byte, so "Ann" comes before "Zed" and "Zed" before "bob". An armory without
  // string keys hands over to charGuild, whether it is empty or holds just positional and numeric
  // entries. The values are not looked at: ' Zed ' = 5 still names the uploader, with the spaces
  // trimmed off.
  const Case cases[] = {
      {"{armory = {Zed = {}, bob = {}, Ann = {}}, charGuild = {Aaa = 'G'}}", "Ann"},
      {"{charGuild = {Zed = 'G', Bob = 'G'}}", "Bob"},
      {"{armory = {}, charGuild = {Cid = 1}}", "Cid"},
      {"{armory = {{}, [2] = {}}, charGuild = {Cid = 1}}", "Cid"},
      {"{armory = {[' '] = {}, Ann = {}}}", ""},  // the smallest key wins even when blank
      {"{armory = {[' Zed '] = 5}}", "Zed"},
      {"{armory = 'x', charGuild = 'y'}", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(c.root);
    EXPECT_EQ(inferUploaderName(f.table()), c.want) << c.root;
  }
  EXPECT_EQ(inferUploaderName(nullptr), "");
  // A guild's own armory plays no part in this, so Ann inside G does not win over Zed in the
  // root's charGuild.
  EXPECT_EQ(parseOK("GrimtallyDB = {byGuild = {G = {armory = {Ann = {}}}}, charGuild = {Zed = 1}}")
                .Uploader,
            "Zed");
}

TEST(InferPartitionFaction, FirstArmoryEntryWithAFaction) {
  struct Case {
    const char* table;
    const char* want;
  };
  // Entries are tried in key byte order until one gives a faction. In the first case C holds a
  // number and a holds an unknown word, so b decides. In the second, B comes before a because
  // capitals sort lower, which makes Alliance win.
  const Case cases[] = {
      {"{armory = {b = {faction = 'Horde'}, a = {faction = 'x'}, C = 5}}", "H"},
      {"{armory = {B = {faction = ' alliance '}, a = {faction = 'Horde'}}}", "A"},
      {"{armory = {a = {}}}", ""},
      {"{armory = {{faction = 'Horde'}}}", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    LuaFixture f = luaFixture(c.table);
    EXPECT_EQ(inferPartitionFaction(f.table()), c.want) << c.table;
  }
  EXPECT_EQ(inferPartitionFaction(nullptr), "");
}

TEST(CleanNames, FactionAndGuild) {
  struct Case {
    const char* in;
    const char* faction;
    const char* guild;
  };
  // The faction ignores letter case, but the guild placeholder does not: in capitals it is kept as
  // an ordinary name. Trimming removes the em space and the no-break space as well as ASCII
  // blanks, and a guild name keeps its own letter case.
  const Case cases[] = {
      {"A", "A", "A"},
      {"alliance", "A", "alliance"},
      {" ALLIANCE\t", "A", "ALLIANCE"},
      {"h", "H", "h"},
      {"\xe2\x80\x83Horde\xc2\xa0", "H", "Horde"},  // Unicode spaces
      {"Hordes", "", "Hordes"},
      {"", "", ""},
      {"__legacy_guild__", "", ""},
      {" __legacy_guild__\n", "", ""},
      {"__LEGACY_GUILD__", "", "__LEGACY_GUILD__"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanFaction(c.in), c.faction) << c.in;
    EXPECT_EQ(cleanGuildName(c.in), c.guild) << c.in;
  }
}

TEST(ExtractPartition, HeaderWithoutTable) {
  // The two flags are root and solo, in that order. Without a table the name and faction are still
  // cleaned, " G " to "G" and "horde" to "H", and no records are added.
  ParsedPartition p = extractPartition(" G ", "horde", false, true, nullptr);
  EXPECT_EQ(p.HomeGuild, "G");
  EXPECT_EQ(p.HomeFaction, "H");
  EXPECT_FALSE(p.IsRoot);
  EXPECT_TRUE(p.IsSolo);
  EXPECT_FALSE(p.hasRecords());
  EXPECT_TRUE(p.BracketCounts.empty());
}

TEST(ExtractPartition, SectionsOfTheWrongKindAddNothing) {
  LuaFixture f = luaFixture(
      "{records = 1, foes = 'x', profiles = true, armory = 2, achv = 3, duels = 4,"
      " makgoras = 5}");
  ParsedPartition p = extractPartition("G", "A", true, false, f.table());
  EXPECT_FALSE(p.hasRecords());
  // A section of the wrong kind is ignored as a whole and does not count as a skipped row.
  EXPECT_EQ(p.SkippedNonTwink, 0);
}

// The name of the first line that assigns a table: "Name = {" at a line start.
bool firstRootAssignment(const std::string& text, std::size_t& at, std::size_t& len) {
  // Looks at the start of each line for an identifier, then '=', then '{'. An indented line has no
  // identifier at its start, and "local X = {" fails because X stands where '=' is expected.
  for (std::size_t line = 0; line < text.size(); line = text.find('\n', line) + 1) {
    std::size_t i = line;
    while (i < text.size() && isIdentPart(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = text.find_first_not_of(" \t", i);
    if (i > line && j != std::string::npos && text[j] == '=') {
      // Line breaks are skipped here but not before the '=', so the brace may stand on a later
      // line while the name and its '=' must share one.
      std::size_t k = text.find_first_not_of(" \t\r\n", j + 1);
      if (k != std::string::npos && text[k] == '{') {
        // The outputs give the offset and length of the name alone, ready for text.replace. They
        // are left unchanged when nothing is found.
        at = line;
        len = i - line;
        return true;
      }
    }
    // On the last line find gives npos, and npos + 1 wraps to 0, so without this stop the loop
    // would start over from the first line.
    if (text.find('\n', line) == std::string::npos) break;
  }
  return false;
}

// Files the game wrote for other add-ons: their syntax must pass through the root reader.
TEST(ParseSavedVariables, RealFilesOfOtherAddons) {
  const auto paths = testing::realCorpusFiles();
  GRIMTALLY_REQUIRE_CORPUS(paths);
  int files = 0;
  for (const auto& path : paths) {
    // Binary mode keeps the line endings as they are in the file, so that CRLF reaches the reader
    // on any platform.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::size_t at = 0, len = 0;
    // Without a root to rename, the file would fail as a missing table and say nothing about its
    // syntax.
    ASSERT_TRUE(firstRootAssignment(text, at, len)) << path;
    // Rename the first root so it is read as the add-on's table.
    text.replace(at, len, "GrimtallyDB");
    auto r = ParseSavedVariables(text);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().text());
    if (r) {
      EXPECT_EQ(r->DBName, "GrimtallyDB");
    }
    ++files;
  }
  // Guards against a pass in which the loop read no file at all.
  EXPECT_GT(files, 0);
}

// Runs the generator (python3) into `out`. Under Windows the file was made on the Linux side
// before the tests started, under the name make_inputs.sh gives it.
::testing::AssertionResult generate(const std::string& gen, const std::string& args,
                                    const std::string& made, const std::string& out) {
#ifdef _WIN32
  (void)gen;
  (void)args;
  const char* inputs = std::getenv("GRIMTALLY_TEST_INPUTS");
  if (!inputs) return ::testing::AssertionFailure() << "GRIMTALLY_TEST_INPUTS is not set";
  std::error_code ec;
  // Both the Lua file and its manifest are copied beside `out`: the text after its last dot is
  // replaced, so "classic.lua" also yields "classic.json". Inputs made without a manifest have
  // just the one file.
  for (const char* ext : {".lua", ".json"}) {
    const auto from =
        testing::TempTree::native(std::string("Z:") + inputs + "/generated/" + made + ext);
    if (std::filesystem::exists(from)) {
      std::filesystem::copy_file(from, out.substr(0, out.rfind('.')) + ext, ec);
    }
  }
  if (ec) return ::testing::AssertionFailure() << made << ": " << ec.message();
  return ::testing::AssertionSuccess();
#else
  (void)made;
  // The two paths are quoted so that a space does not split them. The arguments go in unquoted
  // because they hold several options, so a path inside them needs its own quotes, as the manifest
  // has.
  const std::string cmd = "python3 '" + gen + "' --out '" + out + "' " + args;
  if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << cmd;
  return ::testing::AssertionSuccess();
#endif
}

// A realistic generated file, checked against the counts its generator knows.
TEST(ParseSavedVariables, GeneratedFileMatchesItsManifest) {
  const std::string gen = std::string(GRIMTALLY_SOURCE_DIR) + "/bench/gen_savedvariables.py";
  if (!std::filesystem::exists(gen)) GTEST_SKIP() << "no generator at " << gen;
  testing::TempTree tmp;
  for (const char* style : {"classic", "flat"}) {
    SCOPED_TRACE(style);
    const std::string lua = tmp.path(std::string(style) + ".lua");
    const std::string manifest = tmp.path(std::string(style) + ".json");
    // The name "classic-1mb-11" repeats the style, size and seed of the arguments. Under Windows
    // the name is what picks the file, so the two must be changed together.
    ASSERT_TRUE(generate(
        gen,
        std::string("--size-mb 1 --style ") + style + " --seed 11 --manifest '" + manifest + "'",
        std::string(style) + "-1mb-11", lua));

    std::ifstream in(lua, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The text is a temporary that is gone after this statement, so the result has to own whatever
    // it keeps.
    auto r = ParseSavedVariables(ss.str());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    std::ifstream mf(manifest);
    const nlohmann::json want = nlohmann::json::parse(mf);

    EXPECT_EQ(r->DBName, want["dbName"].get<std::string>());
    EXPECT_EQ(r->Uploader, want["uploader"].get<std::string>());
    EXPECT_EQ(r->FeedbackQueue.size(), want["feedbackNotes"].get<std::size_t>());
    // The loop looks up the manifest by the same index, so the counts must agree first, and the
    // order of partitions is checked along with them.
    ASSERT_EQ(r->Partitions.size(), want["partitions"].size());
    for (std::size_t i = 0; i < r->Partitions.size(); ++i) {
      const ParsedPartition& p = r->Partitions[i];
      const auto& w = want["partitions"][i];
      SCOPED_TRACE(w["guild"].get<std::string>());
      EXPECT_EQ(p.HomeGuild, w["guild"].get<std::string>());
      EXPECT_EQ(p.HomeFaction, w["faction"].get<std::string>());
      EXPECT_EQ(p.IsRoot, w["isRoot"].get<bool>());
      EXPECT_EQ(p.IsSolo, w["isSolo"].get<bool>());
      EXPECT_EQ(p.FriendlyMatches, w["friendlyRows"].get<std::int64_t>());
      EXPECT_EQ(p.EnemyMatchesCount, w["enemyRows"].get<std::int64_t>());
      // Matches holds friendly and enemy rows in one list, so its size is the sum of both counts.
      // Skipped rows are in neither.
      EXPECT_EQ(static_cast<std::int64_t>(p.Matches.size()),
                w["friendlyRows"].get<std::int64_t>() + w["enemyRows"].get<std::int64_t>());
      EXPECT_EQ(p.SkippedNonTwink, w["skippedNonTwink"].get<std::int64_t>());
      EXPECT_EQ(p.PlayerCount, w["players"].get<std::int64_t>());
      EXPECT_EQ(p.EnemyPlayerCount, w["enemyPlayers"].get<std::int64_t>());
      EXPECT_EQ(p.Profiles.size(), w["profiles"].get<std::size_t>());
      EXPECT_EQ(p.Duels.size(), w["duels"].get<std::size_t>());
      EXPECT_EQ(p.Makgoras.size(), w["makgoras"].get<std::size_t>());
      std::int64_t bracketRows = 0;
      for (const auto& [bracket, n] : p.BracketCounts) bracketRows += n;
      // Each kept row falls in exactly one bracket, so the bracket counts must add up to the
      // number of rows.
      EXPECT_EQ(bracketRows, static_cast<std::int64_t>(p.Matches.size()));
    }
  }
}

// The game rewrites the file in place: whatever prefix of it is read must be reported as a
// file still being written, never as a result or as a broken file.
TEST(ParseSavedVariables, GeneratedFileCutAnywhereIsStillBeingWritten) {
  const std::string gen = std::string(GRIMTALLY_SOURCE_DIR) + "/bench/gen_savedvariables.py";
  if (!std::filesystem::exists(gen)) GTEST_SKIP() << "no generator at " << gen;
  testing::TempTree tmp;
  for (const char* style : {"classic", "flat"}) {
    SCOPED_TRACE(style);
    const std::string lua = tmp.path(std::string(style) + ".lua");
    ASSERT_TRUE(generate(gen, std::string("--small --style ") + style + " --seed 5",
                         std::string(style) + "-small-5", lua));
    std::ifstream in(lua, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // The uncut file has to parse, or the failures of its prefixes below would prove nothing.
    ASSERT_TRUE(ParseSavedVariables(text).has_value());

    const DBStart start = findDBStart(text);
    ASSERT_TRUE(start.found);
    // The first cut keeps the opening brace, since a shorter prefix would be a missing table and
    // not an incomplete one. The last '}' of the text is taken as the root's, and a prefix of that
    // length just leaves it out.
    const std::size_t first = static_cast<std::size_t>(start.brace) + 1, last = text.rfind('}');
    ASSERT_GT(last, first);
    // Aims at roughly a thousand cuts whatever the size: a span of 10,000 bytes gives a step of
    // 10. The lower bound of 1 keeps the loop moving when the span is under 997 bytes.
    const std::size_t step = std::max<std::size_t>(1, (last - first) / 997);
    for (std::size_t cut = first; cut < last; cut += step) {
      auto r = ParseSavedVariables(std::string_view(text).substr(0, cut));
      ASSERT_FALSE(r.has_value()) << "cut at " << cut;
      ASSERT_TRUE(isIncomplete(r.error())) << "cut at " << cut << ": " << r.error().text();
    }
  }
}

// Reads in binary so that offsets in the string are offsets in the file. A file that cannot be
// opened gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a read gives, encoded, so that two reads can be compared.
std::string readingOf(const ParsedSavedVariables& parsed) {
  std::string out = parsed.DBName + "|" + parsed.Uploader;
  // Works for any record list that has size() and encoded(i). The line break before each record
  // keeps two neighbours from running together into the same text as another split.
  auto add = [&](const auto& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      out.push_back('\n');
      out += records.encoded(i);
    }
  };
  for (const ParsedPartition& p : parsed.Partitions) {
    // The header line marks where a partition starts, so a record that moves to another partition
    // changes the result even if the order of records stays the same.
    out += "\n#" + p.HomeGuild + "|" + p.HomeFaction;
    add(p.Matches);
    add(p.Profiles);
    add(p.Duels);
    add(p.Makgoras);
  }
  add(parsed.FeedbackQueue);
  return out;
}

// Every prefix of a file is the whole file's reading, a file still being written, or (before
// the root table opens) a file without the table; never another error. Reading all 188,751
// prefixes of the generated file takes about 20 s (9 minutes under AddressSanitizer), so
// the cuts are every prefix within 16 bytes of the first place each structure and lexical
// form occurs (the root's line, each section and record kind, comments, escapes, numbers,
// long strings, CRLF, UTF-8, the root's closing brace, the end), plus 32 evenly spread cuts.
// The cut-anywhere test above adds a fine stride through the generated files.
TEST(ParseSavedVariables, EveryPrefixNearEachStructureIsResultOrStillBeingWritten) {
  std::vector<std::pair<std::string, std::string>> files;  // name, text
  const std::string gen = std::string(GRIMTALLY_SOURCE_DIR) + "/bench/gen_savedvariables.py";
  testing::TempTree tmp;
  for (const char* style : {"classic", "flat"}) {
    const std::string lua = tmp.path(std::string(style) + ".lua");
    ASSERT_TRUE(generate(gen, std::string("--small --style ") + style + " --seed 7",
                         std::string(style) + "-small-7", lua));
    files.emplace_back(style, readText(lua));
  }
  // Files the game wrote for other add-ons, with their first root renamed; the two largest
  // (1.3 and 3.6 MB) only add time.
  const auto real = testing::realCorpusFiles();
  // A missing corpus is a failure only where one is required; elsewhere the generated files are
  // still tested.
  if (real.empty() && testing::corpusRequired())
    ADD_FAILURE() << "no corpus at " << testing::realCorpusDir();
  for (const auto& path : real) {
    // The limit is 1,048,576 bytes.
    if (std::filesystem::file_size(path) > (1 << 20)) continue;
    std::string text = readText(path.string());
    std::size_t at = 0, len = 0;
    ASSERT_TRUE(firstRootAssignment(text, at, len)) << path;
    text.replace(at, len, "GrimtallyDB");
    files.emplace_back(path.filename().string(), std::move(text));
  }

  // In a form, '#' stands for any digit.
  const char* forms[] = {"\n",
                         "{",
                         "}",
                         "[\"",
                         "\"]",
                         " = ",
                         ",",
                         ";",
                         "-- [",
                         "--",
                         "--[[",
                         "\\",
                         "\\\"",
                         "\\#",
                         "[[",
                         "[=",
                         "]]",
                         "\r\n",
                         "true",
                         "false",
                         "nil",
                         "0x#",
                         "#e#",
                         "#e-#",
                         "#E+#",
                         "#.#",
                         "= -#",
                         "\xC3",
                         "\xE4",
                         "[\"byGuild\"]",
                         "[\"solo\"]",
                         "[\"records\"]",
                         "[\"foes\"]",
                         "[\"ev\"]",
                         "[\"profiles\"]",
                         "[\"armory\"]",
                         "[\"slots\"]",
                         "[\"achv\"]",
                         "[\"duels\"]",
                         "[\"makgoras\"]",
                         "[\"feedbackQueue\"]",
                         "[\"homeGuild\"]",
                         "[\"homeFaction\"]",
                         "[\"charGuild\"]"};
  // Gives the first offset at or after `from` where the form fits, or npos. "#e-#" fits "12e-5" at
  // the 2, since one digit on either side is enough. The bound on `at` keeps every comparison
  // inside the text.
  auto find = [](std::string_view text, std::string_view form, std::size_t from) {
    for (std::size_t at = from; at + form.size() <= text.size(); ++at) {
      std::size_t k = 0;
      while (k < form.size() && (form[k] == '#' ? text[at + k] >= '0' && text[at + k] <= '9'
                                                : text[at + k] == form[k]))
        ++k;
      if (k == form.size()) return at;
    }
    return std::string_view::npos;
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const DBStart start = findDBStart(text);
    ASSERT_TRUE(start.found);
    const auto brace = static_cast<std::size_t>(start.brace);
    LuaArena arena;
    // The parser starts on the brace and skips the root as one value, which leaves pos just past
    // its closing brace. That offset is also the length of the shortest prefix holding the
    // complete root.
    luaParser p(text, start.brace, arena);
    ASSERT_TRUE(p.skipValue().has_value());
    const auto closed = static_cast<std::size_t>(p.pos);  // the prefixes that hold the root
    auto whole = ParseSavedVariables(text);
    ASSERT_TRUE(whole.has_value()) << whole.error().text();
    const std::string want = readingOf(*whole);

    // Neighbourhoods of different forms overlap often; the set keeps each cut once, so no prefix
    // is parsed twice.
    std::set<std::size_t> cuts;
    auto around = [&](std::size_t at) {
      // Offsets are unsigned, so the start is held at 0 where at - 16 would wrap. Both ends are
      // included, which gives up to 33 cuts for one place.
      for (std::size_t c = at < 16 ? 0 : at - 16; c <= at + 16 && c <= text.size(); ++c)
        cuts.insert(c);
    };
    around(brace);
    around(closed);
    around(text.size());
    for (const char* form : forms) {
      // The search starts inside the root, so a form before it is not used. A form that the file
      // lacks adds no cuts.
      if (auto at = find(text, form, brace + 1); at != std::string_view::npos) around(at);
    }
    // Dividing by 33 leaves out both ends: 3,300 bytes give cuts at 100, 200 and so on to 3,200.
    for (std::size_t i = 1; i <= 32; ++i) cuts.insert(text.size() * i / 33);

    for (std::size_t c : cuts) {
      auto r = ParseSavedVariables(std::string_view(text).substr(0, c));
      // A prefix of c bytes ends with byte c - 1, so at c == brace the brace itself is still cut
      // off and there is no table to find. One byte more turns the error into an incomplete file.
      if (c <= brace) {
        ASSERT_FALSE(r.has_value()) << "cut at " << c;
        ASSERT_TRUE(isMissingTable(r.error())) << "cut at " << c << ": " << r.error().text();
      } else if (c < closed) {
        ASSERT_FALSE(r.has_value()) << "cut at " << c;
        ASSERT_TRUE(isIncomplete(r.error())) << "cut at " << c << ": " << r.error().text();
      } else {
        ASSERT_TRUE(r.has_value()) << "cut at " << c << ": " << r.error().text();
        // Having the closing brace is not enough: the records must equal those of the full text,
        // whatever was cut off behind the root.
        ASSERT_EQ(readingOf(*r), want) << "cut at " << c;
      }
    }
  }
}

// A file read through a window gives what the whole text gives, at any window size: the same
// records, the same error at the same place, and the hash of every byte.
TEST(SavedVariablesStream, AnyWindowReadsAsTheWholeText) {
  std::vector<std::pair<std::string, std::string>> texts;
  auto addFile = [&](const std::filesystem::path& f) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    texts.emplace_back(f.filename().string(), ss.str());
  };
  for (const auto& f : testing::realCorpusFiles()) addFile(f);
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(GRIMTALLY_SOURCE_DIR) / "fuzz" / "seeds" / "savedvariables"))
    addFile(e.path());
  // At 300 bytes this is longer than the windows up to 100 and shorter than those of 1000 and
  // 4096, so the same token is met both split over several fills and whole.
  const std::string longString(300, 'x');
  const std::string rows =
      "[\"records\"] = { [\"Ana\"] = { { [\"owner\"] = \"Ana\", [\"bracket\"] = 19, "
      "[\"bg\"] = \"wsg\", [\"t\"] = 1700000000 } } },\n";
  // These texts put strain on a window: tokens that do not fit, a preferred table that shows up
  // after another one, errors far from the start, and repeated sections. In the second text the
  // reader meets a usable EmberhollowDB first and must still end up with GrimtallyDB.
  texts.insert(
      texts.end(),
      {
          {"tokens longer than the window", "GrimtallyDB = {\n  [\"homeGuild\"] = \"" + longString +
                                                "\",\n  homeFaction   =   'Horde',\n"
                                                "  [\"settings\"] = { a = [==[" +
                                                longString + "]==], --[[ " + longString +
                                                " ]]\n"
                                                "    b = \"\\\"}\", c = { { {} } }, -- " +
                                                longString + "\n  },\n  " + rows + "}\n"},
          {"EmberhollowDB before GrimtallyDB", "EmberhollowDB = {\n  " + rows + "}\n-- " +
                                                   longString + "\nGrimtallyDB =\n\n{ " + rows +
                                                   "}\n"},
          {"EmberhollowDB alone",
           "\xEF\xBB\xBF"
           "EmberhollowDB = { " +
               rows + " version = 12345678901234567 }"},
          {"cut in a skipped table",
           "GrimtallyDB = { " + rows + " cache = { [1] = \"" + longString},
          {"bad token deep in a record",
           "GrimtallyDB = {\n" + rows + " [\"foes\"] = { [\"Bo\"] = { { x = @ } } } }"},
          {"a number out of range", "GrimtallyDB = { " + rows + " [\"homeGuild\"] = 1e999 }"},
          {"no table", "local x = { " + longString + " }"},
          {"duplicate sections, the later wins",
           "GrimtallyDB = { " + rows + rows + " [\"records\"] = 5, " + rows + "}"},
      });
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    // This reading is the reference; the windowed ones must agree with it even where it is an
    // error.
    const auto whole = ParseSavedVariables(text);
    // One byte is the extreme case, where no two characters of a token need be in view together.
    // 64 and 65 differ by one, so that token edges fall at different places in the window.
    for (std::size_t window : {1, 2, 3, 7, 16, 64, 65, 100, 1000, 4096}) {
      SCOPED_TRACE(window);
      TextWindow w = TextWindow::overText(text, window);
      const auto streamed = ParseSavedVariables(w);
      // The message is built when just one of the two failed, so it takes the error from the side
      // that has one.
      ASSERT_EQ(streamed.has_value(), whole.has_value())
          << (whole ? streamed.error().text() : whole.error().text());
      if (whole) {
        EXPECT_EQ(testing::fingerprint(*streamed), testing::fingerprint(*whole));
      } else {
        EXPECT_EQ(streamed.error().text(), whole.error().text());
        EXPECT_EQ(streamed.error().kind(), whole.error().kind());
        // The position must count from the start of the text and not of the window, or it would
        // change with the window size.
        EXPECT_EQ(streamed.error().position(), whole.error().position());
      }
      // The hash is asked for after failed reads as well, and must cover the bytes the reader
      // never got to.
      auto hash = w.finish();
      ASSERT_TRUE(hash.has_value());
      EXPECT_EQ(*hash, sha256Hex(text));
    }
  }
}

TEST(SavedVariablesStream, AFileIsHashedAndReadInOnePass) {
  testing::TempTree tmp;
  const std::string text =
      "GrimtallyDB = { [\"homeGuild\"] = \"Home\", [\"records\"] = { [\"Ana\"] = { { "
      "[\"owner\"] = \"Ana\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = 1 } } } }\n-- "
      "after\n";
  const std::string path = tmp.write("Grimtally.lua", text);
  auto read = readSavedVariables(path, 1 << 20, 16);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->hash, sha256Hex(text)) << "every byte, the ones after the table too";
  // There are two levels of result: the outer one tells whether the file could be read, and parsed
  // tells whether its content made sense.
  ASSERT_TRUE(read->parsed.has_value());
  EXPECT_EQ(testing::fingerprint(*read->parsed), testing::fingerprint(*ParseSavedVariables(text)));
  EXPECT_EQ(read->info.size, static_cast<std::int64_t>(text.size()));

  // A limit of 10 bytes, below the file's size, fails at the outer level and names the limit in
  // the message.
  auto tooLarge = readSavedVariables(path, 10);
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_NE(tooLarge.error().text().find("larger than 10 bytes"), std::string::npos);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Sanitizers reserve far more address space than a normal process, so a limit on it would stop
// them at once. The __has_feature test is nested because a compiler without it could not evaluate
// both parts in one #if.
#define GRIMTALLY_NO_ADDRESS_LIMIT 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers through these macros.
#define GRIMTALLY_NO_ADDRESS_LIMIT 1
#endif

#if defined(__linux__) && !defined(GRIMTALLY_NO_ADDRESS_LIMIT)
// Reads `path` in a child whose address space is limited to what it has now plus `room`, so a
// reader that outgrows the limit fails the test instead of taking the machine's memory. The
// child's exit status: 0 when the read gave records and named what looks damaged.
int readUnderAddressLimit(const std::string& path, std::size_t room) {
  // The limit applies to the child alone, so the test process keeps its memory whatever happens.
  const pid_t pid = fork();
  if (pid == 0) {
    long pages = 0;
    // The first number in statm is the total size of the process in pages. Multiplied by the page
    // size it is what the child already occupies, including its copy of the parent's memory: 5,000
    // pages of 4,096 bytes make 20,480,000 bytes, and room comes on top.
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    const rlimit lim{limit, limit};
    // The child leaves through _exit in every branch, which skips destructors and exit handlers. A
    // normal exit could delete the parent's temporary tree or report test results twice. The codes
    // name the reason: 10 no limit set, 11 no records, 12 an overlong guild name kept, 13 no fault
    // noted, 14 out of memory.
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    try {
      // The size limit of 1 GiB is well above the test file, so the address limit is the one under
      // test.
      auto read = readSavedVariables(path, std::size_t{1} << 30);
      if (!read || !read->parsed) _exit(11);
      for (const ParsedPartition& p : read->parsed->Partitions) {
        if (p.HomeGuild.size() > 1024) _exit(12);
      }
      _exit(read->parsed->Faults.empty() ? 13 : 0);
    } catch (const std::bad_alloc&) {
      _exit(14);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal gives 100 plus its number, for example 111 for signal 11, which cannot be
  // mistaken for the child's own codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A guild name of 100 MiB beside 40 match records once took a pass to 24 GB; now its partition
// is left out and the whole read stays within a few times the file's size.
TEST(SavedVariablesStream, AGiantNameStaysWithinAFewTimesTheFile) {
  testing::TempTree tmp;
  std::string rows;
  for (int i = 0; i < 40; ++i) {
    // The time rises by one per row, so the 40 rows are all different.
    rows += "{ [\"owner\"] = \"Ana\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = " +
            std::to_string(1700000000 + i) + " },\n";
  }
  const std::string records = "[\"records\"] = { [\"Ana\"] = {\n" + rows + "} },\n";
  // The same records stand at the root and under the giant guild, so leaving that guild out still
  // gives a result with records in it.
  std::string text = "GrimtallyDB = {\n" + records + "[\"byGuild\"] = { [\"";
  text.append(std::size_t{100} << 20, 'G');
  text += "\"] = { " + records + " } },\n}\n";
  const std::string path = tmp.write("Grimtally.lua", text);
  // The room is about 600 MiB. One copy of the name for each of the 40 rows would take about 4,000
  // MiB and fail, while a few copies of the text still fit.
  EXPECT_EQ(readUnderAddressLimit(path, 6 * text.size()), 0);
}
#endif

}  // namespace
}  // namespace grimtally
