// The canonical encoding of every record. These bytes are also the digest input of the
// delta sync, so any change here re-uploads every record of every user.
#include <charconv>
#include <cstring>

#include "base/json_writer.h"
#include "syncer/wire/records.h"

namespace grimtally {

namespace {

// Members of one object. Names, numbers and literals gather in a small buffer that goes
// into the output with one append when a string value or the end of the object comes:
// appends of a few bytes each would otherwise cost more than the bytes themselves.
struct Obj {
  std::string& out;
  bool first = true;
  std::size_t n = 0;
  char buf[256];

  // The brace goes into buf, not out. There is no destructor to flush, so without close() the
  // buffered tail and the closing brace are lost.
  explicit Obj(std::string& o) : out(o) { buf[n++] = '{'; }
  void flush() {
    out.append(buf, n);
    n = 0;
  }
  void close() {
    put('}');
    flush();
  }
  // Room for `len` more bytes in the buffer.
  void need(std::size_t len) {
    // Gives room only for len up to 256; put() handles longer views itself. With n = 250 and len =
    // 20 the sum is 270, so the 250 bytes go out and n restarts at 0.
    if (n + len > sizeof buf) flush();
  }
  [[gnu::always_inline]] void put(char c) {
    need(1);
    buf[n++] = c;
  }
  [[gnu::always_inline]] void put(std::string_view s) {
    if (s.size() > sizeof buf) {
      // What is pending must go out first, or this text would land before it. A view of exactly
      // 256 bytes still takes the buffered path.
      flush();
      out.append(s);
      return;
    }
    if (s.empty()) return;  // an empty view may carry no pointer at all
    need(s.size());
    std::memcpy(buf + n, s.data(), s.size());
    n += s.size();
  }

  [[gnu::always_inline]] void key(std::string_view k) {
    // The comma is written by the member that follows, so a left-out member leaves no stray one.
    // The caller must write exactly one value after each key.
    if (!first) put(',');
    first = false;
    put('"');
    put(k);  // keys are plain ASCII names
    put("\":");
  }
  [[gnu::always_inline]] void integer(std::int64_t v) {
    // The longest int64 is -9223372036854775808, 20 characters, so to_chars has room for any value
    // and its error code needs no look.
    need(20);
    n = static_cast<std::size_t>(std::to_chars(buf + n, buf + sizeof buf, v).ptr - buf);
  }
  void boolean(bool v) { put(v ? std::string_view("true") : std::string_view("false")); }
  void string(std::string_view v) {
    // appendJsonString writes straight to out, so the key waiting in buf must get there first.
    flush();
    appendJsonString(out, v);
  }

  // always-written
  void str(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void num(std::string_view k, std::int64_t v) {
    key(k);
    integer(v);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    boolean(v);
  }
  // omit-empty
  void strOmit(std::string_view k, std::string_view v) {
    if (!v.empty()) str(k, v);
  }
  void numOmit(std::string_view k, std::int64_t v) {
    // A stored 0 and a field never set look the same here; negative values are written.
    if (v != 0) num(k, v);
  }
  void flagOmit(std::string_view k, bool v) {
    if (v) flag(k, v);
  }
  // null-when-unset
  template <typename T>
  void nullable(std::string_view k, const std::optional<T>& v) {
    key(k);
    if (!v) {
      put("null");
    } else if constexpr (std::is_same_v<T, bool>) {
      // A bool needs its own branch, since integer() would turn it into 1 or 0.
      boolean(*v);
    } else {
      integer(*v);
    }
  }
  // omit-when-unset
  template <typename T>
  void optOmit(std::string_view k, const std::optional<T>& v) {
    // Presence decides, not the value: unlike with numOmit() and flagOmit(), a set 0 or false is
    // written.
    if (v) nullable(k, v);
  }
};

// Declared ahead of the templates because writeElement() calls write() on a type it learns later:
// ordinary lookup sees only what stands before the template, and lookup by argument type does not
// reach into an unnamed namespace. A new record type used in a list needs its line here.
void write(std::string& out, const SyncMatchEvent& v);
void write(std::string& out, const SyncMatchInput& v);
void write(std::string& out, const ArmorySlotItem& v);
void write(std::string& out, const ArmorySnapshot& v);
void write(std::string& out, const SyncProfileInput& v);
void write(std::string& out, const SyncDuelInput& v);
void write(std::string& out, const SyncMakgoraInput& v);
void write(std::string& out, const SyncFeedbackInput& v);

void writeElement(Obj& o, std::int64_t v) { o.integer(v); }
void writeElement(Obj& o, const std::string& v) { o.string(v); }
template <typename T>
void writeElement(Obj& o, const T& v) {
  // The nested write() builds its own Obj on the same out. What the outer one holds, such as
  // "events":[, must be there before the inner brace; the inner close() flushes, so the outer can
  // go on after it.
  o.flush();
  write(o.out, v);
}

template <typename T>
void writeList(Obj& o, std::string_view k, const std::vector<T>& list) {
  o.key(k);
  o.put('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) o.put(',');
    writeElement(o, list[i]);
  }
  o.put(']');
}
template <typename T>
void writeListOmit(Obj& o, std::string_view k, const std::vector<T>& list) {
  if (!list.empty()) writeList(o, k, list);
}

// The order of the calls is the order of the members in the bytes, here and in each write() below.
void write(std::string& out, const SyncMatchEvent& v) {
  Obj o(out);
  o.num("sec", v.Sec);
  o.str("kind", v.Kind);
  o.strOmit("who", v.Who);
  o.strOmit("faction", v.Faction);
  o.strOmit("detail", v.Detail);
  o.close();
}

void write(std::string& out, const SyncMatchInput& v) {
  Obj o(out);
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
  // Zero leaves these six out, while the counters above are written as 0.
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
  // Written when true only, unlike isEnemy, which is there either way.
  o.flagOmit("selfAuth", v.SelfAuth);
  o.strOmit("reporter", v.Reporter);
  writeListOmit(o, "events", v.Events);
  o.close();
}

void write(std::string& out, const ArmorySlotItem& v) {
  Obj o(out);
  o.num("slotId", v.SlotID);
  o.str("slotName", v.SlotName);
  o.optOmit("itemId", v.ItemID);
  o.str("itemName", v.ItemName);
  o.num("quality", v.Quality);
  o.strOmit("enchant", v.Enchant);
  o.strOmit("grade", v.Grade);
  o.close();
}

void write(std::string& out, const ArmorySnapshot& v) {
  Obj o(out);
  o.num("level", v.Level);
  o.num("bracket", v.Bracket);
  o.str("role", v.Role);
  o.str("specName", v.SpecName);
  o.str("specTree", v.SpecTree);
  o.num("twinkScore", v.TwinkScore);
  o.str("twinkTier", v.TwinkTier);
  // Without slots the key stays, with [] as its value.
  writeList(o, "slots", v.Slots);
  o.close();
}

void write(std::string& out, const SyncProfileInput& v) {
  Obj o(out);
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
  // Spelled out by hand, since nullable() takes only a bool or an integer. The key is written
  // either way, with null for no armory.
  o.key("armory");
  if (v.Armory) {
    o.flush();
    write(out, *v.Armory);
  } else {
    o.put("null");
  }
  o.num("t", v.T);
  o.close();
}

// Each member can be left out, so a record whose fields are all empty, zero or false becomes {}.
void write(std::string& out, const SyncDuelInput& v) {
  Obj o(out);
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

void write(std::string& out, const SyncMakgoraInput& v) {
  Obj o(out);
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
  // The count follows the list here but precedes it in a duel, so sharing one helper between the
  // two would change the bytes.
  o.numOmit("witnessCount", v.WitnessCount);
  o.flagOmit("verified", v.Verified);
  o.close();
}

void write(std::string& out, const SyncFeedbackInput& v) {
  Obj o(out);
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

// Takes the open Obj rather than the string, since the callers add their lists to the same object
// and close it. Both payload encoders use it, which keeps their heads alike.
void writeHead(Obj& o, const SyncPayload& v) {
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

void write(std::string& out, const SyncPayload& v) {
  Obj o(out);
  writeHead(o, v);
  // Profiles and matches appear even when empty, as []; the other three lists vanish. The encoder
  // for ready-made lists must keep the same choice and order.
  writeList(o, "profiles", v.Profiles);
  writeList(o, "matches", v.Matches);
  writeListOmit(o, "duels", v.Duels);
  writeListOmit(o, "makgoras", v.Makgoras);
  writeListOmit(o, "feedback", v.Feedback);
  o.close();
}

void writeEncodedList(Obj& o, std::string_view k, std::string_view joined) {
  o.key(k);
  o.put('[');
  // Copied as it is, neither escaped nor checked: joined must hold encoded elements with commas
  // between them and no brackets.
  o.put(joined);
  o.put(']');
}
void writeEncodedListOmit(Obj& o, std::string_view k, std::string_view joined) {
  // Empty text can only mean no records, since even an empty record takes the two bytes {}.
  if (!joined.empty()) writeEncodedList(o, k, joined);
}

template <typename T>
std::string encode(const T& v, std::size_t reserve) {
  std::string out;
  // A first guess at the capacity, not a limit: a longer record makes the string grow.
  out.reserve(reserve);
  write(out, v);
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

// Appends after what out already holds and adds no comma, so a caller joining records for
// EncodedRecordLists must put the separators in itself.
void appendJSON(std::string& out, const SyncMatchInput& v) { write(out, v); }
void appendJSON(std::string& out, const SyncProfileInput& v) { write(out, v); }
void appendJSON(std::string& out, const SyncDuelInput& v) { write(out, v); }
void appendJSON(std::string& out, const SyncMakgoraInput& v) { write(out, v); }
void appendJSON(std::string& out, const SyncFeedbackInput& v) { write(out, v); }

// Only the head fields of `head` are read; its own record lists are ignored. With the same records
// in the same order, joined by bare commas, the bytes equal those of encodeJSON(SyncPayload).
std::string encodeJSON(const SyncPayload& head, const EncodedRecordLists& lists) {
  std::string out;
  out.reserve(512 + lists.Profiles.size() + lists.Matches.size() + lists.Duels.size() + lists.Makgoras.size() +
              lists.Feedback.size());
  Obj o(out);
  writeHead(o, head);
  writeEncodedList(o, "profiles", lists.Profiles);
  writeEncodedList(o, "matches", lists.Matches);
  writeEncodedListOmit(o, "duels", lists.Duels);
  writeEncodedListOmit(o, "makgoras", lists.Makgoras);
  writeEncodedListOmit(o, "feedback", lists.Feedback);
  o.close();
  return out;
}

}  // namespace grimtally
