#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace grimtally {
namespace {

// config.json keeps its object order, so that of two spellings of one key the later one
// wins. state.json holds maps of many thousand digests, where an ordered object's linear
// key lookup would make loading quadratic; its maps are read from a sorted object.
using Json = nlohmann::ordered_json;
using StateJson = nlohmann::json;

// The data folder holds the API key and the page's access token: only its user may look in.
// Folders above it that are missing are made as any other.
constexpr unsigned kDirPerm = 0700;
constexpr unsigned kParentPerm = 0755;
constexpr unsigned kFilePerm = 0600;
// Far above any real file (a state.json holds about 100 bytes per record sent, a config.json a
// few lines), and low enough that a runaway file cannot exhaust memory at start.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxStateBytes = std::size_t{512} << 20;

template <typename J>
std::optional<std::int64_t> asInt64(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

void normalise(Config& cfg) {
  if (trimSpace(cfg.APIURL).empty()) cfg.APIURL = kDefaultAPIURL;
  if (cfg.PollIntervalSec < 2) cfg.PollIntervalSec = 5;
}

template <typename J>
bool decodeValue(const J& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.template get<std::string>();
  return true;
}

template <typename J>
bool decodeValue(const J& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.template get<bool>();
  return true;
}

// A null map reads as empty and a null entry as its zero value, as a missing key does.
// False on any value of another type.
template <typename J, typename V>
bool decodeMap(const J& j, std::map<std::string, V>& out) {
  out.clear();
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    V value{};
    if (!it.value().is_null() && !decodeValue(it.value(), value)) return false;
    out.insert_or_assign(out.end(), it.key(), std::move(value));
  }
  return true;
}

template <typename J>
bool decodeString(const J& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.template get<std::string>();
  return true;
}

template <typename J>
bool decodeInt(const J& v, std::int64_t& out) {
  if (v.is_null()) return true;
  auto n = asInt64(v);
  if (!n) return false;
  out = *n;
  return true;
}

template <typename J, typename V>
bool decodeMember(const J& v, std::map<std::string, V>& out) {
  return decodeMap(v, out);
}
template <typename J>
bool decodeMember(const J& v, std::string& out) {
  return decodeString(v, out);
}
template <typename J>
bool decodeMember(const J& v, std::int64_t& out) {
  return decodeInt(v, out);
}

// Where the decoder stopped and why, in its own words but without its "last read" quote of
// the text: the file may hold the API key, and this goes to standard error, the log and the
// page.
std::string decoderReason(const Json::exception& e, std::string_view text) {
  const auto* parse = dynamic_cast<const Json::parse_error*>(&e);
  if (!parse) return "a number is out of range";
  const TextPosition at =
      positionIn(text, parse->byte > 0 ? static_cast<std::int64_t>(parse->byte) - 1 : 0);
  std::string_view why = e.what();
  if (auto colon = why.find(": "); colon != std::string_view::npos) {
    why.remove_prefix(colon + 2);
  } else {
    why = {};
  }
  why = why.substr(0, why.find("; last read:"));
  std::string out = cat("parse error at line ", at.line, ", column ", at.column);
  if (!why.empty()) out += cat(": ", why);
  return out;
}

}  // namespace

bool isSendableAPIKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < '\x7f'; });
}

ConfigLoad decodeConfig(std::string_view text, std::string_view path) {
  ConfigLoad out;
  Config& cfg = out.config;
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    out.problems.push_back(
        cat(path, " is not valid JSON (", decoderReason(e, text), "); using the default settings"));
    return out;
  }
  if (!j.is_object()) {
    out.problems.push_back(cat(path, " does not hold a JSON object; using the default settings"));
    return out;
  }
  auto wrongType = [&](std::string_view key, std::string_view want) {
    out.problems.push_back(
        cat(path, ": \"", key, "\" should be ", want, "; using its default instead"));
  };
  for (const auto& [k, v] : j.items()) {
    // A wrong-typed value only costs its own field.
    std::string* field = nullptr;
    if (equalFoldLower(k, "apiUrl")) {
      field = &cfg.APIURL;
    } else if (equalFoldLower(k, "customWowPath")) {
      field = &cfg.CustomWoWPath;
    } else if (equalFoldLower(k, "guildOverride")) {
      field = &cfg.GuildOverride;
    } else if (equalFoldLower(k, "factionOverride")) {
      field = &cfg.FactionOverride;
    } else if (equalFoldLower(k, "apiKey")) {
      field = &cfg.APIKey;
    } else if (equalFoldLower(k, "pollIntervalSec")) {
      if (!decodeInt(v, cfg.PollIntervalSec)) wrongType(k, "a whole number of seconds");
      continue;
    } else if (equalFoldLower(k, "desktopNotices")) {
      if (!v.is_null() && !decodeValue(v, cfg.DesktopNotices)) wrongType(k, "true or false");
      continue;
    } else {
      continue;
    }
    if (!decodeString(v, *field)) {
      wrongType(k, "a text in double quotes");
    } else if (field == &cfg.APIKey && !isSendableAPIKey(trimSpace(cfg.APIKey))) {
      // A line break in it would end the Authorization header or add one; as the page would
      // refuse it, it is not sent. The line names the key, never what it holds.
      out.problems.push_back(
          cat(path, ": \"", k, "\" holds characters that cannot be sent; using no key instead"));
      cfg.APIKey.clear();
    }
  }
  return out;
}

namespace {

// The members of state.json in the order they are written; the writer and both readers go by
// this list. A member marked omitEmpty is left out of the file while it is empty.
using StateField = std::variant<StringMap SyncState::*, std::map<std::string, bool> SyncState::*,
                                std::int64_t SyncState::*, std::string SyncState::*>;
struct StateMember {
  std::string_view name;
  StateField field;
  bool omitEmpty;
};
constexpr StateMember kStateMembers[] = {
    {"fileHashes", &SyncState::FileHashes, false},
    {"matchDigests", &SyncState::MatchDigests, false},
    {"profileDigests", &SyncState::ProfileDigests, false},
    {"duelDigests", &SyncState::DuelDigests, true},
    {"makgoraDigests", &SyncState::MakgoraDigests, true},
    {"feedbackDigests", &SyncState::FeedbackDigests, true},
    {"syncedBgKeys", &SyncState::SyncedBGKeys, true},
    {"totalSyncedMatches", &SyncState::TotalSyncedMatches, false},
    {"totalSyncedBgs", &SyncState::TotalSyncedBGs, false},
    {"lastSyncAt", &SyncState::LastSyncAt, false},
    {"lastSyncSummary", &SyncState::LastSyncSummary, true},
};

// f(value) with the member's value in `st`.
template <typename State, typename F>
auto visitMember(const StateMember& m, State& st, F&& f) {
  return std::visit([&](auto field) { return f(st.*field); }, m.field);
}

// state.json exactly as encodeState writes it (compact, each member once under its own name,
// map keys ascending) is read in one pass straight into the maps, which then fill from the end
// without a search. Whatever else a file holds gives nullopt here and goes to the general
// reader, so both ways give the same state for any text.
struct CanonicalStateReader {
  std::string_view s;
  std::size_t i = 0;

  bool eat(char c) {
    if (i == s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
  bool escape(std::string& out) {
    if (++i == s.size()) return false;
    const char c = s[i++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    unsigned cp = 0;
    if (i + 4 > s.size()) return false;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 4, cp, 16);
    if (ec != std::errc() || end != s.data() + i + 4) return false;
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF)
      return false;  // surrogate pairs are left to the general reader
    appendRune(out, cp);
    return true;
  }
  bool string(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    std::size_t run = i;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        out.append(s.substr(run, i - run));
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(s.substr(run, i - run));
        if (!escape(out)) return false;
        run = i;
      } else if (c < 0x80) {
        ++i;
      } else if (const std::size_t at = i; decodeRune(s, i) == 0xFFFD && i == at + 1) {
        return false;  // not UTF-8
      }
    }
    return false;
  }
  bool integer(std::int64_t& out) {
    const std::size_t start = i;
    eat('-');
    if (i == s.size() || !ascii::isDigit(s[i])) return false;
    if (s[i] == '0' && i + 1 < s.size() && ascii::isDigit(s[i + 1])) return false;
    auto [end, ec] = std::from_chars(s.data() + start, s.data() + s.size(), out);
    if (ec != std::errc()) return false;
    i = static_cast<std::size_t>(end - s.data());
    return true;
  }
  bool value(std::string& out) { return string(out); }
  bool value(bool& out) {
    out = literal("true");
    return out || literal("false");
  }
  bool value(std::int64_t& out) { return integer(out); }
  template <typename V>
  bool map(std::map<std::string, V>& out) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    std::string key;
    V v{};
    do {
      if (!string(key) || !eat(':') || !value(v)) return false;
      if (!out.empty() && !(out.rbegin()->first < key)) return false;
      out.emplace_hint(out.end(), std::move(key), std::move(v));
    } while (eat(','));
    return eat('}');
  }
  template <typename V>
  bool value(std::map<std::string, V>& out) {
    return map(out);
  }
  bool member(std::string_view name, SyncState& st) {
    for (const StateMember& m : kStateMembers) {
      if (m.name == name) return visitMember(m, st, [&](auto& field) { return value(field); });
    }
    return false;
  }
};

std::optional<SyncState> decodeCanonicalState(std::string_view text) {
  CanonicalStateReader r{text};
  SyncState st;
  std::vector<std::string> seen;
  if (!r.eat('{')) return std::nullopt;
  if (!r.eat('}')) {
    std::string name;
    do {
      if (!r.string(name) || !r.eat(':')) return std::nullopt;
      if (std::find(seen.begin(), seen.end(), name) != seen.end() || !r.member(name, st))
        return std::nullopt;
      seen.push_back(name);
    } while (r.eat(','));
    if (!r.eat('}')) return std::nullopt;
  }
  if (r.i != text.size()) return std::nullopt;
  return st;
}

}  // namespace

std::optional<SyncState> decodeState(std::string_view text) {
  if (auto canonical = decodeCanonicalState(text)) return canonical;
  StateJson j = StateJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  SyncState st;
  if (j.is_null()) return st;
  if (!j.is_object()) return std::nullopt;
  // A member's name matches in any letter case; the last spelling in key order wins.
  for (const auto& [k, v] : j.items()) {
    const auto m = std::find_if(std::begin(kStateMembers), std::end(kStateMembers),
                                [&](const StateMember& sm) { return equalFoldLower(k, sm.name); });
    if (m == std::end(kStateMembers)) continue;
    if (!visitMember(*m, st, [&](auto& field) { return decodeMember(v, field); }))
      return std::nullopt;
  }
  return st;
}

namespace {

template <typename V>
void writeMemberValue(JsonWriter& w, const std::map<std::string, V>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.member(k, v);
  w.endObject();
}
void writeMemberValue(JsonWriter& w, const std::string& v) { w.string(v); }
void writeMemberValue(JsonWriter& w, std::int64_t v) { w.integer(v); }

}  // namespace

namespace {

Status makeDataDir(const std::string& dir) {
  if (statFile(dir)) return mkdirAll(dir, kDirPerm);
  const std::string parent = nativepath::dir(nativepath::clean(dir));
  if (parent != dir && parent != ".") {
    if (auto st = mkdirAll(parent, kParentPerm); !st) return st;
  }
  return mkdirAll(dir, kDirPerm);
}

}  // namespace

Result<std::string> DataDir() {
  std::string explicitDir{trimSpace(getEnv("GRIMTALLY_DATA_DIR"))};
  if (!explicitDir.empty()) {
    if (auto st = makeDataDir(explicitDir); !st) return fail(st.error());
    return explicitDir;
  }
  std::string base{trimSpace(getEnv("APPDATA"))};
  if (base.empty()) {
    auto home = homeDir();
    if (!home) return fail(home.error());
    base = nativepath::join({*home, "AppData", "Roaming"});
  }
  std::string dir = nativepath::join({base, "GrimtallyCompanion"});
  if (auto st = makeDataDir(dir); !st) return fail(st.error());
  return dir;
}

std::string configFilePath(const std::string& dataDir) {
  return nativepath::join({dataDir, "config.json"});
}
std::string stateFilePath(const std::string& dataDir) {
  return nativepath::join({dataDir, "state.json"});
}
std::string logFilePath(const std::string& dataDir) {
  return nativepath::join({dataDir, "grimtally-autosync.log"});
}

ConfigLoad loadConfigReporting(const std::string& dataDir) {
  const std::string path = configFilePath(dataDir);
  ConfigLoad out;
  if (auto text = readFile(path, kMaxConfigBytes)) {
    // A config.json written by hand keeps the editor's mode (0644), and it may hold the key.
    (void)chmodPath(path, kFilePerm);
    out = decodeConfig(text->view(), path);
  } else if (statFile(path)) {
    out.problems.push_back(
        cat(path, " could not be read (", text.error().text(), "); using the default settings"));
  }
  normalise(out.config);
  return out;
}

Config LoadConfig(const std::string& dataDir) { return loadConfigReporting(dataDir).config; }

std::string encodeConfig(const Config& in) {
  Config cfg = in;
  normalise(cfg);
  JsonWriter w(2);
  w.beginObject();
  w.member("apiUrl", cfg.APIURL);
  if (!cfg.CustomWoWPath.empty()) w.member("customWowPath", cfg.CustomWoWPath);
  if (!cfg.GuildOverride.empty()) w.member("guildOverride", cfg.GuildOverride);
  if (!cfg.FactionOverride.empty()) w.member("factionOverride", cfg.FactionOverride);
  if (!cfg.APIKey.empty()) w.member("apiKey", cfg.APIKey);
  w.member("pollIntervalSec", cfg.PollIntervalSec);
  // Written only when switched off, so a file that never had the key keeps its text.
  if (!cfg.DesktopNotices) w.member("desktopNotices", false);
  w.endObject();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

Result<std::string> saveConfigKeepingInvalid(const std::string& dataDir, const Config& cfg) {
  const std::string path = configFilePath(dataDir);
  std::string keptAs;
  if (!loadConfigReporting(dataDir).problems.empty()) {
    for (int n = 1;; ++n) {
      std::string aside = n == 1 ? cat(path, ".invalid") : cat(path, ".invalid.", n);
      auto moved = renameNoReplace(path, aside);
      if (moved) {
        keptAs = std::move(aside);
        break;
      }
      if (!statFile(path)) break;  // gone meanwhile: nothing left to keep
      // Anything but a name already taken would make the write below destroy the file.
      if (!statFile(aside) || n >= 1000) {
        return fail(moved.error().wrap("keep the unreadable config.json"));
      }
    }
  }
  if (auto st = writeFileAtomic(path, encodeConfig(cfg), kFilePerm); !st) return fail(st.error());
  return keptAs;
}

Status SaveConfig(const std::string& dataDir, const Config& cfg) {
  if (auto saved = saveConfigKeepingInvalid(dataDir, cfg); !saved) return fail(saved.error());
  return {};
}

SyncState LoadState(const std::string& dataDir) {
  auto st = readState(dataDir);
  return st ? std::move(*st) : SyncState{};
}

Result<SyncState> readState(const std::string& dataDir) {
  const std::string path = stateFilePath(dataDir);
  auto text = readFile(path, kMaxStateBytes);
  if (!text) return fail(text.error());
  auto st = decodeState(text->view());
  if (!st) return fail(cat(path, " is not valid sync state"));
  return std::move(*st);
}

std::string encodeState(const SyncState& st) {
  JsonWriter w;
  // Room for the usual key and digest lengths, so tens of thousands of entries are not copied
  // again and again as the text grows.
  std::size_t entries = 0;
  for (const StateMember& m : kStateMembers) {
    visitMember(m, st, [&](const auto& value) {
      if constexpr (requires { value.begin()->second; }) entries += value.size();
    });
  }
  w.reserve(256 + entries * 96);
  w.beginObject();
  for (const StateMember& m : kStateMembers) {
    visitMember(m, st, [&](const auto& value) {
      if constexpr (requires { value.empty(); }) {
        if (m.omitEmpty && value.empty()) return;
      }
      w.key(m.name);
      writeMemberValue(w, value);
    });
  }
  w.endObject();
  return w.take();
}

Status SaveState(const std::string& dataDir, const SyncState& st) {
  return writeFileAtomic(nativepath::join({dataDir, "state.json"}), encodeState(st), kFilePerm);
}

}  // namespace grimtally
