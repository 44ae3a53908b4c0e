#include "parser/lua_parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace grimtally {

const Error& errIncompleteSavedVariables() {
  static const Error e("incomplete or truncated SavedVariables file (WoW may still be saving)",
                       ErrorKind::Incomplete);
  return e;
}

namespace {

std::unexpected<Error> incomplete() { return fail(errIncompleteSavedVariables()); }
std::unexpected<Error> incomplete(std::string_view format) {
  return fail(errIncompleteSavedVariables().wrapf(format));
}

constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

using ByteSet = std::array<bool, 256>;
constexpr ByteSet byteSet(std::string_view members) {
  ByteSet s{};
  for (char c : members) s[static_cast<unsigned char>(c)] = true;
  return s;
}

// Bytes that end the quick run through a quoted string.
constexpr ByteSet kStringStop = byteSet("\"'\\\n\r");
// Bytes that matter while passing over a table without building it.
constexpr ByteSet kSkipStop = byteSet("\"'-[{}");
// Bytes that end a skipped scalar (two hyphens are checked apart).
constexpr ByteSet kScalarStop = byteSet(",;}\n\r-");

template <typename Entry, typename Less>
std::size_t sortKeepLast(Entry* first, Entry* last, Less less) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 2) return n;
  // Tables are mostly small records; insertion sort beats stable_sort's buffer there.
  if (n <= 32) {
    for (Entry* i = first + 1; i < last; ++i) {
      Entry v = *i;
      Entry* j = i;
      while (j > first && less(v, *(j - 1))) {
        *j = *(j - 1);
        --j;
      }
      *j = v;
    }
  } else {
    std::stable_sort(first, last, less);
  }
  std::size_t w = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (!less(first[w - 1], first[i])) {
      first[w - 1] = first[i];  // equal key: the later entry wins
    } else {
      first[w++] = first[i];
    }
  }
  return w;
}

}  // namespace

bool isHexDigit(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentPart(unsigned char c) { return isIdentStart(c) || isDigit(c); }

DBStart findDBStart(std::string_view data) {
  const std::size_t n = data.size();
  std::size_t i = (n >= 3 && data.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
  DBStart ember;
  for (;;) {
    std::size_t j = i;
    while (j < n && (data[j] == ' ' || data[j] == '\t')) ++j;
    std::string_view name;
    if (n - j >= 11 && data.compare(j, 11, "GrimtallyDB") == 0) {
      name = "GrimtallyDB";
    } else if (n - j >= 13 && data.compare(j, 13, "EmberhollowDB") == 0) {
      name = "EmberhollowDB";
    }
    if (!name.empty()) {
      std::size_t k = j + name.size();
      while (k < n && (data[k] == ' ' || data[k] == '\t')) ++k;
      if (k < n && data[k] == '=') {
        ++k;
        while (k < n && (data[k] == ' ' || data[k] == '\t' || data[k] == '\r' || data[k] == '\n')) ++k;
        if (k < n && data[k] == '{') {
          DBStart found{name, static_cast<std::int64_t>(k), true};
          if (name == "GrimtallyDB") return found;
          if (!ember.found) ember = found;
        }
      }
    }
    if (i >= n) break;
    const void* nl = std::memchr(data.data() + i, '\n', n - i);
    if (!nl) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1;
  }
  return ember;
}

std::int64_t luaParser::matchLongBracketOpen(std::int64_t at) const {
  std::int64_t i = at;
  while (i < end && data[static_cast<std::size_t>(i)] == '=') ++i;
  if (i < end && data[static_cast<std::size_t>(i)] == '[') return i - at;
  return -1;
}

Status luaParser::skipLongBracket(std::int64_t level) {
  std::string close(static_cast<std::size_t>(level) + 2, '=');
  close.front() = ']';
  close.back() = ']';
  const std::size_t at = data.find(close, static_cast<std::size_t>(std::min(pos, end)));
  if (at == std::string_view::npos) return incomplete("%w: unclosed long bracket");
  pos = static_cast<std::int64_t>(at + close.size());
  return {};
}

Status luaParser::skipComment() {
  pos += 2;
  if (pos < end && data[static_cast<std::size_t>(pos)] == '[') {
    std::int64_t level = matchLongBracketOpen(pos + 1);
    if (level >= 0) {
      pos += level + 2;
      return skipLongBracket(level);
    }
  }
  const void* nl = std::memchr(data.data() + pos, '\n', static_cast<std::size_t>(end - pos));
  pos = nl ? static_cast<const char*>(nl) - data.data() : end;
  return {};
}

Status luaParser::skipWS() {
  const char* d = data.data();
  while (pos < end) {
    const char c = d[pos];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos;
    } else if (c == '-' && pos + 1 < end && d[pos + 1] == '-') {
      if (auto s = skipComment(); !s) return s;
    } else {
      break;
    }
  }
  return {};
}

Result<std::string_view> luaParser::parseLongString(std::int64_t level) {
  pos += level + 2;
  if (pos + 1 < end && data[static_cast<std::size_t>(pos)] == '\r' &&
      data[static_cast<std::size_t>(pos + 1)] == '\n') {
    pos += 2;
  } else if (pos < end && data[static_cast<std::size_t>(pos)] == '\n') {
    ++pos;
  }
  const std::int64_t start = pos;
  if (auto s = skipLongBracket(level); !s) return fail(s.error());
  return data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - level - 2 - start));
}

Status luaParser::scanString(std::string_view* out) {
  const char* d = data.data();
  const char delim = d[pos];
  const std::int64_t start = ++pos;
  std::int64_t i = start;
  // Most strings hold no escape: they stay views into the file.
  for (;;) {
    while (i < end && !kStringStop[static_cast<unsigned char>(d[i])]) ++i;
    if (i >= end) return incomplete("%w: unclosed string");
    const char c = d[i];
    if (c == delim) {
      if (out) *out = data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      pos = i + 1;
      return {};
    }
    if (c == '\\') break;
    if (c == '\n' || c == '\r') return incomplete("%w: unescaped newline inside string");
    ++i;  // the other quote
  }
  decoded_.assign(d + start, static_cast<std::size_t>(i - start));
  while (i < end) {
    const char c = d[i];
    if (c == delim) {
      if (out) *out = arena_->copyString(decoded_);
      pos = i + 1;
      return {};
    }
    if (c == '\n' || c == '\r') return incomplete("%w: unescaped newline inside string");
    if (c != '\\') {
      decoded_.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= end) return incomplete("%w: unterminated string escape");
    const char e = d[i + 1];
    i += 2;
    switch (e) {
      case 'n': decoded_.push_back('\n'); break;
      case 't': decoded_.push_back('\t'); break;
      case 'r': decoded_.push_back('\r'); break;
      case 'a': decoded_.push_back('\a'); break;
      case 'b': decoded_.push_back('\b'); break;
      case 'f': decoded_.push_back('\f'); break;
      case 'v': decoded_.push_back('\v'); break;
      case '\n': decoded_.push_back('\n'); break;
      case '\r':
        decoded_.push_back('\n');
        if (i < end && d[i] == '\n') ++i;
        break;
      default:
        if (isDigit(static_cast<unsigned char>(e))) {
          int v = e - '0';
          for (int k = 0; k < 2 && i < end && isDigit(static_cast<unsigned char>(d[i])); ++k, ++i) {
            v = v * 10 + (d[i] - '0');
          }
          decoded_.push_back(static_cast<char>(v % 256));
        } else {
          decoded_.push_back(e);  // also the backslash and both quotes
        }
    }
  }
  return incomplete("%w: unclosed string");
}

Result<std::string_view> luaParser::parseString() {
  std::string_view s;
  if (auto st = scanString(&s); !st) return fail(st.error());
  return s;
}

Result<double> luaParser::parseNumber() {
  const char* d = data.data();
  const std::int64_t start = pos;
  if (pos < end && d[pos] == '-') ++pos;
  if (end - pos >= 2 && d[pos] == '0' && (d[pos + 1] == 'x' || d[pos + 1] == 'X')) {
    pos += 2;
    const std::int64_t digits = pos;
    while (pos < end && isHexDigit(static_cast<unsigned char>(d[pos]))) ++pos;
    if (pos == digits) return incomplete("%w: malformed hex number");
    std::uint64_t u = 0;
    auto r = std::from_chars(d + digits, d + pos, u, 16);
    if (r.ec != std::errc()) {
      std::string_view literal = data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(pos - start));
      return fail(cat("malformed hex number ", quote(literal), ": value out of range for 64 bits"));
    }
    const double v = static_cast<double>(u);
    return d[start] == '-' ? -v : v;
  }
  const std::int64_t intStart = pos;
  std::uint64_t whole = 0;
  while (pos < end && isDigit(static_cast<unsigned char>(d[pos]))) {
    whole = whole * 10 + static_cast<std::uint64_t>(d[pos] - '0');
    ++pos;
  }
  std::int64_t count = pos - intStart;
  bool plain = true;
  if (pos < end && d[pos] == '.') {
    plain = false;
    const std::int64_t frac = ++pos;
    while (pos < end && isDigit(static_cast<unsigned char>(d[pos]))) ++pos;
    count += pos - frac;
  }
  if (count == 0) return incomplete("%w: malformed number");
  if (pos < end && (d[pos] == 'e' || d[pos] == 'E')) {
    plain = false;
    ++pos;
    if (pos < end && (d[pos] == '+' || d[pos] == '-')) ++pos;
    const std::int64_t exp = pos;
    while (pos < end && isDigit(static_cast<unsigned char>(d[pos]))) ++pos;
    if (pos == exp) return incomplete("%w: malformed exponent");
  }
  // Up to 15 digits the integer is exact in both the accumulator and the double.
  if (plain && count <= 15) {
    const double v = static_cast<double>(whole);
    return d[start] == '-' ? -v : v;
  }
  double v = 0;
  auto r = std::from_chars(d + start, d + pos, v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an error.
    std::string text(d + start, static_cast<std::size_t>(pos - start));
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return fail(cat("malformed number: parsing ", quote(text), ": value out of range"));
  }
  return v;
}

bool luaParser::matchKeyword(std::string_view word) {
  const auto n = static_cast<std::int64_t>(word.size());
  if (end - pos < n || data.compare(static_cast<std::size_t>(pos), word.size(), word) != 0) return false;
  if (pos + n < end && isIdentPart(static_cast<unsigned char>(data[static_cast<std::size_t>(pos + n)]))) {
    return false;
  }
  pos += n;
  return true;
}

bool luaParser::matchIdentKey(std::string_view& name) {
  const char* d = data.data();
  name = {};
  if (pos >= end || !isIdentStart(static_cast<unsigned char>(d[pos]))) return false;
  std::int64_t i = pos + 1;
  while (i < end && isIdentPart(static_cast<unsigned char>(d[i]))) ++i;
  std::int64_t j = i;
  while (j < end && (d[j] == ' ' || d[j] == '\t')) ++j;
  if (j >= end || d[j] != '=' || (j + 1 < end && d[j + 1] == '=')) return false;
  name = data.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(i - pos));
  pos = j + 1;
  return true;
}

Result<LuaValue> luaParser::parseScalar() {
  const unsigned char c = peek();
  if (c == '"' || c == '\'') {
    std::string_view s;
    if (auto st = scanString(&s); !st) return fail(st.error());
    return LuaValue::string(s);
  }
  if (c == '[') {
    const std::int64_t level = matchLongBracketOpen(pos + 1);
    if (level >= 0) {
      auto s = parseLongString(level);
      if (!s) return fail(s.error());
      return LuaValue::string(*s);
    }
  }
  if (c == '-' || isDigit(c) ||
      (c == '.' && pos + 1 < end && isDigit(static_cast<unsigned char>(data[static_cast<std::size_t>(pos + 1)])))) {
    auto n = parseNumber();
    if (!n) return fail(n.error());
    return LuaValue::number(*n);
  }
  if (matchKeyword("true")) return LuaValue::boolean_(true);
  if (matchKeyword("false")) return LuaValue::boolean_(false);
  if (matchKeyword("nil")) return LuaValue::nil();
  return incomplete(cat("%w: unexpected token near byte ", pos));
}

Result<LuaValue> luaParser::parseValue() {
  if (auto s = skipWS(); !s) return fail(s.error());
  if (atEnd()) return incomplete();
  if (peek() == '{') {
    auto t = parseTable();
    if (!t) return fail(t.error());
    return LuaValue::tableValue(*t);
  }
  return parseScalar();
}

void luaParser::place(OpenTable& t, const LuaValue& key, const LuaValue& value) {
  switch (key.kind) {
    case LuaKind::Number: {
      const std::int64_t k = floorToInt64(key.num);
      const auto next = static_cast<std::int64_t>(arrayScratch_.size() - t.arrayFrom) + 1;
      if (key.num == static_cast<double>(k) && k == next) {
        arrayScratch_.push_back(value);
      } else {
        numScratch_.push_back({k, value});
      }
      return;
    }
    case LuaKind::String:
      mapScratch_.push_back({key.stringView(), value});
      return;
    case LuaKind::Boolean:
      mapScratch_.push_back({key.boolean ? "true" : "false", value});
      return;
    case LuaKind::Nil:
      mapScratch_.push_back({"<nil>", value});
      return;
    case LuaKind::Table:
      mapScratch_.push_back({"<table>", value});
      return;
  }
}

const luaTable* luaParser::closeTable(const OpenTable& t) {
  const std::size_t na = arrayScratch_.size() - t.arrayFrom;
  const std::size_t nm = sortKeepLast(mapScratch_.data() + t.mapFrom, mapScratch_.data() + mapScratch_.size(),
                                      [](const LuaMapEntry& a, const LuaMapEntry& b) { return a.key < b.key; });
  const std::size_t nn = sortKeepLast(numScratch_.data() + t.numFrom, numScratch_.data() + numScratch_.size(),
                                      [](const LuaNumEntry& a, const LuaNumEntry& b) { return a.key < b.key; });
  // One block per table: the header, then its three parts.
  const std::size_t bytes =
      sizeof(luaTable) + na * sizeof(LuaValue) + nm * sizeof(LuaMapEntry) + nn * sizeof(LuaNumEntry);
  auto* block = static_cast<char*>(arena_->allocate(bytes, alignof(luaTable)));
  auto* arr = reinterpret_cast<LuaValue*>(block + sizeof(luaTable));
  auto* map = reinterpret_cast<LuaMapEntry*>(arr + na);
  auto* num = reinterpret_cast<LuaNumEntry*>(map + nm);
  std::uninitialized_copy_n(arrayScratch_.data() + t.arrayFrom, na, arr);
  std::uninitialized_copy_n(mapScratch_.data() + t.mapFrom, nm, map);
  std::uninitialized_copy_n(numScratch_.data() + t.numFrom, nn, num);
  auto* table = new (block) luaTable{{arr, na}, {map, nm}, {num, nn}};
  arrayScratch_.resize(t.arrayFrom);
  mapScratch_.resize(t.mapFrom);
  numScratch_.resize(t.numFrom);
  return table;
}

// Nested tables live on open_, not on the call stack, so no depth of input can
// exhaust the stack.
Result<const luaTable*> luaParser::parseTable() {
  if (atEnd() || peek() != '{') return incomplete();
  ++pos;
  const std::size_t base = open_.size();
  auto push = [this] {
    open_.push_back({arrayScratch_.size(), mapScratch_.size(), numScratch_.size(), Slot::Positional, {}, {}});
  };
  auto abandon = [&](Error e) -> Result<const luaTable*> {
    const OpenTable& outer = open_[base];
    arrayScratch_.resize(outer.arrayFrom);
    mapScratch_.resize(outer.mapFrom);
    numScratch_.resize(outer.numFrom);
    open_.resize(base);
    return fail(std::move(e));
  };
  push();
  for (;;) {
    // The start of an entry of the innermost open table.
    if (atEnd()) return abandon(errIncompleteSavedVariables().wrapf("%w: unclosed table"));
    if (auto s = skipWS(); !s) return abandon(s.error());
    if (atEnd()) return abandon(errIncompleteSavedVariables().wrapf("%w: unclosed table"));
    LuaValue v;
    bool haveValue = false;
    if (peek() == '}') {
      ++pos;
      const luaTable* done = closeTable(open_.back());
      open_.pop_back();
      if (open_.size() == base) return done;
      v = LuaValue::tableValue(done);
      haveValue = true;
    } else {
      OpenTable& t = open_.back();
      std::string_view name;
      if (peek() == '[' && matchLongBracketOpen(pos + 1) < 0) {
        ++pos;
        t.slot = Slot::BracketKey;
      } else if (matchIdentKey(name)) {
        t.slot = Slot::Named;
        t.name = name;
      } else {
        t.slot = Slot::Positional;
      }
    }
    for (;;) {
      if (!haveValue) {
        if (auto s = skipWS(); !s) return abandon(s.error());
        if (atEnd()) return abandon(errIncompleteSavedVariables());
        if (peek() == '{') {
          ++pos;
          push();
          break;
        }
        auto r = parseScalar();
        if (!r) return abandon(r.error());
        v = *r;
      }
      haveValue = false;
      OpenTable& t = open_.back();
      if (t.slot == Slot::BracketKey) {
        t.key = v;
        if (auto s = skipWS(); !s) return abandon(s.error());
        if (atEnd() || peek() != ']') return abandon(errIncompleteSavedVariables().wrapf("%w: missing ']'"));
        ++pos;
        if (auto s = skipWS(); !s) return abandon(s.error());
        if (atEnd() || peek() != '=') {
          return abandon(errIncompleteSavedVariables().wrapf("%w: missing '=' after table key"));
        }
        ++pos;
        t.slot = Slot::BracketValue;
        continue;
      }
      if (t.slot == Slot::BracketValue) {
        place(t, t.key, v);
      } else if (t.slot == Slot::Named) {
        mapScratch_.push_back({t.name, v});
      } else {
        arrayScratch_.push_back(v);
      }
      if (auto s = skipWS(); !s) return abandon(s.error());
      if (!atEnd() && (peek() == ',' || peek() == ';')) ++pos;
      break;
    }
  }
}

Status luaParser::skipTableBody() {
  const char* d = data.data();
  std::int64_t depth = 1;
  while (depth > 0) {
    while (pos < end && !kSkipStop[static_cast<unsigned char>(d[pos])]) ++pos;
    if (pos >= end) break;
    switch (d[pos]) {
      case '"':
      case '\'':
        if (auto s = scanString(nullptr); !s) return s;
        break;
      case '-':
        if (pos + 1 < end && d[pos + 1] == '-') {
          if (auto s = skipComment(); !s) return s;
        } else {
          ++pos;
        }
        break;
      case '[': {
        const std::int64_t level = matchLongBracketOpen(pos + 1);
        if (level >= 0) {
          pos += level + 2;
          if (auto s = skipLongBracket(level); !s) return s;
        } else {
          ++pos;
        }
        break;
      }
      case '{':
        ++depth;
        ++pos;
        break;
      default:  // '}'
        --depth;
        ++pos;
        break;
    }
  }
  if (depth > 0) return incomplete("%w: unclosed table");
  return {};
}

Status luaParser::skipValue() {
  if (auto s = skipWS(); !s) return s;
  if (atEnd()) return incomplete();
  const char* d = data.data();
  const char c = d[pos];
  if (c == '"' || c == '\'') return scanString(nullptr);
  if (c == '[') {
    const std::int64_t level = matchLongBracketOpen(pos + 1);
    if (level >= 0) {
      pos += level + 2;
      return skipLongBracket(level);
    }
  }
  if (c == '{') {
    ++pos;
    return skipTableBody();
  }
  const std::int64_t start = pos;
  while (pos < end) {
    const char b = d[pos];
    if (kScalarStop[static_cast<unsigned char>(b)] && (b != '-' || (pos + 1 < end && d[pos + 1] == '-'))) break;
    ++pos;
  }
  if (pos == start) return incomplete();
  return {};
}

Result<LuaDocument> parseLuaValueText(std::string_view text) {
  LuaDocument doc;
  doc.arena = std::make_unique<LuaArena>();
  const std::string_view own = doc.arena->copyString(text);
  luaParser p(own, 0, *doc.arena);
  auto v = p.parseValue();
  if (!v) return fail(v.error());
  if (auto s = p.skipWS(); !s) return fail(s.error());
  if (!p.atEnd()) return incomplete(cat("%w: unexpected token near byte ", p.pos));
  doc.value = *v;
  return doc;
}

}  // namespace grimtally
