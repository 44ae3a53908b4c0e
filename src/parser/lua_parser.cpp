#include "parser/lua_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/strings.h"

namespace grimtally {

const Error& errIncompleteSavedVariables() {
  static const Error e("incomplete or truncated SavedVariables file (WoW may still be saving)",
                       ErrorKind::Incomplete);
  return e;
}

namespace {

Error incomplete(std::string_view format) { return errIncompleteSavedVariables().wrap(format); }

using ascii::isDigit;
constexpr bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte in [p, e) equal to any of `set`, or e. Sixteen bytes per step where SSE2
// is there: strings and skipped tables are long runs of bytes that do not matter.
template <std::size_t N>
[[gnu::always_inline]] inline const char* findAny(const char* p, const char* e,
                                                  const char (&set)[N]) {
#if defined(__SSE2__)
  __m128i wanted[N];
  for (std::size_t k = 0; k < N; ++k) wanted[k] = _mm_set1_epi8(set[k]);
  while (e - p >= 16) {
    __m128i x;
    std::memcpy(&x, p, sizeof x);
    __m128i hit = _mm_cmpeq_epi8(x, wanted[0]);
    for (std::size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, wanted[k]));
    if (const int bits = _mm_movemask_epi8(hit))
      return p + __builtin_ctz(static_cast<unsigned>(bits));
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    for (std::size_t k = 0; k < N; ++k) {
      if (*p == set[k]) return p;
    }
  }
  return e;
}

// Past the white space at p. Runs of indentation are passed sixteen bytes per step; the
// single spaces around '=' cost one test.
[[gnu::always_inline]] inline const char* skipWhite(const char* p, const char* e) {
  if (p == e || !isWhite(*p)) return p;
  if (++p == e || !isWhite(*p)) return p;
#if defined(__SSE2__)
  while (e - p >= 16) {
    __m128i x;
    std::memcpy(&x, p, sizeof x);
    const __m128i white = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < e && isWhite(*p)) ++p;
  return p;
}

// A double-quoted string at p that holds no escape and no line end: the byte after its
// closing quote, with the text in `out`; nullptr for any other string, which then takes
// the full path.
[[gnu::always_inline]] inline const char* plainString(const char* p, const char* e,
                                                      std::string_view& out) {
  static constexpr char kStops[] = {'"', '\\', '\n', '\r'};
  const char* q = findAny(p + 1, e, kStops);
  if (q == e || *q != '"') return nullptr;
  out = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
  return q + 1;
}

// The run of up to eight decimal digits at p (eight bytes readable), its length returned
// and its value in `value`, all in one word.
[[gnu::always_inline]] inline int eightDigits(const char* p, std::uint64_t& value) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  // A digit's high nibble is 3, and stays 3 when 6 is added. Carries and borrows only
  // reach bytes after the first non-digit, which are not used.
  const std::uint64_t other =
      ((x & kHigh) ^ kZeros) | (((x + 0x0606060606060606ULL) & kHigh) ^ kZeros);
  const int n = other ? __builtin_ctzll(other) / 8 : 8;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The digits moved to the top bytes, zero digits in front of them.
  x = (x - kZeros) << (8 * (8 - n));
  x = x * 10 + (x >> 8);
  value = (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
           (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
          32;
  return n;
}

// A decimal integer of at most 15 digits at p, which a double holds exactly: the byte
// after it, with the number in `out`; nullptr for every other number or token.
[[gnu::always_inline]] inline const char* plainInteger(const char* p, const char* e,
                                                       LuaValueWords& out) {
  const bool negative = *p == '-';
  const char* q = p + negative;
  const char* r = q;
  std::uint64_t v = 0;
  if (e - q >= 16) {
    int n = eightDigits(q, v);
    r = q + n;
    if (n == 8) {
      std::uint64_t more;
      const int m = eightDigits(r, more);
      if (m == 8) return nullptr;
      static constexpr std::uint64_t kScale[] = {1,     10,     100,     1000,
                                                 10000, 100000, 1000000, 10000000};
      v = v * kScale[m] + more;
      r += m;
    }
  } else {
    while (r < e && r - q < 15 && isDigit(static_cast<unsigned char>(*r)))
      v = v * 10 + static_cast<unsigned>(*r++ - '0');
  }
  if (r == q || r - q > 15) return nullptr;
  if (r < e) {
    const char c = *r;
    if (isDigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == 'x' ||
        c == 'X')
      return nullptr;
  }
  out = LuaValueWords::number(negative ? -static_cast<double>(v) : static_cast<double>(v));
  return r;
}

// The key's first eight bytes, big-endian, zero-padded: integer order is byte order.
// [lo, hi) is memory that may be read: a key inside it is one load, with no stack copy
// for the load to wait on.
std::uint64_t keyPrefix(std::string_view k, const char* lo, const char* hi) {
  const std::size_t n = k.size();
  std::uint64_t v = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(k.data());
  if (at >= reinterpret_cast<std::uintptr_t>(lo) && hi - lo >= 8 &&
      at <= reinterpret_cast<std::uintptr_t>(hi) - 8) {
    std::memcpy(&v, k.data(), 8);
    if constexpr (std::endian::native == std::endian::little) {
      v = __builtin_bswap64(v);
    }
    return n >= 8 ? v : v & ~(~0ULL >> (8 * n));
  }
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | (i < n ? static_cast<unsigned char>(k[i]) : 0U);
  return v;
}

// Sorts by key, equal keys in text order, and keeps the last of each run of equal keys.
template <typename Entry, typename Less, typename Same>
std::size_t sortKeepLast(Entry* first, Entry* last, Less less, Same same) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n < 2) return n;
  // Tables are mostly small records, where insertion sort is the fastest.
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
    std::sort(first, last, [&](const Entry& a, const Entry& b) {
      return less(a, b) || (same(a, b) && a.order < b.order);
    });
  }
  std::size_t w = 1;
  for (std::size_t i = 1; i < n; ++i) {
    if (same(first[w - 1], first[i])) {
      first[w - 1] = first[i];  // equal key: the later entry wins
    } else {
      first[w++] = first[i];
    }
  }
  return w;
}

}  // namespace

bool isIdentStart(unsigned char c) { return ascii::isAlpha(static_cast<char>(c)) || c == '_'; }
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
        while (k < n && (data[k] == ' ' || data[k] == '\t' || data[k] == '\r' || data[k] == '\n'))
          ++k;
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

// After a bracketed key: the closing ']' and the '=' before its value.
bool luaParser::closeBracketKey() {
  if (!ws()) return false;
  if (atEnd() || peek() != ']') return failWith(incomplete("%w: missing ']'"));
  ++pos;
  if (!ws()) return false;
  if (atEnd() || peek() != '=') return failWith(incomplete("%w: missing '=' after table key"));
  ++pos;
  return true;
}

bool luaParser::failWith(Error e) {
  err_ = std::move(e);
  return false;
}

bool luaParser::longBracket(std::int64_t level) {
  const char* d = data.data();
  const char* e = d + end;
  // One search for ']' with a check of the level behind it.
  for (const char* p = d + std::min(pos, end);;) {
    p = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(e - p)));
    if (!p) return failWith(incomplete("%w: unclosed long bracket"));
    const char* q = p + 1;
    while (q < e && *q == '=' && q - p - 1 < level) ++q;
    if (q - p - 1 == level && q < e && *q == ']') {
      pos = q + 1 - d;
      return true;
    }
    ++p;
  }
}

bool luaParser::comment() {
  pos += 2;
  if (pos < end && data[static_cast<std::size_t>(pos)] == '[') {
    const std::int64_t level = matchLongBracketOpen(pos + 1);
    if (level >= 0) {
      pos += level + 2;
      return longBracket(level);
    }
  }
  const void* nl = std::memchr(data.data() + pos, '\n', static_cast<std::size_t>(end - pos));
  pos = nl ? static_cast<const char*>(nl) - data.data() : end;
  return true;
}

inline bool luaParser::ws() {
  const char* d = data.data();
  const char* e = d + end;
  for (;;) {
    const char* p = skipWhite(d + pos, e);
    pos = p - d;
    if (e - p < 2 || p[0] != '-' || p[1] != '-') return true;
    if (!comment()) return false;
  }
}

bool luaParser::scan(std::string_view* out) {
  const char* d = data.data();
  const char* e = d + end;
  const char delim = d[pos];
  const char* start = d + pos + 1;
  // Most strings hold no escape: they stay views into the file.
  const char stops[] = {delim, '\\', '\n', '\r'};
  const char* p = findAny(start, e, stops);
  if (p == e) return failWith(incomplete("%w: unclosed string"));
  if (*p == delim) {
    if (out) *out = std::string_view(start, static_cast<std::size_t>(p - start));
    pos = p + 1 - d;
    return true;
  }
  if (*p != '\\') return failWith(incomplete("%w: unescaped newline inside string"));
  if (!out) {
    // Passing over: the escapes need no decoding, only the line-end rules.
    while (p < e) {
      if (*p == delim) {
        pos = p + 1 - d;
        return true;
      }
      if (*p != '\\') return failWith(incomplete("%w: unescaped newline inside string"));
      if (p + 1 >= e) return failWith(incomplete("%w: unterminated string escape"));
      p += (p[1] == '\r' && p + 2 < e && p[2] == '\n') ? 3 : 2;
      p = findAny(p, e, stops);
    }
    return failWith(incomplete("%w: unclosed string"));
  }
  decoded_.assign(start, static_cast<std::size_t>(p - start));
  while (p < e) {
    const char c = *p;
    if (c == delim) {
      if (out) *out = arena_->copyString(decoded_);
      pos = p + 1 - d;
      return true;
    }
    if (c == '\n' || c == '\r') return failWith(incomplete("%w: unescaped newline inside string"));
    if (c != '\\') {
      const char* run = findAny(p, e, stops);
      decoded_.append(p, static_cast<std::size_t>(run - p));
      p = run;
      continue;
    }
    if (p + 1 >= e) return failWith(incomplete("%w: unterminated string escape"));
    const char x = p[1];
    p += 2;
    switch (x) {
      case 'n':
        decoded_.push_back('\n');
        break;
      case 't':
        decoded_.push_back('\t');
        break;
      case 'r':
        decoded_.push_back('\r');
        break;
      case 'a':
        decoded_.push_back('\a');
        break;
      case 'b':
        decoded_.push_back('\b');
        break;
      case 'f':
        decoded_.push_back('\f');
        break;
      case 'v':
        decoded_.push_back('\v');
        break;
      case '\n':
        decoded_.push_back('\n');
        break;
      case '\r':
        decoded_.push_back('\n');
        if (p < e && *p == '\n') ++p;
        break;
      default:
        if (isDigit(static_cast<unsigned char>(x))) {
          int v = x - '0';
          for (int k = 0; k < 2 && p < e && isDigit(static_cast<unsigned char>(*p)); ++k, ++p)
            v = v * 10 + (*p - '0');
          decoded_.push_back(static_cast<char>(v % 256));
        } else {
          decoded_.push_back(x);  // also the backslash and both quotes
        }
    }
  }
  return failWith(incomplete("%w: unclosed string"));
}

bool luaParser::number(double& out) {
  const char* d = data.data();
  const std::int64_t start = pos;
  if (pos < end && d[pos] == '-') ++pos;
  if (end - pos >= 2 && d[pos] == '0' && (d[pos + 1] == 'x' || d[pos + 1] == 'X')) {
    pos += 2;
    const std::int64_t digits = pos;
    while (pos < end && ascii::isHexDigit(d[pos])) ++pos;
    if (pos == digits) return failWith(incomplete("%w: malformed hex number"));
    std::uint64_t u = 0;
    auto r = std::from_chars(d + digits, d + pos, u, 16);
    if (r.ec != std::errc()) {
      std::string_view literal(d + start, static_cast<std::size_t>(pos - start));
      return failWith(
          Error(cat("malformed hex number ", quote(literal), ": value out of range for 64 bits")));
    }
    out = d[start] == '-' ? -static_cast<double>(u) : static_cast<double>(u);
    return true;
  }
  // A local cursor: the byte reads could alias the member, which would keep it in memory.
  std::int64_t i = pos;
  const std::int64_t intStart = i;
  std::uint64_t whole = 0;
  while (i < end && isDigit(static_cast<unsigned char>(d[i]))) {
    whole = whole * 10 + static_cast<std::uint64_t>(d[i] - '0');
    ++i;
  }
  std::int64_t count = i - intStart;
  std::int64_t fracDigits = 0;
  bool exponent = false;
  if (i < end && d[i] == '.') {
    const std::int64_t frac = ++i;
    while (i < end && isDigit(static_cast<unsigned char>(d[i]))) {
      whole = whole * 10 + static_cast<std::uint64_t>(d[i] - '0');
      ++i;
    }
    fracDigits = i - frac;
    count += fracDigits;
  }
  pos = i;
  if (count == 0) return failWith(incomplete("%w: malformed number"));
  if (i < end && (d[i] == 'e' || d[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < end && (d[i] == '+' || d[i] == '-')) ++i;
    const std::int64_t exp = i;
    while (i < end && isDigit(static_cast<unsigned char>(d[i]))) ++i;
    pos = i;
    if (i == exp) return failWith(incomplete("%w: malformed exponent"));
  }
  // Up to 19 digits the digits fit the accumulator. An integer's conversion rounds to
  // nearest; so does one division when both the digits (at most 2^53) and the power of
  // ten (at most 10^22) are exact doubles.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!exponent && count <= 19 &&
      (fracDigits == 0 || (whole <= (std::uint64_t{1} << 53) && fracDigits <= 22))) {
    const double v = static_cast<double>(whole) / kPow10[fracDigits];
    out = d[start] == '-' ? -v : v;
    return true;
  }
  auto r = std::from_chars(d + start, d + pos, out);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an error.
    std::string text(d + start, static_cast<std::size_t>(pos - start));
    out = std::strtod(text.c_str(), nullptr);
    if (std::isinf(out))
      return failWith(
          Error(cat("malformed number: parsing ", quote(text), ": value out of range")));
  }
  return true;
}

bool luaParser::matchKeyword(std::string_view word) {
  const auto n = static_cast<std::int64_t>(word.size());
  if (end - pos < n || data.compare(static_cast<std::size_t>(pos), word.size(), word) != 0)
    return false;
  if (pos + n < end &&
      isIdentPart(static_cast<unsigned char>(data[static_cast<std::size_t>(pos + n)]))) {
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

bool luaParser::scalar(LuaValue& out) {
  const unsigned char c = peek();
  if (c == '"' || c == '\'') {
    std::string_view s;
    if (!scan(&s)) return false;
    out = LuaValue::string(s);
    return true;
  }
  if (c == '-' || isDigit(c) ||
      (c == '.' && pos + 1 < end &&
       isDigit(static_cast<unsigned char>(data[static_cast<std::size_t>(pos + 1)])))) {
    double n;
    if (!number(n)) return false;
    out = LuaValue::number(n);
    return true;
  }
  if (c == '[') {
    const std::int64_t level = matchLongBracketOpen(pos + 1);
    if (level >= 0) {
      auto s = parseLongString(level);
      if (!s) return failWith(std::move(s.error()));
      out = LuaValue::string(*s);
      return true;
    }
  }
  if (matchKeyword("true")) {
    out = LuaValue::boolean_(true);
  } else if (matchKeyword("false")) {
    out = LuaValue::boolean_(false);
  } else if (matchKeyword("nil")) {
    out = LuaValue::nil();
  } else {
    return failWith(incomplete(cat("%w: unexpected token near byte ", pos)));
  }
  return true;
}

[[gnu::always_inline]] inline void luaParser::pushMap(std::string_view key, LuaValueWords value) {
  // Field by field: a braced temporary is built on the stack in pieces and then read back
  // whole, which stalls the store forwarding on every entry.
  MapScratch& m = mapScratch_.emplace_back();
  m.prefix = keyPrefix(key, data.data(), data.data() + end);
  m.entry.assign(key, value, *arena_);
}

// Where a bracketed key puts its entry: the Map key (true), or the Array or NumMap (false).
bool luaParser::mapKeyOf(const LuaValue& key, std::string_view& out) {
  switch (key.kind) {
    case LuaKind::Number:
      return false;
    case LuaKind::String:
      out = key.stringView();
      return true;
    case LuaKind::Boolean:
      out = key.boolean ? "true" : "false";
      return true;
    case LuaKind::Nil:
      out = "<nil>";
      return true;
    case LuaKind::Table:
      out = "<table>";
      return true;
  }
  return false;
}

void luaParser::place(OpenTable& t, const LuaValue& key, const LuaValue& value) {
  if (std::string_view name; mapKeyOf(key, name)) {
    pushMap(name, LuaValueWords::of(value));
    return;
  }
  const std::int64_t k = floorToInt64(key.num);
  const auto next = static_cast<std::int64_t>(arrayScratch_.size() - t.arrayFrom) + 1;
  if (key.num == static_cast<double>(k) && k == next) {
    arrayScratch_.push_back(value);
  } else {
    numScratch_.push_back({{k, value}, numScratch_.size()});
  }
}

// The sorted order of a small table's Map entries when the first eight bytes of their keys
// all differ, as in nearly every record: an entry's place is the count of smaller prefixes.
// Counting has no branch per compare, where a sort of keys in no order mispredicts about
// once an entry. False on a tie (two keys alike so far, or the same key twice).
bool luaParser::rankByPrefix(const MapScratch* entries, SortKey* out, std::size_t n) {
  constexpr std::size_t kMaxRanked = 32;
  if (n > kMaxRanked) return false;
  std::uint64_t prefix[kMaxRanked];
  for (std::size_t i = 0; i < n; ++i) prefix[i] = entries[i].prefix;
  std::uint64_t placed = 0;
  auto place = [&](std::size_t i, std::size_t rank) {
    out[rank] = {prefix[i], i};
    placed |= std::uint64_t{1} << rank;
  };
  // Four entries a pass: four independent counts, and one load of each prefix for all.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const std::uint64_t a = prefix[i], b = prefix[i + 1], c = prefix[i + 2], d = prefix[i + 3];
    std::size_t ra = 0, rb = 0, rc = 0, rd = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t p = prefix[j];
      ra += p < a;
      rb += p < b;
      rc += p < c;
      rd += p < d;
    }
    place(i, ra);
    place(i + 1, rb);
    place(i + 2, rc);
    place(i + 3, rd);
  }
  for (; i < n; ++i) {
    std::size_t rank = 0;
    for (std::size_t j = 0; j < n; ++j) rank += prefix[j] < prefix[i];
    place(i, rank);
  }
  return placed == (std::uint64_t{1} << n) - 1;  // every place taken once
}

const luaTable* luaParser::closeTable(const OpenTable& t) {
  const std::size_t na = arrayScratch_.size() - t.arrayFrom;
  const MapScratch* entries = mapScratch_.data() + t.mapFrom;
  sortKeys_.resize(mapScratch_.size() - t.mapFrom);
  std::size_t nm = sortKeys_.size();
  if (!rankByPrefix(entries, sortKeys_.data(), nm)) {
    for (std::size_t i = 0; i < sortKeys_.size(); ++i) sortKeys_[i] = {entries[i].prefix, i};
    auto key = [entries](const SortKey& k) { return entries[k.order].entry.key(); };
    nm = sortKeepLast(
        sortKeys_.data(), sortKeys_.data() + sortKeys_.size(),
        [&](const SortKey& a, const SortKey& b) {
          return a.prefix < b.prefix || (a.prefix == b.prefix && key(a) < key(b));
        },
        [&](const SortKey& a, const SortKey& b) {
          return a.prefix == b.prefix && key(a) == key(b);
        });
  }
  const std::size_t nn = sortKeepLast(
      numScratch_.data() + t.numFrom, numScratch_.data() + numScratch_.size(),
      [](const NumScratch& a, const NumScratch& b) { return a.entry.key < b.entry.key; },
      [](const NumScratch& a, const NumScratch& b) { return a.entry.key == b.entry.key; });
  // One block per table: the header, then its three parts.
  const std::size_t bytes = sizeof(luaTable) + na * sizeof(LuaValue) + nm * sizeof(LuaMapEntry) +
                            nn * sizeof(LuaNumEntry);
  auto* block = static_cast<char*>(arena_->allocate(bytes, alignof(luaTable)));
  auto* arr = reinterpret_cast<LuaValue*>(block + sizeof(luaTable));
  auto* map = reinterpret_cast<LuaMapEntry*>(arr + na);
  auto* num = reinterpret_cast<LuaNumEntry*>(map + nm);
  std::uninitialized_copy_n(arrayScratch_.data() + t.arrayFrom, na, arr);
  for (std::size_t i = 0; i < nm; ++i) new (map + i) LuaMapEntry(entries[sortKeys_[i].order].entry);
  for (std::size_t i = 0; i < nn; ++i) new (num + i) LuaNumEntry(numScratch_[t.numFrom + i].entry);
  auto* table = new (block) luaTable{{arr, na}, {map, nm}, {num, nn}};
  arrayScratch_.resize(t.arrayFrom);
  mapScratch_.resize(t.mapFrom);
  numScratch_.resize(t.numFrom);
  return table;
}

// Nested tables live on open_, not on the call stack, so no depth of input can
// exhaust the stack. The common shapes of an entry are read with a local cursor; the
// rare ones go through the member steps, which work on pos.
bool luaParser::table(const luaTable*& out) {
  if (atEnd() || peek() != '{') return failWith(errIncompleteSavedVariables());
  ++pos;
  const std::size_t base = open_.size();
  auto push = [this] {
    open_.push_back(
        {arrayScratch_.size(), mapScratch_.size(), numScratch_.size(), Slot::Positional, {}, {}});
  };
  auto abandon = [&](Error e) {
    const OpenTable& outer = open_[base];
    arrayScratch_.resize(outer.arrayFrom);
    mapScratch_.resize(outer.mapFrom);
    numScratch_.resize(outer.numFrom);
    open_.resize(base);
    if (!e.text().empty()) err_ = std::move(e);
    return false;
  };
  auto abandonErr = [&] { return abandon(Error(std::string())); };
  const char* const d = data.data();
  const char* const e = d + end;
  const char* p = d + pos;
  // Runs a member step at the cursor.
  auto step = [&](auto&& f) {
    pos = p - d;
    const bool ok = f();
    p = d + pos;
    return ok;
  };
  auto white = [&] {
    p = skipWhite(p, e);
    return e - p < 2 || p[0] != '-' || p[1] != '-' || step([this] { return ws(); });
  };
  push();
  for (;;) {
    // The start of an entry of the innermost open table.
    if (!white()) return abandonErr();
    if (p == e) return abandon(incomplete("%w: unclosed table"));
    Slot slot = Slot::Positional;
    std::string_view name;
    LuaValue key;
    LuaValueWords v;
    const char* q;
    bool opened = false;  // the value is a table constructor, now open
    bool haveValue = false;
    if (*p == '}') {
      ++p;
      const luaTable* done = closeTable(open_.back());
      open_.pop_back();
      if (open_.size() == base) {
        pos = p - d;
        out = done;
        return true;
      }
      v = LuaValueWords::table(done);
      const OpenTable& t = open_.back();
      slot = t.slot;
      name = t.name;
      key = t.key;
      haveValue = true;
      if (slot == Slot::BracketKey) {  // the table was a key: its value follows
        key = v.value();
        if (!step([this] { return closeBracketKey(); })) return abandonErr();
        slot = Slot::BracketValue;
        haveValue = false;
      }
    } else {
      // The `["name"] = ` of nearly every line, in one go.
      if (p[0] == '[' && e - p > 2 && p[1] == '"' && (q = plainString(p + 1, e, name)) &&
          e - q >= 2 && q[0] == ']' &&
          (q[1] == '=' || (q[1] == ' ' && e - q >= 3 && q[2] == '='))) {
        slot = Slot::Named;
        p = q[1] == '=' ? q + 2 : q + 3;
      } else if (*p == '[' && matchLongBracketOpen(p + 1 - d) < 0) {
        ++p;
        slot = Slot::BracketKey;
        // A quoted key goes straight into a Named entry, which is where place() would put it.
        if (p < e && (*p == '"' || *p == '\'')) {
          if (!step([&] { return scan(&name) && closeBracketKey(); })) return abandonErr();
          slot = Slot::Named;
        }
      } else if (step([&] { return matchIdentKey(name); })) {
        slot = Slot::Named;
      }
    }
    if (!haveValue) {
      for (;;) {
        if (!white()) return abandonErr();
        if (p == e) {
          pos = end;
          return abandon(errIncompleteSavedVariables());
        }
        if (*p == '{') {
          ++p;
          OpenTable& t = open_.back();
          t.slot = slot;
          t.name = name;
          t.key = key;
          push();
          opened = true;
          break;
        }
        std::string_view text;
        if (*p == '"' && (q = plainString(p, e, text))) {
          v = LuaValueWords::string(text);
          p = q;
        } else if ((q = plainInteger(p, e, v))) {
          p = q;
        } else {
          // v stays out of memory when only this copy has its address taken.
          LuaValue other;
          if (!step([&] { return scalar(other); })) return abandonErr();
          v = LuaValueWords::of(other);
        }
        if (slot != Slot::BracketKey) break;
        key = v.value();
        if (!step([this] { return closeBracketKey(); })) return abandonErr();
        slot = Slot::BracketValue;
      }
      if (opened) continue;
    }
    if (sink_ && open_.size() == base + 1) [[unlikely]] {
      // An entry of the streamed table itself goes to the sink, not into the table.
      const LuaValue value = v.value();
      std::string_view mapKey = name;
      if (slot == Slot::Named || (slot == Slot::BracketValue && mapKeyOf(key, mapKey)))
        (*sink_)(mapKey, value);
    } else {
      switch (slot) {
        case Slot::Named:
          pushMap(name, v);
          break;
        case Slot::Positional:
          v.storeTo(arrayScratch_.emplace_back());
          break;
        default: {
          place(open_.back(), key, v.value());
        }
      }
    }
    if (p < e && *p == ',') {
      ++p;
    } else {
      if (!white()) return abandonErr();
      if (p < e && (*p == ',' || *p == ';')) ++p;
    }
  }
}

// Passes specials one at a time while the table is open and pos is before `until`.
bool luaParser::skipSpecials(std::int64_t& depth, std::int64_t until) {
  const char* d = data.data();
  const char* e = d + end;
  static constexpr char kStops[] = {'"', '\'', '-', '[', '{', '}'};
  while (depth > 0 && pos < until) {
    const char* p = findAny(d + pos, e, kStops);
    pos = p - d;
    if (p == e) break;
    switch (*p) {
      case '"':
      case '\'':
        if (!scan(nullptr)) return false;
        break;
      case '-':
        if (p + 1 < e && p[1] == '-') {
          if (!comment()) return false;
        } else {
          ++pos;
        }
        break;
      case '[': {
        const std::int64_t level = matchLongBracketOpen(pos + 1);
        if (level >= 0) {
          pos += level + 2;
          if (!longBracket(level)) return false;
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
  return true;
}

#if defined(__SSE2__)
namespace {

// One bit per byte of a 64-byte block for each byte class the skip cares about.
struct BlockMasks {
  std::uint64_t dq, sq, bs, dash, lb, eq, ob, cb, lf, nl;  // nl: line feed or carriage return
};

std::uint64_t maskOf(const __m128i (&v)[4], char c) {
  const __m128i k = _mm_set1_epi8(c);
  std::uint64_t m = 0;
  for (int i = 0; i < 4; ++i) {
    m |= static_cast<std::uint64_t>(
             static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], k))))
         << (16 * i);
  }
  return m;
}

BlockMasks blockMasks(const char* p) {
  __m128i v[4];
  std::memcpy(v, p, sizeof v);
  const std::uint64_t lf = maskOf(v, '\n');
  return {maskOf(v, '"'),      maskOf(v, '\''), maskOf(v, '\\'),
          maskOf(v, '-'),      maskOf(v, '['),  maskOf(v, '='),
          maskOf(v, '{'),      maskOf(v, '}'),  lf,
          lf | maskOf(v, '\r')};
}

// Nearly every x86-64 CPU counts bits in one instruction, but not every one a player may
// have: a build for all of them has the block skip in both forms and picks one at run time.
#if !defined(__POPCNT__) && defined(__x86_64__)
#define GRIMTALLY_POPCOUNT_AT_RUNTIME 1
#else
#define GRIMTALLY_POPCOUNT_AT_RUNTIME 0
#endif

// With kInstruction, the CPU's own count (the caller is compiled for it); otherwise the
// bit-slicing count, which is several times quicker than the library routine the builtin
// falls back to.
template <bool kInstruction>
[[gnu::always_inline]] inline int bitCount(std::uint64_t x) {
  if constexpr (kInstruction) {
    return __builtin_popcountll(x);
  } else {
    x -= (x >> 1) & 0x5555555555555555ULL;
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
  }
}

// Bit i set when byte i is the target of a backslash escape (runs of backslashes pair up).
std::uint64_t escapedBytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t even = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t followsEscape = (backslash << 1) | carry;
  const std::uint64_t oddStarts = backslash & ~even & ~followsEscape;
  std::uint64_t evenStarts;
  carry = __builtin_add_overflow(oddStarts, backslash, &evenStarts) ? 1 : 0;
  return (even ^ (evenStarts << 1)) & followsEscape;
}

// Bit i set from an opening quote up to (not including) its closing quote.
std::uint64_t prefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

}  // namespace
#endif

#if defined(__SSE2__)
// Blocks of plain data (double-quoted strings, braces, anything but comments and long
// brackets) are classified 64 bytes at a time; any other block goes byte class by byte
// class, starting again outside every string. Stops with fewer than 64 bytes left.
template <bool kPopcount>
[[gnu::always_inline]] inline luaParser::BlockSkip luaParser::skipBlocks(std::int64_t& depth) {
  const char* d = data.data();
  bool inString = false;
  std::int64_t opener = 0;  // of the string still open at the end of the last block
  std::uint64_t escapeCarry = 0;
  while (depth > 0 && end - pos >= 64) {
    const char* p = d + pos;
    const BlockMasks m = blockMasks(p);
    std::uint64_t carry = escapeCarry;
    const std::uint64_t quotes = m.dq & ~escapedBytes(m.bs, carry);
    std::uint64_t str = prefixXor(quotes);
    if (inString) str = ~str;
    const std::uint64_t out = ~(str | quotes);
    constexpr std::uint64_t top = 1ULL << 63;
    // A '[' or '-' in the last byte pairs with the first byte of the next block.
    const char next = end - pos > 64 ? p[64] : '[';
    const std::uint64_t lbNext = (next == '[' || next == '=') ? top : 0;
    const std::uint64_t dashNext = next == '-' ? top : 0;
    const std::uint64_t opensLong = m.lb & (((m.lb | m.eq) >> 1) | lbNext);
    // Line comments (the `-- [n]` after list items) that end in this block and hold no
    // quote or backslash are cut out; any other comment sends the block the slow way.
    std::uint64_t starts = m.dash & (m.dash >> 1) & out;
    std::uint64_t code = out;
    bool plain = (m.dash & dashNext & out) == 0;
    while (plain && starts) {
      const int c = __builtin_ctzll(starts);
      const std::uint64_t lineEnds =
          c < 62 ? m.lf & (~0ULL << (c + 2)) : 0;  // only a line feed ends it
      if (!lineEnds || ((m.lb >> (c + 2)) & 1)) {
        plain = false;
        break;
      }
      const int n = __builtin_ctzll(lineEnds);
      const std::uint64_t region = (~0ULL << c) & ~(~0ULL << n);
      if ((m.dq | m.sq | m.bs) & region) {
        plain = false;
        break;
      }
      code &= ~region;
      starts &= ~0ULL << n;
    }
    plain = plain && ((m.sq | m.bs | opensLong) & code) == 0 && (m.nl & str) == 0;
    if (plain) {
      std::uint64_t ob = m.ob & code, cb = m.cb & code;
      const int closes = bitCount<kPopcount>(cb);
      if (depth > closes) {
        depth += bitCount<kPopcount>(ob) - closes;
      } else {
        for (std::uint64_t both = ob | cb; both; both &= both - 1) {
          const int i = __builtin_ctzll(both);
          depth += ((ob >> i) & 1) ? 1 : -1;
          if (depth == 0) {
            pos += i + 1;
            return BlockSkip::Closed;
          }
        }
      }
      if (str & top) {
        if (quotes) opener = pos + 63 - __builtin_clzll(quotes);
        inString = true;
      } else {
        inString = false;
      }
      escapeCarry = carry;
      pos += 64;
      continue;
    }
    if (inString) pos = opener;
    inString = false;
    escapeCarry = 0;
    if (!skipSpecials(depth, (p - d) + 64)) return BlockSkip::Failed;
  }
  if (inString) pos = opener;
  return BlockSkip::Tail;
}

#if GRIMTALLY_POPCOUNT_AT_RUNTIME
[[gnu::target("popcnt")]] luaParser::BlockSkip luaParser::skipBlocksCounting(std::int64_t& depth) {
  return skipBlocks<true>(depth);
}
#endif
#endif

bool luaParser::skipBody() {
  std::int64_t depth = 1;
#if defined(__SSE2__)
#if GRIMTALLY_POPCOUNT_AT_RUNTIME
  static const bool counts = __builtin_cpu_supports("popcnt");
  const BlockSkip r =
      counts && !softwareBitCount ? skipBlocksCounting(depth) : skipBlocks<false>(depth);
#else
  const BlockSkip r = skipBlocks<true>(depth);
#endif
  if (r == BlockSkip::Closed) return true;
  if (r == BlockSkip::Failed) return false;
#endif
  if (!skipSpecials(depth, end)) return false;
  if (depth > 0) return failWith(incomplete("%w: unclosed table"));
  return true;
}

Status luaParser::skipWS() {
  if (!ws()) return fail(std::move(err_));
  return {};
}

Status luaParser::skipLongBracket(std::int64_t level) {
  if (!longBracket(level)) return fail(std::move(err_));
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
  if (!longBracket(level)) return fail(std::move(err_));
  return data.substr(static_cast<std::size_t>(start),
                     static_cast<std::size_t>(pos - level - 2 - start));
}

Result<std::string_view> luaParser::parseString() {
  std::string_view s;
  if (!scan(&s)) return fail(std::move(err_));
  return s;
}

Result<double> luaParser::parseNumber() {
  double d = 0;
  if (!number(d)) return fail(std::move(err_));
  return d;
}

Result<LuaValue> luaParser::parseValue() {
  if (!ws()) return fail(std::move(err_));
  if (atEnd()) return fail(errIncompleteSavedVariables());
  LuaValue v;
  if (peek() == '{') {
    const luaTable* t = nullptr;
    if (!table(t)) return fail(std::move(err_));
    return LuaValue::tableValue(t);
  }
  if (!scalar(v)) return fail(std::move(err_));
  return v;
}

Result<LuaValue> luaParser::parseValueStreaming(const MapEntrySink& sink) {
  if (!ws()) return fail(std::move(err_));
  if (atEnd() || peek() != '{') return parseValue();
  struct Restore {
    const MapEntrySink*& s;
    ~Restore() { s = nullptr; }
  } restore{sink_};
  sink_ = &sink;
  const luaTable* t = nullptr;
  if (!table(t)) return fail(std::move(err_));
  return LuaValue::tableValue(t);
}

Result<const luaTable*> luaParser::parseTable() {
  const luaTable* t = nullptr;
  if (!table(t)) return fail(std::move(err_));
  return t;
}

Status luaParser::skipValue() {
  if (!ws()) return fail(std::move(err_));
  if (atEnd()) return fail(errIncompleteSavedVariables());
  const char* d = data.data();
  const char c = d[pos];
  bool ok = true;
  if (c == '"' || c == '\'') {
    ok = scan(nullptr);
  } else if (c == '[' && matchLongBracketOpen(pos + 1) >= 0) {
    const std::int64_t level = matchLongBracketOpen(pos + 1);
    pos += level + 2;
    ok = longBracket(level);
  } else if (c == '{') {
    ++pos;
    ok = skipBody();
  } else {
    const std::int64_t start = pos;
    while (pos < end) {
      const char b = d[pos];
      if (b == ',' || b == ';' || b == '}' || b == '\n' || b == '\r') break;
      if (b == '-' && pos + 1 < end && d[pos + 1] == '-') break;
      ++pos;
    }
    if (pos == start) return fail(errIncompleteSavedVariables());
  }
  if (!ok) return fail(std::move(err_));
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
  if (!p.atEnd()) return fail(incomplete(cat("%w: unexpected token near byte ", p.pos)));
  doc.value = *v;
  return doc;
}

}  // namespace grimtally
