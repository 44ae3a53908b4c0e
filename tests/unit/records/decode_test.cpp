/*
 * Feeds literal JSON bodies to decodeSyncAPIResponse and checks what comes back from both sides:
 * which values an accepted answer yields, and which bodies are turned down with an error. Types
 * are checked for the members that are read, while other members may hold anything. The body is
 * the sole input, so the cases are independent of each other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "records/records.h"

namespace grimtally {
namespace {

TEST(DecodeSyncAPIResponse, ReadsOnlyTheMembersTheCompanionUses) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    std::string error;
    std::optional<std::int64_t> rowsChanged;  // unset: no ingested object
    bool recomputed;
  };
  // A null member counts as absent, but an empty object counts as present: "ingested":{} gives a
  // value whose RowsChanged is 0, and "recomputed":{} gives true. The count of 9000000000 does not
  // fit in 32 bits.
  const Case cases[] = {
      {"only ok", R"({"ok":true})", true, "", std::nullopt, false},
      {"ingested and recomputed null", R"({"ok":true,"ingested":null,"recomputed":null})", true, "",
       std::nullopt, false},
      {"full answer",
       R"({"ok":true,"ingested":{"guildId":"g1","guildName":"G","faction":"A","playersUpserted":3,)"
       R"("matchesReceived":4,"matchesAccepted":4,"matchesSkippedNonTwink":0,)"
       R"("matchesRejectedAntiCheat":0,"rowsChanged":12,"affectedBrackets":[19]},)"
       R"("recomputed":{"seasonId":"s","standingsCount":1,"guildsCount":1,"awardsCount":0},)"
       R"("duelsIngested":1,"duelsUpdated":0,"makgorasIngested":0,"makgorasVerified":0,)"
       R"("feedbackIngested":2})",
       true, "", 12, true},
      {"empty recomputed object still counts", R"({"ok":true,"recomputed":{}})", true, "",
       std::nullopt, true},
      {"ingested without rowsChanged", R"({"ok":true,"ingested":{}})", true, "", 0, false},
      {"refusal", R"({"ok":false,"error":"bad guild"})", false, "bad guild", std::nullopt, false},
      {"empty object reads as zero values", "{}", false, "", std::nullopt, false},
      {"unknown members ignored", R"({"ok":true,"extra":[1,{"x":null}],"duelsIngested":"many"})",
       true, "", std::nullopt, false},
      {"large row count", R"({"ok":true,"ingested":{"rowsChanged":9000000000}})", true, "",
       9000000000, false},
      {"white space around the document", " \n{\"ok\":true}\n", true, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto r = decodeSyncAPIResponse(c.body);
    // This has to be an ASSERT, because the lines below dereference r.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->OK, c.ok) << c.name;
    EXPECT_EQ(r->Error, c.error) << c.name;
    // Presence is compared first, so a mismatch is reported here; the guard below then merely
    // avoids reading an empty optional.
    EXPECT_EQ(r->Ingested.has_value(), c.rowsChanged.has_value()) << c.name;
    if (r->Ingested && c.rowsChanged) {
      EXPECT_EQ(r->Ingested->RowsChanged, *c.rowsChanged) << c.name;
    }
    EXPECT_EQ(r->Recomputed, c.recomputed) << c.name;
  }
}

TEST(DecodeSyncAPIResponse, RejectsWhatIsNotAnAnswerObject) {
  // A wrong type is refused just for members that are read: "ok":"true" fails here, while the
  // accepted table lets "duelsIngested":"many" pass.
  const char* bodies[] = {
      "",                              // empty body
      "<html>502 Bad Gateway</html>",  // a proxy's page
      R"({"ok":true)",                 // cut off
      "[1,2]",                         // not an object
      "null",
      "\"ok\"",
      R"({"ok":"true"})",  // wrong type for a member that is read
      R"({"ok":true,"ingested":[]})",
      R"({"ok":true,"ingested":{"rowsChanged":"3"}})",
      R"({"ok":true,"ingested":{"rowsChanged":1.5}})",
      R"({"ok":true,"recomputed":true})",
      R"({"ok":false,"error":7})",
  };
  for (const char* b : bodies) {
    auto r = decodeSyncAPIResponse(b);
    EXPECT_FALSE(r.has_value()) << b;
    if (!r) {
      EXPECT_FALSE(r.error().text().empty()) << b;
      // Even the empty body and the cut-off one must come back as plain failures, not as
      // incomplete input.
      EXPECT_FALSE(isIncomplete(r.error())) << b;
    }
  }
}

TEST(DecodeSyncAPIResponse, SyntaxErrorCarriesTheParserMessage) {
  // The literal "tru" breaks the syntax itself, so the parser's own wording has to survive into
  // the error text.
  auto r = decodeSyncAPIResponse("{\"ok\":tru}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("parse error"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace grimtally
