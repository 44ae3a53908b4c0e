// Parses arbitrary command lines (arguments split at NUL bytes) and integer literals. What
// must hold: a bad line always names its problem and a good one never does; every spelling
// of a number that the flag accepts (decimal, 0x/0o/0b and leading-zero octal, a sign,
// underscores between digits) reads back as that number; a plain decimal reads as the
// standard conversion reads it; `--port=V` and `--port V` agree; a boolean flag takes
// exactly the values parseBoolValue takes.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "fuzz_checks.h"

using namespace grimtally;
using grimtally::fuzz::check;

namespace {

std::string inBase(std::uint64_t u, unsigned base, bool underscores) {
  if (u == 0) return "0";
  std::string digits;
  for (; u != 0; u /= base) digits.insert(digits.begin(), "0123456789abcdef"[u % base]);
  if (!underscores) return digits;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && i % 3 == 0) out.push_back('_');
    out.push_back(digits[i]);
  }
  return out;
}

void checkSpellings(std::int64_t n, bool underscores) {
  const bool neg = n < 0;
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string sign = neg ? "-" : "";
  const std::string forms[] = {
      sign + inBase(mag, 10, underscores),        sign + "0x" + inBase(mag, 16, underscores),
      sign + "0X" + inBase(mag, 16, false),       sign + "0o" + inBase(mag, 8, underscores),
      sign + "0" + inBase(mag, 8, false),         sign + "0b" + inBase(mag, 2, underscores),
      (neg ? "-" : "+") + inBase(mag, 10, false),
  };
  for (const std::string& s : forms) {
    auto got = parseIntLiteral(s);
    check(got.has_value() && *got == n);
  }
  const bool fits = n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max();
  FlagParse p = parseFlags({"--port", forms[0]});
  check(fits ? p.outcome == FlagParse::Outcome::Run && p.flags.Port == n
             : p.outcome == FlagParse::Outcome::Bad &&
                   p.errorLine.ends_with(": value out of range"));
}

// A plain decimal (sign, digits, no leading zero) reads as std::from_chars reads it.
void checkDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return;
  for (char c : digits)
    if (c < '0' || c > '9') return;
  std::string plain(s[0] == '+' ? s.substr(1) : s);
  std::int64_t want = 0;
  auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), want);
  auto got = parseIntLiteral(s);
  if (ec == std::errc::result_out_of_range) {
    check(!got && got.error().text() == "value out of range");
  } else {
    check(ec == std::errc() && end == plain.data() + plain.size() && got && *got == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> args;
  for (std::size_t from = 0; from <= data.size();) {
    std::size_t to = data.find('\0', from);
    if (to == std::string_view::npos) to = data.size();
    args.emplace_back(data.substr(from, to - from));
    from = to + 1;
  }

  FlagParse p = parseFlags(args);
  check((p.outcome == FlagParse::Outcome::Bad) == !p.errorLine.empty());

  for (const std::string& a : args) {
    auto n = parseIntLiteral(a);
    if (n) checkSpellings(*n, a.find('_') != std::string::npos);
    checkDecimal(a);
    const FlagParse joined = parseFlags({"--port=" + a});
    const FlagParse apart = parseFlags({"--port", a});
    check(joined.outcome == apart.outcome && joined.flags.Port == apart.flags.Port &&
          joined.errorLine == apart.errorLine);
    const FlagParse b = parseFlags({"-once=" + a});
    check((b.outcome == FlagParse::Outcome::Run) == parseBoolValue(a).has_value());
    if (b.outcome == FlagParse::Outcome::Run) check(b.flags.Once == *parseBoolValue(a));
  }
  if (size >= 8) {
    std::int64_t n;
    std::memcpy(&n, bytes, sizeof n);
    checkSpellings(n, bytes[0] & 1);
  }
  return 0;
}
