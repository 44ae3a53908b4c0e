/*
 * Turns the add-on's queued feedback tables into sync records and reduces their free-text
 * categories to a small fixed set. The extractor walks the queue in the order items() gives and
 * calls the normalizer for each note that has a message. An empty result from the normalizer drops
 * the note, so its return value also acts as a filter. No state is kept between calls.
 */
#include "parser/feedback.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "parser/matches.h"
#include "records/rules.h"

namespace grimtally {

std::string normalizeFeedbackCategory(std::string_view category) {
  // Whole-text matches come first because some words, such as "elo", "leaderboard" and
  // "suggestion", contain none of the fragments tested further down. So "leaderboard" gives
  // "rating", while "leaderboard reset" gives "".
  static const std::array<std::pair<std::string_view, std::string_view>, 25> exact{{
      {"bis", "bis"},
      {"gear", "bis"},
      {"gear score", "bis"},
      {"bis/gear score", "bis"},
      {"bis / gear score", "bis"},
      {"bug", "bug"},
      {"bugs", "bug"},
      {"bug report", "bug"},
      {"elo", "rating"},
      {"rating", "rating"},
      {"ratings", "rating"},
      {"leaderboard", "rating"},
      {"idea", "feature"},
      {"feature", "feature"},
      {"suggestion", "feature"},
      {"feature idea", "feature"},
      {"feature request", "feature"},
      {"duel", "duels"},
      {"duels", "duels"},
      {"makgora", "duels"},
      {"mak'gora", "duels"},
      {"queue", "queues"},
      {"queues", "queues"},
      {"queue night", "queues"},
      {"queue nights", "queues"},
  }};
  std::string c = trimLower(category);
  if (c.empty()) return "";
  for (const auto& [text, canonical] : exact) {
    if (c == text) return std::string(canonical);
  }
  auto has = [&](std::string_view part) { return c.find(part) != std::string::npos; };
  // The order decides mixed texts: a duel bug is a bug, a queue bug is about queues.
  if (has("bis") || has("gear")) return "bis";
  if (has("queue")) return "queues";
  if (has("feature") || has("idea")) return "feature";
  if (has("bug")) return "bug";
  if (has("duel") || has("mak")) return "duels";
  if (has("rating")) return "rating";
  return "";
}

std::vector<SyncFeedbackInput> extractFeedbackQueue(const luaTable* queue) {
  std::vector<SyncFeedbackInput> out;
  for (const LuaValue& v : items(queue)) {
    // A stray string or number in the queue is passed over without ending the loop.
    if (v.kind != LuaKind::Table) continue;
    const luaTable* n = v.table;
    SyncFeedbackInput f;
    f.Message = trimmedText(n, "message");
    if (f.Message.empty()) continue;
    f.Category = normalizeFeedbackCategory(getString(n, "category"));
    if (f.Category.empty()) continue;
    f.ID = trimmedText(n, "id");
    // An invalid bracket does not drop the note; the field just keeps its default.
    if (std::int64_t b = getInt(n, "bracket"); isValidBracket(b)) f.Bracket = b;
    f.CharName = firstNonEmptyLuaString(n, {"charName", "char_name"});
    f.GuildName = cleanGuildName(firstNonEmptyLuaString(n, {"guildName", "guild_name"}));
    f.Faction = cleanFaction(getString(n, "faction"));
    f.ClassToken = toUpper(firstNonEmptyLuaString(n, {"classToken", "class_token"}));
    f.AddonVersion = firstNonEmptyLuaString(n, {"addonVersion", "addon_version"});
    f.Source = "addon";
    f.T = getInt64(n, "t");
    // A zero t counts as absent, so ts is tried next.
    if (f.T == 0) f.T = getInt64(n, "ts");
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace grimtally
