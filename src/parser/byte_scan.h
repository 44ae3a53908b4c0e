#pragma once
// The byte-level fast paths of the parser, kept apart so that lua_parser.cpp reads as the
// grammar. Each serves the whole-root parse figure (bench/run.sh); see docs/performance.md.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "base/ascii.h"
#include "base/inline.h"
#include "parser/lua_value.h"

namespace grimtally::bytescan {

using ascii::isDigit;
constexpr bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first byte in [p, e) equal to any of `set`, or e. Sixteen bytes per step where SSE2
// is there: strings and skipped tables are long runs of bytes that do not matter.
template <std::size_t N>
GRIMTALLY_ALWAYS_INLINE const char* findAny(const char* p, const char* e, const char (&set)[N]) {
#if defined(__SSE2__) || defined(_M_X64)
  __m128i wanted[N];
  for (std::size_t k = 0; k < N; ++k) wanted[k] = _mm_set1_epi8(set[k]);
  while (e - p >= 16) {
    __m128i x;
    std::memcpy(&x, p, sizeof x);
    __m128i hit = _mm_cmpeq_epi8(x, wanted[0]);
    for (std::size_t k = 1; k < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, wanted[k]));
    if (const int bits = _mm_movemask_epi8(hit))
      return p + std::countr_zero(static_cast<unsigned>(bits));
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
GRIMTALLY_ALWAYS_INLINE const char* skipWhite(const char* p, const char* e) {
  if (p == e || !isWhite(*p)) return p;
  if (++p == e || !isWhite(*p)) return p;
#if defined(__SSE2__) || defined(_M_X64)
  while (e - p >= 16) {
    __m128i x;
    std::memcpy(&x, p, sizeof x);
    const __m128i white = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')),
                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other) return p + std::countr_zero(other);
    p += 16;
  }
#endif
  while (p < e && isWhite(*p)) ++p;
  return p;
}

// A double-quoted string at p that holds no escape and no line end: the byte after its
// closing quote, with the text in `out`; nullptr for any other string, which then takes
// the full path.
GRIMTALLY_ALWAYS_INLINE const char* plainString(const char* p, const char* e,
                                                std::string_view& out) {
  static constexpr char kStops[] = {'"', '\\', '\n', '\r'};
  const char* q = findAny(p + 1, e, kStops);
  if (q == e || *q != '"') return nullptr;
  out = std::string_view(p + 1, static_cast<std::size_t>(q - p - 1));
  return q + 1;
}

// The run of up to eight decimal digits at p (eight bytes readable), its length returned
// and its value in `value`, all in one word.
GRIMTALLY_ALWAYS_INLINE int eightDigits(const char* p, std::uint64_t& value) {
  constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL, kZeros = 0x3030303030303030ULL;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
  // A digit's high nibble is 3, and stays 3 when 6 is added. Carries and borrows only
  // reach bytes after the first non-digit, which are not used.
  const std::uint64_t other =
      ((x & kHigh) ^ kZeros) | (((x + 0x0606060606060606ULL) & kHigh) ^ kZeros);
  const int n = other ? std::countr_zero(other) / 8 : 8;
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
GRIMTALLY_ALWAYS_INLINE const char* plainInteger(const char* p, const char* e, LuaValueWords& out) {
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
GRIMTALLY_ALWAYS_INLINE std::uint64_t keyPrefix(std::string_view k, const char* lo,
                                                const char* hi) {
  const std::size_t n = k.size();
  std::uint64_t v = 0;
  const auto at = reinterpret_cast<std::uintptr_t>(k.data());
  if (at >= reinterpret_cast<std::uintptr_t>(lo) && hi - lo >= 8 &&
      at <= reinterpret_cast<std::uintptr_t>(hi) - 8) {
    std::memcpy(&v, k.data(), 8);
    if constexpr (std::endian::native == std::endian::little) {
      v = std::byteswap(v);
    }
    return n >= 8 ? v : v & ~(~0ULL >> (8 * n));
  }
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | (i < n ? static_cast<unsigned char>(k[i]) : 0U);
  return v;
}

}  // namespace grimtally::bytescan
