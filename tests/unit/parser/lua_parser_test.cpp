/*
 * Checks the Lua reader from finding the root assignment, through parsing, entry-by-entry reading
 * and skipping, to the exact text, kind and position of its errors. Most tests run a table of
 * cases: a luaParser is set on a text at a byte offset with an arena for its values, one call is
 * made, and the result and the cursor `pos` are compared. Parsed values are compared through
 * `show`, so one string covers content, kind and order at once. Parsing and skipping are also
 * checked against each other, since both must end on the same byte. The last two tests repeat this
 * on corpus files, and cut those files short to see that they are reported as incomplete.
 */
#include "parser/lua_parser.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace grimtally {
namespace {

// Texts of kind Incomplete start with exactly these words, either alone or followed by ": " and a
// detail. The tests compare the full string, so a change of wording in the parser has to be made
// here too.
const std::string kSentinel =
    "incomplete or truncated SavedVariables file (WoW may still be saving)";

// Declared ahead because show and showTable call each other.
std::string show(const LuaValue& v);

// Writes the Array entries first, then NumMap, then Map, each in its stored order. Nothing is
// sorted here, so the expected strings also fix the order in which the parser keeps its entries:
// `{true = 1, nilx = 2, false}` must give `{false,nilx=2,true=1}`. The pointer must not be null,
// and the recursion goes as deep as the table, so the test with a million levels walks its tables
// in a loop instead.
std::string showTable(const luaTable* t) {
  std::string out = "{";
  // `out` starts as "{" with size 1, so the first entry gets no comma and every later one does.
  auto sep = [&] {
    if (out.size() > 1) out += ",";
  };
  // Array entries are shown without a key, so `{[1]=5}` and `{5}` look alike in the result. The
  // comma operator keeps the separator and the entry in one statement, which is what lets the loop
  // do without braces.
  for (const LuaValue& v : t->Array) sep(), out += show(v);
  for (const auto& e : t->NumMap) sep(), out += "[" + std::to_string(e.key) + "]=" + show(e.value);
  for (const auto& e : t->Map) sep(), out += std::string(e.key()) + "=" + show(e.value);
  return out + "}";
}

// A compact text of a parsed value: numbers in their getString form, strings in quotes.
std::string show(const LuaValue& v) {
  // Has no default label; a kind outside the listed ones falls through to the "?" at the end,
  // which matches no expected text.
  switch (v.kind) {
    case LuaKind::Nil:
      return "nil";
    case LuaKind::Boolean:
      return v.boolean ? "true" : "false";
    case LuaKind::Number:
      return formatLuaNumber(v.num);
    // The content is put between the quotes without escaping. A string holding a quote or a line
    // feed shows it raw, as in `'it"s'`.
    case LuaKind::String:
      return "'" + std::string(v.stringView()) + "'";
    case LuaKind::Table:
      return showTable(v.table);
  }
  return "?";
}

// Opened as binary so that CR LF pairs stay two bytes and offsets agree with the file. A file that
// cannot be opened gives an empty string, not an error, so callers have to notice that nothing was
// read.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cases fix which assignment wins. GrimtallyDB is preferred to EmberhollowDB even when it
// comes later, and between two of the same name the first one with a table counts. An assignment
// of a number, string or nil is passed over, and the name must begin its line apart from spaces,
// tabs or a byte order mark. The search goes by lines and not by syntax, so a matching line within
// a long string is found as well.
TEST(FindDBStart, LocatesTheRootAssignment) {
  struct Case {
    std::string text;
    const char* name;  // nullptr: not found
    // Offset of the '{' from the first byte of the text, or -1. "GrimtallyDB" is 11 bytes and " =
    // " adds 3, so the brace is at 14; a leading line feed makes it 15, and a three-byte order
    // mark makes it 17.
    std::int64_t brace;
  } cases[] = {
      {"GrimtallyDB = {}", "GrimtallyDB", 14},
      {"\nGrimtallyDB = {\n}", "GrimtallyDB", 15},
      {"\xEF\xBB\xBFGrimtallyDB = {}", "GrimtallyDB", 17},
      {"\t GrimtallyDB\t=\t{", "GrimtallyDB", 16},
      {"GrimtallyDB={}", "GrimtallyDB", 12},
      {"GrimtallyDB =\r\n\r\n  {", "GrimtallyDB", 19},
      {"EmberhollowDB = {\n}\nx = 1\n\n\n\n\n\nGrimtallyDB = {\n}", "GrimtallyDB",
       45},  // line 9 wins
      {"EmberhollowDB = {}\nEmberhollowDB = {}", "EmberhollowDB", 16},
      {"GrimtallyDB = {}\nGrimtallyDB = {}", "GrimtallyDB", 14},
      {"GrimtallyDB = 5\nGrimtallyDB = {}", "GrimtallyDB", 30},
      {"GrimtallyDB = nil\nEmberhollowDB = {}", "EmberhollowDB", 34},
      {"x = [[\nGrimtallyDB = {}\n]]", "GrimtallyDB", 21},
      {"local GrimtallyDB = {}", nullptr, -1},
      {"GrimtallyDBX = {}", nullptr, -1},
      {"GrimtallyDB.x = {}", nullptr, -1},
      {"-- GrimtallyDB = {}", nullptr, -1},
      {"GrimtallyDB = \"{\"", nullptr, -1},
      {"GrimtallyDB =", nullptr, -1},
      {"GrimtallyDB", nullptr, -1},
      {"Grimtally", nullptr, -1},
      {"", nullptr, -1},
      {"\xEF\xBB\xBF", nullptr, -1},
  };
  for (const Case& c : cases) {
    DBStart got = findDBStart(c.text);
    // A miss must leave the other two fields at their empty values, so that a caller reading them
    // gets no leftover from a partial match.
    if (!c.name) {
      EXPECT_FALSE(got.found) << c.text;
      EXPECT_EQ(got.name, "") << c.text;
      EXPECT_EQ(got.brace, -1) << c.text;
      continue;
    }
    EXPECT_TRUE(got.found) << c.text;
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.brace, c.brace) << c.text;
  }
}

// Fixes the parser's rules for single values. Decimal escapes take up to three digits and wrap to
// a byte, so `\0651` is "A1" and `\300` is 300 - 256 = 44, a comma. An escape with no meaning of
// its own gives the bare letter. A long string loses one leading LF or CR LF, but keeps a lone CR.
// Separators between entries are optional, which is why `x = 12abc = 4` reads as x = 12 followed
// by abc = 4.
TEST(LuaParser, ParsesValues) {
  struct Case {
    const char* text;
    // The text `show` must give, or nullptr when the parser must refuse the input.
    const char* want;
  } cases[] = {
      // numbers
      {"-.5", "-0.5"},
      {"5.", "5"},
      {".25", "0.25"},
      {"0x10", "16"},
      {"-0x10", "-16"},
      {"0XfF", "255"},
      {"0xFFFFFFFFFFFFFFFF", "18446744073709551616"},
      {"1e-400", "0"},
      {"1E2", "100"},
      {"1e+2", "100"},
      {"2.5e-3", "0.0025"},
      {"-0", "0"},
      {"007", "7"},
      {"123456789012345", "123456789012345"},
      {"12345678901234567890", "12345678901234567168"},
      {"1.7976931348623157e308",
       "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586"
       "3276687817154045895351438246423432132688946418276846754670353751698604991057655128207624549"
       "0090389328944075868508455133942304583236903222948165808559332123348274797826204144723168738"
       "177180919299881250404026184124858368"},
      // strings
      {"'\\065'", "'A'"},
      {"'\\0651'", "'A1'"},
      {"\"\\300\"", "','"},
      {"'\\q\\x41\\z\\u'", "'qx41zu'"},
      {"'a\\\r\nb'", "'a\nb'"},
      {"'a\\\nb'", "'a\nb'"},
      {"'a\\\rb'", "'a\nb'"},
      {"'a\\\n\nb'", nullptr},  // the second line feed is raw
      {"\"\\n\\t\\r\\a\\b\\f\\v\\\\\\\"\\'\"", "'\n\t\r\a\b\f\v\\\"''"},
      {"'it\"s'", "'it\"s'"},
      {"\"it's\"", "'it's'"},
      {"''", "''"},
      {"'Z\xC3\xA9"
       "d \xE4\xB8\xAD'",
       "'Z\xC3\xA9"
       "d \xE4\xB8\xAD'"},
      {"'\\9x'", "'\tx'"},
      // long strings
      {"[[abc]]", "'abc'"},
      {"[==[a]]b]=]c]==]", "'a]]b]=]c'"},
      {"[[\r\nx]]", "'x'"},
      {"[[\nx\n]]", "'x\n'"},
      {"[[\rx]]", "'\rx'"},
      {"[[\n\nx]]", "'\nx'"},
      {"[=[]=]", "''"},
      {"[[a\\nb]]", "'a\\nb'"},
      // keywords
      {"true", "true"},
      {"false", "false"},
      {"nil", "nil"},
      // tables
      {"{1 2 3}", "{1,2,3}"},
      {"{a=1;b=2,}", "{a=1,b=2}"},
      {"{ [ 'k' ] = 1 }", "{k=1}"},
      {"{[{1}] = 2}", "{<table>=2}"},
      {"{true = 1, nilx = 2, false}", "{false,nilx=2,true=1}"},
      {"{x = 12abc = 4}", "{abc=4,x=12}"},
      {"{a = 1 b = 'x' c = {}}", "{a=1,b='x',c={}}"},
      {"{ -- c\n 1, --[[ x ]] 2 --[==[\n]]\n]==] }", "{1,2}"},
      {"{1, [[s]], [=[t]=]}", "{1,'s','t'}"},
      {"{a\t= 1}", "{a=1}"},
      {"{{{}}, {{{1}}}}", "{{{}},{{{1}}}}"},
      {"{[1]={[1]={[1]=1}}}", "{{{1}}}"},
      {"{ [ [[long key]] ] = 1 }", "{long key=1}"},
      {"{[ [[k]] ] = 1}", "{k=1}"},
      // keys alike in their first bytes still sort by every byte; the last of equal keys wins
      {"{abcdefgB = 1, abcdefgA = 2, abcdefgh_z = 3, abcdefgh_a = 4, abcdefgA = 5}",
       "{abcdefgA=5,abcdefgB=1,abcdefgh_a=4,abcdefgh_z=3}"},
      {"{-1, - 2}", nullptr},
      {"{1} -- end without a line feed", "{1}"},
  };
  for (const Case& c : cases) {
    auto doc = parseLuaValueText(c.text);
    if (!c.want) {
      EXPECT_FALSE(doc.has_value()) << c.text;
      continue;
    }
    // An ASSERT leaves the test at the first failure; it is needed here because `doc->value` on a
    // result without a value is undefined behaviour. The plain EXPECT checks let the remaining
    // cases run.
    ASSERT_TRUE(doc.has_value()) << c.text << ": " << doc.error().text();
    EXPECT_EQ(show(doc->value), c.want) << c.text;
  }
}

// Inside a table, common keys and values take shortcuts; they must read exactly as the
// same text does on its own.
TEST(LuaParser, ValuesReadTheSameInsideTables) {
  // Lengths and forms are chosen around the limits where a short path could go wrong: eight and
  // nine digits, fifteen and sixteen digits, leading zeros, a negative zero, exponents and hex.
  // "3e" and "0x" are invalid alone, so they must be refused inside a table too.
  const char* values[] = {
      "0",
      "-0",
      "7",
      "007",
      "-42",
      "12345678",
      "-87654321",
      "123456789",
      "1704496633",
      "00000000009",
      "123456789012345",
      "1234567890123456",
      "-999999999999999",
      "12345678901234567890",
      "1.5",
      "-2.25",
      "5.",
      "0.1",
      "-0.0",
      "123.456",
      "99999999.9999999",
      "3.14159265358979",
      "1234567890.123456",
      "0.30000000000000004",
      "1e3",
      "1E-2",
      "0x1F",
      "-0x10",
      "3e",
      "0x",
      "\"\"",
      "\"plain\"",
      "\"a\\\"b\"",
      "\"tab\\there\"",
      "'single'",
      "\"Z\303\251d\"",
      "[[long]]",
      "true",
      "false",
      "nil",
      "{}",
      "{1}",
  };
  // `%s` is only a marker for the replace below, not a printf format. The shapes vary the key form
  // and the bytes around the value, because a short path has to stop correctly before '}', ',' and
  // a space alike.
  const char* shapes[] = {"{%s}",           "{%s,}",        "{ %s }",
                          "{[\"k\"] = %s}", "{[\"k\"]=%s}", "{[\"k\"] =%s,}",
                          "{k = %s}",       "{[1] = %s}",   "{\n\t[\"k\"] = %s, -- [1]\n}"};
  for (const char* value : values) {
    // The value parsed by itself is the reference for all the shapes, so no expected text has to
    // be written down.
    auto alone = parseLuaValueText(value);
    for (const char* shape : shapes) {
      std::string text = shape;
      text.replace(text.find("%s"), 2, value);
      auto doc = parseLuaValueText(text);
      ASSERT_EQ(doc.has_value(), alone.has_value()) << text;
      if (!alone) continue;
      ASSERT_EQ(doc->value.kind, LuaKind::Table) << text;
      const luaTable* t = doc->value.table;
      // The keyless shapes and `[1] = ` put the value into Array, the shapes with key k put it
      // into Map. One of the two must hold an entry, so this also relies on nil being stored as a
      // value and not dropped.
      const LuaValue inner = t->Array.empty() ? t->Map.front().value : t->Array.front();
      EXPECT_EQ(show(inner), show(alone->value)) << text;
    }
  }
  // A plain key needs its closing bracket and '=' like any other.
  for (const char* text : {"{[\"k\"] 1}", "{[\"k\" = 1}", "{[\"k\"]", "{[\"k\"] =", "{[\"k"}) {
    auto doc = parseLuaValueText(text);
    ASSERT_FALSE(doc.has_value()) << text;
    EXPECT_TRUE(isIncomplete(doc.error())) << text;
  }
}

// A value that may be a large table: a table's entries one at a time (its Map entries are
// what the sections take), any other value parsed and dropped.
TEST(LuaParser, TableEntriesAreHandedOverOneAtATime) {
  struct Case {
    const char* text;
    std::string entries;  // key=value of each Map entry read, in text order
    // What readTableEntries must return: true when a table was read through the callback, false
    // when the value was something else and was just passed over.
    bool isTable;
  };
  const Case cases[] = {
      {"{b = 1, a = {x = {2}}, b = 3}", "b=1;a={x={2}};b=3;", true},
      {"{[\"q\\\"k\"] = 'v\\tw', ['t'] = \"\\65\"}", "q\"k='v\tw';t='A';", true},
      {"{1, 2, [3] = 3, [1.5] = 4, x = 5}", "x=5;", true},
      {"{[true] = 1, [false] = 2, [{}] = 3, [{1}] = {4}}", "true=1;false=2;<table>=3;<table>={4};",
       true},
      {"{ -- a comment\n}", "", true},
      {"'plain'", "", false},
      {"42", "", false},
  };
  // Builds a callback that appends to `got`. It holds a reference, so the string has to outlive
  // the read.
  auto mapEntries = [](std::string& got) {
    return [&got](const EntryKey& key, luaParser& at) -> Status {
      std::string_view name;
      // Entries without a Map name, such as 1, [3] and [1.5], still have a value under the cursor.
      // The callback has to move past it, or the reader would go on from the middle of the entry.
      if (!key.mapKey(name)) return at.skipValue();
      auto v = at.parseValue();
      if (!v) return fail(v.error());
      // Each entry is reported as it is read, so a repeated key appears twice: `b = 1` and `b = 3`
      // both arrive, where a parsed table keeps just the last.
      got += std::string(name) + "=" + show(*v) + ";";
      return {};
    };
  };
  for (const auto& c : cases) {
    LuaArena arena;
    luaParser p(c.text, 0, arena);
    std::string got;
    auto r = p.readTableEntries(mapEntries(got));
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.isTable) << c.text;
    EXPECT_EQ(got, c.entries) << c.text;
    // The cursor must be at the end of the text in both outcomes, table or not.
    EXPECT_EQ(p.pos, static_cast<std::int64_t>(std::string_view(c.text).size())) << c.text;
  }
  // A table cut off anywhere fails as parseValue does.
  const std::string whole = "{a = {1, 2}, b = 'x', c = {d = {}}}";
  // Starts at 1 so that the opening brace is present, and stops below the full size so that the
  // closing one is missing.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    LuaArena arena;
    luaParser p(std::string_view(whole).substr(0, cut), 0, arena);
    std::string got;
    auto r = p.readTableEntries(mapEntries(got));
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_TRUE(isIncomplete(r.error())) << cut;
  }
  // The cursor ends just past the table, where the next value starts.
  LuaArena arena;
  luaParser p("{a = 1} {b = 2}", 0, arena);
  std::string got;
  ASSERT_TRUE(p.readTableEntries(mapEntries(got)).has_value());
  auto next = p.parseValue();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(show(*next), "{b=2}");
  EXPECT_EQ(got, "a=1;");
}

// The entry reader gives each entry's key as written and leaves its value to the caller, who
// may pass over values that parseValue would refuse.
TEST(LuaParser, EntryReaderHandsOverKeysAndValues) {
  const std::string text =
      "{a = 1, [\"b\\65\"] = {2}; [3] = 'x', 'pos' [true] = 0, skip = 12abc, [{}] = 1}, after";
  LuaArena arena;
  // Starts at 1, just past the '{'. readEntries works from inside the table and consumes the
  // closing brace itself, which leaves ", after" as the rest of the text.
  luaParser p(text, 1, arena);
  std::string got;
  auto s = p.readEntries([&](const EntryKey& key, luaParser& at) -> Status {
    std::string_view map = "-";
    // Set again after a false answer, so the result does not depend on what mapKey leaves in its
    // argument.
    if (!key.mapKey(map)) map = "-";
    // Writes the key's own text, a slash, then its Map name. The two differ for keys that are not
    // strings: [3] gives "/-", [true] gives "/true" and [{}] gives "/<table>". The escape in
    // `["b\65"]` is already decoded to "bA" in both.
    got += std::string(key.text()) + "/" + std::string(map) + ":";
    // `12abc` is passed over as one run of bytes. parseValue would stop after 12 and leave "abc"
    // to be read as an entry, which fails because no '=' follows it.
    if (key.text() == "skip") return at.skipValue();
    auto v = at.parseValue();
    if (!v) return fail(v.error());
    got += show(*v) + ";";
    return {};
  });
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(got, "a/a:1;bA/bA:{2};/-:'x';/-:'pos';/true:0;skip/skip:/<table>:1;");
  EXPECT_EQ(text.substr(static_cast<std::size_t>(p.pos)), ", after");

  // A caller may give its own wording for an unclosed table, a missing ']' and a missing '='. The
  // sentinel's text takes the place of `%w`. Other errors keep their usual message, as the doubled
  // comma at byte 7 shows.
  const TableTexts root{"%w: root not closed", "%w: no ]", "%w: no ="};
  for (const auto& [cut, message] : std::initializer_list<std::pair<const char*, std::string>>{
           {"{a = 1,", kSentinel + ": root not closed"},
           {"{[1 2", kSentinel + ": no ]"},
           {"{[1] 2", kSentinel + ": no ="},
           {"{a = 1,, b = 2}", kSentinel + ": unexpected token near byte 7"}}) {
    luaParser q(cut, 1, arena);
    auto r = q.readEntries(
        [](const EntryKey&, luaParser& at) -> Status {
          auto v = at.parseValue();
          if (!v) return fail(v.error());
          return {};
        },
        root);
    ASSERT_FALSE(r.has_value()) << cut;
    EXPECT_EQ(r.error().text(), message) << cut;
  }
}

// Plain syntax errors such as `{1,,2}` count as Incomplete just like a text that was cut short.
// The cases of kind Other are numbers that are complete but too large: hex literals of more than
// 64 bits, and decimals such as 1e999 beyond the range of a double.
TEST(LuaParser, FailuresAndWhetherTheyWrapTheSentinel) {
  struct Case {
    std::string text;
    std::string message;  // after the sentinel's text and ": ", or the whole text for kind Other
    ErrorKind kind;
  } cases[] = {
      {"", "", ErrorKind::Incomplete},
      {"  -- only a comment\n", "", ErrorKind::Incomplete},
      {"{[1]=", "", ErrorKind::Incomplete},
      {"{a = ", "", ErrorKind::Incomplete},
      {"{", "unclosed table", ErrorKind::Incomplete},
      {"{1", "unclosed table", ErrorKind::Incomplete},
      {"{1,", "unclosed table", ErrorKind::Incomplete},
      {"{ -- c", "unclosed table", ErrorKind::Incomplete},
      {"{{}", "unclosed table", ErrorKind::Incomplete},
      {"\"abc", "unclosed string", ErrorKind::Incomplete},
      {"'abc\"", "unclosed string", ErrorKind::Incomplete},
      {"'a\\n", "unclosed string", ErrorKind::Incomplete},
      {"'a\\", "unterminated string escape", ErrorKind::Incomplete},
      {"\"a\nb\"", "unescaped newline inside string", ErrorKind::Incomplete},
      {"\"a\rb\"", "unescaped newline inside string", ErrorKind::Incomplete},
      {"'a\\t\nb'", "unescaped newline inside string", ErrorKind::Incomplete},
      {"[[abc", "unclosed long bracket", ErrorKind::Incomplete},
      {"[==[abc]]", "unclosed long bracket", ErrorKind::Incomplete},
      {"[==[abc]=]", "unclosed long bracket", ErrorKind::Incomplete},
      {"{--[[ x", "unclosed long bracket", ErrorKind::Incomplete},
      {"--[=[ x ]]", "unclosed long bracket", ErrorKind::Incomplete},
      {"{[1 = 2}", "missing ']'", ErrorKind::Incomplete},
      {"{['a'", "missing ']'", ErrorKind::Incomplete},
      {"{[1]", "missing '=' after table key", ErrorKind::Incomplete},
      {"{[1] 2}", "missing '=' after table key", ErrorKind::Incomplete},
      {"{[\"a\" 2}", "missing ']'", ErrorKind::Incomplete},
      {"{[\"a\"] 2}", "missing '=' after table key", ErrorKind::Incomplete},
      {"{['a'] =", "", ErrorKind::Incomplete},
      {"{[\"a\nb\"] = 1}", "unescaped newline inside string", ErrorKind::Incomplete},
      {"-", "malformed number", ErrorKind::Incomplete},
      {"{-x}", "malformed number", ErrorKind::Incomplete},
      {"-.", "malformed number", ErrorKind::Incomplete},
      {"1e", "malformed exponent", ErrorKind::Incomplete},
      {"1e+", "malformed exponent", ErrorKind::Incomplete},
      {"{2E-x}", "malformed exponent", ErrorKind::Incomplete},
      {"0x", "malformed hex number", ErrorKind::Incomplete},
      {"-0xg", "malformed hex number", ErrorKind::Incomplete},
      {".", "unexpected token near byte 0", ErrorKind::Incomplete},
      {"{.}", "unexpected token near byte 1", ErrorKind::Incomplete},
      {"{1,,2}", "unexpected token near byte 3", ErrorKind::Incomplete},
      {"{,}", "unexpected token near byte 1", ErrorKind::Incomplete},
      {"{1;;}", "unexpected token near byte 3", ErrorKind::Incomplete},
      {"{\n  x\n  = 1}", "unexpected token near byte 4", ErrorKind::Incomplete},
      {"{a == b}", "unexpected token near byte 1", ErrorKind::Incomplete},
      {"{x}", "unexpected token near byte 1", ErrorKind::Incomplete},
      {"tru", "unexpected token near byte 0", ErrorKind::Incomplete},
      {"{ nilx }", "unexpected token near byte 2", ErrorKind::Incomplete},
      {"+1", "unexpected token near byte 0", ErrorKind::Incomplete},
      {"{[1]=1 ]}", "unexpected token near byte 7", ErrorKind::Incomplete},
      {"{1} x", "unexpected token near byte 4", ErrorKind::Incomplete},
      {"{'\xE4\xB8\xAD' = 1}", "unexpected token near byte 7", ErrorKind::Incomplete},
      {"{[[k]] = 1}", "unexpected token near byte 7", ErrorKind::Incomplete},
      {"0x1ffffffffffffffff", "malformed hex number \"0x1ffffffffffffffff\": ", ErrorKind::Other},
      {"{-0X10000000000000000}",
       "malformed hex number \"-0X10000000000000000\": ", ErrorKind::Other},
      {"1e999", "malformed number: ", ErrorKind::Other},
      {"{x = -1.5e400}", "malformed number: ", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto doc = parseLuaValueText(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    const Error& e = doc.error();
    EXPECT_EQ(e.kind(), c.kind) << c.text << " -> " << e.text();
    // An empty message stands for the bare sentinel, without the ": " that comes before a detail.
    if (c.kind == ErrorKind::Incomplete) {
      EXPECT_EQ(e.text(), c.message.empty() ? kSentinel : kSentinel + ": " + c.message) << c.text;
    } else {
      // Only the beginning is compared, because the rest comes from the number conversion and its
      // wording is not fixed here. The next two checks demand that this rest exists and that the
      // sentinel is absent: an oversized number does not become readable by waiting for the file
      // to be finished.
      EXPECT_EQ(e.text().substr(0, c.message.size()), c.message) << c.text;
      EXPECT_GT(e.text().size(), c.message.size()) << c.text << ": the conversion error is missing";
      EXPECT_EQ(e.text().find(kSentinel), std::string::npos) << c.text;
    }
  }
}

// Every parse error says where it was found: the byte that could not be read, or the end of
// a text cut short, as an offset and as line and column.
TEST(LuaParser, ErrorsCarryTheirPosition) {
  struct Case {
    std::string text;
    TextPosition at;
  } cases[] = {
      {"{\n  a = 1,\n  b = ", {17, 3, 7}},         // cut after '='
      {"{\n  a = 1,\n  ,\n}", {13, 3, 3}},         // unexpected token
      {"{\r\n  x = \"ab\ncd\"}", {12, 2, 10}},     // the raw line feed
      {"{ ['k' = 1 }", {7, 1, 8}},                 // missing ']'
      {"{ [1] 2 }", {6, 1, 7}},                    // missing '='
      {"{ a = 1e+ }", {9, 1, 10}},                 // malformed exponent
      {"{ a = 0x1ffffffffffffffff }", {6, 1, 7}},  // the literal that overflows
      {"{ a = [==[ x ]] }", {17, 1, 18}},          // unclosed long bracket: the end
      {"{\n\n  q = 'a\\", {11, 3, 9}},             // escape at the end
      {"{ {", {3, 1, 4}},                          // unclosed table: the end
  };
  for (const Case& c : cases) {
    auto doc = parseLuaValueText(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    // Checked before the position is dereferenced; an error may be without one.
    ASSERT_TRUE(doc.error().position().has_value()) << c.text;
    EXPECT_EQ(*doc.error().position(), c.at) << c.text << " -> " << doc.error().text();
  }
}

TEST(LuaParser, ByteOffsetsCountTheByteOrderMark) {
  const std::string data = "\xEF\xBB\xBFGrimtallyDB = {\n  ok = 1,\n  ,\n}";
  DBStart start = findDBStart(data);
  ASSERT_TRUE(start.found);
  LuaArena arena;
  // The parser gets the whole text and a start offset, not a substring from the brace on. That is
  // what makes its error offsets and line numbers count from the start of the file.
  luaParser p(data, start.brace, arena);
  auto v = p.parseValue();
  ASSERT_FALSE(v.has_value());
  // The first comma is followed by a line feed and spaces, so this pattern finds the lone second
  // comma, at byte 31 with the three bytes of the mark included.
  const auto at = static_cast<std::int64_t>(data.find(",\n}"));
  EXPECT_EQ(v.error().text(), kSentinel + ": unexpected token near byte " + std::to_string(at));
  ASSERT_TRUE(v.error().position().has_value());
  EXPECT_EQ(*v.error().position(), (TextPosition{at, 3, 3}));
}

// parseTable expects the cursor to be on the '{' already and skips no white space, so " {" fails
// as well. The error is the bare sentinel, without a detail.
TEST(LuaParser, ParseTableNeedsABrace) {
  LuaArena arena;
  for (std::string_view text : {"", "x", " {"}) {
    luaParser p(text, 0, arena);
    auto t = p.parseTable();
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error().text(), kSentinel) << text;
    EXPECT_EQ(t.error().kind(), ErrorKind::Incomplete);
  }
}

TEST(LuaParser, CursorOperations) {
  LuaArena arena;
  // A keyword matches only when the byte after it cannot continue an identifier. A byte such as
  // 0xC3 cannot, so "false\xC3" matches while "nil9" and "nil_" do not.
  struct KeywordCase {
    const char* text;
    const char* word;
    bool match;
  } keywords[] = {
      {"nil", "nil", true},    {"nil,", "nil", true},        {"nilx", "nil", false},
      {"nil_", "nil", false},  {"nil9", "nil", false},       {"ni", "nil", false},
      {"true}", "true", true}, {"false\xC3", "false", true}, {"True", "true", false},
  };
  for (const auto& c : keywords) {
    luaParser p(c.text, 0, arena);
    EXPECT_EQ(p.matchKeyword(c.word), c.match) << c.text;
    // The cursor moves past the word on a match and stays put otherwise, so the caller can try
    // something else at the same place.
    EXPECT_EQ(p.pos, c.match ? static_cast<std::int64_t>(std::string_view(c.word).size()) : 0)
        << c.text;
  }

  // A key is an ASCII identifier followed by a single '=', with nothing but spaces and tabs
  // between them; a line break there, or "==", means no key. Keywords are accepted as names. On a
  // match `pos` is just past the '=': in "a\t \t= 1" that sign is byte 4, so `pos` is 5.
  struct IdentCase {
    const char* text;
    const char* name;  // nullptr: no key
    std::int64_t pos;
  } idents[] = {
      {"a = 1", "a", 3},
      {"a\t \t= 1", "a", 5},
      {"_x9=1", "_x9", 4},
      {"true = 1", "true", 6},
      {"a == b", nullptr, 0},
      {"a\n= 1", nullptr, 0},
      {"a\r= 1", nullptr, 0},
      {"9a = 1", nullptr, 0},
      {"\xC3\xA9 = 1", nullptr, 0},
      {"a\xC3\xA9 = 1", nullptr, 0},
      {"a", nullptr, 0},
      {"a =", "a", 3},
      {"ab.c = 1", nullptr, 0},
  };
  for (const auto& c : idents) {
    luaParser p(c.text, 0, arena);
    // Filled beforehand to show that a miss clears the name and does not leave the caller's old
    // value.
    std::string_view name = "junk";
    EXPECT_EQ(p.matchIdentKey(name), c.name != nullptr) << c.text;
    EXPECT_EQ(name, c.name ? c.name : "") << c.text;
    EXPECT_EQ(p.pos, c.pos) << c.text;
  }

  struct LongCase {
    const char* text;
    // The number of '=' signs between the two brackets, or -1 when the text opens no long bracket.
    // The cursor stays where it was in either case.
    std::int64_t level;
  } longs[] = {{"[[", 0},   {"[==[", 2}, {"[=", -1}, {"[=]", -1},
               {"[ [", -1}, {"[", -1},   {"[x[", -1}};
  for (const auto& c : longs) {
    luaParser p(c.text, 0, arena);
    EXPECT_EQ(p.matchLongBracketOpen(1), c.level) << c.text;
    EXPECT_EQ(p.pos, 0);
  }
}

// Decimals are read without the library on the common short forms; every form must give
// the double the standard conversion gives, bit for bit.
TEST(LuaParser, NumbersMatchTheStandardConversion) {
  // Hand-picked edges: digits before and after the point missing, values next to 2^53
  // (9007199254740992), more digits than 64 bits hold, and long runs of zeros.
  std::vector<std::string> texts = {
      "0.1",
      "-0.25",
      "612.5",
      "-0.0",
      "-0",
      ".5",
      "5.",
      "0.30000000000000004",
      "1.7976931348623157",
      "9007199254740992.5",
      "9007199254740993.1",
      "900719925474099.31",
      "0.000000000000000000001",
      "1234567890123456789",
      "12345678901234567890",
      "1.2345678901234567890",
      "4.35",
      "2.675",
      "0.1e1",
      "1E-5",
      "123456789.987654321",
      "000000000000000000001.5",
  };
  // Random short decimals of every digit count around the 2^53 edge.
  std::uint64_t x = 88172645463325252ULL;
  for (int k = 0; k < 20000; ++k) {
    // A xorshift generator with a fixed seed, so that each run tests the same numbers and a
    // failure can be repeated.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Gives at most 17 digits; the next line keeps a random front part of 1 up to all of them.
    // 2^53 has 16 digits, so the lengths fall on both sides of it.
    std::string digits = std::to_string(x % 100000000000000000ULL);
    digits.resize(1 + (x >> 40) % digits.size());
    // The position may be 0 or the full length, so "612" can become ".612" or "612." as well as
    // "6.12".
    const std::size_t dot = (x >> 20) % (digits.size() + 1);
    texts.push_back(((x & 1) ? "-" : "") + digits.substr(0, dot) + "." + digits.substr(dot));
  }
  LuaArena arena;
  for (const std::string& t : texts) {
    luaParser p(t, 0, arena);
    auto got = p.parseNumber();
    ASSERT_TRUE(got.has_value()) << t;
    const double want = std::strtod(t.c_str(), nullptr);
    // Compares the bits and not the doubles, because 0.0 == -0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want)) << t;
  }
}

// Space, tab, CR and LF are skipped, form feed and vertical tab are not. A lone '-' is left for
// the number reader. A long comment needs its bracket directly after the dashes: "-- [[" is a line
// comment that ends at the line feed. A closing bracket counts only with the same number of '='
// signs, so "--[==[ ]] ]==]x" runs on to byte 14.
TEST(LuaParser, SkipWS) {
  LuaArena arena;
  struct Case {
    const char* text;
    std::int64_t stop;  // -1: the error
  } cases[] = {
      {"  \t\r\n x", 6},
      {"-- c\n  x", 7},
      {"-- c", 4},
      {"-x", 0},
      {"- -x", 0},
      {"--[==[ ]] ]==]x", 14},
      {"--[==[ ]] ]=]", -1},
      {"-- [[ not long\nx", 15},
      {"--[ [ x\nx", 8},
      {"\f x", 0},
      {"\v", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    luaParser p(c.text, 0, arena);
    auto s = p.skipWS();
    if (c.stop < 0) {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().text(), kSentinel + ": unclosed long bracket");
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.text;
    EXPECT_EQ(p.pos, c.stop) << c.text;
  }
}

// Skipping is looser than parsing. A bare value runs to a separator, line end, closing brace or
// comment, so "12 abc = 4" is passed over as a whole, 10 bytes. Inside a table only braces,
// strings, comments and long brackets have to be followed, which is why `{ a = [x] }` is accepted.
// Unclosed strings and brackets still fail, because the end cannot be found without them.
TEST(LuaParser, SkipValue) {
  LuaArena arena;
  struct Case {
    std::string text;
    // Where the cursor must stop; not looked at when an error is expected.
    std::int64_t stop;
    std::string error;  // after the sentinel's text; "-" for the bare sentinel
  } cases[] = {
      {"12 abc = 4\nnext", 10, ""},
      {"  abc;x", 5, ""},
      {"a-b,", 3, ""},
      {"abc--x", 3, ""},
      {"x}", 1, ""},
      {"x\r\n", 1, ""},
      {"'a,b', x", 5, ""},
      {"\"q\\\"\" x", 5, ""},
      {"'a\\\r\nb', x", 7, ""},
      {"'a\\\nb\\065' x", 10, ""},
      {"'a\\\r\n\nb'", 0, "unescaped newline inside string"},
      {"[[x]] y", 5, ""},
      {"[==[ ]] ]==],", 12, ""},
      {"{ '}' , [[}]] -- }\n {[\"{\"] = {}} --[[ } ]] }, 1", 44, ""},
      {"{ a = [x] }", 11, ""},
      {"{ - } x", 5, ""},
      {"{}{", 2, ""},
      {",", 0, "-"},
      {"", 0, "-"},
      {"  -- c\n", 0, "-"},
      {"}", 0, "-"},
      {"{ {", 0, "unclosed table"},
      {"{ 'abc", 0, "unclosed string"},
      {"{ 'a\\", 0, "unterminated string escape"},
      {"{ 'a\nb' }", 0, "unescaped newline inside string"},
      {"{--[[ }", 0, "unclosed long bracket"},
      {"{ [=[ } ]] }", 0, "unclosed long bracket"},
      {"--[[ ", 0, "unclosed long bracket"},
      {"'abc", 0, "unclosed string"},
  };
  for (const auto& c : cases) {
    luaParser p(c.text, 0, arena);
    auto s = p.skipValue();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << c.text << ": " << s.error().text();
      EXPECT_EQ(p.pos, c.stop) << c.text;
      continue;
    }
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().text(), c.error == "-" ? kSentinel : kSentinel + ": " + c.error) << c.text;
    EXPECT_EQ(s.error().kind(), ErrorKind::Incomplete);
  }
}

// A string without escapes is a view into the input, so with a bare luaParser the input has to
// outlive the values. One with escapes needs decoded text and therefore lies elsewhere. A document
// from parseLuaValueText must not depend on the caller's text at all.
TEST(LuaParser, UnescapedStringsPointIntoTheInputAndDocumentsOwnTheirText) {
  std::string data = "{plain = 'abc', esc = 'a\\tb', long = [[xyz]]}";
  LuaArena arena;
  luaParser p(data, 0, arena);
  auto v = p.parseValue();
  ASSERT_TRUE(v.has_value());
  // Looks at where the bytes lie, not at what they say: true when the view starts within `data`.
  auto inside = [&](std::string_view s) {
    return s.data() >= data.data() && s.data() < data.data() + data.size();
  };
  EXPECT_TRUE(inside(get(v->table, "plain").value.stringView()));
  EXPECT_TRUE(inside(get(v->table, "long").value.stringView()));
  EXPECT_FALSE(inside(get(v->table, "esc").value.stringView()));
  EXPECT_EQ(getString(v->table, "esc"), "a\tb");

  std::string text = data;
  auto doc = parseLuaValueText(text);
  ASSERT_TRUE(doc.has_value());
  // Overwrites the parsed text before giving up its memory, so a view still pointing there would
  // show '#' and not the expected words.
  std::fill(text.begin(), text.end(), '#');
  text.clear();
  text.shrink_to_fit();
  EXPECT_EQ(getString(doc->value.table, "plain"), "abc");
  EXPECT_EQ(getString(doc->value.table, "long"), "xyz");
  EXPECT_EQ(sortedStringKeys(doc->value.table),
            (std::vector<std::string_view>{"esc", "long", "plain"}));
}

// A text that looks like what the game writes, with every kind of syntax the reader meets.
const char* const kRealLooking = R"lua(
GrimtallyDB = {
	["homeGuild"] = "Léon's \"Keep\"",
	["homeFaction"] = "Alliance",
	["records"] = {
		["Zéd"] = {
			{
				["bracket"] = 19,
				["bg"] = "WSG",
				["t"] = 1717000000,
				["dur"] = 612.5,
				["won"] = true,
				["ratio"] = -0.25e-3,
				["mask"] = 0x1F,
				["note"] = [==[multi
line ]] text]==],
				["ev"] = {
					{
						["t"] = 12,
						["k"] = "cap",
					}, -- [1]
					{ ["t"] = 40; ["k"] = 'ret\\n'; }, -- [2]
				},
			}, -- [1]
		},
	},
	--[[ a block
	comment ]]
	["settings"] = {
		[1] = false,
		[2.5] = nil,
		[-3] = "x",
		"中文",
		nested = { deep = { { {} } } },
	},
	flat = {1, 2, 3},
}
)lua";

TEST(LuaParser, EveryCutOfARealLookingFileWrapsTheSentinel) {
  const std::string full = kRealLooking;
  // The sample starts with a line feed, so the root is not at offset 0 and the offsets below have
  // to be counted from the file's start.
  DBStart start = findDBStart(full);
  ASSERT_TRUE(start.found);
  {
    LuaArena arena;
    luaParser p(full, start.brace, arena);
    auto v = p.parseValue();
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // The literal is split because a hex escape in C++ takes all the hex digits that follow:
    // written in one piece, the 'd' would become part of "\xA9".
    const luaTable* zed = getTable(getTable(v->table, "records"),
                                   "Z\xC3\xA9"
                                   "d");
    ASSERT_NE(zed, nullptr);
    ASSERT_EQ(zed->Array.size(), 1u);
    const luaTable* row = zed->Array[0].table;
    EXPECT_EQ(getString(row, "note"), "multi\nline ]] text");
    // The mask 0x1F is 31, and the ratio -0.25e-3 reads back as -0.00025.
    EXPECT_EQ(getInt(row, "mask"), 31);
    EXPECT_EQ(getString(row, "ratio"), "-0.00025");
    EXPECT_EQ(getString(getTable(row, "ev")->Array[1].table, "k"), "ret\\n");
    EXPECT_EQ(getString(v->table, "homeGuild"), "L\xC3\xA9on's \"Keep\"");
    // `[1] = false` takes the first Array slot and the string without a key the next one. The key
    // 2.5 shows as [2], since NumMap keys are whole numbers, and -3 comes before it although it is
    // written later. The nil value is kept as an entry.
    EXPECT_EQ(show(LuaValue::tableValue(getTable(v->table, "settings"))),
              "{false,'中文',[-3]='x',[2]=nil,nested={deep={{{}}}}}");
  }
  const std::size_t close = full.rfind('}');
  // A part of length `cut` ends just before that byte, so even the last one lacks the final brace.
  // The first ends before the opening brace, where the parser starts at the end of its text.
  for (std::size_t cut = static_cast<std::size_t>(start.brace); cut <= close; ++cut) {
    const std::string_view part = std::string_view(full).substr(0, cut);
    LuaArena arena;
    luaParser p(part, start.brace, arena);
    auto v = p.parseValue();
    ASSERT_FALSE(v.has_value()) << "cut at " << cut;
    // A cut may fall inside any token. After the 'e' of -0.25e-3 it leaves a malformed exponent,
    // and after "0x" a malformed hex number, so those errors have to be Incomplete too.
    EXPECT_EQ(v.error().kind(), ErrorKind::Incomplete)
        << "cut at " << cut << ": " << v.error().text();
    EXPECT_EQ(v.error().text().substr(0, kSentinel.size()), kSentinel) << "cut at " << cut;
    luaParser q(part, start.brace, arena);
    auto s = q.skipValue();
    ASSERT_FALSE(s.has_value()) << "skip, cut at " << cut;
    EXPECT_EQ(s.error().kind(), ErrorKind::Incomplete) << "skip, cut at " << cut;
  }
}

// Runs both on the same text from the same brace. Anything one treats as the end of a string,
// comment or table and the other does not would separate the two cursors.
TEST(LuaParser, SkipValueEndsWhereParseValueEnds) {
  const std::string full = kRealLooking;
  DBStart start = findDBStart(full);
  ASSERT_TRUE(start.found);
  LuaArena arena;
  luaParser p(full, start.brace, arena);
  luaParser q(full, start.brace, arena);
  ASSERT_TRUE(p.parseValue().has_value());
  ASSERT_TRUE(q.skipValue().has_value());
  EXPECT_EQ(p.pos, q.pos);
  EXPECT_EQ(p.pos, static_cast<std::int64_t>(full.rfind('}') + 1));
}

// skipValue classifies long inputs in blocks; every placement of each construct against the
// block edges must give the same end, and the same error, as reading byte by byte.
TEST(LuaParser, SkipValueIsTheSameAtEveryAlignment) {
  // Each piece hides a quote, brace or bracket that has to be ignored, or puts a backslash where
  // it is easily misread. In `\"}",` the backslash is outside a string and escapes nothing, so the
  // quote opens a string; taken as an escape, it would let the brace close the table too early.
  const std::vector<std::string> fragments = {
      "[\"key\"] = \"va}l{ue\",\n",
      "'it\"s } here',\n",
      "\"say \\\"hi\\\" {\",\n",
      "\"back\\\\\\\\\",\n",
      "\"odd\\\\\\\"}\",\n",
      "\"\\\\\\\\\\\\\\\"{\",\n",
      "[==[ long ]] } \" ]=] ]==],\n",
      "-- comment with \" and } \n",
      "--[[ block } \" ]]\n",
      "{ nested = { 1, 2, { } } },\n",
      "\"a\\\r\nb\",\r\n",
      "[ [=[x]=] ] = 1,\n",
      "x = 12 - 3,\n",
      "\\\"}\",\n",
      "\"\xE4\xB8\xAD\xE6\x96\x87 [[ -- \",\n",
      "['q'] = '\\'}',\n",
      "[==[ }} ]==],\n",  // braces that count only if the long bracket is missed
      "--[==[ }} ]==]\n",
  };
  // Plain stretches between them: double-quoted strings with escapes and braces, tables,
  // numbers; each stretch is longer than a block, with a different length each time.
  const std::vector<std::string> plain = {
      "[\"dmg\"] = 12345, [\"who\"] = \"Z\xC3\xA9"
      "d {x}\", ",
      "[\"q\"] = \"a \\\"quoted\\\" word\", ",
      "[\"path\"] = \"C:\\\\Games\\\\\", ",
      "{ 1, 2, { [\"t\"] = 3 } }, ",
      "[\"it\"] = \"it's {\", ",
      "[\"e\"] = \"\\\\\\\"}\", ",
      "[\"o\"] = \"{{{\", ",  // unbalanced braces: counted only when a string is misread
      "[\"c\"] = \"}\", [\"c2\"] = \"}}\", ",
      "{ 1, -- [1]\n 2, -- } }} [x]\r\n 3 --- {\n }, ",
      "-- a carriage return \r } does not end a comment\n",
  };
  std::string body;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      // Puts 7 to 11 plain pieces before each fragment, with the count depending on `i` and the
      // round, so the distances between fragments keep changing.
      for (std::size_t k = 0; k < 7 + (i + static_cast<std::size_t>(round)) % 5; ++k)
        body += plain[(i + k) % plain.size()];
      // 7 and the 18 fragments have no common factor, so each round uses every fragment once, in a
      // mixed order. Adding or removing fragments can break that.
      body += fragments[(i * 7 + static_cast<std::size_t>(round) * 3) % fragments.size()];
    }
  }
  // The blocks start just after the opening brace, so the shift goes inside the table.
  {
    // Each extra space moves the whole body one byte further against the block edges.
    for (std::size_t pad = 0; pad < 130; ++pad) {
      const std::string table = "{" + std::string(pad, ' ') + body + "}";
      // The text after the table must stay unread, so the cursor has to stop at `table.size()` and
      // not at the end of the data.
      const std::string data = table + "  , next = 1";
      LuaArena arena;
      luaParser p(data, 0, arena);
      auto s = p.skipValue();
      ASSERT_TRUE(s.has_value()) << "pad " << pad << ": " << s.error().text();
      EXPECT_EQ(p.pos, static_cast<std::int64_t>(table.size())) << "pad " << pad;

      // None of these parts holds the closing brace, so all of them must fail. The step of 5 keeps
      // the number of runs down, and since the cuts start at `pad`, the other offsets get their
      // turn as it changes.
      for (std::size_t cut = pad; cut < table.size(); cut += 5) {
        luaParser c(std::string_view(data).substr(0, cut), 0, arena);
        auto r = c.skipValue();
        ASSERT_FALSE(r.has_value()) << "pad " << pad << " cut " << cut;
        EXPECT_EQ(r.error().kind(), ErrorKind::Incomplete);
      }

      // The table is properly closed after the broken string, so the raw line feed is the only
      // reason to fail. The error must name it, wherever it falls in a block.
      const std::string bad = "{" + std::string(pad, ' ') + body + "\"raw\nline\", " + plain[0] +
                              plain[1] + plain[3] + "}";
      luaParser b(bad, 0, arena);
      auto r = b.skipValue();
      ASSERT_FALSE(r.has_value()) << "pad " << pad;
      EXPECT_EQ(r.error().text(), kSentinel + ": unescaped newline inside string") << "pad " << pad;
    }
  }
}

// Neither parsing nor skipping may use one stack frame per level, since a million of them would
// overflow the call stack.
TEST(LuaParser, DeepNestingNeedsNoStack) {
  constexpr std::size_t depth = 1'000'000;
  std::string text(depth, '{');
  text.append(depth, '}');
  {
    auto doc = parseLuaValueText(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    std::size_t levels = 0;
    // Follows the first entry of each table. The innermost has an empty Array, which sets `t` to
    // null, and that level is still counted before the loop ends, so two nested tables give 2.
    for (const luaTable* t = doc->value.table; t; ++levels) {
      t = t->Array.empty() ? nullptr : t->Array[0].table;
    }
    EXPECT_EQ(levels, depth);
  }
  {
    LuaArena arena;
    luaParser p(text, 0, arena);
    ASSERT_TRUE(p.skipValue().has_value());
    EXPECT_EQ(p.pos, static_cast<std::int64_t>(text.size()));
  }
  // Keeps all the opening braces and half of the closing ones, which leaves 500,000 tables open at
  // the end.
  const std::string cut = text.substr(0, depth + depth / 2);
  auto doc = parseLuaValueText(cut);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().text(), kSentinel + ": unclosed table");
}

// Each level has a table as a bracketed key before its other entries, so every close of a
// key table must hand control back to the right level in the right state.
TEST(LuaParser, DeepTableKeysKeepEachLevelsEntries) {
  // Level 0 opens as `{[{k=0}] = 0, next = ` and its `n` is written after everything nested inside
  // it. The parser must therefore return to each outer table with its key and earlier entries
  // still in place.
  constexpr int depth = 100'000;
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "{[{k=" + std::to_string(i % 1000) + "}] = " + std::to_string(i % 1000) + ", next = ";
  text += "{}";
  // Runs from the deepest level outwards, because the innermost table closes first. The different
  // moduli, 1000 and 997, make neighbouring levels differ, so an entry put into the wrong table is
  // noticed.
  for (int i = depth - 1; i >= 0; --i) text += ", n = " + std::to_string(i % 997) + "}";
  auto doc = parseLuaValueText(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  const luaTable* t = doc->value.table;
  for (int i = 0; i < depth; ++i) {
    ASSERT_NE(t, nullptr) << i;
    // A table used as a key is stored under the name "<table>", whatever it contains.
    ASSERT_EQ(getInt(t, "<table>"), i % 1000) << i;
    ASSERT_EQ(getInt(t, "n"), i % 997) << i;
    // Exactly `<table>`, `next` and `n`: a fourth entry would mean that the key table's own `k`
    // had slipped into the outer level.
    ASSERT_EQ(t->Map.size(), 3u) << i;
    t = getTable(t, "next");
  }
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(items(t).empty());
}

// Walks every top-level `Name = value` of a file, as the game writes them; skipValue must
// pass over exactly the bytes that parseValue reads.
TEST(LuaParser, ReadsEveryAssignmentOfRealFiles) {
  const auto files = testing::realCorpusFiles();
  GRIMTALLY_REQUIRE_CORPUS(files);
  for (const auto& path : files) {
    const std::string data = readFile(path);
    LuaArena arena;
    luaParser p(data, 0, arena);
    int assignments = 0;
    for (;;) {
      // White space and comments are skipped before the end is tested; otherwise the line feed
      // after the last assignment would be taken for the start of another one.
      ASSERT_TRUE(p.skipWS().has_value()) << path;
      if (p.atEnd()) break;
      std::string_view name;
      ASSERT_TRUE(p.matchIdentKey(name)) << path << " at byte " << p.pos;
      // matchIdentKey leaves the cursor just past the '=', so this is where the second parser has
      // to start to cover the same bytes.
      const std::int64_t valueAt = p.pos;
      auto v = p.parseValue();
      ASSERT_TRUE(v.has_value()) << path << " " << name << ": " << v.error().text();
      luaParser s(data, valueAt, arena);
      ASSERT_TRUE(s.skipValue().has_value()) << path << " " << name;
      EXPECT_EQ(s.pos, p.pos) << path << " " << name;
      ++assignments;
    }
    // Without this, an empty or unreadable file would pass, since the loop would end before
    // checking anything.
    EXPECT_GT(assignments, 0) << path;
  }
}

TEST(LuaParser, RealFilesRenamedAsTheRootTable) {
  const auto files = testing::realCorpusFiles();
  GRIMTALLY_REQUIRE_CORPUS(files);
  for (const auto& path : files) {
    std::string data = readFile(path);
    // Rename the first root to GrimtallyDB.
    std::size_t at = 0;
    while (at < data.size() && (data[at] == '\n' || data[at] == '\r' || data[at] == ' ')) ++at;
    // Takes the first identifier after leading blanks and line breaks. A file that begins with
    // anything else stops at the check below.
    std::size_t nameEnd = at;
    while (nameEnd < data.size() && isIdentPart(static_cast<unsigned char>(data[nameEnd])))
      ++nameEnd;
    ASSERT_GT(nameEnd, at) << path;
    // Done in memory on this copy. The new name may have another length, so the brace is searched
    // for afterwards in the changed text.
    data.replace(at, nameEnd - at, "GrimtallyDB");
    DBStart start = findDBStart(data);
    ASSERT_TRUE(start.found) << path;
    ASSERT_EQ(start.name, "GrimtallyDB");
    LuaArena arena;
    luaParser p(data, start.brace, arena);
    auto v = p.parseValue();
    ASSERT_TRUE(v.has_value()) << path << ": " << v.error().text();
    luaParser q(data, start.brace, arena);
    ASSERT_TRUE(q.skipValue().has_value()) << path;
    EXPECT_EQ(q.pos, p.pos) << path;

    // Cut off anywhere inside the root table, the file reads as still being written.
    const std::size_t step =
        std::max<std::size_t>(1, (static_cast<std::size_t>(p.pos) - start.brace) / 97);
    // The step spreads about 97 cuts over the table: one of 9,700 bytes is cut every 100 bytes, a
    // very short one at every byte. Each cut stays below the end found by the parser, so the
    // closing brace is missing every time.
    for (std::size_t cut = static_cast<std::size_t>(start.brace);
         cut < static_cast<std::size_t>(p.pos); cut += step) {
      const std::string_view part = std::string_view(data).substr(0, cut);
      LuaArena a2;
      luaParser c(part, start.brace, a2);
      auto r = c.parseValue();
      ASSERT_FALSE(r.has_value()) << path << " cut at " << cut;
      EXPECT_EQ(r.error().kind(), ErrorKind::Incomplete)
          << path << " cut at " << cut << ": " << r.error().text();
    }
  }
}

}  // namespace
}  // namespace grimtally
