#include "parser/lua_parser.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/inline.h"
#include "base/strings.h"
#include "base/text.h"
#include "parser/byte_scan.h"
#include "parser/skip_blocks.h"

// The grammar this file reads, one rule per function below:
//   value   ::= string | longstring | number | 'true' | 'false' | 'nil' | table
//   table   ::= '{' { field [sep] } '}'
//   field   ::= '[' value ']' '=' value | Name '=' value | value
//   sep     ::= ',' | ';'
//   space   ::= { white | '--' comment }
// Tables nest on an explicit stack (open_), never on the call stack.

namespace grimtally {

const Error& errIncompleteSavedVariables() {
  static const Error e("incomplete or truncated SavedVariables file (WoW may still be saving)",
                       ErrorKind::Incomplete);
  return e;
}

namespace {

using namespace bytescan;

Error incomplete(std::string_view format) { return errIncompleteSavedVariables().wrap(format); }

constexpr TableTexts kTableTexts;  // the faults of a nested table

// The byte that `\x` stands for, x being no digit: a letter of a control character, a raw
// line end as a line feed, any other byte itself (the backslash dropped).
constexpr char escapedByte(char x) {
  switch (x) {
    case 'n':
    case '\n':
    case '\r':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    default:
      return x;
  }
}

}  // namespace

bool isIdentStart(unsigned char c) { return ascii::isAlpha(static_cast<char>(c)) || c == '_'; }
bool isIdentPart(unsigned char c) { return isIdentStart(c) || isDigit(c); }

namespace {

enum class LineMatch : std::uint8_t { No, Yes, More };

// Whether the line starting at `i` assigns a root table: its name, and the index of its
// brace. More: the line goes on past the bytes there are, which may decide it.
LineMatch rootAssignmentAt(std::string_view data, std::size_t i, bool atEnd, DBStart& out) {
  const std::size_t n = data.size();
  auto blank = [&](std::size_t k, bool lineEnds) {
    while (k < n && (data[k] == ' ' || data[k] == '\t' ||
                     (lineEnds && (data[k] == '\r' || data[k] == '\n'))))
      ++k;
    return k;
  };
  const std::size_t j = blank(i, false);
  std::string_view name;
  for (std::string_view candidate :
       {std::string_view("GrimtallyDB"), std::string_view("EmberhollowDB")}) {
    if (n - j >= candidate.size() && data.compare(j, candidate.size(), candidate) == 0) {
      name = candidate;
      break;
    }
    // Only the bytes there are can match: the rest may still come.
    if (!atEnd && n - j < candidate.size() && candidate.starts_with(data.substr(j)))
      return LineMatch::More;
  }
  if (name.empty()) return LineMatch::No;
  std::size_t k = blank(j + name.size(), false);
  if (k >= n) return atEnd ? LineMatch::No : LineMatch::More;
  if (data[k] != '=') return LineMatch::No;
  k = blank(k + 1, true);
  if (k >= n) return atEnd ? LineMatch::No : LineMatch::More;
  if (data[k] != '{') return LineMatch::No;
  out = DBStart{name, static_cast<std::int64_t>(k), true};
  return LineMatch::Yes;
}

}  // namespace

DBStart findDBStart(std::string_view data) {
  TextWindow whole(data);
  auto found = findDBStart(whole);
  return found ? *found : DBStart{};
}

// Every line start in order; the window keeps the line being decided, and from the first
// EmberhollowDB line on, since a GrimtallyDB line anywhere after it still wins.
Result<DBStart> findDBStart(TextWindow& window) {
  while (window.bytes().size() < 3 && !window.atEnd()) {  // room to see a byte order mark
    if (auto more = window.advance(0); !more) return fail(more.error());
  }
  std::string_view data = window.bytes();
  std::size_t i = (data.size() >= 3 && data.starts_with("\xEF\xBB\xBF")) ? 3 : 0;
  DBStart ember;
  std::int64_t emberLine = -1;   // the file offsets of the EmberhollowDB line kept
  std::int64_t emberBrace = -1;  // and of its brace
  bool atLineStart = true;
  auto moveOn = [&](std::size_t keepFrom) -> Result<bool> {
    std::size_t keep = keepFrom;
    if (emberLine >= 0)
      keep = std::min<std::size_t>(keep, static_cast<std::size_t>(emberLine - window.base()));
    const std::int64_t before = window.base();
    auto more = window.advance(keep);
    if (!more) return fail(more.error());
    const auto shift = static_cast<std::size_t>(window.base() - before);
    i -= shift;
    data = window.bytes();
    return *more;
  };
  for (;;) {
    if (atLineStart) {
      DBStart found;
      const LineMatch m = rootAssignmentAt(data, i, window.atEnd(), found);
      if (m == LineMatch::More) {
        auto more = moveOn(i);
        if (!more) return fail(more.error());
        continue;
      }
      if (m == LineMatch::Yes) {
        if (found.name == "GrimtallyDB") return found;
        if (!ember.found) {
          ember = found;
          emberLine = window.base() + static_cast<std::int64_t>(i);
          emberBrace = window.base() + found.brace;
        }
      }
    }
    if (i >= data.size() && window.atEnd()) break;
    const void* nl = std::memchr(data.data() + i, '\n', data.size() - i);
    if (nl) {
      i = static_cast<std::size_t>(static_cast<const char*>(nl) - data.data()) + 1;
      atLineStart = true;
      continue;
    }
    if (window.atEnd()) break;
    atLineStart = false;
    i = data.size();
    auto more = moveOn(i);
    if (!more) return fail(more.error());
  }
  if (ember.found) ember.brace = emberBrace - window.base();
  return ember;
}

// ---- Entry keys --------------------------------------------------------------------------

std::string_view EntryKey::text() const {
  if (form == Form::Name) return name;
  if (form == Form::Bracketed && value.kind == LuaKind::String) return value.stringView();
  return {};
}

bool EntryKey::mapKey(std::string_view& out) const {
  if (form == Form::Name) {
    out = name;
    return true;
  }
  if (form == Form::None) return false;
  switch (value.kind) {
    case LuaKind::Number:
      return false;
    case LuaKind::String:
      out = value.stringView();
      return true;
    case LuaKind::Boolean:
      out = value.boolean ? "true" : "false";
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

// ---- Cursor helpers ----------------------------------------------------------------------

Error luaParser::located(const char* p, Error e) const {
  const std::int64_t at = p - begin();
  return std::move(e).at(window_ ? window_->positionOf(base_ + at) : positionIn(data, at));
}

// The position is given only to the error that is returned: over a window, a rule that
// meets the window's end fails and runs again, and locating each of those failures counted
// the window's lines every time. (Figure: read + ParseSavedVariables.)
const char* luaParser::failAt(const char* p, Error e) {
  err_.emplace(std::move(e));
  failedAt_ = p;
  return nullptr;
}

Error luaParser::takeError() { return located(failedAt_, std::move(*err_)); }

const char* luaParser::expect(const char* p, char c, std::string_view missing) {
  return peek(p, c) ? p + 1 : failAt(p, incomplete(missing));
}

// Runs one rule from pos and moves pos past what it read.
template <typename Rule>
Status luaParser::run(Rule rule) {
  const char* p = rule(cursor());
  if (!p) return fail(takeError());
  pos = p - begin();
  return {};
}

luaParser::luaParser(TextWindow& window, std::int64_t start, LuaArena& arena)
    : luaParser(window.bytes(), start, arena) {
  window_ = &window;
  base_ = window.base();
}

void luaParser::rebind() {
  const std::int64_t at = base_ + pos;
  data = window_->bytes().data() ? window_->bytes() : std::string_view("");
  base_ = window_->base();
  end = static_cast<std::int64_t>(data.size());
  pos = at - base_;
}

namespace {
// How far past the end of what a rule read it may have looked (a number's next byte, the
// sixteen bytes of a digit run read at once): a rule that ends closer than this to the end
// of a window that the file goes on after may have decided on too little.
constexpr std::ptrdiff_t kLookahead = 64;
}  // namespace

// run() over a window: a rule that failed or ended near the window's end, or whose look
// ahead reached it, while the file goes on, runs again from the same byte once the window
// holds more. Only a rule's own bytes are kept, so a token that crosses the end is carried
// over and a record is parsed from one piece of memory.
template <typename Rule>
Status luaParser::runWhole(Rule rule) {
  for (;;) {
    sawLimit_ = false;
    const char* p = rule(cursor());
    const bool decided =
        !window_ || window_->atEnd() || (!sawLimit_ && limit() - (p ? p : failedAt_) >= kLookahead);
    if (decided) {
      if (!p) return fail(takeError());
      pos = p - begin();
      return {};
    }
    if (auto more = window_->advance(static_cast<std::size_t>(pos)); !more)
      return fail(more.error());
    rebind();
  }
}

std::int64_t luaParser::matchLongBracketOpen(std::int64_t at) const {
  return longBracketLevel(begin() + at);
}

// The level n of '[' '='*n '[' when its first '[' stands just before p, or -1.
std::int64_t luaParser::longBracketLevel(const char* p) const {
  const char* q = p;
  while (q < limit() && *q == '=') ++q;
  if (q >= limit()) sawLimit_ = true;
  return q < limit() && *q == '[' ? q - p : -1;
}

// ---- space ::= { white | '--' comment } --------------------------------------------------

// The single spaces around '=' cost a test or two here; comments take the call.
GRIMTALLY_ALWAYS_INLINE const char* luaParser::space(const char* p) {
  p = skipWhite(p, limit());
  if (limit() - p < 2 || p[0] != '-' || p[1] != '-') return p;
  return spaceWithComments(p);
}

const char* luaParser::spaceWithComments(const char* p) {
  const char* e = limit();
  for (;;) {
    if (!(p = comment(p))) return nullptr;
    p = skipWhite(p, e);
    if (e - p < 2 || p[0] != '-' || p[1] != '-') return p;
  }
}

// comment ::= '--' longbracket | '--' { any byte but a line feed }
const char* luaParser::comment(const char* p) {
  p += 2;
  if (peek(p, '[')) {
    if (const std::int64_t level = longBracketLevel(p + 1); level >= 0)
      return longBracketBody(p + level + 2, level);
  }
  const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(limit() - p));
  return nl ? static_cast<const char*>(nl) : limit();
}

// The rest of a long bracket of `level` after its opener, up to past ']' '='*level ']'.
// One search for ']' with a check of the level behind it.
const char* luaParser::longBracketBody(const char* p, std::int64_t level) {
  const char* e = limit();
  for (p = std::min(p, e);;) {
    p = static_cast<const char*>(std::memchr(p, ']', static_cast<std::size_t>(e - p)));
    if (!p) return failAt(e, incomplete("%w: unclosed long bracket"));
    const char* q = p + 1;
    while (q < e && *q == '=' && q - p - 1 < level) ++q;
    if (q - p - 1 == level && q < e && *q == ']') return q + 1;
    ++p;
  }
}

// longstring ::= '[' '='*n '[' [newline] { any } ']' '='*n ']'   (p on the first '[')
const char* luaParser::longString(const char* p, std::int64_t level, std::string_view& out) {
  const char* e = limit();
  p += level + 2;
  if (e - p >= 2 && p[0] == '\r' && p[1] == '\n') {
    p += 2;
  } else if (p < e && *p == '\n') {
    ++p;
  }
  const char* start = p;
  if (!(p = longBracketBody(p, level))) return nullptr;
  out = std::string_view(start, static_cast<std::size_t>(p - level - 2 - start));
  return p;
}

// ---- string ::= '"' { char | escape } '"' | "'" { char | escape } "'" ---------------------

const char* luaParser::quoted(const char* p, std::string_view* out) {
  const char* e = limit();
  const char delim = *p;
  const char* start = p + 1;
  // Most strings hold no escape: they stay views into the file.
  const char stops[] = {delim, '\\', '\n', '\r'};
  p = findAny(start, e, stops);
  if (p == e) return failAt(e, incomplete("%w: unclosed string"));
  if (*p == delim) {
    if (out) *out = std::string_view(start, static_cast<std::size_t>(p - start));
    return p + 1;
  }
  if (*p != '\\') return failAt(p, incomplete("%w: unescaped newline inside string"));
  if (!out) {
    // Passing over: the escapes need no decoding, only the line-end rules.
    while (p < e) {
      if (*p == delim) return p + 1;
      if (*p != '\\') return failAt(p, incomplete("%w: unescaped newline inside string"));
      if (p + 1 >= e) return failAt(p, incomplete("%w: unterminated string escape"));
      p += (p[1] == '\r' && p + 2 < e && p[2] == '\n') ? 3 : 2;
      p = findAny(p, e, stops);
    }
    return failAt(e, incomplete("%w: unclosed string"));
  }
  return decodedString(start, p, out);
}

// The rest of a quoted string from p, its first escape, decoded into the arena.
const char* luaParser::decodedString(const char* start, const char* p, std::string_view* out) {
  const char* e = limit();
  const char delim = start[-1];
  const char stops[] = {delim, '\\', '\n', '\r'};
  decoded_.assign(start, static_cast<std::size_t>(p - start));
  while (p < e) {
    const char c = *p;
    if (c == delim) {
      *out = arena_->copyString(decoded_);
      return p + 1;
    }
    if (c == '\n' || c == '\r') return failAt(p, incomplete("%w: unescaped newline inside string"));
    if (c != '\\') {
      const char* run = findAny(p, e, stops);
      decoded_.append(p, static_cast<std::size_t>(run - p));
      p = run;
      continue;
    }
    if (p + 1 >= e) return failAt(p, incomplete("%w: unterminated string escape"));
    const char x = p[1];
    p += 2;
    if (isDigit(static_cast<unsigned char>(x))) {
      // A decimal escape: up to three digits, taken modulo 256.
      int v = x - '0';
      for (int k = 0; k < 2 && p < e && isDigit(static_cast<unsigned char>(*p)); ++k, ++p)
        v = v * 10 + (*p - '0');
      decoded_.push_back(static_cast<char>(v % 256));
    } else {
      if (x == '\r' && p < e && *p == '\n') ++p;  // an escaped CR LF is one line feed
      decoded_.push_back(escapedByte(x));
    }
  }
  return failAt(e, incomplete("%w: unclosed string"));
}

// ---- number ::= ['-'] ( '0x' hexdigits | digits ['.' digits] [exponent] ) ---------------

const char* luaParser::numeral(const char* p, double& out) {
  const char* e = limit();
  const char* start = p;
  if (p < e && *p == '-') ++p;
  if (e - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    const char* digits = p;
    while (p < e && ascii::isHexDigit(*p)) ++p;
    if (p == digits) return failAt(p, incomplete("%w: malformed hex number"));
    std::uint64_t u = 0;
    if (std::from_chars(digits, p, u, 16).ec != std::errc()) {
      std::string_view literal(start, static_cast<std::size_t>(p - start));
      return failAt(start, Error(cat("malformed hex number ", quote(shortenText(literal, 64)),
                                     ": value out of range for 64 bits")));
    }
    out = *start == '-' ? -static_cast<double>(u) : static_cast<double>(u);
    return p;
  }
  const char* intStart = p;
  std::uint64_t whole = 0;
  while (p < e && isDigit(static_cast<unsigned char>(*p))) {
    whole = whole * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  std::int64_t count = p - intStart;
  std::int64_t fracDigits = 0;
  bool exponent = false;
  if (p < e && *p == '.') {
    const char* frac = ++p;
    while (p < e && isDigit(static_cast<unsigned char>(*p))) {
      whole = whole * 10 + static_cast<std::uint64_t>(*p - '0');
      ++p;
    }
    fracDigits = p - frac;
    count += fracDigits;
  }
  if (count == 0) return failAt(p, incomplete("%w: malformed number"));
  if (p < e && (*p == 'e' || *p == 'E')) {
    exponent = true;
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    const char* exp = p;
    while (p < e && isDigit(static_cast<unsigned char>(*p))) ++p;
    if (p == exp) return failAt(p, incomplete("%w: malformed exponent"));
  }
  // Up to 19 digits the digits fit the accumulator. An integer's conversion rounds to
  // nearest; so does one division when both the digits (at most 2^53) and the power of
  // ten (at most 10^22) are exact doubles. (Figure: whole-root parse.)
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (!exponent && count <= 19 &&
      (fracDigits == 0 || (whole <= (std::uint64_t{1} << 53) && fracDigits <= 22))) {
    const double v = static_cast<double>(whole) / kPow10[fracDigits];
    out = *start == '-' ? -v : v;
    return p;
  }
  if (std::from_chars(start, p, out).ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an error.
    std::string text(start, static_cast<std::size_t>(p - start));
    out = std::strtod(text.c_str(), nullptr);
    if (std::isinf(out))
      return failAt(start, Error(cat("malformed number: parsing ", quote(shortenText(text, 64)),
                                     ": value out of range")));
  }
  return p;
}

// The word at p when no identifier byte follows it: past it, or nullptr.
const char* luaParser::keyword(const char* p, std::string_view word) const {
  const auto n = static_cast<std::ptrdiff_t>(word.size());
  if (limit() - p < n || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
  if (limit() - p > n && isIdentPart(static_cast<unsigned char>(p[n]))) return nullptr;
  return p + n;
}

// Name '=' (not '=='), with only spaces and tabs between: past the '=', or nullptr.
const char* luaParser::identKey(const char* p, std::string_view& name) const {
  const char* e = limit();
  if (p >= e || !isIdentStart(static_cast<unsigned char>(*p))) return nullptr;
  const char* i = p + 1;
  while (i < e && isIdentPart(static_cast<unsigned char>(*i))) ++i;
  const char* j = i;
  while (j < e && (*j == ' ' || *j == '\t')) ++j;
  if (j + 1 >= e) sawLimit_ = true;
  if (j >= e || *j != '=' || (j + 1 < e && j[1] == '=')) return nullptr;
  name = std::string_view(p, static_cast<std::size_t>(i - p));
  return j + 1;
}

bool luaParser::matchKeyword(std::string_view word) {
  const char* p = keyword(cursor(), word);
  if (p) pos = p - begin();
  return p != nullptr;
}

bool luaParser::matchIdentKey(std::string_view& name) {
  name = {};
  const char* p = identKey(cursor(), name);
  if (p) pos = p - begin();
  return p != nullptr;
}

// ---- value ::= string | longstring | number | 'true' | 'false' | 'nil' -------------------
// (a table, the one value that nests, is read by table())

const char* luaParser::scalar(const char* p, LuaValue& out) {
  const char* e = limit();
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c == '"' || c == '\'') {
    std::string_view s;
    if (!(p = quoted(p, &s))) return nullptr;
    out = LuaValue::string(s);
    return p;
  }
  if (c == '-' || isDigit(c) ||
      (c == '.' && p + 1 < e && isDigit(static_cast<unsigned char>(p[1])))) {
    double n;
    if (!(p = numeral(p, n))) return nullptr;
    out = LuaValue::number(n);
    return p;
  }
  if (c == '[') {
    if (const std::int64_t level = longBracketLevel(p + 1); level >= 0) {
      std::string_view s;
      if (!(p = longString(p, level, s))) return nullptr;
      out = LuaValue::string(s);
      return p;
    }
  }
  if (const char* q = keyword(p, "true")) {
    out = LuaValue::boolean_(true);
    return q;
  }
  if (const char* q = keyword(p, "false")) {
    out = LuaValue::boolean_(false);
    return q;
  }
  if (const char* q = keyword(p, "nil")) {
    out = LuaValue::nil();
    return q;
  }
  return failAt(p, incomplete(cat("%w: unexpected token near byte ", base_ + (p - begin()))));
}

// ---- table ::= '{' { field [sep] } '}' ------------------------------------------------------

// Reads from just past a '{' to just past its '}'. A table met as a value is pushed on
// open_ and its entries are read by this same loop; its `waiting` field is the entry of
// the table below that the table becomes the value of when it closes.
const char* luaParser::table(const char* p, const luaTable*& out) {
  const std::size_t base = open_.size();
  openTable({});
  for (;;) {
    if (!(p = space(p))) return abandon(base);
    if (p == limit()) {
      failAt(p, incomplete("%w: unclosed table"));
      return abandon(base);
    }
    Field f;
    LuaValueWords v;
    bool opened = false;  // the value is a table constructor, now open
    if (*p == '}') {
      const luaTable* done = closeInnermost(f);
      ++p;
      if (open_.size() == base) {
        out = done;
        return p;
      }
      v = LuaValueWords::table(done);
      // A table that was a bracketed key: the entry's value is still to come.
      if (f.slot == Slot::BracketKey &&
          !((p = keyRead(p, f, v)) && (p = fieldValue(p, f, v, opened))))
        return abandon(base);
    } else if (!(p = fieldKey(p, f, kTableTexts)) || !(p = fieldValue(p, f, v, opened))) {
      return abandon(base);
    }
    if (opened) continue;  // its entries come next; the field is stored when it closes
    store(f, v);
    if (!(p = separator(p))) return abandon(base);
  }
}

// The value of field f, its key read: for a bracketed key first the key, then ']' '=' and
// the value. A '{' opens a table for the field instead (opened); any other value lands in v.
GRIMTALLY_ALWAYS_INLINE const char* luaParser::fieldValue(const char* p, Field& f, LuaValueWords& v,
                                                          bool& opened) {
  for (;;) {
    if (!(p = space(p))) return nullptr;
    if (p == limit()) return failAt(p, errIncompleteSavedVariables());
    if (*p == '{') {
      openTable(f);
      opened = true;
      return p + 1;
    }
    if (!(p = plainOrScalar(p, v))) return nullptr;
    if (f.slot != Slot::BracketKey) return p;
    if (!(p = keyRead(p, f, v))) return nullptr;
  }
}

// A value but a table: the plain string or small integer of most entries without a call.
// (Figure: whole-root parse.)
GRIMTALLY_ALWAYS_INLINE const char* luaParser::plainOrScalar(const char* p, LuaValueWords& v) {
  std::string_view text;
  const char* q;
  if (*p == '"' && (q = plainString(p, limit(), text))) {
    v = LuaValueWords::string(text);
    return q;
  }
  if ((q = plainInteger(p, limit(), v))) return q;
  LuaValue other;  // v stays out of memory when only this copy has its address taken
  if (!(p = scalar(p, other))) return nullptr;
  v = LuaValueWords::of(other);
  return p;
}

// The key of a bracketed field is read: past ']' '=', f waits for the value.
GRIMTALLY_ALWAYS_INLINE const char* luaParser::keyRead(const char* p, Field& f, LuaValueWords key) {
  f.key = key.value();
  f.slot = Slot::BracketValue;
  return bracketClose(p, kTableTexts);
}

// Closes the innermost open table; `waiting` gets the entry it is the value of.
const luaTable* luaParser::closeInnermost(Field& waiting) {
  const luaTable* t = closeTable(open_.back());
  waiting = open_.back().waiting;
  open_.pop_back();
  return t;
}

// field ::= '[' value ']' '=' value | Name '=' value | value
// Reads what stands before the field's value and says in f where the value goes.
GRIMTALLY_ALWAYS_INLINE const char* luaParser::fieldKey(const char* p, Field& f,
                                                        const TableTexts& texts) {
  const char* e = limit();
  const char* q;
  // The `["name"] = ` of nearly every line, in one go. (Figure: whole-root parse.)
  if (p[0] == '[' && e - p > 2 && p[1] == '"' && (q = plainString(p + 1, e, f.name)) &&
      e - q >= 2 && q[0] == ']' && (q[1] == '=' || (q[1] == ' ' && e - q >= 3 && q[2] == '='))) {
    f.slot = Slot::Named;
    return q[1] == '=' ? q + 2 : q + 3;
  }
  if (*p == '[' && longBracketLevel(p + 1) < 0) {
    ++p;
    f.slot = Slot::BracketKey;
    // A quoted key goes straight into a Named entry, which is where store() would put it.
    if (p < e && (*p == '"' || *p == '\'')) {
      if (!(p = quoted(p, &f.name)) || !(p = bracketClose(p, texts))) return nullptr;
      f.slot = Slot::Named;
    }
    return p;
  }
  if ((q = identKey(p, f.name))) {
    f.slot = Slot::Named;
    return q;
  }
  return p;
}

// After a bracketed key: ']' '='.
GRIMTALLY_ALWAYS_INLINE const char* luaParser::bracketClose(const char* p,
                                                            const TableTexts& texts) {
  if (!(p = space(p)) || !(p = expect(p, ']', texts.missingBracket)) || !(p = space(p)))
    return nullptr;
  return expect(p, '=', texts.missingEquals);
}

// sep ::= ',' | ';'   (optional; the comma right after a value costs one test)
GRIMTALLY_ALWAYS_INLINE const char* luaParser::separator(const char* p) {
  if (peek(p, ',')) return p + 1;
  if (!(p = space(p))) return nullptr;
  return peek(p, ';') ? p + 1 : accept(p, ',');
}

GRIMTALLY_ALWAYS_INLINE void luaParser::openTable(const Field& waiting) {
  open_.push_back({arrayScratch_.size(), mapScratch_.size(), numScratch_.size(), waiting});
}

// Drops every table opened since `base`, after a failure.
const char* luaParser::abandon(std::size_t base) {
  const OpenTable& outer = open_[base];
  arrayScratch_.resize(outer.arrayFrom);
  mapScratch_.resize(outer.mapFrom);
  numScratch_.resize(outer.numFrom);
  open_.resize(base);
  return nullptr;
}

GRIMTALLY_ALWAYS_INLINE void luaParser::pushMap(std::string_view key, LuaValueWords value) {
  // Field by field: a braced temporary is built on the stack in pieces and then read back
  // whole, which stalls the store forwarding on every entry. (Figure: whole-root parse.)
  MapScratch& m = mapScratch_.emplace_back();
  m.prefix = keyPrefix(key, begin(), limit());
  m.entry.assign(key, value, *arena_);
}

// Puts an entry of the innermost open table where the value model places it.
GRIMTALLY_ALWAYS_INLINE void luaParser::store(const Field& f, LuaValueWords v) {
  if (f.slot == Slot::Named) {
    pushMap(f.name, v);
  } else if (f.slot == Slot::Positional) {
    v.storeTo(arrayScratch_.emplace_back());
  } else {
    storeBracketed(f.key, v);
  }
}

// [key] = v: under the key's Map text, or at a position, or in NumMap under floor(key).
void luaParser::storeBracketed(const LuaValue& key, LuaValueWords v) {
  const EntryKey entry{EntryKey::Form::Bracketed, {}, key};
  if (std::string_view name; entry.mapKey(name)) {
    pushMap(name, v);
    return;
  }
  const std::int64_t k = floorToInt64(key.num);
  const auto next = static_cast<std::int64_t>(arrayScratch_.size() - open_.back().arrayFrom) + 1;
  if (key.num == static_cast<double>(k) && k == next) {
    v.storeTo(arrayScratch_.emplace_back());
  } else {
    numScratch_.push_back({{k, v.value()}, numScratch_.size()});
  }
}

namespace {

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

// ---- skipValue: one value passed over without building it ----------------------------------

const char* luaParser::skipped(const char* p) {
  if (!(p = space(p))) return nullptr;
  const char* e = limit();
  if (p == e) return failAt(p, errIncompleteSavedVariables());
  if (*p == '"' || *p == '\'') return quoted(p, nullptr);
  if (*p == '[') {
    if (const std::int64_t level = longBracketLevel(p + 1); level >= 0)
      return longBracketBody(p + level + 2, level);
  }
  if (*p == '{') return skippedTable(p + 1);
  // Anything else runs to the next separator, closing brace, line end or comment, unchecked.
  const char* start = p;
  while (p < e && *p != ',' && *p != ';' && *p != '}' && *p != '\n' && *p != '\r' &&
         !(*p == '-' && p + 1 < e && p[1] == '-'))
    ++p;
  return p == start ? failAt(p, errIncompleteSavedVariables()) : p;
}

// A table's body up to past its matching '}': plain stretches 64 bytes at a time, the rest
// one special byte at a time. (Figure: ParseSavedVariables on flat-50mb.)
const char* luaParser::skippedTable(const char* p) {
  const char* e = limit();
  std::int64_t depth = 1;
  for (;;) {
    p = skipPlainBlocks(p, e, depth);
    if (depth == 0) return p;
    const char* until = e - p > 64 ? p + 64 : e;
    if (!(p = skippedSpecials(p, until, depth))) return nullptr;
    if (depth == 0) return p;
    if (p >= e) return failAt(e, incomplete("%w: unclosed table"));
  }
}

// Passes the specials (quotes, comments, long brackets, braces) of a skipped table one at a
// time while it is open and p is before `until`.
const char* luaParser::skippedSpecials(const char* p, const char* until, std::int64_t& depth) {
  const char* e = limit();
  static constexpr char kStops[] = {'"', '\'', '-', '[', '{', '}'};
  while (depth > 0 && p < until) {
    p = findAny(p, e, kStops);
    if (p == e) break;
    switch (*p) {
      case '"':
      case '\'':
        if (!(p = quoted(p, nullptr))) return nullptr;
        break;
      case '-':
        if (p + 1 < e && p[1] == '-') {
          if (!(p = comment(p))) return nullptr;
        } else {
          ++p;
        }
        break;
      case '[':
        if (const std::int64_t level = longBracketLevel(p + 1); level >= 0) {
          if (!(p = longBracketBody(p + level + 2, level))) return nullptr;
        } else {
          ++p;
        }
        break;
      case '{':
        ++depth;
        ++p;
        break;
      default:  // '}'
        --depth;
        ++p;
        break;
    }
  }
  return p;
}

// ---- The operations ------------------------------------------------------------------------

Status luaParser::skipWS() {
  return runWhole([this](const char* p) { return space(p); });
}

Status luaParser::skipLongBracket(std::int64_t level) {
  return runWhole([&](const char* p) { return longBracketBody(p, level); });
}

Result<std::string_view> luaParser::parseLongString(std::int64_t level) {
  std::string_view s;
  if (auto r = runWhole([&](const char* p) { return longString(p, level, s); }); !r)
    return fail(r.error());
  return s;
}

Result<std::string_view> luaParser::parseString() {
  std::string_view s;
  if (auto r = runWhole([&](const char* p) { return quoted(p, &s); }); !r) return fail(r.error());
  return s;
}

Result<double> luaParser::parseNumber() {
  double d = 0;
  if (auto r = runWhole([&](const char* p) { return numeral(p, d); }); !r) return fail(r.error());
  return d;
}

// value ::= table | any other value
const char* luaParser::value(const char* p, LuaValue& out) {
  if (!(p = space(p))) return nullptr;
  if (p == limit()) return failAt(p, errIncompleteSavedVariables());
  if (*p != '{') return scalar(p, out);
  const luaTable* t = nullptr;
  if (!(p = table(p + 1, t))) return nullptr;
  out = LuaValue::tableValue(t);
  return p;
}

Result<LuaValue> luaParser::parseValue() {
  LuaValue v;
  if (auto r = runWhole([&](const char* p) { return value(p, v); }); !r) return fail(r.error());
  return v;
}

Result<const luaTable*> luaParser::parseTable() {
  const luaTable* t = nullptr;
  auto r = runWhole([&](const char* p) {
    return peek(p, '{') ? table(p + 1, t) : failAt(p, errIncompleteSavedVariables());
  });
  if (!r) return fail(r.error());
  return t;
}

Status luaParser::skipValue() {
  if (!window_) return run([this](const char* p) { return skipped(p); });
  // Over a window a skipped table is passed in pieces, however large: its depth is all that
  // carries from one window to the next.
  bool isTable = false;
  auto s = runWhole([&](const char* p) -> const char* {
    if (!(p = space(p))) return nullptr;
    isTable = p < limit() && *p == '{';
    return isTable ? p + 1 : skipped(p);
  });
  if (!s || !isTable) return s;
  return skipTableBody();
}

// A skipped table's body from pos (past its '{') to past its '}', over a window. The fast
// scans run up to a little before the window's end; a special that reaches the end runs
// again from its first byte once the window holds more.
Status luaParser::skipTableBody() {
  std::int64_t depth = 1;
  static constexpr char kStops[] = {'"', '\'', '-', '[', '{', '}'};
  for (;;) {
    const bool more = !window_->atEnd();
    const char* e = limit();
    const char* p = cursor();
    const char* safe = more ? e - std::min<std::ptrdiff_t>(e - p, kLookahead) : e;
    bool needMore = false;
    while (depth > 0 && !needMore) {
      p = skipPlainBlocks(p, safe, depth);
      if (depth == 0) break;
      const char* until = safe - p > 64 ? p + 64 : safe;
      while (depth > 0 && p < until) {
        const char* q = findAny(p, until, kStops);
        if (q == until) {
          p = q;
          break;
        }
        sawLimit_ = false;
        const std::int64_t depthAtQ = depth;
        const char* r = skippedSpecials(q, q + 1, depth);
        if (!r && (!more || (e - failedAt_ >= kLookahead && !sawLimit_))) return fail(takeError());
        if (!r || (more && (e - r < kLookahead || sawLimit_))) {
          needMore = true;  // from the special's first byte, with its depth as before it
          depth = depthAtQ;
          p = q;
          break;
        }
        p = r;
      }
      if (p >= safe) {
        needMore = more;
        break;
      }
    }
    pos = p - begin();
    if (depth == 0) return {};
    if (!more) return fail(located(e, incomplete("%w: unclosed table")));
    if (auto got = window_->advance(static_cast<std::size_t>(pos)); !got) return fail(got.error());
    rebind();
  }
}

// The entry list of a table read one entry at a time (the root table, and tables too large
// to hold whole): the same field rule, with the value left to `read`. The key's text is
// copied first: over a window, reading the value may move the window.
Status luaParser::readEntries(const EntryReader& read, const TableTexts& texts) {
  std::string keyText;
  for (;;) {
    bool closed = false;
    Field f;
    LuaValue bracketKey;
    auto s = runWhole([&](const char* p) -> const char* {
      if (!(p = space(p))) return nullptr;
      if (p == limit()) return failAt(p, incomplete(texts.unclosed));
      if ((closed = *p == '}')) return p + 1;
      f = Field{};
      if (!(p = fieldKey(p, f, texts))) return nullptr;
      if (f.slot != Slot::BracketKey) return p;
      if (!(p = value(p, bracketKey))) return nullptr;
      return bracketClose(p, texts);
    });
    if (!s) return s;
    if (closed) return {};
    EntryKey key;
    if (f.slot == Slot::Named) {
      keyText.assign(f.name);
      key = {EntryKey::Form::Name, keyText, {}};
    } else if (f.slot == Slot::BracketKey) {
      if (bracketKey.kind == LuaKind::String) {
        keyText.assign(bracketKey.stringView());
        bracketKey = LuaValue::string(keyText);
      }
      key = {EntryKey::Form::Bracketed, {}, bracketKey};
    }
    if (auto r = read(key, *this); !r) return r;
    if (auto r = runWhole([this](const char* p) { return separator(p); }); !r) return r;
  }
}

Result<bool> luaParser::readTableEntries(const EntryReader& read, const TableTexts& texts) {
  bool isTable = false;
  auto s = runWhole([&](const char* p) -> const char* {
    if (!(p = space(p))) return nullptr;
    if (p == limit()) return failAt(p, errIncompleteSavedVariables());
    isTable = *p == '{';
    return isTable ? p + 1 : p;
  });
  if (!s) return fail(s.error());
  if (!isTable) {
    if (auto v = parseValue(); !v) return fail(v.error());
    return false;
  }
  if (auto r = readEntries(read, texts); !r) return fail(r.error());
  return true;
}

Result<LuaDocument> parseLuaValueText(std::string_view text) {
  LuaDocument doc;
  doc.arena = std::make_unique<LuaArena>();
  const std::string_view own = doc.arena->copyString(text);
  luaParser p(own, 0, *doc.arena);
  auto v = p.parseValue();
  if (!v) return fail(v.error());
  if (auto s = p.skipWS(); !s) return fail(s.error());
  if (!p.atEnd())
    return fail(
        incomplete(cat("%w: unexpected token near byte ", p.offset())).at(positionIn(own, p.pos)));
  doc.value = *v;
  return doc;
}

}  // namespace grimtally
