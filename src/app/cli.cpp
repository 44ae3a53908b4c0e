#include "app/cli.h"

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "app/service.h"
#include "base/ascii.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "syncer/client.h"
#include "watcher/watcher.h"

namespace grimtally {
namespace {

const Error kParseError("parse error");
const Error kRangeError("value out of range");

struct FlagDef {
  std::string_view name;
  std::string_view help;
  bool Flags::*boolField;  // null for --port
};

// Alphabetical, as the usage listing shows them.
constexpr FlagDef kFlags[] = {
    {"background", "Start silently without opening the status page (used for login auto-start)",
     &Flags::Background},
    {"force", "With --once, force a full sync ignoring local delta cache", &Flags::Force},
    {"no-browser", "Do not auto-open the status page in browser on startup", &Flags::NoBrowser},
    {"no-tray", "Show no notification-area icon and no desktop notices", &Flags::NoTray},
    {"once", "Run a single sync pass and exit", &Flags::Once},
    {"port", "Local status UI port (127.0.0.1 only)", nullptr},
    {"version", "Print version and exit", &Flags::Version},
};

const FlagDef* findFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Underscores only between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ascii::toLower(s[1]) == 'b' || ascii::toLower(s[1]) == 'o' || ascii::toLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ascii::toLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (ascii::isDigit(c) || (hex && ascii::isHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<std::uint64_t> parseUnsignedLiteral(std::string_view s) {
  if (s.empty()) return fail(kParseError);
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? ascii::toLower(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (ascii::isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (ascii::isAlpha(c)) {
      d = static_cast<unsigned>(ascii::toLower(c) - 'a' + 10);
    } else {
      return fail(kParseError);
    }
    if (d >= base) return fail(kParseError);
    // Overflow is reported as soon as it happens, before any later bad digit.
    if (n >= cutoff) return fail(kRangeError);
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n) return fail(kRangeError);
    n = n1;
  }
  if (underscores && !underscoreOK(whole)) return fail(kParseError);
  return n;
}

Status setBool(Flags& flags, const FlagDef& def, std::string_view value) {
  auto v = parseBoolValue(value);
  if (!v) return fail(kParseError);
  flags.*def.boolField = *v;
  return {};
}

}  // namespace

std::optional<bool> parseBoolValue(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE")
    return false;
  return std::nullopt;
}

Result<std::int64_t> parseIntLiteral(std::string_view s) {
  if (s.empty()) return fail(kParseError);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parseUnsignedLiteral(s);
  if (!u && u.error().text() != kRangeError.text()) return fail(u.error());
  constexpr std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!u || (!neg && *u >= cutoff) || (neg && *u > cutoff)) return fail(kRangeError);
  if (neg) return static_cast<std::int64_t>(0 - *u);
  return static_cast<std::int64_t>(*u);
}

std::string usageText(std::string_view program) {
  std::string out = cat("Usage of ", program, ":\n");
  for (const auto& f : kFlags) {
    out += cat("  -", f.name);
    if (!f.boolField) out += " int";
    out += cat("\n    \t", f.help);
    if (!f.boolField) out += cat(" (default ", kDefaultPort, ")");
    out += "\n";
  }
  return out;
}

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  auto bad = [&](std::string line) {
    r.outcome = FlagParse::Outcome::Bad;
    r.errorLine = std::move(line);
    return r;
  };
  for (std::size_t i = 0; i < args.size();) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad(cat("bad flag syntax: ", s));
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = findFlag(name);
    if (!def) {
      if (name == "help" || name == "h") {
        r.outcome = FlagParse::Outcome::Help;
        return r;
      }
      return bad(cat("flag provided but not defined: -", name));
    }
    if (def->boolField) {
      if (!setBool(r.flags, *def, hasValue ? value : "true")) {
        return bad(
            cat("invalid boolean value ", quote(value), " for -", name, ": ", kParseError.text()));
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return bad(cat("flag needs an argument: -", name));
      value = args[i++];
    }
    auto n = parseIntLiteral(value);
    if (n && (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())) {
      n = fail(kRangeError);
    }
    if (!n) {
      return bad(cat("invalid value ", quote(value), " for flag -", name, ": ", n.error().text()));
    }
    r.flags.Port = static_cast<int>(*n);
  }
  return r;
}

namespace {

// The single pass: one cycle under a three-minute limit, then its summary or its error.
// Why a file of the pass was not read, for the person who ran it; "" when it was.
std::string notReadReason(const WatchedFileInfo& f) {
  if (f.Status == FileStatus::WaitingSave && !f.Fault.empty()) {
    return cat("its text ends early or is malformed (", f.Fault,
               "); WoW may still be saving it, so a later pass reads it again");
  }
  if (f.Status == FileStatus::WaitingSave) {
    return "WoW was writing it during the pass; a later pass reads it again";
  }
  if (f.Status == FileStatus::Error && !f.Fault.empty()) return f.Fault;
  if (f.Status == FileStatus::Error && f.DBName.empty()) return f.LastError;
  return "";
}

int runOnce(Watcher& watcher, bool force) {
  Context ctx = Context::withTimeout(Context::background(), std::chrono::seconds(180));
  Status result = watcher.SyncCycle(ctx, force, true);
  ctx.cancel();
  // The exit status stays as it is (a file still being saved is no failure of the pass), but
  // whoever ran it hears which files were left out and why.
  const StatusSnapshot after = watcher.GetStatus();
  for (const WatchedFileInfo& f : after.Files) {
    if (f.NoPermission) {
      writeErr(cat(f.LastError, "\n"));
    } else if (std::string why = notReadReason(f); !why.empty()) {
      writeErr(cat("Could not read ", f.Path, ": ", why, "\n"));
    }
  }
  if (!after.DeniedFolders.empty()) {
    writeErr(cat(deniedFinding(after.DeniedFolders), "\n"));
  } else if (after.Files.empty() && !after.CustomWoWPath.empty()) {
    writeErr(cat(whyNothingAt(after.CustomWoWPath), "\n"));
  } else if (after.Files.empty()) {
    writeErr("No Grimtally SavedVariables file was found in the usual game folders\n");
  }
  if (!result) {
    writeErr(cat("Sync failed: ", result.error().text(), "\n"));
    return 1;
  }
  if (!after.StateSaveError.empty()) writeErr(cat(after.StateSaveError, "\n"));
  writeOut(cat("Done: ", after.LastSyncSummary, "\n"));
  return 0;
}

// The single pass ends the process, so its tens of thousands of digests need not be freed one
// by one at exit. The watcher stays reachable: leak checkers still see a leak anywhere else.
void keepUntilExit(std::shared_ptr<Watcher> watcher) {
  static auto* kept = new std::vector<std::shared_ptr<Watcher>>();
  kept->push_back(std::move(watcher));
}

int runMode(const std::string& dataDir, ConfigLoad loaded, SyncState state, const Flags& flags) {
  const Config& cfg = loaded.config;
  auto client = NewSyncClient(cfg.APIURL, cfg.APIKey);
  auto watcher = NewWatcher(dataDir, std::move(state), client, cfg);
  watcher->hooks.isAutoStartEnabled = [] { return IsAutoStartEnabled(); };
  watcher->writeLogTo(logFilePath(dataDir));
  watcher->reportConfigProblems(std::move(loaded.problems));
  if (flags.Once) {
    watcher->ShowsRows = false;
    const int code = runOnce(*watcher, flags.Force);
    keepUntilExit(std::move(watcher));
    return code;
  }
  return runService(dataDir, watcher, flags.Port, flags.Background, flags.NoBrowser, !flags.NoTray);
}

}  // namespace

int runMain(int argc, char** argv) {
  prepareProcess();
  const CommandLine started = commandLine(argc, argv);
  const std::string& program = started.program;

  FlagParse parsed = parseFlags(started.args);
  if (parsed.outcome == FlagParse::Outcome::Help) {
    writeErr(usageText(program));
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::Bad) {
    writeErr(cat(parsed.errorLine, "\n", usageText(program)));
    return 2;
  }
  const Flags& flags = parsed.flags;

  if (flags.Version) {
    writeOut(cat("Grimtally AutoSync v", kVersion, "\n"));
    return 0;
  }

  auto dataDir = DataDir();
  if (!dataDir) {
    const std::string line =
        cat("Grimtally AutoSync: could not create config directory: ", dataDir.error().text());
    writeErr(cat(line, "\n"));
    showErrorWhereUnseen(line);
    return 1;
  }
  // A write in progress touches its temporary at every step and renames it within seconds, so
  // one untouched for ten minutes belongs to a process that died (or is stopped, whose save
  // then fails and says so, the old file intact). Younger ones may be another instance's.
  removeStaleTempFiles(*dataDir, std::chrono::minutes(10));
  // Defaults stand in for what config.json could not give, and the user is told so.
  ConfigLoad loaded = loadConfigReporting(*dataDir);
  for (const auto& line : loaded.problems) {
    writeErr(cat("Grimtally AutoSync: ", line, "\n"));
  }
  SyncState state = LoadState(*dataDir);
  return runMode(*dataDir, std::move(loaded), std::move(state), flags);
}

}  // namespace grimtally
