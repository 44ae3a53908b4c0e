/*
 * Implements the arena that holds a parsed tree and the accessors that read it. Allocations are
 * carved from the newest chunk; when that runs out, a spare or new chunk becomes current. The
 * keyed readers go through one binary search and then through shared conversions to text, float,
 * integer or bool, so a missing table, a missing key and a value of the wrong kind end as an empty
 * or default result instead of an error. Tables and strings returned from here point into the
 * arena, so they last until it is cleared or destroyed.
 */
#include "parser/lua_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "base/text.h"

namespace grimtally {

namespace {

constexpr std::size_t kFirstChunk = std::size_t{16} << 10;
constexpr std::size_t kLargestChunk = std::size_t{64} << 20;
constexpr std::align_val_t kChunkAlign{64};

}  // namespace

LuaArena::~LuaArena() {
  // Both lists are freed, since chunks set aside by clear are still owned. The link is read before
  // the chunk that holds it goes, and the alignment passed to delete must match the one given to
  // new.
  for (Chunk* list : {chunks_, spare_}) {
    while (list) {
      Chunk* prev = list->prev;
      ::operator delete(list, kChunkAlign);
      list = prev;
    }
  }
}

// Moving chunks one by one reverses them: 64, 32, 16 KiB in use become 16, 32, 64 KiB spare, so
// the next tree meets them in the order they were first made.
void LuaArena::clear() {
  while (chunks_) {
    Chunk* c = chunks_;
    chunks_ = c->prev;
    c->prev = spare_;
    spare_ = c;
  }
  // Null pointers send the next allocate to the slow path, which picks up a spare chunk.
  cur_ = end_ = nullptr;
}

void* LuaArena::allocateSlow(std::size_t bytes, std::size_t align) {
  // Adding the full alignment covers the worst padding, so the allocate call at the end must fit
  // and cannot come back here. With a 16-byte header, 100 bytes aligned to 8 need 124.
  const std::size_t need = sizeof(Chunk) + bytes + align;
  Chunk* chunk;
  // Just the front spare is tried. If it is too small it stays there for a later, smaller request.
  if (spare_ && spare_->size >= need) {
    chunk = spare_;
    spare_ = chunk->prev;
  } else {
    // Doubling keeps the count of chunks small; what the last one does not use is never
    // touched, so it costs address space only.
    std::size_t size = nextSize_ ? nextSize_ : kFirstChunk;
    // Sizes run 16, 32, 64 KiB and so on up to 64 MiB. A larger request gets a chunk of exactly
    // its need, and the doubling goes on from where it was.
    nextSize_ = std::min(size * 2, kLargestChunk);
    if (size < need) size = need;
    chunk = static_cast<Chunk*>(::operator new(size, kChunkAlign));
    chunk->size = size;
  }
  chunk->prev = chunks_;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = reinterpret_cast<char*>(chunk) + chunk->size;
  return allocate(bytes, align);
}

std::string_view LuaArena::copyString(std::string_view s) {
  if (s.empty()) return {};
  char* p = allocateArray<char>(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Layout is an 8-byte length and then the key bytes, with the returned pointer past the length;
// longKey steps back 8 bytes to read it. The block has char alignment, hence memcpy on both sides.
const char* LuaMapEntry::copyLongKey(std::string_view key, LuaArena& arena) {
  char* block = arena.allocateArray<char>(sizeof(std::uint64_t) + key.size());
  const std::uint64_t length = key.size();
  std::memcpy(block, &length, sizeof length);
  std::memcpy(block + sizeof length, key.data(), key.size());
  return block + sizeof length;
}

std::string_view LuaMapEntry::longKey() const {
  std::uint64_t length;
  std::memcpy(&length, keyData_ - sizeof length, sizeof length);
  return {keyData_, static_cast<std::size_t>(length)};
}

const luaTable* LuaArena::emptyTable() {
  return new (allocate(sizeof(luaTable), alignof(luaTable))) luaTable{};
}

namespace {

const LuaMapEntry* findEntry(const luaTable* t, std::string_view key) {
  if (!t) return nullptr;
  // Relies on Map being sorted by the same byte order that string_view compares with. The search
  // gives the first key not less than the wanted one, so equality still has to be checked.
  auto it = std::lower_bound(t->Map.begin(), t->Map.end(), key,
                             [](const LuaMapEntry& e, std::string_view k) { return e.key() < k; });
  if (it == t->Map.end() || it->key() != key) return nullptr;
  return &*it;
}

// The value under `key`, or nil when absent.
LuaValue lookup(const luaTable* t, std::string_view key) {
  const LuaMapEntry* e = findEntry(t, key);
  return e ? e->value : LuaValue::nil();
}

// Text to double as the standard conversion reads it, whole text only; underflow is zero.
std::pair<double, bool> textToFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so one plus is stripped first. Without this test "+-5"
    // would then read as -5.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return {0, false};
  }
  if (s.empty()) return {0, false};
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // Text left over rejects the whole: "12abc" fails, and so does "0x10", where reading stops after
  // the 0.
  if (r.ptr != s.data() + s.size()) return {0, false};
  // from_chars reports too large and too small alike; strtod tells them apart, so "1e400" fails
  // and "1e-400" is accepted. It needs a terminated string, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return {0, false};
    return {d, true};
  }
  // The texts "inf" and "nan" do parse, and are refused here.
  if (r.ec != std::errc() || !std::isfinite(d)) return {0, false};
  return {d, true};
}

}  // namespace

std::string formatLuaNumber(double d) {
  if (!std::isfinite(d)) return "";
  if (d == 0) return "0";
  // Wide enough for every digit of the largest double and of the smallest subnormal.
  char buf[512];
  std::to_chars_result r;
  if (d == std::trunc(d)) {
    // The limit lies below 2^63 (about 9.22e18), so the cast is defined. Larger whole numbers are
    // written out in full digits, without an exponent.
    if (std::fabs(d) < 9.2e18) {
      r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    } else {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

std::int64_t floorToInt64(double d) {
  if (std::isnan(d)) return 0;
  double f = std::floor(d);
  // 2^63 is exact as a double while the int64 maximum is not, so the test is >= here. -2^63 itself
  // fits, so the lower test is strict.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

bool marksKey(const LuaValue& v, MarkingNumbers numbers) {
  switch (v.kind) {
    case LuaKind::Nil:
      return false;
    case LuaKind::Boolean:
      return v.boolean;
    case LuaKind::Number:
      // -1 marks under NonZero but not under Positive. NaN does the same, as it differs from 0 and
      // is not above it.
      return numbers == MarkingNumbers::Positive ? v.num > 0 : v.num != 0;
    case LuaKind::String:
    case LuaKind::Table:
      return true;
  }
  return false;
}

std::string luaValueToString(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Boolean:
      return v.boolean ? "true" : "false";
    case LuaKind::Number:
      return formatLuaNumber(v.num);
    case LuaKind::String:
      return std::string(v.stringView());
    case LuaKind::Nil:
    case LuaKind::Table:
      break;
  }
  return "";
}

std::pair<double, bool> luaValueToFloat(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Number:
      if (std::isfinite(v.num)) return {v.num, true};
      return {0, false};
    case LuaKind::String:
      // Numeric strings count as numbers: " 12 " gives 12. Booleans do not convert.
      return textToFloat(trimSpace(v.stringView()));
    case LuaKind::Nil:
    case LuaKind::Boolean:
    case LuaKind::Table:
      break;
  }
  return {0, false};
}

LuaGet get(const luaTable* t, std::string_view key) {
  const LuaMapEntry* e = findEntry(t, key);
  if (!e) return {};
  // A key stored with nil is present here, which lookup cannot tell from an absent one.
  return {e->value, true};
}

bool hasKey(const luaTable* t, std::string_view key) { return findEntry(t, key) != nullptr; }

const luaTable* getTable(const luaTable* t, std::string_view key) {
  LuaValue v = lookup(t, key);
  return v.kind == LuaKind::Table ? v.table : nullptr;
}

std::string getString(const luaTable* t, std::string_view key) {
  return luaValueToString(lookup(t, key));
}

std::string getStringDefault(const luaTable* t, std::string_view key, std::string_view def) {
  std::string s = getString(t, key);
  // The default also replaces a table or a non-finite number, whose text is empty. A string of
  // blanks is kept.
  if (s.empty()) return std::string(def);
  return s;
}

std::pair<double, bool> getFloat(const luaTable* t, std::string_view key) {
  return luaValueToFloat(lookup(t, key));
}

std::int64_t getInt(const luaTable* t, std::string_view key) {
  return getIntPtr(t, key).value_or(0);
}

std::int64_t getInt64(const luaTable* t, std::string_view key) { return getInt(t, key); }

std::optional<std::int64_t> getIntPtr(const luaTable* t, std::string_view key) {
  auto [d, ok] = getFloat(t, key);
  if (!ok) return std::nullopt;
  // Fractions go down, not toward zero: 2.7 gives 2 and -0.5 gives -1.
  return floorToInt64(d);
}

bool getBool(const luaTable* t, std::string_view key) { return getBoolPtr(t, key).value_or(false); }

std::optional<bool> getBoolPtr(const luaTable* t, std::string_view key) {
  LuaValue v = lookup(t, key);
  // Strict: the number 1 or the string "true" gives nullopt, unlike in boolOrNumOf.
  if (v.kind != LuaKind::Boolean) return std::nullopt;
  return v.boolean;
}

std::vector<LuaValue> items(const luaTable* t) {
  std::vector<LuaValue> out;
  if (!t) return out;
  out.reserve(itemCount(t));
  out.insert(out.end(), t->Array.begin(), t->Array.end());
  for (const auto& e : t->NumMap) out.push_back(e.value);
  for (const auto& e : t->Map) out.push_back(e.value);
  return out;
}

std::vector<std::string_view> sortedStringKeys(const luaTable* t) {
  std::vector<std::string_view> out;
  if (!t) return out;
  out.reserve(t->Map.size());
  // The views point at the stored keys, and their order is that of Map.
  for (const auto& e : t->Map) out.push_back(e.key());
  return out;
}

std::string firstNonEmptyLuaString(const luaTable* t,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string s = getString(t, k);
    std::string_view trimmed = trimSpace(s);
    // The trimmed view points into s, which ends with this pass, so it is copied out.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

std::optional<bool> boolOrNumOf(const LuaValue& v) {
  switch (v.kind) {
    case LuaKind::Boolean:
      return v.boolean;
    case LuaKind::Number:
      return v.num != 0;  // NaN is not equal to zero
    case LuaKind::String: {
      std::string s = trimLower(v.stringView());
      if (s == "1" || s == "true") return true;
      if (s == "0" || s == "false") return false;
      // The string "2" is undecided although the number 2 is true.
      return std::nullopt;
    }
    case LuaKind::Nil:
    case LuaKind::Table:
      return std::nullopt;
  }
  return std::nullopt;
}

bool getBoolOrNumLua(const luaTable* t, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    // The first key that can be read decides, even when it says false; a true under a later key is
    // then not looked at.
    if (auto b = boolOrNumOf(lookup(t, k))) return *b;
  }
  return false;
}

}  // namespace grimtally
