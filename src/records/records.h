#pragma once
// The records the service receives, with their fields in the order they are encoded.
// Optional fields are the ones written as null (or left out) when unset.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grimtally {

// A text that lives as long as the program, such as a string literal (nothing else converts
// to it). A field that only ever holds one of a few fixed words then costs a pointer and no
// allocation: a large file holds a hundred thousand events and more, each made and encoded as
// it is read (with CompactText, read + ParseSavedVariables is 9 % faster).
class StaticText {
 public:
  constexpr StaticText() = default;
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text) {}  // implicit: a literal is one
  constexpr operator std::string_view() const {
    return text_ ? std::string_view(text_) : std::string_view();
  }
  constexpr bool empty() const { return text_ == nullptr || *text_ == '\0'; }
  friend constexpr bool operator==(StaticText a, std::string_view b) {
    return std::string_view(a) == b;
  }

 private:
  const char* text_ = nullptr;
};

// A text that keeps up to Size - 1 bytes inside itself and longer ones on the heap. The
// texts of an event are mostly short and an event's detail nearly always fits 31 bytes, which
// std::string keeps on the heap; the key fields kept beside every record's encoding take half
// a std::string's room.
template <std::size_t Size>
class CompactText {
  static_assert(Size >= sizeof(char*) + 8 && Size < 0xFF);

 public:
  CompactText() = default;
  CompactText(std::string_view s) { assign(s); }  // implicit, like std::string's
  CompactText(const char* s) : CompactText(std::string_view(s)) {}
  CompactText(const CompactText& o) { assign(o); }
  CompactText(CompactText&& o) noexcept {
    std::memcpy(bytes_, o.bytes_, Size);
    o.bytes_[kTag] = 0;
  }
  CompactText& operator=(std::string_view s) {
    CompactText copy(s);
    return *this = std::move(copy);
  }
  CompactText& operator=(const CompactText& o) { return *this = std::string_view(o); }
  CompactText& operator=(CompactText&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(bytes_, o.bytes_, Size);
      o.bytes_[kTag] = 0;
    }
    return *this;
  }
  ~CompactText() { release(); }

  operator std::string_view() const {
    if (!onHeap()) return {bytes_, static_cast<std::size_t>(bytes_[kTag])};
    return {heapData(), heapSize()};
  }
  std::size_t size() const { return std::string_view(*this).size(); }
  bool empty() const { return bytes_[kTag] == 0; }
  friend bool operator==(const CompactText& a, std::string_view b) {
    return std::string_view(a) == b;
  }

 private:
  static constexpr std::size_t kTag = Size - 1;  // the inline length, or kOnHeap
  static constexpr unsigned char kOnHeap = 0xFF;

  bool onHeap() const { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
  const char* heapData() const {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  // A heap text's length takes the bytes between the pointer and the tag.
  static constexpr std::size_t kSizeBytes = 7;
  std::size_t heapSize() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kSizeBytes; ++i)
      n |= std::size_t{static_cast<unsigned char>(bytes_[sizeof(char*) + i])} << (8 * i);
    return n;
  }
  void assign(std::string_view s) {
    if (s.size() < Size) {
      if (!s.empty()) std::memcpy(bytes_, s.data(), s.size());
      bytes_[kTag] = static_cast<char>(s.size());
      return;
    }
    char* p = new char[s.size()];
    std::memcpy(p, s.data(), s.size());
    std::memcpy(bytes_, &p, sizeof p);
    for (std::size_t i = 0; i < kSizeBytes; ++i)
      bytes_[sizeof p + i] = static_cast<char>(s.size() >> (8 * i));
    bytes_[kTag] = static_cast<char>(kOnHeap);
  }
  void release() {
    if (onHeap()) delete[] heapData();
    bytes_[kTag] = 0;
  }

  char bytes_[Size] = {};
};
static_assert(sizeof(CompactText<16>) == 16 && sizeof(CompactText<32>) == 32);

struct SyncMatchEvent {
  std::int64_t Sec = 0;
  StaticText Kind;  // one of the known kinds
  CompactText<16> Who;
  StaticText Faction;      // "A", "H" or empty
  CompactText<32> Detail;  // up to 28 code points, nearly always within 31 bytes
};

struct SyncMatchInput {
  std::string Owner;
  std::string Class;
  std::string Faction;
  std::string GuildName;
  bool IsEnemy = false;
  std::int64_t Bracket = 0;
  std::string BG;
  std::int64_t T = 0;
  std::int64_t Start = 0;
  std::int64_t Dur = 0;
  std::optional<bool> Won;
  std::int64_t KB = 0;
  std::int64_t HK = 0;
  std::int64_t Deaths = 0;
  std::int64_t Dmg = 0;
  std::int64_t Heal = 0;
  std::int64_t Caps = 0;
  std::int64_t Rets = 0;
  std::int64_t Assaults = 0;
  std::int64_t Defends = 0;
  std::int64_t DTaken = 0;
  std::int64_t MK = 0;
  std::int64_t KS = 0;
  std::int64_t FCap = 0;
  std::int64_t BGD = 0;
  std::int64_t DSP = 0;
  std::optional<std::int64_t> PL;
  std::optional<std::int64_t> PN;
  std::string Med;
  std::string Mid;
  std::string Party;
  bool SelfAuth = false;
  std::string Reporter;
  std::vector<SyncMatchEvent> Events;  // empty means no list
};

struct ArmorySlotItem {
  std::int64_t SlotID = 0;
  std::string SlotName;
  std::optional<std::int64_t> ItemID;
  std::string ItemName;
  std::int64_t Quality = 0;
  std::string Enchant;
  std::string Grade;
};

struct ArmorySnapshot {
  std::int64_t Level = 0;
  std::int64_t Bracket = 0;
  std::string Role;
  std::string SpecName;
  std::string SpecTree;
  std::int64_t TwinkScore = 0;
  std::string TwinkTier;
  std::vector<ArmorySlotItem> Slots;
};

struct SyncProfileInput {
  std::string Name;
  std::string Class;
  std::string Faction;
  std::int64_t Level = 0;
  std::int64_t XP = 0;
  std::int64_t GS = 0;
  std::optional<std::int64_t> GSBr;
  std::string Title;
  std::string Ach;
  std::string SpecName;
  std::string SpecTree;
  std::optional<ArmorySnapshot> Armory;
  std::int64_t T = 0;
};

struct SyncDuelInput {
  std::string ID;
  std::string Did;
  std::string Winner;
  std::string Loser;
  std::string WinnerClass;
  std::string LoserClass;
  std::int64_t WinnerLevel = 0;
  std::int64_t LoserLevel = 0;
  std::string WinnerFaction;
  std::string LoserFaction;
  std::string Method;
  std::int64_t Bracket = 0;
  std::string Zone;
  std::int64_t T = 0;
  std::int64_t Dur = 0;
  bool Confirmed = false;
  bool LoserConfirmed = false;
  std::int64_t WitnessCount = 0;
  std::vector<std::string> Witnesses;
  std::string Reporter;
};

struct SyncMakgoraInput {
  std::string ContractID;
  std::string SeasonID;
  std::int64_t T = 0;
  std::int64_t Bracket = 0;
  std::string Winner;
  std::string Loser;
  std::string WinnerClass;
  std::string LoserClass;
  std::string WinnerFaction;
  std::string LoserFaction;
  std::int64_t WinnerLevel = 0;
  std::int64_t LoserLevel = 0;
  std::int64_t WinnerRating = 0;
  std::int64_t LoserRating = 0;
  std::string Method;
  std::int64_t Dur = 0;
  std::string Zone;
  bool LoserSigned = false;
  std::vector<std::string> Witnesses;
  std::int64_t WitnessCount = 0;
  bool Verified = false;
};

struct SyncFeedbackInput {
  std::string ID;
  std::string Category;
  std::int64_t Bracket = 0;
  std::string CharName;
  std::string GuildName;
  std::string Faction;
  std::string ClassToken;
  std::string AddonVersion;
  std::string Source;
  std::string Message;
  std::int64_t T = 0;
};

struct SyncPayload {
  std::string GuildName;
  std::string Faction;
  std::string Source;
  std::string Uploader;
  std::optional<bool> Finalize;
  std::optional<std::int64_t> TotalPlayers;
  std::optional<std::int64_t> TotalMatches;
  std::optional<std::int64_t> PriorRowsChanged;
  std::vector<std::int64_t> AffectedBrackets;
  std::vector<SyncProfileInput> Profiles;
  std::vector<SyncMatchInput> Matches;
  std::vector<SyncDuelInput> Duels;
  std::vector<SyncMakgoraInput> Makgoras;
  std::vector<SyncFeedbackInput> Feedback;
};

// Only the members the companion reads; everything else in an answer is ignored.
struct SyncIngested {
  std::int64_t RowsChanged = 0;
};

struct SyncAPIResponse {
  bool OK = false;
  std::string Error;
  std::optional<SyncIngested> Ingested;
  bool Recomputed = false;  // `recomputed` present and not null
};

// Canonical encodings: compact, declared field order, the presence rules of each field.
// The same bytes are sent and hashed for the digests.
std::string encodeJSON(const SyncMatchEvent& v);
std::string encodeJSON(const SyncMatchInput& v);
std::string encodeJSON(const ArmorySlotItem& v);
std::string encodeJSON(const ArmorySnapshot& v);
std::string encodeJSON(const SyncProfileInput& v);
std::string encodeJSON(const SyncDuelInput& v);
std::string encodeJSON(const SyncMakgoraInput& v);
std::string encodeJSON(const SyncFeedbackInput& v);
std::string encodeJSON(const SyncPayload& v);

// The same encodings appended to `out`, so many records can share one buffer.
void appendJSON(std::string& out, const SyncMatchInput& v);
void appendJSON(std::string& out, const SyncProfileInput& v);
void appendJSON(std::string& out, const SyncDuelInput& v);
void appendJSON(std::string& out, const SyncMakgoraInput& v);
void appendJSON(std::string& out, const SyncFeedbackInput& v);

// A payload's record lists given already encoded: each is the canonical encodings of its
// records joined by ",", empty for an empty list.
struct EncodedRecordLists {
  std::string_view Profiles;
  std::string_view Matches;
  std::string_view Duels;
  std::string_view Makgoras;
  std::string_view Feedback;
};
// The bytes encodeJSON gives for `head` with these lists; the record lists of `head` are not read.
std::string encodeJSON(const SyncPayload& head, const EncodedRecordLists& lists);

// Decodes an answer body; an error when it is not a JSON object of that shape.
Result<SyncAPIResponse> decodeSyncAPIResponse(std::string_view body);

}  // namespace grimtally
