#pragma once
// A forgiving reader of SavedVariables text: table constructors, strings, long strings,
// numbers, true/false/nil and comments. Every syntax problem but an out-of-range number
// wraps the truncation sentinel, because a cut-off file is what the game leaves while
// it is still writing.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "parser/lua_value.h"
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

bool isIdentStart(unsigned char c);
bool isIdentPart(unsigned char c);

// A cursor over the bytes of one whole file. Values it builds live in `arena`.
class luaParser {
 public:
  luaParser(std::string_view bytes, std::int64_t start, LuaArena& arena)
      : data(bytes), pos(start), end(static_cast<std::int64_t>(bytes.size())), arena_(&arena) {}

  Status skipWS();
  std::int64_t matchLongBracketOpen(std::int64_t at) const;
  Status skipLongBracket(std::int64_t level);
  Result<std::string_view> parseLongString(std::int64_t level);
  Result<std::string_view> parseString();
  Result<double> parseNumber();
  bool matchKeyword(std::string_view word);
  // The name on success with pos past '='; an empty view and pos unchanged otherwise.
  bool matchIdentKey(std::string_view& name);
  Result<LuaValue> parseValue();
  // parseValue for a value that may be a large table: the entries of that table (not of
  // the tables inside it) go to `sink` one at a time instead of into the table, those
  // bound for its Map with their Map key, the others dropped. Nothing the parser keeps
  // points into the arena between two entries, so the sink may clear it. A table comes
  // back empty; any other value as parseValue gives it.
  using MapEntrySink = std::function<void(std::string_view key, const LuaValue& value)>;
  Result<LuaValue> parseValueStreaming(const MapEntrySink& sink);
  Result<const luaTable*> parseTable();
  Status skipValue();

  bool atEnd() const { return pos >= end; }
  unsigned char peek() const {
    return static_cast<unsigned char>(data[static_cast<std::size_t>(pos)]);
  }

  std::string_view data;
  std::int64_t pos;
  std::int64_t end;

  // For tests: on x86-64, skipValue takes the path of a CPU without a bit-count instruction.
  static inline bool softwareBitCount = false;

 private:
  enum class BlockSkip { Closed, Failed, Tail };
  template <bool kPopcount>
  BlockSkip skipBlocks(std::int64_t& depth);
  BlockSkip skipBlocksCounting(std::int64_t& depth);  // skipBlocks compiled for the instruction
  // One table constructor still open. Its entries sit at the top of the scratch stacks
  // from these offsets on, so nesting needs no recursion and no per-table vectors.
  enum class Slot : std::uint8_t { Positional, Named, BracketKey, BracketValue };
  struct OpenTable {
    std::size_t arrayFrom, mapFrom, numFrom;
    Slot slot;
    std::string_view name;  // of a Named entry
    LuaValue key;           // of a BracketValue entry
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

  // The internal steps report failure by returning false with the error in err_, which
  // keeps the per-byte paths free of result objects.
  bool ws();
  bool comment();
  bool longBracket(std::int64_t level);
  bool scan(std::string_view* out);  // out == nullptr: checked but not kept
  bool number(double& out);
  bool scalar(LuaValue& out);  // any value but a table
  bool table(const luaTable*& out);
  bool skipBody();
  bool skipSpecials(std::int64_t& depth, std::int64_t until);
  bool closeBracketKey();
  bool failWith(Error e);
  void pushMap(std::string_view key, LuaValueWords value);
  static bool mapKeyOf(const LuaValue& key, std::string_view& out);
  void place(OpenTable& t, const LuaValue& key, const LuaValue& value);
  static bool rankByPrefix(const MapScratch* entries, SortKey* out, std::size_t n);
  const luaTable* closeTable(const OpenTable& t);

  LuaArena* arena_;
  const MapEntrySink* sink_ = nullptr;  // during parseValueStreaming
  Error err_{std::string()};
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
