/*
 * Checks how queued feedback notes are read from a Lua table and how free-text categories are
 * reduced to a few fixed words. A note is kept only with a non-blank message and a category the
 * normaliser knows, so the field tests supply both and vary the rest. Lua text goes through the
 * fixture into extractFeedbackQueue, and the notes are compared as JSON, field by field, or by the
 * messages that remain.
 */
#include "parser/feedback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lua_fixture.h"

namespace grimtally {
namespace {

// The parsed tree dies with the fixture on return, so the notes must not refer to it.
std::vector<SyncFeedbackInput> notesOf(std::string_view text) {
  LuaFixture f = luaFixture(text);
  return extractFeedbackQueue(f.table());
}

TEST(NormalizeFeedbackCategory, ExactWordsThenContainmentInOrder) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Phrases that fit two rules fix the order of the containment checks: bis goes before queue,
  // queue and feature before bug, and bug before duel. Moving a rule changes these results. elo
  // and leaderboard count only as the whole trimmed text, so leaderboards has no category.
  const Case cases[] = {
      {"Bug Report", "bug"},
      {"BUG REPORT", "bug"},
      {"  bugs ", "bug"},
      {"BiS / Gear Score", "bis"},
      {"bis/gear score", "bis"},
      {"gear score", "bis"},
      {"Queue Nights", "queues"},
      {"queue night", "queues"},
      {"ELO", "rating"},
      {"Leaderboard", "rating"},
      {"ratings", "rating"},
      {"Suggestion", "feature"},
      {"Feature Request", "feature"},
      {"Mak'gora", "duels"},
      {"makgora", "duels"},
      {"duel", "duels"},
      // Containment, first rule that holds.
      {"bug in the queue", "queues"},
      {"feature bug", "feature"},
      {"duel bug", "bug"},
      {"my gear", "bis"},
      {"great idea!", "feature"},
      {"mak stuff", "duels"},
      {"rating math", "rating"},
      {"queue bis", "bis"},
      // No containment rule for elo or leaderboard.
      {"elo rating", "rating"},  // through the rating rule
      {"elo please", ""},
      {"leaderboards", ""},
      {"", ""},
      {"   ", ""},
      {"other", ""},
      {"\xc3\x89LO", ""},  // ÉLO is not elo
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeFeedbackCategory(c.in), c.want) << c.in;
}

TEST(FeedbackQueue, NoteFields) {
  // The source given in the note is ignored; the result always says addon here. Text is trimmed,
  // the faction is cut to its letter and the class is put in upper case.
  auto notes = notesOf(R"({{
    id = " n1 ", category = "Bug Report", bracket = 39, charName = " Ana ", guildName = " Twinks ",
    faction = "alliance", classToken = "mage", addonVersion = "2.1.0", message = "  it broke  ",
    t = 1700000000, source = "ignored",
  }})");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(encodeJSON(notes[0]),
            R"({"id":"n1","category":"bug","bracket":39,"charName":"Ana","guildName":"Twinks",)"
            R"("faction":"A","classToken":"MAGE","addonVersion":"2.1.0","source":"addon",)"
            R"("message":"it broke","t":1700000000})");
}

TEST(FeedbackQueue, AlternativeKeysAndDefaults) {
  struct Case {
    const char* fields;
    std::int64_t bracket;
    const char* charName;
    const char* guild;
    const char* classToken;
    const char* version;
    std::int64_t t;
  };
  // An unaccepted bracket such as 25 becomes 0 but does not drop the note. A numeric string is
  // read as a number, and 19.9 is cut to 19. A blank guildName falls back to guild_name, but the
  // __legacy_guild__ marker does not: it gives an empty guild even with Other beside it.
  const Case cases[] = {
      {"bracket = 25", 0, "", "", "", "", 0},
      {"bracket = '39'", 39, "", "", "", "", 0},
      {"bracket = 19.9", 19, "", "", "", "", 0},
      {"guildName = '__legacy_guild__', guild_name = 'Other'", 0, "", "", "", "", 0},
      {"guildName = '  ', guild_name = ' Other '", 0, "", "Other", "", "", 0},
      {"char_name = 'Bob', class_token = 'warrior', addon_version = '1.9'", 0, "Bob", "", "WARRIOR",
       "1.9", 0},
      {"charName = 'Ana', char_name = 'Bob'", 0, "Ana", "", "", "", 0},
      {"ts = 55", 0, "", "", "", "", 55},
      {"t = 0, ts = 55", 0, "", "", "", "", 55},
      {"t = 9, ts = 55", 0, "", "", "", "", 9},
  };
  for (const auto& c : cases) {
    auto notes = notesOf(std::string("{{category = 'bug', message = 'm', ") + c.fields + "}}");
    ASSERT_EQ(notes.size(), 1u) << c.fields;
    const auto& n = notes[0];
    EXPECT_EQ(n.Bracket, c.bracket) << c.fields;
    EXPECT_EQ(n.CharName, c.charName) << c.fields;
    EXPECT_EQ(n.GuildName, c.guild) << c.fields;
    EXPECT_EQ(n.ClassToken, c.classToken) << c.fields;
    EXPECT_EQ(n.AddonVersion, c.version) << c.fields;
    EXPECT_EQ(n.T, c.t) << c.fields;
    EXPECT_EQ(n.Source, "addon") << c.fields;
  }
}

TEST(FeedbackQueue, NotesWithoutMessageOrKnownCategoryAreDropped) {
  // A dropped entry does not end the read: the notes after it still arrive. The order is positions
  // first, then the numeric key 10, then the named key z.
  auto notes = notesOf(R"({
    {category = "bug", message = "first"},
    {category = "bug", message = "   "},
    {category = "bug"},
    {message = "no category"},
    {category = "", message = "empty category"},
    {category = "leaderboards", message = "unknown category"},
    "not a table",
    {category = "idea", message = "last"},
    [10] = {category = "queue", message = "numeric key"},
    z = {category = "duel", message = "named"},
  })");
  std::vector<std::string> messages;
  for (const auto& n : notes) messages.push_back(n.Message);
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "last", "numeric key", "named"}));
  // A null table is accepted and gives an empty queue.
  EXPECT_TRUE(extractFeedbackQueue(nullptr).empty());
}

}  // namespace
}  // namespace grimtally
