// Golden bytes of the canonical encoding. Every stored digest is computed over these
// bytes, so each expectation here is written out by hand, key by key.
#include <gtest/gtest.h>

#include <string>

#include "records/records.h"

namespace grimtally {
namespace {

TEST(EncodeMatch, UnsetOutcomeAndCountersAreNullAndEmptyCountersAreLeftOut) {
  SyncMatchInput m;
  m.Owner = "Zed";
  m.Bracket = 19;
  m.BG = "WSG";
  m.T = 1700000000;
  m.Start = 1699999000;
  m.Dur = 1000;
  // Three kinds of unset field show here: won, pl and pn are optional and become null; counters
  // such as kb stay as 0; class, faction, guildName and the counters from dtaken to dsp vanish
  // when empty or zero. The texts med and mid belong to none of these and are written as "".
  EXPECT_EQ(encodeJSON(m),
            R"({"owner":"Zed","isEnemy":false,"bracket":19,"bg":"WSG","t":1700000000,)"
            R"("start":1699999000,"dur":1000,"won":null,"kb":0,"hk":0,"deaths":0,"dmg":0,)"
            R"("heal":0,"caps":0,"rets":0,"assaults":0,"defends":0,"pl":null,"pn":null,)"
            R"("med":"","mid":""})");
}

// The counters get different values from their neighbours, so two keys written in each other's
// place would change the bytes.
TEST(EncodeMatch, EveryFieldSetInDeclaredOrder) {
  SyncMatchInput m;
  m.Owner = "Ana";
  m.Class = "ROGUE";
  m.Faction = "H";
  m.GuildName = "Twinks";
  m.IsEnemy = true;
  m.Bracket = 29;
  m.BG = "AB";
  m.T = 5;
  m.Start = 4;
  m.Dur = -1;
  // A set false must appear as false, not as the null of an unset outcome.
  m.Won = false;
  m.KB = 1;
  m.HK = 2;
  m.Deaths = 3;
  m.Dmg = 9000000000;  // beyond 32 bits
  m.Heal = 5;
  m.Caps = 6;
  m.Rets = 7;
  m.Assaults = 8;
  m.Defends = 9;
  m.DTaken = 10;
  m.MK = 11;
  m.KS = 12;
  m.FCap = 13;
  m.BGD = 14;
  m.DSP = 15;
  // PL is optional, so a set 0 is written as 0; null is kept for no value at all.
  m.PL = 0;
  m.PN = -2;
  m.Med = "gold";
  m.Mid = "m1";
  m.Party = "p";
  m.SelfAuth = true;
  m.Reporter = "Rep";
  // The second event shows which event keys may vanish: empty who, faction and detail are dropped,
  // but sec is written even at 0.
  m.Events = {SyncMatchEvent{12, "PICK", "Ana", "H", "flag"}, SyncMatchEvent{0, "CAP", "", "", ""}};
  EXPECT_EQ(encodeJSON(m),
            R"({"owner":"Ana","class":"ROGUE","faction":"H","guildName":"Twinks","isEnemy":true,)"
            R"("bracket":29,"bg":"AB","t":5,"start":4,"dur":-1,"won":false,"kb":1,"hk":2,)"
            R"("deaths":3,"dmg":9000000000,"heal":5,"caps":6,"rets":7,"assaults":8,"defends":9,)"
            R"("dtaken":10,"mk":11,"ks":12,"fcap":13,"bgd":14,"dsp":15,"pl":0,"pn":-2,)"
            R"("med":"gold","mid":"m1","party":"p","selfAuth":true,"reporter":"Rep",)"
            R"("events":[{"sec":12,"kind":"PICK","who":"Ana","faction":"H","detail":"flag"},)"
            R"({"sec":0,"kind":"CAP"}]})");
}

TEST(EncodeProfile, NoArmoryAndNoGearBracketAreNull) {
  SyncProfileInput p;
  p.Name = "Zed";
  p.Level = 19;
  // gsBr and armory turn into null when unset, while the empty class and faction are left out
  // altogether. The remaining empty texts and zeros are written.
  EXPECT_EQ(encodeJSON(p),
            R"({"name":"Zed","level":19,"xp":0,"gs":0,"gsBr":null,"title":"","ach":"",)"
            R"("specName":"","specTree":"","armory":null,"t":0})");
}

TEST(EncodeProfile, ArmoryWithSlotsAndEmptySlotList) {
  // These are filled by position: slot id, slot name, item id, item name, quality, enchant, grade.
  // A reordered member in the struct would shift the values here.
  ArmorySlotItem withItem{1, "Head", 1234, "Cap", 3, "+8 Agi", "A"};
  ArmorySlotItem noItem{5, "Chest", std::nullopt, "Shirt", 0, "", ""};
  ArmorySlotItem itemZero{6, "Legs", 0, "Pants", 1, "", ""};
  EXPECT_EQ(encodeJSON(withItem),
            R"({"slotId":1,"slotName":"Head","itemId":1234,"itemName":"Cap","quality":3,)"
            R"("enchant":"+8 Agi","grade":"A"})");
  // A slot without item id has no itemId key, while quality 0 is still written.
  EXPECT_EQ(encodeJSON(noItem),
            R"({"slotId":5,"slotName":"Chest","itemName":"Shirt","quality":0})");
  // A set item id is written even when it is 0.
  EXPECT_EQ(encodeJSON(itemZero),
            R"({"slotId":6,"slotName":"Legs","itemId":0,"itemName":"Pants","quality":1})");

  // An empty slot list is still written as [], unlike the event list of a match, whose key
  // disappears when there are no events.
  ArmorySnapshot empty;
  empty.Bracket = 19;
  empty.Role = "DAMAGE";
  EXPECT_EQ(encodeJSON(empty),
            R"({"level":0,"bracket":19,"role":"DAMAGE","specName":"","specTree":"",)"
            R"("twinkScore":0,"twinkTier":"","slots":[]})");

  SyncProfileInput p;
  p.Name = "Ana";
  p.Class = "HUNTER";
  p.Faction = "A";
  p.Level = 29;
  p.XP = 100;
  p.GS = 300;
  p.GSBr = 29;
  p.Title = "Private";
  p.Ach = "101";
  p.SpecName = "MM";
  p.SpecTree = "2";
  p.T = 7;
  // The snapshot is also filled by position, ending in the score, the tier and the slot list.
  // Nested in a profile, the slot must give the same bytes as it did when encoded alone above.
  p.Armory = ArmorySnapshot{29, 29, "DAMAGE", "MM", "2", 300, "S", {noItem}};
  EXPECT_EQ(encodeJSON(p),
            R"({"name":"Ana","class":"HUNTER","faction":"A","level":29,"xp":100,"gs":300,)"
            R"("gsBr":29,"title":"Private","ach":"101","specName":"MM","specTree":"2",)"
            R"("armory":{"level":29,"bracket":29,"role":"DAMAGE","specName":"MM","specTree":"2",)"
            R"("twinkScore":300,"twinkTier":"S","slots":[{"slotId":5,"slotName":"Chest",)"
            R"("itemName":"Shirt","quality":0}]},"t":7})");
}

TEST(EncodeDuel, AllEmptyIsEmptyObjectAndFullKeepsDeclaredOrder) {
  // No duel field is written at its zero value, so a default duel shrinks to {}. That differs from
  // a match, where zero counters remain, so the two encoders cannot share one rule for empty
  // fields.
  EXPECT_EQ(encodeJSON(SyncDuelInput{}), "{}");

  // The keys are shorter than the member names, for example WinnerClass becomes wCls. Levels come
  // before factions and witnessCount comes before witnesses; a makgora has both pairs the other
  // way round.
  SyncDuelInput d;
  d.ID = "d1";
  d.Did = "d1";
  d.Winner = "Ana";
  d.Loser = "Bob";
  d.WinnerClass = "MAGE";
  d.LoserClass = "PRIEST";
  d.WinnerLevel = 19;
  d.LoserLevel = 18;
  d.WinnerFaction = "A";
  d.LoserFaction = "H";
  d.Method = "ko";
  d.Bracket = 19;
  d.Zone = "Elwynn";
  d.T = 100;
  d.Dur = 30;
  d.Confirmed = true;
  d.LoserConfirmed = true;
  d.WitnessCount = 2;
  d.Witnesses = {"Cid", "Dan"};
  d.Reporter = "Ana";
  EXPECT_EQ(encodeJSON(d),
            R"({"id":"d1","did":"d1","w":"Ana","l":"Bob","wCls":"MAGE","lCls":"PRIEST",)"
            R"("wLvl":19,"lLvl":18,"wFac":"A","lFac":"H","method":"ko","bracket":19,)"
            R"("zone":"Elwynn","t":100,"dur":30,"confirmed":true,"loserConfirmed":true,)"
            R"("witnessCount":2,"witnesses":["Cid","Dan"],"reporter":"Ana"})");
}

TEST(EncodeMakgora, TimeThirdAndWitnessesBeforeTheirCount) {
  EXPECT_EQ(encodeJSON(SyncMakgoraInput{}), "{}");

  // The order differs from a duel in several places: t and bracket come before the names, factions
  // before levels, and the witness list before its count. Reusing the duel's key order here would
  // change the bytes and with them the digests.
  SyncMakgoraInput m;
  m.ContractID = "c1";
  m.SeasonID = "s1";
  m.T = 100;
  m.Bracket = 29;
  m.Winner = "Ana";
  m.Loser = "Bob";
  m.WinnerClass = "MAGE";
  m.LoserClass = "PRIEST";
  m.WinnerFaction = "A";
  m.LoserFaction = "H";
  m.WinnerLevel = 29;
  m.LoserLevel = 28;
  m.WinnerRating = 1510;
  m.LoserRating = 1490;
  m.Method = "flee";
  m.Dur = 40;
  m.Zone = "Duskwood";
  m.LoserSigned = true;
  m.Witnesses = {"Cid"};
  m.WitnessCount = 1;
  m.Verified = true;
  EXPECT_EQ(encodeJSON(m),
            R"({"contractId":"c1","seasonId":"s1","t":100,"bracket":29,"w":"Ana","l":"Bob",)"
            R"("wCls":"MAGE","lCls":"PRIEST","wFac":"A","lFac":"H","wLvl":29,"lLvl":28,)"
            R"("wRating":1510,"lRating":1490,"method":"flee","dur":40,"zone":"Duskwood",)"
            R"("loserSigned":true,"witnesses":["Cid"],"witnessCount":1,"verified":true})");
}

TEST(EncodeFeedback, EmptyIdAndZeroTimeAreLeftOut) {
  // A feedback note keeps its bracket even at 0, while the empty id, character, guild, faction,
  // class token and version, and a zero time, are dropped.
  SyncFeedbackInput f;
  f.Category = "bug";
  f.Source = "addon";
  f.Message = "hi";
  EXPECT_EQ(encodeJSON(f), R"({"category":"bug","bracket":0,"source":"addon","message":"hi"})");

  // The same record is filled further, so category, source and message keep their values from
  // above while the dropped keys now show up, each at its declared place.
  f.ID = "n1";
  f.Bracket = 39;
  f.CharName = "Ana";
  f.GuildName = "G";
  f.Faction = "A";
  f.ClassToken = "MAGE";
  f.AddonVersion = "2.1";
  f.T = 9;
  EXPECT_EQ(encodeJSON(f),
            R"({"id":"n1","category":"bug","bracket":39,"charName":"Ana","guildName":"G",)"
            R"("faction":"A","classToken":"MAGE","addonVersion":"2.1","source":"addon",)"
            R"("message":"hi","t":9})");
}

TEST(EncodeStrings, EscapesInsideRecords) {
  struct Case {
    const char* name;
    std::string owner;
    std::string want;
  };
  // In the invalid UTF-8 case each bad byte is replaced by one U+FFFD: \xff can never start a
  // character, and \xc3 needs a continuation byte but is followed by "z". The "z" itself is kept,
  // so two bad bytes give two replacements. The two line separators are valid UTF-8 and are
  // escaped all the same, whereas other multi-byte characters pass through unchanged.
  const Case cases[] = {
      {"html characters", "<Ana & Bob>", R"("\u003cAna \u0026 Bob\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"invalid UTF-8", "a\xff\xc3z", R"("a\ufffd\ufffdz")"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"valid multi-byte text stays as it is",
       "Z\xc3\xa9"
       "d\xe6\x97\xa5",
       "\"Z\xc3\xa9"
       "d\xe6\x97\xa5\""},
  };
  for (const auto& c : cases) {
    SyncFeedbackInput f;
    f.Category = "bug";
    f.Source = "addon";
    // The text travels in the message field, which is the last key of this record, so the
    // expectation is a fixed start, the escaped text and a closing brace.
    f.Message = c.owner;
    EXPECT_EQ(
        encodeJSON(f),
        std::string(R"({"category":"bug","bracket":0,"source":"addon","message":)") + c.want + "}")
        << c.name;
  }
}

TEST(EncodePayload, LastBatchWithEveryList) {
  SyncPayload p;
  p.GuildName = "G&G";
  p.Faction = "A";
  p.Source = "desktop-autosync";
  p.Uploader = "Ana";
  p.Finalize = true;
  // These totals are optional, so a 0 that was set is written out, in contrast to the next test,
  // where unset totals leave no key.
  p.TotalPlayers = 0;
  p.TotalMatches = 0;
  p.PriorRowsChanged = 0;
  p.AffectedBrackets = {19, 29};
  SyncProfileInput prof;
  prof.Name = "Ana";
  p.Profiles = {prof};
  SyncMatchInput m;
  m.Owner = "Ana";
  m.Bracket = 19;
  m.BG = "WSG";
  m.Won = true;
  m.PL = 3;
  p.Matches = {m};
  SyncDuelInput d;
  d.Winner = "A";
  // One set field per duel and per makgora is enough: the records shrink to {"w":"A"} and
  // {"l":"B"}, which also shows that the record rules hold inside a payload.
  p.Duels = {d};
  SyncMakgoraInput mk;
  mk.Loser = "B";
  p.Makgoras = {mk};
  SyncFeedbackInput f;
  f.Category = "bis";
  f.Source = "addon";
  f.Message = "m";
  p.Feedback = {f};
  EXPECT_EQ(encodeJSON(p),
            R"({"guildName":"G\u0026G","faction":"A","source":"desktop-autosync","uploader":"Ana",)"
            R"("finalize":true,"totalPlayers":0,"totalMatches":0,"priorRowsChanged":0,)"
            R"("affectedBrackets":[19,29],)"
            R"("profiles":[{"name":"Ana","level":0,"xp":0,"gs":0,"gsBr":null,"title":"","ach":"",)"
            R"("specName":"","specTree":"","armory":null,"t":0}],)"
            R"("matches":[{"owner":"Ana","isEnemy":false,"bracket":19,"bg":"WSG","t":0,"start":0,)"
            R"("dur":0,"won":true,"kb":0,"hk":0,"deaths":0,"dmg":0,"heal":0,"caps":0,"rets":0,)"
            R"("assaults":0,"defends":0,"pl":3,"pn":null,"med":"","mid":""}],)"
            R"("duels":[{"w":"A"}],"makgoras":[{"l":"B"}],)"
            R"("feedback":[{"category":"bis","bracket":0,"source":"addon","message":"m"}]})");
}

TEST(EncodePayload, EarlyAndFeedbackOnlyBatchesKeepEmptyListsAndDropUnsetTotals) {
  SyncPayload p;
  // A set false is written, whereas the untouched payload below has no finalize key at all.
  // Profiles and matches are written as [] when empty; duels, makgoras, feedback and
  // affectedBrackets are left out.
  p.Finalize = false;
  EXPECT_EQ(encodeJSON(p),
            R"({"guildName":"","faction":"","finalize":false,"profiles":[],"matches":[]})");

  SyncPayload bare;
  EXPECT_EQ(encodeJSON(bare), R"({"guildName":"","faction":"","profiles":[],"matches":[]})");
}

}  // namespace
}  // namespace grimtally

namespace grimtally {
namespace {

// Encodes the records with commas between them and without the surrounding brackets, which is the
// form EncodedRecordLists is given below. An empty list gives an empty string.
template <typename R>
std::string joined(const std::vector<R>& records) {
  std::string out;
  for (const R& r : records) {
    // Testing the output instead of an index works because a record adds at least "{}", so out is
    // empty just before the first one.
    if (!out.empty()) out.push_back(',');
    appendJSON(out, r);
  }
  return out;
}

// A payload can be encoded from its records or from lists encoded beforehand. Both routes must
// agree to the byte, since the digests depend on the bytes.
TEST(EncodePayload, PreEncodedListsGiveTheSameBytes) {
  SyncPayload full;
  full.GuildName = "<Iron> \"Wolves\"";
  full.Faction = "H";
  full.Source = "desktop-autosync";
  full.Uploader = "Zéd";
  full.Finalize = true;
  full.TotalPlayers = 3;
  full.TotalMatches = 2;
  full.PriorRowsChanged = 750;
  full.AffectedBrackets = {19, 29};
  // Two rounds give each record list two entries, so the comma between them is exercised. The
  // rounds differ on purpose: the second has an armory and an event, the first has neither, so
  // null and missing keys are covered too.
  for (int i = 0; i < 2; ++i) {
    SyncProfileInput prof;
    prof.Name = i ? "Ana" : "Bob";
    // The first profile gets a set 0 here, not an unset value, so its bracket is encoded as 0
    // instead of null.
    prof.GSBr = i;
    if (i) {
      ArmorySlotItem slot;
      slot.SlotID = 1;
      slot.ItemID = 7;
      // The optional has to hold a snapshot before the next lines reach into it.
      prof.Armory.emplace();
      prof.Armory->Level = 19;
      prof.Armory->Slots = {slot};
    }
    full.Profiles.push_back(prof);
    SyncMatchInput m;
    m.Owner = i ? "Ana" : "Bob";
    m.BG = "WSG";
    m.Won = i == 0;
    if (i) {
      SyncMatchEvent e;
      e.Sec = 3;
      e.Kind = "CAP";
      m.Events = {e};
    }
    full.Matches.push_back(m);
    SyncDuelInput d;
    d.Did = i ? "d1" : "d0";
    d.Witnesses = {"W"};
    full.Duels.push_back(d);
    SyncMakgoraInput mk;
    mk.ContractID = i ? "c1" : "c0";
    full.Makgoras.push_back(mk);
    SyncFeedbackInput f;
    f.Category = "bug";
    f.Source = "addon";
    // U+2028 is escaped in the output, so the ready-made list must already hold the escaped form
    // and must not be escaped a second time.
    f.Message = "a\u2028b";
    full.Feedback.push_back(f);
  }
  // This batch has a match and a feedback note but no profiles, duels or makgoras. The pre-encoded
  // route therefore has to tell empty lists that are written as [] from those that are left out.
  SyncPayload early;
  early.GuildName = "G";
  early.Faction = "A";
  early.Finalize = false;
  early.Matches = {full.Matches[0]};
  early.Feedback = {full.Feedback[0]};

  const struct {
    const char* name;
    SyncPayload payload;
  } cases[] = {{"every list twice", full}, {"early batch", early}, {"nothing", SyncPayload{}}};
  for (const auto& c : cases) {
    // The head keeps the names, totals and brackets while its record lists are emptied, so the
    // records in the output can come from the joined strings alone. Leaving one list filled would
    // blur which route wrote it.
    SyncPayload head = c.payload;
    head.Profiles.clear();
    head.Matches.clear();
    head.Duels.clear();
    head.Makgoras.clear();
    head.Feedback.clear();
    const std::string profiles = joined(c.payload.Profiles), matches = joined(c.payload.Matches),
                      duels = joined(c.payload.Duels), makgoras = joined(c.payload.Makgoras),
                      feedback = joined(c.payload.Feedback);
    EXPECT_EQ(encodeJSON(head, EncodedRecordLists{profiles, matches, duels, makgoras, feedback}),
              encodeJSON(c.payload))
        << c.name;
  }
  // appendJSON adds to what is there and writes what encodeJSON returns.
  std::string out = "x";
  // Starting from a non-empty string shows that earlier content is kept and that nothing, such as
  // a comma, is put in between.
  appendJSON(out, full.Matches[1]);
  EXPECT_EQ(out, "x" + encodeJSON(full.Matches[1]));
}

}  // namespace
}  // namespace grimtally
