#include "parser/skip_blocks.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace grimtally {

#if defined(__SSE2__) || defined(_M_X64)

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

// The bit-slicing count: a build for every x86-64 CPU has no bit-count instruction, and
// the library routine the builtin falls back to is several times slower.
int bitCount(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((x * 0x0101010101010101ULL) >> 56);
}

// Bit i set when byte i is the target of a backslash escape (runs of backslashes pair up).
std::uint64_t escapedBytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t even = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t followsEscape = (backslash << 1) | carry;
  const std::uint64_t oddStarts = backslash & ~even & ~followsEscape;
  const std::uint64_t evenStarts = oddStarts + backslash;
  carry = evenStarts < oddStarts ? 1 : 0;  // the sum wrapped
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

// Each block gives one bit mask per byte class; quotes pair up by a prefix XOR, escapes by
// the carry of an addition. A block with anything but plain strings, braces and closed line
// comments goes back to the caller, which takes it byte class by byte class.
const char* skipPlainBlocks(const char* p, const char* e, std::int64_t& depth) {
  bool inString = false;
  const char* opener = nullptr;  // of the string still open at the end of the last block
  std::uint64_t escapeCarry = 0;
  while (depth > 0 && e - p >= 64) {
    const BlockMasks m = blockMasks(p);
    std::uint64_t carry = escapeCarry;
    const std::uint64_t quotes = m.dq & ~escapedBytes(m.bs, carry);
    std::uint64_t str = prefixXor(quotes);
    if (inString) str = ~str;
    const std::uint64_t out = ~(str | quotes);
    constexpr std::uint64_t top = 1ULL << 63;
    // A '[' or '-' in the last byte pairs with the first byte of the next block.
    const char next = e - p > 64 ? p[64] : '[';
    const std::uint64_t lbNext = (next == '[' || next == '=') ? top : 0;
    const std::uint64_t dashNext = next == '-' ? top : 0;
    const std::uint64_t opensLong = m.lb & (((m.lb | m.eq) >> 1) | lbNext);
    // Line comments (the `-- [n]` after list items) that end in this block and hold no
    // quote or backslash are cut out; any other comment sends the block the slow way.
    std::uint64_t starts = m.dash & (m.dash >> 1) & out;
    std::uint64_t code = out;
    bool plain = (m.dash & dashNext & out) == 0;
    while (plain && starts) {
      const int c = std::countr_zero(starts);
      const std::uint64_t lineEnds =
          c < 62 ? m.lf & (~0ULL << (c + 2)) : 0;  // only a line feed ends it
      if (!lineEnds || ((m.lb >> (c + 2)) & 1)) {
        plain = false;
        break;
      }
      const int n = std::countr_zero(lineEnds);
      const std::uint64_t region = (~0ULL << c) & ~(~0ULL << n);
      if ((m.dq | m.sq | m.bs) & region) {
        plain = false;
        break;
      }
      code &= ~region;
      starts &= ~0ULL << n;
    }
    plain = plain && ((m.sq | m.bs | opensLong) & code) == 0 && (m.nl & str) == 0;
    if (!plain) break;
    const std::uint64_t ob = m.ob & code, cb = m.cb & code;
    const int closes = bitCount(cb);
    if (depth > closes) {
      depth += bitCount(ob) - closes;
    } else {
      for (std::uint64_t both = ob | cb; both; both &= both - 1) {
        const int i = std::countr_zero(both);
        depth += ((ob >> i) & 1) ? 1 : -1;
        if (depth == 0) return p + i + 1;
      }
    }
    if (str & top) {
      if (quotes) opener = p + 63 - std::countl_zero(quotes);
      inString = true;
    } else {
      inString = false;
    }
    escapeCarry = carry;
    p += 64;
  }
  return inString ? opener : p;
}

#else

const char* skipPlainBlocks(const char* p, const char*, std::int64_t&) { return p; }

#endif

}  // namespace grimtally
