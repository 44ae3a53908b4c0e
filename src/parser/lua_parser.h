#pragma once
// A forgiving reader of SavedVariables text: table constructors, strings, long strings,
// numbers, true/false/nil and comments. Every syntax problem but an out-of-range number
// wraps the truncation sentinel, because a cut-off file is what the game leaves while
// it is still writing. Every parse error carries the position where it was found.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/lua_value.h"
#include "parser/text_window.h"
#include "platform/memory.h"

namespace grimtally {

// "incomplete or truncated SavedVariables file (WoW may still be saving)"
const Error& errIncompleteSavedVariables();

struct DBStart {
  std::string_view name;  // "GrimtallyDB" or "EmberhollowDB"; empty when not found
  std::int64_t brace = -1;
  bool found = false;
};

// Locates the line that assigns the add-on's root table.
DBStart findDBStart(std::string_view data);
// The same over a window, which it moves on until the line is found; `brace` is then an index
// into the window's bytes.
Result<DBStart> findDBStart(TextWindow& window);

bool isIdentStart(unsigned char c);
bool isIdentPart(unsigned char c);

// The key of a table entry as the text gives it.
struct EntryKey {
  enum class Form : std::uint8_t { None, Name, Bracketed };
  Form form = Form::None;
  std::string_view name;  // of `name =` and of `["name"] =`
  LuaValue value;         // of any other `[key] =`

  // A name or a bracketed string; empty for any other key and for none.
  std::string_view text() const;
  // The Map key a table gives this entry; false for positions and numeric keys.
  bool mapKey(std::string_view& out) const;
};

// The messages of the three faults of a table's entry list.
struct TableTexts {
  std::string_view unclosed = "%w: unclosed table";
  std::string_view missingBracket = "%w: missing ']'";
  std::string_view missingEquals = "%w: missing '=' after table key";
};

// A cursor over the bytes of one file: the whole text in memory, or a TextWindow that
// moves through the file. Values it builds live in `arena`; their strings may point into the
// text, so over a window they last only until the window moves (the next operation). `pos`
// is where the next operation starts, an index into `data`; on an error it has no meaning.
class luaParser {
 public:
  // An empty text without storage is given some: the rules use a null position for failure.
  luaParser(std::string_view bytes, std::int64_t start, LuaArena& arena)
      : data(bytes.data() ? bytes : std::string_view("")),
        pos(start),
        end(static_cast<std::int64_t>(bytes.size())),
        arena_(&arena) {}
  // Over a window, from index `start` of its bytes. An operation that meets the window's end
  // before the file's moves the window on (keeping what it still reads) and runs again.
  luaParser(TextWindow& window, std::int64_t start, LuaArena& arena);

  Status skipWS();
  // The level of the long bracket whose '[' stands just before `at`, or -1.
  std::int64_t matchLongBracketOpen(std::int64_t at) const;
  Status skipLongBracket(std::int64_t level);
  Result<std::string_view> parseLongString(std::int64_t level);
  Result<std::string_view> parseString();
  Result<double> parseNumber();
  bool matchKeyword(std::string_view word);
  // The name on success with pos past '='; an empty view and pos unchanged otherwise.
  bool matchIdentKey(std::string_view& name);
  Result<LuaValue> parseValue();
  Result<const luaTable*> parseTable();
  Status skipValue();

  // Reads the entries of a table constructor from pos (just past its '{') to past its '}'.
  // For each entry `read` is called with the entry's key and the parser at its value, and
  // reads that value (parseValue, skipValue, readTableEntries). The faults of the entry
  // list itself are reported with `texts`.
  using EntryReader = std::function<Status(const EntryKey& key, luaParser& at)>;
  Status readEntries(const EntryReader& read, const TableTexts& texts = {});

  // A value that may be a large table: a table's entries are read one at a time with
  // readEntries (true); any other value is parsed and dropped (false).
  Result<bool> readTableEntries(const EntryReader& read, const TableTexts& texts = {});

  bool atEnd() const { return pos >= end; }
  // The file offset of pos.
  std::int64_t offset() const { return base_ + pos; }

  std::string_view data;
  std::int64_t pos;
  std::int64_t end;

 private:
  // The entry being read: where its value will go.
  enum class Slot : std::uint8_t { Positional, Named, BracketKey, BracketValue };
  struct Field {
    Slot slot = Slot::Positional;
    std::string_view name;  // of a Named entry
    LuaValue key;           // of a BracketValue entry
  };
  // A table constructor still open. Its entries sit at the top of the scratch stacks from
  // these offsets on, so nesting needs no recursion and no per-table vectors.
  struct OpenTable {
    std::size_t arrayFrom, mapFrom, numFrom;
    Field waiting;  // the entry of the table below whose value this table is
  };
  // A Map entry while its table is open; the key's first bytes as a number make most
  // comparisons of the closing sort one integer compare.
  struct MapScratch {
    std::uint64_t prefix;
    LuaMapEntry entry;
  };
  // What the closing sort moves around: a Map entry's prefix and its place in the text.
  struct SortKey {
    std::uint64_t prefix;
    std::size_t order;
  };
  struct NumScratch {
    LuaNumEntry entry;
    std::size_t order;
  };

  // The cursor inside an operation is a pointer that each rule takes and gives back: past
  // what it read, or nullptr when it failed, with the error in err_. Passed by value, it
  // stays in a register through the inner loops.
  const char* begin() const { return data.data(); }
  const char* limit() const { return data.data() + end; }
  const char* cursor() const { return data.data() + pos; }
  bool peek(const char* p, char c) const { return p < limit() && *p == c; }
  const char* accept(const char* p, char c) const { return peek(p, c) ? p + 1 : p; }
  const char* expect(const char* p, char c, std::string_view missing);
  Error located(const char* p, Error e) const;
  const char* failAt(const char* p, Error e);
  Error takeError();  // the last rule's failure, with its position
  template <typename Rule>
  Status run(Rule rule);
  template <typename Rule>
  Status runWhole(Rule rule);
  void rebind();
  Status skipTableBody();

  const char* space(const char* p);
  const char* spaceWithComments(const char* p);
  const char* comment(const char* p);
  std::int64_t longBracketLevel(const char* p) const;
  const char* longBracketBody(const char* p, std::int64_t level);
  const char* longString(const char* p, std::int64_t level, std::string_view& out);
  const char* quoted(const char* p, std::string_view* out);  // out == nullptr: checked only
  const char* decodedString(const char* start, const char* p, std::string_view* out);
  const char* numeral(const char* p, double& out);
  const char* keyword(const char* p, std::string_view word) const;
  const char* identKey(const char* p, std::string_view& name) const;
  const char* scalar(const char* p, LuaValue& out);
  const char* value(const char* p, LuaValue& out);
  const char* table(const char* p, const luaTable*& out);
  const char* fieldKey(const char* p, Field& f, const TableTexts& texts);
  const char* fieldValue(const char* p, Field& f, LuaValueWords& v, bool& opened);
  const char* plainOrScalar(const char* p, LuaValueWords& v);
  const char* keyRead(const char* p, Field& f, LuaValueWords key);
  const luaTable* closeInnermost(Field& waiting);
  const char* bracketClose(const char* p, const TableTexts& texts);
  const char* separator(const char* p);
  const char* skipped(const char* p);
  const char* skippedTable(const char* p);
  const char* skippedSpecials(const char* p, const char* until, std::int64_t& depth);

  void openTable(const Field& waiting);
  const char* abandon(std::size_t base);
  void store(const Field& f, LuaValueWords v);
  void storeBracketed(const LuaValue& key, LuaValueWords v);
  void pushMap(std::string_view key, LuaValueWords value);
  static bool rankByPrefix(const MapScratch* entries, SortKey* out, std::size_t n);
  const luaTable* closeTable(const OpenTable& t);

  LuaArena* arena_;
  TextWindow* window_ = nullptr;
  std::int64_t base_ = 0;           // the file offset of data[0]
  const char* failedAt_ = nullptr;  // where the last rule failed
  mutable bool sawLimit_ = false;   // a rule's look ahead ran into the end of data
  std::optional<Error> err_;
  template <typename T>
  using Stack = std::vector<T, LargeAllocator<T>>;
  Stack<OpenTable> open_;
  Stack<LuaValue> arrayScratch_;
  Stack<MapScratch> mapScratch_;
  Stack<NumScratch> numScratch_;
  Stack<SortKey> sortKeys_;
  std::string decoded_;
};

// Parses a whole Lua value text such as "{1, 2, x = 3}" (tests and tools).
struct LuaDocument {
  std::unique_ptr<LuaArena> arena;
  LuaValue value;
};
Result<LuaDocument> parseLuaValueText(std::string_view text);

}  // namespace grimtally
