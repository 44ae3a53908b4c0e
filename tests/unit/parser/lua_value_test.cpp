/*
 * Checks how Lua text becomes a tree of LuaValue and luaTable, and how the accessors read that
 * tree. Most tests feed a small table through parse, keep the returned document in a local, and
 * query its root table by string key. The helpers show, layout and showItems turn values and
 * tables into text, so that a whole table can be compared with one expected string. The last two
 * tests leave parsing aside and exercise LuaArena, whose copies must survive changes to the source
 * text and reuse of its memory after clear.
 */
#include "parser/lua_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "parser/lua_parser.h"

namespace grimtally {
namespace {

// The check runs at compile time, so a member that grows LuaValue past two eight-byte words stops
// the build before a test can run.
static_assert(sizeof(LuaValue) == 16, "the tree of a large file is mostly LuaValues");

// Uses EXPECT because the ASSERT macros return without a value and so compile only in void
// functions. A failed parse is recorded with the text and the error, and an empty document comes
// back. Callers hold the result in a variable for as long as they use table pointers taken from
// it.
LuaDocument parse(std::string_view text) {
  auto doc = parseLuaValueText(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().text());
  if (!doc) return {};
  EXPECT_EQ(doc->value.kind, LuaKind::Table) << text;
  return std::move(*doc);
}

// Strings get quotes so that the text '1' and the number 1 look different in an expected layout.
// Nil and tables are named here because getString gives an empty text for both; booleans and
// numbers go through luaValueToString.
std::string show(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Nil:
      return "nil";
    case LuaKind::Table:
      return "table";
    case LuaKind::String:
      return "'" + std::string(v.stringView()) + "'";
    default:
      return luaValueToString(v);
  }
}

// "A[..] N[k=v,..] M[k=v,..]": the three parts of a table in stored order.
std::string layout(const luaTable* t) {
  // Array values are printed without a key, since their position is their key. The two maps print
  // key and value, so a wrong sort order or a surviving duplicate changes the string.
  std::string out = "A[";
  for (std::size_t i = 0; i < t->Array.size(); ++i) out += (i ? "," : "") + show(t->Array[i]);
  out += "] N[";
  for (std::size_t i = 0; i < t->NumMap.size(); ++i) {
    out += (i ? "," : "") + std::to_string(t->NumMap[i].key) + "=" + show(t->NumMap[i].value);
  }
  out += "] M[";
  for (std::size_t i = 0; i < t->Map.size(); ++i) {
    out += (i ? "," : "") + std::string(t->Map[i].key()) + "=" + show(t->Map[i].value);
  }
  return out + "]";
}

// Shows the order in which items walks a table: array values, then NumMap by rising key, then Map
// by key. For {10, 20, [5] = 50, [3] = 30, b = 2, a = 1} that gives "10 20 30 50 1 2".
std::string showItems(const luaTable* t) {
  std::string out;
  for (const LuaValue& v : items(t)) out += (out.empty() ? "" : " ") + show(v);
  return out;
}

// An entry keeps short keys' lengths in 24 bits; from 16 MiB - 1 on the key is kept apart.
TEST(LuaValue, KeysOfEveryLengthReadBack) {
  // The second key is one byte longer than the first, so n = 0xFFFFFE puts the two on either side
  // of the limit in one table: 0xFFFFFE is the last length that is stored short, and 0xFFFFFF the
  // first that is kept apart.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{0xFFFFFE},
                        std::size_t{0xFFFFFF}, std::size_t{0x1000005}}) {
    std::string key(n, 'k');
    // A different last byte makes a key that lost its tail compare unequal. The guard is needed
    // because back() on an empty string is undefined.
    if (n) key.back() = 'z';
    const std::string text = "{[\"" + key + "\"] = 7, [\"" + key + "y\"] = 8}";
    auto doc = parseLuaValueText(text);
    ASSERT_TRUE(doc.has_value()) << n;
    const luaTable* t = doc->value.table;
    // Stops before the indexing below if an entry is missing. The first key is a prefix of the
    // second, so it sorts first and must be Map[0].
    ASSERT_EQ(t->Map.size(), 2u) << n;
    EXPECT_EQ(t->Map[0].key(), key) << n;
    EXPECT_EQ(t->Map[1].key(), key + "y") << n;
    EXPECT_EQ(getInt(t, key), 7) << n;
    EXPECT_EQ(getInt(t, key + "y"), 8) << n;
  }
}

// getTable returns null for a missing entry, and that null may go straight into the next accessor.
// Nested lookups therefore need no check at each level; the result is the same empty or default
// value that a missing key gives.
TEST(LuaValue, EveryAccessorAcceptsAMissingTable) {
  const luaTable* none = nullptr;
  EXPECT_FALSE(get(none, "x").present);
  EXPECT_EQ(getTable(none, "x"), nullptr);
  EXPECT_EQ(getString(none, "x"), "");
  EXPECT_EQ(getStringDefault(none, "x", "d"), "d");
  EXPECT_FALSE(getFloat(none, "x").second);
  EXPECT_EQ(getInt(none, "x"), 0);
  EXPECT_EQ(getInt64(none, "x"), 0);
  EXPECT_FALSE(getIntPtr(none, "x").has_value());
  EXPECT_FALSE(getBool(none, "x"));
  EXPECT_FALSE(getBoolPtr(none, "x").has_value());
  EXPECT_TRUE(items(none).empty());
  EXPECT_TRUE(sortedStringKeys(none).empty());
  EXPECT_FALSE(hasKey(none, "x"));
  EXPECT_EQ(firstNonEmptyLuaString(none, {"x"}), "");
  EXPECT_FALSE(getBoolOrNumLua(none, {"x"}));
}

// In Lua itself a constructor field set to nil leaves no entry, but here the entry is stored. get
// and hasKey can thus tell x = nil from an absent y, while the typed accessors treat both alike
// and fall back to their defaults.
TEST(LuaValue, PresentNilIsPresentOnlyToGetAndItems) {
  auto doc = parse("{x = nil}");
  const luaTable* t = doc.value.table;
  LuaGet g = get(t, "x");
  EXPECT_TRUE(g.present);
  EXPECT_TRUE(g.value.isNil());
  EXPECT_TRUE(hasKey(t, "x"));
  EXPECT_EQ(getString(t, "x"), "");
  EXPECT_EQ(getStringDefault(t, "x", "DAMAGE"), "DAMAGE");
  EXPECT_FALSE(getFloat(t, "x").second);
  EXPECT_FALSE(getBoolPtr(t, "x").has_value());
  EXPECT_EQ(showItems(t), "nil");
  EXPECT_FALSE(get(t, "y").present);
}

// Numbers are written as plain decimals without an exponent or a needless ".0", and negative zero
// loses its sign. Text follows the nearest double: -9007199254740993 lies halfway between two
// doubles and becomes -9007199254740992, and 1e-400 underflows to 0. Strings come back with their
// blanks untouched, and tables and nil as empty text.
TEST(LuaValue, GetStringConversions) {
  struct Case {
    const char* value;
    const char* text;
  } cases[] = {
      {"3", "3"},
      {"3.25", "3.25"},
      {"-3", "-3"},
      {"120.0", "120"},
      {"-0.0", "0"},
      {"0.1", "0.1"},
      {"-1.5", "-1.5"},
      {"2.5e-7", "0.00000025"},
      {"1e20", "100000000000000000000"},
      {"1180591620717411303424", "1180591620717411303424"},  // 2^70, every digit
      {"123456789012345678", "123456789012345680"},          // nearest double
      {"-9007199254740993", "-9007199254740992"},
      {"0x10", "16"},
      {"1e-400", "0"},
      {"true", "true"},
      {"false", "false"},
      {"nil", ""},
      {"{1}", ""},
      {"'  spaced  '", "  spaced  "},
      {"'Z\xC3\xA9"
       "d'",
       "Z\xC3\xA9"
       "d"},
  };
  // The literals with \xA9 are split before the d, because a hex escape takes in every hex digit
  // that follows it and d is one.
  for (const Case& c : cases) {
    auto doc = parse(std::string("{v = ") + c.value + "}");
    EXPECT_EQ(getString(doc.value.table, "v"), c.text) << c.value;
  }
}

TEST(LuaValue, NonFiniteNumbersHaveNoTextAndNoValue) {
  for (double d :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    LuaArena arena;
    // The entry is built directly, so the number reaches the accessors without passing through the
    // parser. The table refers to this one entry by pointer and count, so e and arena have to
    // outlive t.
    LuaMapEntry e("v", LuaValue::number(d), arena);
    luaTable t{{}, {&e, 1}, {}};
    EXPECT_EQ(getString(&t, "v"), "");
    EXPECT_FALSE(getFloat(&t, "v").second);
    EXPECT_EQ(getInt(&t, "v"), 0);
    EXPECT_FALSE(getIntPtr(&t, "v").has_value());
  }
  // 5e-324 is the smallest positive double. Without an exponent it is a long run of zeros that
  // ends in its single digit, so checking both ends shows that it neither collapsed to 0 nor
  // switched to exponent form.
  EXPECT_EQ(formatLuaNumber(5e-324).substr(0, 4), "0.00");
  EXPECT_EQ(formatLuaNumber(5e-324).back(), '5');
}

// Text counts as a number when the whole of it, after blanks are trimmed at both ends, is one
// finite decimal. Trimming covers Unicode blanks too. One leading plus is accepted, a second sign
// is not. Underflow is a success with value 0, as for '1e-400', whereas overflow such as '1e999'
// is refused, and booleans are not numbers.
TEST(LuaValue, GetFloatConversions) {
  struct Case {
    const char* value;
    bool ok;
    double want;
  } cases[] = {
      {"12.5", true, 12.5},
      {"' 12.5 '", true, 12.5},
      {"'\\t\\n12.5\\r\\v\\f'", true, 12.5},
      {"'\xC2\xA0"
       "12\xE3\x80\x80'",
       true, 12},  // no-break space, ideographic space
      {"'-7'", true, -7},
      {"'+3'", true, 3},
      {"'5.'", true, 5},
      {"'.5'", true, 0.5},
      {"'1e3'", true, 1000},
      {"'1e-400'", true, 0},
      {"''", false, 0},
      {"'  '", false, 0},
      {"'abc'", false, 0},
      {"'12abc'", false, 0},
      {"'inf'", false, 0},
      {"'-Infinity'", false, 0},
      {"'nan'", false, 0},
      {"'1e999'", false, 0},
      {"'++3'", false, 0},
      {"'+-3'", false, 0},
      {"'1 2'", false, 0},
      {"true", false, 0},
      {"nil", false, 0},
      {"{}", false, 0},
  };
  for (const Case& c : cases) {
    auto doc = parse(std::string("{v = ") + c.value + "}");
    auto [d, ok] = getFloat(doc.value.table, "v");
    EXPECT_EQ(ok, c.ok) << c.value;
    // The number is compared only when success was both expected and reported; a mismatch in ok
    // has already been recorded above.
    if (ok && c.ok) {
      EXPECT_EQ(d, c.want) << c.value;
    }
  }
}

// A plain cast would turn -7.9 into -7; flooring gives -8. Numeric text is trimmed and floored in
// the same way, and values beyond the 64-bit range stop at its limits, so 1e300 gives the largest
// int64.
TEST(LuaValue, IntegersAreFlooredNotTruncated) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"-0.5", -1},
      {"-1.5", -2},
      {"1.5", 1},
      {"'7.9'", 7},
      {"' -7.9 '", -8},
      {"42", 42},
      {"1700000000", 1700000000},
      {"'x'", std::nullopt},
      {"true", std::nullopt},
      {"1e300", std::numeric_limits<std::int64_t>::max()},
      {"-1e300", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    auto doc = parse(std::string("{v = ") + c.value + "}");
    const luaTable* t = doc.value.table;
    // getIntPtr alone can tell an unreadable value from a real 0. The other two turn nullopt into
    // 0, and all three must agree on the limits.
    EXPECT_EQ(getIntPtr(t, "v"), c.want) << c.value;
    EXPECT_EQ(getInt(t, "v"), c.want.value_or(0)) << c.value;
    EXPECT_EQ(getInt64(t, "v"), c.want.value_or(0)) << c.value;
  }
}

// The number 1 and the text 'true' are not converted here, unlike in getBoolOrNumLua. getBoolPtr
// keeps a stored false apart from a missing or unsuitable value, which getBool reports as false
// too.
TEST(LuaValue, BooleansAreOnlyBooleans) {
  auto doc = parse("{t = true, f = false, s = 'true', one = 1, sone = '1'}");
  const luaTable* t = doc.value.table;
  EXPECT_TRUE(getBool(t, "t"));
  EXPECT_EQ(getBoolPtr(t, "t"), std::optional<bool>(true));
  EXPECT_FALSE(getBool(t, "f"));
  EXPECT_EQ(getBoolPtr(t, "f"), std::optional<bool>(false));
  for (const char* k : {"s", "one", "sone", "missing"}) {
    EXPECT_FALSE(getBool(t, k)) << k;
    EXPECT_FALSE(getBoolPtr(t, k).has_value()) << k;
  }
}

TEST(LuaValue, GetTableOnlyForTables) {
  auto doc = parse("{sub = {x = 1}, s = 'sub'}");
  const luaTable* sub = getTable(doc.value.table, "sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(getInt(sub, "x"), 1);
  EXPECT_EQ(getTable(doc.value.table, "s"), nullptr);
  EXPECT_EQ(getTable(doc.value.table, "missing"), nullptr);
}

// An explicit key joins the array only if it is the next free position when it is read. In {10,
// 20, [5] = 50, [3] = 30} the key 5 comes too early and goes to NumMap, then 3 extends the array.
// Earlier entries are not moved afterwards: {[2] = 20, [1] = 10} leaves 2 in NumMap. A repeated
// [1] also goes there, so both values remain.
TEST(LuaValue, PlacementOfEntries) {
  struct Case {
    const char* text;
    const char* layout;
    const char* items;
  } cases[] = {
      {"{10, 20, [5] = 50, [3] = 30, b = 2, a = 1}", "A[10,20,30] N[5=50] M[a=1,b=2]",
       "10 20 30 50 1 2"},
      {"{[2] = 20, [1] = 10}", "A[10] N[2=20] M[]", "10 20"},
      {"{[1] = 10, [1] = 99}", "A[10] N[1=99] M[]", "10 99"},
      {"{[1] = 10, [2] = 20, [2] = 21, [2] = 22}", "A[10,20] N[2=22] M[]", "10 20 22"},
      {"{1, [2] = 2, 3}", "A[1,2,3] N[] M[]", "1 2 3"},
      {"{[3] = 3, 1, 2}", "A[1,2] N[3=3] M[]", "1 2 3"},
      {"{[2.5] = 'x', [-1.5] = 'y'}", "A[] N[-2='y',2='x'] M[]", "'y' 'x'"},
      {"{[1.5] = 'x'}", "A[] N[1='x'] M[]", "'x'"},
      {"{[0] = 0, [-1] = -1}", "A[] N[-1=-1,0=0] M[]", "-1 0"},
      {"{[1.0] = 'one'}", "A['one'] N[] M[]", "'one'"},
      {"{[0x1] = 'hex'}", "A['hex'] N[] M[]", "'hex'"},
      {"{[true] = 1, [false] = 2, [nil] = 3}", "A[] N[] M[<nil>=3,false=2,true=1]", "3 2 1"},
      {"{['a'] = 1, a = 2}", "A[] N[] M[a=2]", "2"},
      {"{x = 1, y = 2, x = 3}", "A[] N[] M[x=3,y=2]", "3 2"},
      {"{b = 1, B = 2, [\"\xC3\xA9\"] = 3, a = 4}", "A[] N[] M[B=2,a=4,b=1,\xC3\xA9=3]", "2 4 1 3"},
      {"{1, nil, 3, k = nil}", "A[1,nil,3] N[] M[k=nil]", "1 nil 3 nil"},
      {"{}", "A[] N[] M[]", ""},
  };
  // Fractional keys are floored and stay in NumMap, so 1.5 is stored as 1 beside no array entry,
  // while 1.0 counts as an integer and joins the array. Boolean and nil keys become text in Map. A
  // nil value keeps its array place, so later positions do not shift.
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    EXPECT_EQ(layout(doc.value.table), c.layout) << c.text;
    EXPECT_EQ(showItems(doc.value.table), c.items) << c.text;
  }
}

// Past a few dozen entries the table is sorted another way; both must keep the later value.
TEST(LuaValue, LaterDuplicateWinsInLargeTables) {
  for (int n : {5, 31, 40, 500}) {
    std::string text = "{";
    // Keys are written in falling order so that the table really has to be sorted.
    for (int i = n - 1; i >= 0; --i)
      text += "k" + std::to_string(i) + " = " + std::to_string(i) + ", ";
    // Repeats the even keys with negated values. For n = 5, k4, k2 and k0 appear twice and must
    // read -4, -2 and 0, while k3 and k1 keep their first value.
    for (int i = 0; i < n; i += 2)
      text += "[\"k" + std::to_string(i) + "\"] = -" + std::to_string(i) + ", ";
    // Keys from 1001 up are far beyond the next array position, so they land in NumMap.
    for (int i = n; i > 0; --i)
      text += "[" + std::to_string(i + 1000) + "] = " + std::to_string(i) + ", ";
    for (int i = n; i > 0; i -= 3) text += "[" + std::to_string(i + 1000) + "] = 'again', ";
    text += "}";
    auto doc = parse(text);
    const luaTable* t = doc.value.table;
    ASSERT_EQ(t->Map.size(), static_cast<std::size_t>(n)) << n;
    ASSERT_EQ(t->NumMap.size(), static_cast<std::size_t>(n)) << n;
    for (int i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(i);
      EXPECT_EQ(getInt(t, key), i % 2 == 0 ? -i : i) << n << " " << key;
    }
    std::vector<std::string_view> keys = sortedStringKeys(t);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << n;
    // In a sorted list equal keys are neighbours, so finding no equal pair means that each key is
    // listed once.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << n;
    for (std::size_t i = 0; i < t->NumMap.size(); ++i) {
      const LuaNumEntry& e = t->NumMap[i];
      EXPECT_EQ(e.key, static_cast<std::int64_t>(1001 + i)) << n;
      // Mirrors the step of three from the top used to write the repeats: for n = 5 those were
      // 1005 and 1002, where 5 - 5 = 0 and 5 - 2 = 3 both divide by 3.
      const bool repeated = (n - (e.key - 1000)) % 3 == 0;
      EXPECT_EQ(show(e.value), repeated ? "'again'" : std::to_string(e.key - 1000))
          << n << " " << e.key;
    }
  }
}

// Text '10' precedes '9' because bytes are compared, not numbers. The first byte of the accented
// letter is 0xC3, which must sort after ASCII; compared as a signed char it would be negative and
// come first. The numeric key 3 and the positional 9 are left out.
TEST(LuaValue, SortedStringKeysUseUnsignedByteOrder) {
  auto doc =
      parse("{b = 1, ['\xC3\xA9'] = 2, B = 3, a = 4, _ = 5, ['10'] = 6, ['9'] = 7, [3] = 8, 9}");
  std::vector<std::string_view> keys = sortedStringKeys(doc.value.table);
  std::vector<std::string_view> want = {"10", "9", "B", "_", "a", "b", "\xC3\xA9"};
  EXPECT_EQ(keys, want);
}

// An integer key is not converted to text for a lookup, so "5" misses [5] = 50, while the quoted
// key '1' is found beside the array's own first entry.
TEST(LuaValue, LookupsUseTheMapOnly) {
  auto doc = parse("{10, [5] = 50, ['1'] = 'one'}");
  EXPECT_EQ(getString(doc.value.table, "1"), "one");
  EXPECT_FALSE(get(doc.value.table, "5").present);
  EXPECT_FALSE(get(doc.value.table, "").present);
}

TEST(LuaValue, FirstNonEmptyLuaString) {
  auto doc = parse(
      "{name = '  ', n = 42, blank = '', z = ' \xE3\x80\x80Z\xC3\xA9"
      "d\t', f = false}");
  const luaTable* t = doc.value.table;
  struct Case {
    std::initializer_list<std::string_view> keys;
    const char* want;
  } cases[] = {
      {{"name", "n"}, "42"},
      {{"missing", "blank", "z", "n"},
       "Z\xC3\xA9"
       "d"},
      {{"f"}, "false"},
      {{"name", "blank"}, ""},
      {{}, ""},
  };
  // Keys are tried in the order given and each text is trimmed before it is judged, so the blank
  // name is passed over and n gives "42". A stored false counts as the text "false", and an
  // exhausted or empty key list gives empty text.
  for (const Case& c : cases) EXPECT_EQ(firstNonEmptyLuaString(t, c.keys), c.want);
}

// Nil and tables are passed over, but a value with a recognised meaning ends the search even when
// it means false: a = '0' hides b = true. Text is trimmed and matched in any letter case, and a
// number is true unless it is zero, negative zero included.
TEST(LuaValue, GetBoolOrNumLuaStopsAtTheFirstRecognisedValue) {
  struct Case {
    const char* table;
    bool want;
  } cases[] = {
      {"{a = '0', b = true}", false},
      {"{a = 'yes', b = 1}", true},
      {"{b = ' TRUE '}", true},
      {"{a = nil, b = 'False'}", false},
      {"{a = {}, b = 0}", false},
      {"{a = {}, b = 2.5}", true},
      {"{a = -0.0, b = true}", false},
      {"{a = false, b = true}", false},
      {"{a = '1'}", true},
      {"{a = 'on', b = 'off'}", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.table);
    EXPECT_EQ(getBoolOrNumLua(doc.value.table, {"a", "b"}), c.want) << c.table;
  }
}

// Converting a double outside the int64 range is undefined in C++, so the limits have to be
// applied before the cast. 9.3e18 is above 2^63, about 9.22e18, and is clamped; -2^63 is itself
// representable; NaN has no floor and gives 0.
TEST(LuaValue, FloorToInt64Saturates) {
  EXPECT_EQ(floorToInt64(-0.5), -1);
  EXPECT_EQ(floorToInt64(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(floorToInt64(-9.3e18), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(floorToInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(floorToInt64(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(LuaValue, ArenaCopiesAndEmptyTables) {
  LuaArena arena;
  std::string s = "abc";
  std::string_view copy = arena.copyString(s);
  // Changing the source after the copy shows that the view refers to the arena's own bytes.
  s[0] = 'x';
  EXPECT_EQ(copy, "abc");
  const luaTable* e = arena.emptyTable();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(items(e).empty());
}

// A cleared arena hands its chunks out again; every text of the second round must stay
// intact, including one larger than any chunk kept.
TEST(LuaValue, ClearedArenaReusesItsChunks) {
  LuaArena arena;
  auto fill = [&](char base, std::size_t count) {
    // Pairs the arena's view with an independent string, so later damage to the arena's bytes can
    // be detected.
    std::vector<std::pair<std::string_view, std::string>> kept;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths grow from 1 with i, and the letter changes with each text, so a text overwritten
      // by a neighbour does not compare equal.
      std::string text(1 + i % 5000, static_cast<char>(base + i % 26));
      kept.emplace_back(arena.copyString(text), text);
    }
    return kept;
  };
  // Only the address is kept, because the views of the first round must not be read once the arena
  // is cleared.
  const char* firstRound = fill('a', 2000).front().first.data();
  arena.clear();
  // Upper-case letters set this round apart from leftovers of the first. It copies about 4.5
  // million bytes against 2 million before, so the reused chunks alone cannot be enough if they
  // were filled closely.
  auto second = fill('A', 3000);
  EXPECT_EQ(second.front().first.data(), firstRound);  // the oldest chunk comes back first
  const std::string huge(std::size_t{40} << 20, 'z');
  const std::string_view hugeCopy = arena.copyString(huge);
  // Checked after the 40 MiB copy, so that a large request which overwrote earlier texts would
  // show up here.
  for (const auto& [copy, text] : second) ASSERT_EQ(copy, text);
  EXPECT_EQ(hugeCopy, huge);
}

}  // namespace
}  // namespace grimtally
