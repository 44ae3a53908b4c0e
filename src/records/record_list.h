#pragma once
// The records of one kind as the reader hands them on: each record's canonical encoding, made
// once as the record is read, beside the few fields its key and the upload's totals are made
// of. A large file's records are held as these bytes, which are what a batch sends and what a
// digest hashes, and not as records (peak memory of a first pass, docs/performance.md).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"

namespace grimtally {

// What a match row's key, its battleground key and the counters are made of.
struct MatchFields {
  MatchFields() = default;
  MatchFields(const SyncMatchInput& m)  // implicit: a record has its fields
      : Owner(m.Owner),
        Faction(m.Faction),
        BG(m.BG),
        Mid(m.Mid),
        IsEnemy(m.IsEnemy),
        Bracket(m.Bracket),
        T(m.T) {}
  CompactText<16> Owner;
  CompactText<16> Faction;
  CompactText<16> BG;
  CompactText<16> Mid;
  bool IsEnemy = false;
  std::int64_t Bracket = 0;
  std::int64_t T = 0;
};

// What a profile's key is made of.
struct ProfileFields {
  ProfileFields() = default;
  ProfileFields(const SyncProfileInput& p) : Name(p.Name), Faction(p.Faction) {}  // implicit
  CompactText<16> Name;
  CompactText<16> Faction;
};

// The fields kept beside each encoding: the few that matter for the kinds a large file holds
// many of, the whole record for the others.
template <typename R>
struct RecordFieldsOf {
  using type = R;
};
template <>
struct RecordFieldsOf<SyncMatchInput> {
  using type = MatchFields;
};
template <>
struct RecordFieldsOf<SyncProfileInput> {
  using type = ProfileFields;
};

template <typename R>
class RecordList {
 public:
  using Fields = typename RecordFieldsOf<R>::type;

  RecordList() = default;
  RecordList(std::initializer_list<R> records) {
    for (const R& r : records) push_back(r);
  }

  void push_back(const R& r) {
    std::string& piece = roomFor();
    const std::size_t at = piece.size();
    appendJSON(piece, r);
    places_.push_back({static_cast<std::uint32_t>(pieces_.size() - 1),
                       static_cast<std::uint32_t>(piece.size() - at), at});
    fields_.emplace_back(r);
  }

  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  // The canonical encoding of record i (encodeJSON of the record).
  std::string_view encoded(std::size_t i) const {
    const Place& p = places_[i];
    return std::string_view(pieces_[p.piece]).substr(p.offset, p.length);
  }
  const Fields& operator[](std::size_t i) const { return fields_[i]; }
  const Fields& back() const { return fields_.back(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

  void append(const std::vector<R>& records) {
    for (const R& r : records) push_back(r);
  }
  // Moves the records of `other` after these.
  void append(RecordList&& other) {
    const auto shift = static_cast<std::uint32_t>(pieces_.size());
    for (std::string& p : other.pieces_) pieces_.push_back(std::move(p));
    places_.reserve(places_.size() + other.places_.size());
    for (Place p : other.places_) places_.push_back({p.piece + shift, p.length, p.offset});
    fields_.reserve(fields_.size() + other.fields_.size());
    for (Fields& f : other.fields_) fields_.push_back(std::move(f));
    other = RecordList();
  }
  // Keeps the records of these ranges [first, second), in this order; a record in no range is
  // gone (its bytes stay until the list goes).
  void keepRanges(std::span<const std::pair<std::size_t, std::size_t>> ranges) {
    std::vector<Place> places;
    std::vector<Fields> fields;
    std::size_t n = 0;
    for (const auto& [from, to] : ranges) n += to - from;
    places.reserve(n);
    fields.reserve(n);
    for (const auto& [from, to] : ranges) {
      for (std::size_t i = from; i < to; ++i) {
        places.push_back(places_[i]);
        fields.push_back(std::move(fields_[i]));
      }
    }
    places_ = std::move(places);
    fields_ = std::move(fields);
  }
  // Gives back the room the last piece still had.
  void shrink() {
    if (!pieces_.empty()) pieces_.back().shrink_to_fit();
    places_.shrink_to_fit();
    fields_.shrink_to_fit();
  }

 private:
  // Where an encoding is: which piece, how long, from which byte.
  struct Place {
    std::uint32_t piece;
    std::uint32_t length;
    std::size_t offset;
  };
  // Pieces grow from 16 KiB to 1 MiB; an encoding never moves once written unless it outgrows
  // the room left, so a long list costs its bytes and at most one piece of spare room.
  static constexpr std::size_t kFirstPiece = std::size_t{16} << 10;
  static constexpr std::size_t kLargestPiece = std::size_t{1} << 20;
  static constexpr std::size_t kRoomForOne = std::size_t{8} << 10;
  std::string& roomFor() {
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < kRoomForOne) {
      const std::size_t last = pieces_.empty() ? kFirstPiece / 2 : pieces_.back().capacity();
      pieces_.emplace_back().reserve(std::min(last * 2, kLargestPiece));
    }
    return pieces_.back();
  }

  std::vector<std::string> pieces_;
  std::vector<Place> places_;
  std::vector<Fields> fields_;
};

}  // namespace grimtally
