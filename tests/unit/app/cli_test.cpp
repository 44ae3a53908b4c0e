/*
 * Checks the command-line layer with tables of input and expected result, from single values up to
 * whole argument lists and the usage text. The integer and boolean parsers are tested alone first.
 * The flag table then runs full argument lists through parseFlags, where the same error texts come
 * back inside a line that names the flag. Tables are walked by one loop each, so a new case is a
 * new row.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace grimtally {
namespace {

// The prefix picks the base: "0x1F" is 1*16+15 = 31, and a bare leading zero means octal, so "017"
// is 1*8+7 = 15 while "09" and "08080" fail on digits octal lacks. An underscore may stand between
// digits or right after the prefix, but not first, last or doubled.
TEST(ParseIntLiteral, Syntax) {
  // The lowest value has a magnitude one larger than the highest, so 9223372036854775808 must be
  // accepted with a minus sign and refused without it.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string in;
    std::optional<std::int64_t> want;  // nullopt: the error below
    std::string err;
  };
  const std::vector<Case> cases = {
      {"0", 0, ""},
      {"00", 0, ""},
      {"47821", 47821, ""},
      {"+5", 5, ""},
      {"-5", -5, ""},
      {"0x1F", 31, ""},
      {"0XbB", 187, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_17", 15, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775808", kMin, ""},
      {"-0x8000000000000000", kMin, ""},
      {"", std::nullopt, "parse error"},
      {"-", std::nullopt, "parse error"},
      {"+", std::nullopt, "parse error"},
      {"abc", std::nullopt, "parse error"},
      {"08080", std::nullopt, "parse error"},
      {"09", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"0b", std::nullopt, "parse error"},
      {"0b102", std::nullopt, "parse error"},
      {"0x1g", std::nullopt, "parse error"},
      {"1e3", std::nullopt, "parse error"},
      {" 1", std::nullopt, "parse error"},
      {"1 ", std::nullopt, "parse error"},
      {"--1", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"0x_", std::nullopt, "parse error"},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"-9223372036854775809", std::nullopt, "value out of range"},
      {"18446744073709551616", std::nullopt, "value out of range"},
      {"0x1_0000_0000_0000_0000", std::nullopt, "value out of range"},
      // Overflow is found before the bad character that follows it.
      {"99999999999999999999x", std::nullopt, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.in + "\"");
    auto got = parseIntLiteral(c.in);
    // This asks whether a value is expected, not whether it is nonzero: the row for "0" takes this
    // branch too.
    if (c.want) {
      // ASSERT, because the next line dereferences the result, which needs a value.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // The whole text is compared, since parseFlags ends its own error lines with these words.
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Only all-lower, all-upper and capitalised words pass, so "tRUE" is refused. Nothing is trimmed,
// and an empty text is no value rather than false.
TEST(ParseBoolValue, AcceptedSpellings) {
  struct Case {
    const char* in;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
      {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // An empty optional does not equal false, so a refused spelling cannot pass for a parsed
    // "false".
    EXPECT_EQ(parseBoolValue(c.in), c.want);
  }
}

// One or two dashes mean the same. Parsing ends at "--", at a lone "-" or at the first argument
// that is no flag, and what follows is not looked at, not even for errors.
TEST(ParseFlags, Table) {
  using O = FlagParse::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string line;  // for Bad
    Flags want;        // for Run
  };
  // Applies the given setters in turn to default Flags, so f() is the defaults and f(once, force)
  // differs from them in two fields.
  auto f = [](auto&&... set) {
    Flags fl;
    (set(fl), ...);
    return fl;
  };
  auto once = [](Flags& fl) { fl.Once = true; };
  auto force = [](Flags& fl) { fl.Force = true; };
  auto bg = [](Flags& fl) { fl.Background = true; };
  auto nob = [](Flags& fl) { fl.NoBrowser = true; };
  auto notray = [](Flags& fl) { fl.NoTray = true; };
  auto ver = [](Flags& fl) { fl.Version = true; };
  // Returns a setter that holds p by value, because the parameter is gone by the time f calls the
  // setter.
  auto port = [](int p) { return [p](Flags& fl) { fl.Port = p; }; };
  // Port takes the next argument whatever it looks like, so {"--port", "--once"} fails on the
  // value "--once". 4294967296 is 2^32: it fits the 64-bit literal parser but is still out of
  // range for the flag. Order decides between help and error: "-h" before "--bogus" gives Help,
  // "--bogus" before "--help" gives Bad.
  const std::vector<Case> cases = {
      {{}, O::Run, "", f()},
      {{"--once"}, O::Run, "", f(once)},
      {{"-once"}, O::Run, "", f(once)},
      {{"--once", "--force", "--background", "--no-browser"}, O::Run, "", f(once, force, bg, nob)},
      {{"-version", "--once"}, O::Run, "", f(ver, once)},
      {{"--background", "--no-tray"}, O::Run, "", f(bg, notray)},
      {{"--no-tray=false"}, O::Run, "", f()},
      {{"--port=48000"}, O::Run, "", f(port(48000))},
      {{"--port", "48000"}, O::Run, "", f(port(48000))},
      {{"-port", "0x10"}, O::Run, "", f(port(16))},
      {{"--port=0"}, O::Run, "", f(port(0))},
      {{"--port=1", "--port=2"}, O::Run, "", f(port(2))},
      {{"--once", "--once=false"}, O::Run, "", f()},
      {{"--once=T", "--force=0"}, O::Run, "", f(once)},
      // A boolean never takes the next argument: "false" is the first non-flag.
      {{"--once", "false", "--force"}, O::Run, "", f(once)},
      {{"extra", "--once"}, O::Run, "", f()},
      {{"--", "--once"}, O::Run, "", f()},
      {{"-", "--once"}, O::Run, "", f()},
      {{"--once", "--", "--port=x"}, O::Run, "", f(once)},
      {{"-h"}, O::Help, "", f()},
      {{"--help"}, O::Help, "", f()},
      {{"-help=1"}, O::Help, "", f()},
      {{"--h"}, O::Help, "", f()},
      {{"--once", "-h", "--bogus"}, O::Help, "", f()},
      {{"--bogus"}, O::Bad, "flag provided but not defined: -bogus", f()},
      {{"-Once"}, O::Bad, "flag provided but not defined: -Once", f()},
      {{"--bogus=1"}, O::Bad, "flag provided but not defined: -bogus", f()},
      {{"---x"}, O::Bad, "bad flag syntax: ---x", f()},
      {{"-=x"}, O::Bad, "bad flag syntax: -=x", f()},
      {{"--=x"}, O::Bad, "bad flag syntax: --=x", f()},
      {{"--port=abc"}, O::Bad, "invalid value \"abc\" for flag -port: parse error", f()},
      {{"--port=08080"}, O::Bad, "invalid value \"08080\" for flag -port: parse error", f()},
      {{"--port="}, O::Bad, "invalid value \"\" for flag -port: parse error", f()},
      {{"--port", "--once"}, O::Bad, "invalid value \"--once\" for flag -port: parse error", f()},
      {{"--port=9223372036854775808"},
       O::Bad,
       "invalid value \"9223372036854775808\" for flag -port: value out of range",
       f()},
      {{"--port=4294967296"},
       O::Bad,
       "invalid value \"4294967296\" for flag -port: value out of range",
       f()},
      {{"--port=\"\t\x01"},
       O::Bad,
       "invalid value \"\\\"\\t\\x01\" for flag -port: parse error",
       f()},
      {{"--port"}, O::Bad, "flag needs an argument: -port", f()},
      {{"--once=maybe"}, O::Bad, "invalid boolean value \"maybe\" for -once: parse error", f()},
      {{"--force="}, O::Bad, "invalid boolean value \"\" for -force: parse error", f()},
      {{"--once", "--bogus", "--help"}, O::Bad, "flag provided but not defined: -bogus", f()},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets keep the argument borders visible: [--port][48000] and [--port=48000] are different
    // cases.
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    FlagParse got = parseFlags(c.args);
    ASSERT_EQ(got.outcome, c.outcome) << got.errorLine;
    // Compared for Run and Help as well, whose rows expect an empty line.
    EXPECT_EQ(got.errorLine, c.line);
    // In Help and Bad rows f() only fills the column; flags read before the stop, such as --once
    // ahead of -h, are not compared.
    if (c.outcome != O::Run) continue;
    EXPECT_EQ(got.flags.Once, c.want.Once);
    EXPECT_EQ(got.flags.Force, c.want.Force);
    EXPECT_EQ(got.flags.Background, c.want.Background);
    EXPECT_EQ(got.flags.NoBrowser, c.want.NoBrowser);
    EXPECT_EQ(got.flags.NoTray, c.want.NoTray);
    EXPECT_EQ(got.flags.Version, c.want.Version);
    EXPECT_EQ(got.flags.Port, c.want.Port);
  }
}

// The program path is printed as given, the flags stand in alphabetical order, and port alone
// shows a type and a default. Each description is indented by four spaces and a tab.
TEST(UsageText, ExactListing) {
  EXPECT_EQ(usageText("C:\\Apps\\grimtally.exe"),
            "Usage of C:\\Apps\\grimtally.exe:\n"
            "  -background\n"
            "    \tStart silently without opening the status page (used for login auto-start)\n"
            "  -force\n"
            "    \tWith --once, force a full sync ignoring local delta cache\n"
            "  -no-browser\n"
            "    \tDo not auto-open the status page in browser on startup\n"
            "  -no-tray\n"
            "    \tShow no notification-area icon and no desktop notices\n"
            "  -once\n"
            "    \tRun a single sync pass and exit\n"
            "  -port int\n"
            "    \tLocal status UI port (127.0.0.1 only) (default 47821)\n"
            "  -version\n"
            "    \tPrint version and exit\n");
}

}  // namespace
}  // namespace grimtally
