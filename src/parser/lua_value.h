#pragma once
// The value model of SavedVariables text. A tree lives in one LuaArena per parse:
// building is cheap, freeing is one release, and no destructor recurses on deep input.
// Tables are immutable after parsing; Map and NumMap entries are sorted by key (the
// later of two equal keys kept), so lookups are binary searches and sortedStringKeys
// costs nothing extra.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grimtally {

struct luaTable;

enum class LuaKind : std::uint8_t { Nil, Number, String, Boolean, Table };

// 16 bytes: the tree of a large file is mostly these. (Figures: whole-root parse, peak memory.)
struct LuaValue {
  union {
    double num;
    const char* str;
    const luaTable* table;
    bool boolean;
  };
  std::uint32_t len = 0;  // string length
  LuaKind kind = LuaKind::Nil;
  // The last of the 16 bytes: a map entry keeps its key's length here (LuaMapEntry).
  std::uint8_t keyLength[3] = {};

  LuaValue() : num(0) {}
  static LuaValue nil() { return LuaValue(); }
  static LuaValue number(double d) {
    LuaValue v;
    v.kind = LuaKind::Number;
    v.num = d;
    return v;
  }
  static LuaValue string(std::string_view s) {
    LuaValue v;
    v.kind = LuaKind::String;
    v.str = s.data();
    v.len = static_cast<std::uint32_t>(s.size());
    return v;
  }
  static LuaValue boolean_(bool b) {
    LuaValue v;
    v.kind = LuaKind::Boolean;
    v.boolean = b;
    return v;
  }
  static LuaValue tableValue(const luaTable* t) {
    LuaValue v;
    v.kind = LuaKind::Table;
    v.table = t;
    return v;
  }

  bool isNil() const { return kind == LuaKind::Nil; }
  std::string_view stringView() const { return {str, len}; }
};

static_assert(sizeof(LuaValue) == 16 && offsetof(LuaValue, len) == 8 &&
              offsetof(LuaValue, kind) == 12 && offsetof(LuaValue, keyLength) == 13 &&
              std::endian::native == std::endian::little);

// A LuaValue as its two 8-byte words, the form the parser's inner loop keeps values in. A
// value built field by field on the stack and then copied whole costs a stall on every
// entry: the copy's one wide load cannot take its bytes from the narrow stores before it.
// (Figure: whole-root parse.)
struct LuaValueWords {
  std::uint64_t lo = 0;  // the union
  std::uint64_t hi = 0;  // len | kind << 32; the key-length bytes above stay zero

  static LuaValueWords string(std::string_view s) {
    return {reinterpret_cast<std::uintptr_t>(s.data()),
            static_cast<std::uint32_t>(s.size()) | tag(LuaKind::String)};
  }
  static LuaValueWords number(double d) {
    return {std::bit_cast<std::uint64_t>(d), tag(LuaKind::Number)};
  }
  static LuaValueWords table(const luaTable* t) {
    return {reinterpret_cast<std::uintptr_t>(t), tag(LuaKind::Table)};
  }
  static LuaValueWords of(const LuaValue& v) {
    LuaValueWords w;
    std::memcpy(&w.lo, &v, 8);
    std::memcpy(&w.hi, reinterpret_cast<const char*>(&v) + 8, 8);
    w.hi &= kKeyLengthMask;
    return w;
  }
  // Two word stores.
  void storeTo(LuaValue& dst) const {
    std::memcpy(static_cast<void*>(&dst), &lo, 8);
    std::memcpy(reinterpret_cast<char*>(&dst) + 8, &hi, 8);
  }
  LuaValue value() const {
    LuaValue v;
    storeTo(v);
    return v;
  }

 private:
  static constexpr std::uint64_t kKeyLengthMask = (std::uint64_t{1} << 40) - 1;
  static constexpr std::uint64_t tag(LuaKind k) { return static_cast<std::uint64_t>(k) << 32; }
};

class LuaArena;

// 24 bytes: the key's length sits in the value's spare bytes. A key of 16 MiB or more
// (never seen in a real file) is copied to the arena behind a word with its length.
class LuaMapEntry {
 public:
  LuaMapEntry() = default;
  LuaMapEntry(std::string_view key, const LuaValue& v, LuaArena& arena) { assign(key, v, arena); }
  // Field by field: the parser fills entries in place.
  void assign(std::string_view key, const LuaValue& v, LuaArena& arena) {
    assign(key, LuaValueWords::of(v), arena);
  }
  void assign(std::string_view key, LuaValueWords v, LuaArena& arena) {
    std::size_t n = key.size();
    keyData_ = key.data();
    if (n >= kLongKey) {
      keyData_ = copyLongKey(key, arena);
      n = kLongKey;
    }
    v.hi |= static_cast<std::uint64_t>(n) << 40;
    v.storeTo(value);
  }
  std::string_view key() const {
    const std::size_t n =
        value.keyLength[0] | (value.keyLength[1] << 8) | (value.keyLength[2] << 16);
    return n == kLongKey ? longKey() : std::string_view(keyData_, n);
  }

  LuaValue value;

 private:
  static constexpr std::size_t kLongKey = 0xFFFFFF;
  static const char* copyLongKey(std::string_view key, LuaArena& arena);
  std::string_view longKey() const;
  const char* keyData_ = nullptr;
};

struct LuaNumEntry {
  std::int64_t key;
  LuaValue value;
};

// A parsed Lua table. A null `const luaTable*` is a missing table: the free functions
// below accept it and treat it as empty.
struct luaTable {
  std::span<const LuaValue> Array;      // positions 1, 2, 3, ...
  std::span<const LuaMapEntry> Map;     // ascending unsigned byte order of keys
  std::span<const LuaNumEntry> NumMap;  // ascending integer keys
};

// Owns every table and decoded string of one parse. Chunks grow geometrically, so a big
// tree costs few allocations. They come from the heap: once a tree is dropped, the upload
// that follows reuses its pages instead of touching fresh ones. (Figures: whole-root
// parse; the --once first pass.)
class LuaArena {
 public:
  LuaArena() : res_(this) {}
  LuaArena(const LuaArena&) = delete;
  LuaArena& operator=(const LuaArena&) = delete;
  ~LuaArena();
  std::pmr::memory_resource* resource() { return &res_; }
  void* allocate(std::size_t bytes, std::size_t align) {
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    if (at + bytes <= reinterpret_cast<std::uintptr_t>(end_) && cur_) {
      cur_ = reinterpret_cast<char*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    return allocateSlow(bytes, align);
  }
  template <typename T>
  T* allocateArray(std::size_t n) {
    return n ? static_cast<T*>(allocate(n * sizeof(T), alignof(T))) : nullptr;
  }
  std::string_view copyString(std::string_view s);
  // An empty table (all three parts empty).
  const luaTable* emptyTable();
  // Drops every table and string, keeping the chunks for the next tree: one arena parses
  // one entry after another in memory that is already mapped.
  void clear();

 private:
  struct Resource : std::pmr::memory_resource {
    explicit Resource(LuaArena* a) : arena(a) {}
    void* do_allocate(std::size_t bytes, std::size_t align) override {
      return arena->allocate(bytes, align);
    }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
      return this == &o;
    }
    LuaArena* arena;
  };
  struct Chunk {
    Chunk* prev;
    std::size_t size;
  };
  void* allocateSlow(std::size_t bytes, std::size_t align);

  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;  // in use, newest first
  Chunk* spare_ = nullptr;   // kept by clear, oldest first
  std::size_t nextSize_ = 0;
  Resource res_;
};

// The accessors of a table. All accept a missing table (nullptr).
struct LuaGet {
  LuaValue value;
  bool present = false;
};

LuaGet get(const luaTable* t, std::string_view key);
const luaTable* getTable(const luaTable* t, std::string_view key);
std::string getString(const luaTable* t, std::string_view key);
std::string getStringDefault(const luaTable* t, std::string_view key, std::string_view def);
std::pair<double, bool> getFloat(const luaTable* t, std::string_view key);
std::int64_t getInt(const luaTable* t, std::string_view key);
std::int64_t getInt64(const luaTable* t, std::string_view key);
std::optional<std::int64_t> getIntPtr(const luaTable* t, std::string_view key);
bool getBool(const luaTable* t, std::string_view key);
std::optional<bool> getBoolPtr(const luaTable* t, std::string_view key);
std::vector<LuaValue> items(const luaTable* t);
// How many values items() gives: the entries of all three parts.
inline std::size_t itemCount(const luaTable* t) {
  return t ? t->Array.size() + t->NumMap.size() + t->Map.size() : 0;
}
std::vector<std::string_view> sortedStringKeys(const luaTable* t);
bool hasKey(const luaTable* t, std::string_view key);  // the Map holds the key, any value

std::string firstNonEmptyLuaString(const luaTable* t, std::initializer_list<std::string_view> keys);
bool getBoolOrNumLua(const luaTable* t, std::initializer_list<std::string_view> keys);
// What getBoolOrNumLua reads one value as; nullopt where it goes on to the next key.
std::optional<bool> boolOrNumOf(const LuaValue& v);

// Whether a table's value marks its key as set: not nil, not false, any string or table, and
// a number by `numbers`. An achievement flag's number is a count, so only a positive one is
// earned; a witness is marked by any number but 0.
enum class MarkingNumbers : std::uint8_t { NonZero, Positive };
bool marksKey(const LuaValue& v, MarkingNumbers numbers);

// Value conversions shared by the accessors.
std::string luaValueToString(const LuaValue& v);
std::pair<double, bool> luaValueToFloat(const LuaValue& v);
// Shortest round-trip text of a number as getString gives it ("" for NaN and infinities).
std::string formatLuaNumber(double d);
// floor(d) as a signed 64-bit integer, saturating outside its range.
std::int64_t floorToInt64(double d);

}  // namespace grimtally
