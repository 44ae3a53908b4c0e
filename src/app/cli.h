#pragma once
// The entry point: flags, start-up in order, then the single pass or the service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grimtally {

inline constexpr int kDefaultPort = 47821;

struct Flags {
  bool Background = false;
  bool NoBrowser = false;
  bool NoTray = false;
  int Port = kDefaultPort;
  bool Once = false;
  bool Force = false;
  bool Version = false;
};

struct FlagParse {
  enum class Outcome { Run, Help, Bad };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string errorLine;  // for Bad: the one line printed before the usage
};

// `args` are the arguments after the program's own name.
FlagParse parseFlags(const std::vector<std::string>& args);
// "Usage of <program>:" and one entry per flag, alphabetically.
std::string usageText(std::string_view program);

// Integer literal rules of the flag (decimal, 0x/0b/0o or leading-0 octal, sign,
// underscores between digits); the error is "parse error" or "value out of range".
Result<std::int64_t> parseIntLiteral(std::string_view s);
std::optional<bool> parseBoolValue(std::string_view s);

int runMain(int argc, char** argv);

}  // namespace grimtally
