// The canonical encoding of every record. These bytes are also the digest input of the
// delta sync, so any change here re-uploads every record of every user.
#include "base/json_writer.h"
#include "records/records.h"

namespace grimtally {

namespace {

// The writeElement template finds these by ordinary lookup, which sees only what is declared
// before it; argument-dependent lookup does not enter an unnamed namespace. A new record type used
// as a list element must be declared here too.
void write(JsonSink& out, const SyncMatchEvent& v);
void write(JsonSink& out, const SyncMatchInput& v);
void write(JsonSink& out, const ArmorySlotItem& v);
void write(JsonSink& out, const ArmorySnapshot& v);
void write(JsonSink& out, const SyncProfileInput& v);
void write(JsonSink& out, const SyncDuelInput& v);
void write(JsonSink& out, const SyncMakgoraInput& v);
void write(JsonSink& out, const SyncFeedbackInput& v);

// For int64_t and std::string these overloads win over the template and write bare values. Any
// other element type goes to its own write overload and becomes a nested object in the same sink.
void writeElement(JsonObject& o, std::int64_t v) { o.integer(v); }
void writeElement(JsonObject& o, const std::string& v) { o.string(v); }
template <typename T>
void writeElement(JsonObject& o, const T& v) {
  write(o.out, v);
}

// The comma goes before each element but the first, so 19 and 29 give [19,29] and an empty list
// gives [].
template <typename T>
void writeList(JsonObject& o, std::string_view k, const std::vector<T>& list) {
  o.key(k);
  o.put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) o.put(',');
    writeElement(o, list[i]);
  }
  o.put(']');
}
// An empty list leaves out the key as well, where writeList would give the key with []. Swapping
// one for the other changes the bytes of records with an empty list.
template <typename T>
void writeListOmit(JsonObject& o, std::string_view k, const std::vector<T>& list) {
  if (!list.empty()) writeList(o, k, list);
}

// The calls follow the member order of the struct, and that is the order of the output. The other
// write overloads for records keep the same rule, so a new member goes in the same place in both.
void write(JsonSink& out, const SyncMatchEvent& v) {
  JsonObject o(out);
  o.num("sec", v.Sec);
  o.str("kind", v.Kind);
  o.strOmit("who", v.Who);
  o.strOmit("faction", v.Faction);
  o.strOmit("detail", v.Detail);
  o.close();
}

void write(JsonSink& out, const SyncMatchInput& v) {
  JsonObject o(out);
  o.str("owner", v.Owner);
  o.strOmit("class", v.Class);
  o.strOmit("faction", v.Faction);
  o.strOmit("guildName", v.GuildName);
  o.flag("isEnemy", v.IsEnemy);
  o.num("bracket", v.Bracket);
  o.str("bg", v.BG);
  o.num("t", v.T);
  o.num("start", v.Start);
  o.num("dur", v.Dur);
  // Won has three states, and nullable keeps unset apart from false by writing null. PL and PN
  // below are handled the same way.
  o.nullable("won", v.Won);
  o.num("kb", v.KB);
  o.num("hk", v.HK);
  o.num("deaths", v.Deaths);
  o.num("dmg", v.Dmg);
  o.num("heal", v.Heal);
  o.num("caps", v.Caps);
  o.num("rets", v.Rets);
  o.num("assaults", v.Assaults);
  o.num("defends", v.Defends);
  // From here to dsp the counters use numOmit and may be missing from the output, unlike those
  // from kb to defends above.
  o.numOmit("dtaken", v.DTaken);
  o.numOmit("mk", v.MK);
  o.numOmit("ks", v.KS);
  o.numOmit("fcap", v.FCap);
  o.numOmit("bgd", v.BGD);
  o.numOmit("dsp", v.DSP);
  o.nullable("pl", v.PL);
  o.nullable("pn", v.PN);
  o.str("med", v.Med);
  o.str("mid", v.Mid);
  o.strOmit("party", v.Party);
  o.flagOmit("selfAuth", v.SelfAuth);
  o.strOmit("reporter", v.Reporter);
  writeListOmit(o, "events", v.Events);
  o.close();
}

void write(JsonSink& out, const ArmorySlotItem& v) {
  JsonObject o(out);
  o.num("slotId", v.SlotID);
  o.str("slotName", v.SlotName);
  o.optOmit("itemId", v.ItemID);
  o.str("itemName", v.ItemName);
  o.num("quality", v.Quality);
  o.strOmit("enchant", v.Enchant);
  o.strOmit("grade", v.Grade);
  o.close();
}

void write(JsonSink& out, const ArmorySnapshot& v) {
  JsonObject o(out);
  o.num("level", v.Level);
  o.num("bracket", v.Bracket);
  o.str("role", v.Role);
  o.str("specName", v.SpecName);
  o.str("specTree", v.SpecTree);
  o.num("twinkScore", v.TwinkScore);
  o.str("twinkTier", v.TwinkTier);
  // A snapshot without items still writes "slots":[], since this is writeList and not
  // writeListOmit.
  writeList(o, "slots", v.Slots);
  o.close();
}

void write(JsonSink& out, const SyncProfileInput& v) {
  JsonObject o(out);
  o.str("name", v.Name);
  o.strOmit("class", v.Class);
  o.strOmit("faction", v.Faction);
  o.num("level", v.Level);
  o.num("xp", v.XP);
  o.num("gs", v.GS);
  o.nullable("gsBr", v.GSBr);
  o.str("title", v.Title);
  o.str("ach", v.Ach);
  o.str("specName", v.SpecName);
  o.str("specTree", v.SpecTree);
  // The key is written by hand because its value is a whole object. write(out, ...) goes to the
  // sink that o also writes to, so the snapshot lands right after the key. An unset Armory keeps
  // the key and gives null.
  o.key("armory");
  if (v.Armory) {
    write(out, *v.Armory);
  } else {
    o.put("null");
  }
  o.num("t", v.T);
  o.close();
}

// Every member uses an Omit form, so a duel with few known facts encodes to few keys. The keys are
// shorter than the member names: Winner is w and LoserClass is lCls.
void write(JsonSink& out, const SyncDuelInput& v) {
  JsonObject o(out);
  o.strOmit("id", v.ID);
  o.strOmit("did", v.Did);
  o.strOmit("w", v.Winner);
  o.strOmit("l", v.Loser);
  o.strOmit("wCls", v.WinnerClass);
  o.strOmit("lCls", v.LoserClass);
  o.numOmit("wLvl", v.WinnerLevel);
  o.numOmit("lLvl", v.LoserLevel);
  o.strOmit("wFac", v.WinnerFaction);
  o.strOmit("lFac", v.LoserFaction);
  o.strOmit("method", v.Method);
  o.numOmit("bracket", v.Bracket);
  o.strOmit("zone", v.Zone);
  o.numOmit("t", v.T);
  o.numOmit("dur", v.Dur);
  o.flagOmit("confirmed", v.Confirmed);
  o.flagOmit("loserConfirmed", v.LoserConfirmed);
  o.numOmit("witnessCount", v.WitnessCount);
  writeListOmit(o, "witnesses", v.Witnesses);
  o.strOmit("reporter", v.Reporter);
  o.close();
}

// Close to a duel but not in the same order: here the factions come before the levels and
// witnesses before witnessCount. Code shared between the two would change the bytes of one of
// them.
void write(JsonSink& out, const SyncMakgoraInput& v) {
  JsonObject o(out);
  o.strOmit("contractId", v.ContractID);
  o.strOmit("seasonId", v.SeasonID);
  o.numOmit("t", v.T);
  o.numOmit("bracket", v.Bracket);
  o.strOmit("w", v.Winner);
  o.strOmit("l", v.Loser);
  o.strOmit("wCls", v.WinnerClass);
  o.strOmit("lCls", v.LoserClass);
  o.strOmit("wFac", v.WinnerFaction);
  o.strOmit("lFac", v.LoserFaction);
  o.numOmit("wLvl", v.WinnerLevel);
  o.numOmit("lLvl", v.LoserLevel);
  o.numOmit("wRating", v.WinnerRating);
  o.numOmit("lRating", v.LoserRating);
  o.strOmit("method", v.Method);
  o.numOmit("dur", v.Dur);
  o.strOmit("zone", v.Zone);
  o.flagOmit("loserSigned", v.LoserSigned);
  writeListOmit(o, "witnesses", v.Witnesses);
  o.numOmit("witnessCount", v.WitnessCount);
  o.flagOmit("verified", v.Verified);
  o.close();
}

// Only category, bracket, source and message are written unconditionally; the other members use
// Omit forms.
void write(JsonSink& out, const SyncFeedbackInput& v) {
  JsonObject o(out);
  o.strOmit("id", v.ID);
  o.str("category", v.Category);
  o.num("bracket", v.Bracket);
  o.strOmit("charName", v.CharName);
  o.strOmit("guildName", v.GuildName);
  o.strOmit("faction", v.Faction);
  o.strOmit("classToken", v.ClassToken);
  o.strOmit("addonVersion", v.AddonVersion);
  o.str("source", v.Source);
  o.str("message", v.Message);
  o.numOmit("t", v.T);
  o.close();
}

// Both payload encoders start with this, so their heads cannot drift apart. It leaves the object
// open for the record lists that follow.
void writeHead(JsonObject& o, const SyncPayload& v) {
  o.str("guildName", v.GuildName);
  o.str("faction", v.Faction);
  o.strOmit("source", v.Source);
  o.strOmit("uploader", v.Uploader);
  o.optOmit("finalize", v.Finalize);
  o.optOmit("totalPlayers", v.TotalPlayers);
  o.optOmit("totalMatches", v.TotalMatches);
  o.optOmit("priorRowsChanged", v.PriorRowsChanged);
  writeListOmit(o, "affectedBrackets", v.AffectedBrackets);
}

// Profiles and matches appear even when empty, the other three lists only when filled. The
// encodeJSON overload that takes EncodedRecordLists repeats this order and these choices, so the
// two must change together.
void write(JsonSink& out, const SyncPayload& v) {
  JsonObject o(out);
  writeHead(o, v);
  writeList(o, "profiles", v.Profiles);
  writeList(o, "matches", v.Matches);
  writeListOmit(o, "duels", v.Duels);
  writeListOmit(o, "makgoras", v.Makgoras);
  writeListOmit(o, "feedback", v.Feedback);
  o.close();
}

// joined goes out as it stands, with no escaping or checking. It must already be encoded records
// with commas between them, such as {...},{...}, with none at either end.
void writeEncodedList(JsonObject& o, std::string_view k, std::string_view joined) {
  o.key(k);
  o.put('[');
  o.put(joined);
  o.put(']');
}
void writeEncodedListOmit(JsonObject& o, std::string_view k, std::string_view joined) {
  // No record encodes to zero bytes, since even one without members has its braces, so an empty
  // text can only mean an empty list.
  if (!joined.empty()) writeEncodedList(o, k, joined);
}

// Adds to out without clearing it, which lets appendJSON gather many records in one buffer. The
// flush comes last so that out is complete when the caller reads it.
template <typename T>
void append(std::string& out, const T& v) {
  JsonSink sink(out);
  write(sink, v);
  sink.flush();
}

template <typename T>
std::string encode(const T& v, std::size_t reserve) {
  std::string out;
  // Only a starting capacity: a longer record makes the string grow, and the bytes are the same
  // whatever the number.
  out.reserve(reserve);
  append(out, v);
  return out;
}

}  // namespace

std::string encodeJSON(const SyncMatchEvent& v) { return encode(v, 64); }
std::string encodeJSON(const SyncMatchInput& v) { return encode(v, 320); }
std::string encodeJSON(const ArmorySlotItem& v) { return encode(v, 128); }
std::string encodeJSON(const ArmorySnapshot& v) { return encode(v, 512); }
std::string encodeJSON(const SyncProfileInput& v) { return encode(v, 640); }
std::string encodeJSON(const SyncDuelInput& v) { return encode(v, 256); }
std::string encodeJSON(const SyncMakgoraInput& v) { return encode(v, 256); }
std::string encodeJSON(const SyncFeedbackInput& v) { return encode(v, 256); }
std::string encodeJSON(const SyncPayload& v) { return encode(v, 4096); }

// No separator is added. A caller building a list for EncodedRecordLists puts the "," between
// records itself.
void appendJSON(std::string& out, const SyncMatchInput& v) { append(out, v); }
void appendJSON(std::string& out, const SyncProfileInput& v) { append(out, v); }
void appendJSON(std::string& out, const SyncDuelInput& v) { append(out, v); }
void appendJSON(std::string& out, const SyncMakgoraInput& v) { append(out, v); }
void appendJSON(std::string& out, const SyncFeedbackInput& v) { append(out, v); }

std::string encodeJSON(const SyncPayload& head, const EncodedRecordLists& lists) {
  std::string out;
  // The lists are copied in whole, so their sizes are known, and 512 is set aside for the head and
  // punctuation. Profiles of 2000 bytes and matches of 3000, with the rest empty, reserve 5512.
  out.reserve(512 + lists.Profiles.size() + lists.Matches.size() + lists.Duels.size() +
              lists.Makgoras.size() + lists.Feedback.size());
  JsonSink sink(out);
  JsonObject o(sink);
  writeHead(o, head);
  writeEncodedList(o, "profiles", lists.Profiles);
  writeEncodedList(o, "matches", lists.Matches);
  writeEncodedListOmit(o, "duels", lists.Duels);
  writeEncodedListOmit(o, "makgoras", lists.Makgoras);
  writeEncodedListOmit(o, "feedback", lists.Feedback);
  // close must come before flush, so that the end of the object also reaches out.
  o.close();
  sink.flush();
  return out;
}

}  // namespace grimtally
