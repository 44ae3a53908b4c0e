#include "watcher/record_memory.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace grimtally {
namespace {

// What follows a key in its stream, in the low bits of the key's length: a digest of the usual
// form in 8 bytes, or any other text (one written by hand) with its length. Of a battleground
// key: its value.
constexpr std::uint64_t kDigest = 0, kOddDigest = 1;
constexpr std::uint64_t kTrue = 0, kFalse = 1;
constexpr unsigned kTagBits = 1;

constexpr char kHex[] = "0123456789abcdef";

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::uint64_t getVarint(std::string_view s, std::size_t& at) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(s[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A digest as hashJSONShort writes it: 16 lower-case hexadecimal characters.
bool packDigest(std::string_view text, std::uint64_t& out) {
  if (text.size() != 16) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    const int d = hexValue(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  out = v;
  return true;
}

std::string unpackDigest(std::uint64_t v) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  return out;
}

std::size_t sharedLength(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Appends one key to a stream, after the key before it; `tag` says what follows.
void putKey(std::string& out, std::string_view prev, std::string_view key, std::uint64_t tag) {
  const std::size_t shared = sharedLength(prev, key);
  putVarint(out, shared);
  putVarint(out, (key.size() - shared) << kTagBits | tag);
  out.append(key.substr(shared));
}

// Reads one key of a stream into `key`, which holds the key before it; gives its tag.
std::uint64_t getKey(std::string_view in, std::size_t& at, std::string& key) {
  const std::uint64_t shared = getVarint(in, at);
  const std::uint64_t lenTag = getVarint(in, at);
  const std::uint64_t len = lenTag >> kTagBits;
  key.resize(shared);
  key.append(in.substr(at, len));
  at += len;
  return lenTag & ((1u << kTagBits) - 1);
}

std::string packDigests(StringMap& map) {
  std::string out;
  std::string prev;
  while (!map.empty()) {
    auto node = map.extract(map.begin());
    std::uint64_t digest = 0;
    if (packDigest(node.mapped(), digest)) {
      putKey(out, prev, node.key(), kDigest);
      for (int i = 0; i < 8; ++i, digest >>= 8) out.push_back(static_cast<char>(digest & 0xFF));
    } else {
      putKey(out, prev, node.key(), kOddDigest);
      putVarint(out, node.mapped().size());
      out.append(node.mapped());
    }
    prev = std::move(node.key());
  }
  out.shrink_to_fit();
  return out;
}

void unpackDigests(std::string_view in, StringMap& map) {
  std::string key;
  for (std::size_t at = 0; at < in.size();) {
    const std::uint64_t tag = getKey(in, at, key);
    std::string digest;
    if (tag == kDigest) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
      at += 8;
      digest = unpackDigest(v);
    } else {
      const std::uint64_t len = getVarint(in, at);
      digest.assign(in.substr(at, len));
      at += len;
    }
    // In key order, so each goes in at the end without a search.
    map.emplace_hint(map.end(), key, std::move(digest));
  }
}

}  // namespace

RecordMemory RecordMemory::take(SyncState& state) {
  RecordMemory m;
  m.matches_ = packDigests(state.MatchDigests);
  m.profiles_ = packDigests(state.ProfileDigests);
  m.duels_ = packDigests(state.DuelDigests);
  m.makgoras_ = packDigests(state.MakgoraDigests);
  m.feedback_ = packDigests(state.FeedbackDigests);
  std::string prev;
  while (!state.SyncedBGKeys.empty()) {
    auto node = state.SyncedBGKeys.extract(state.SyncedBGKeys.begin());
    putKey(m.bgKeys_, prev, node.key(), node.mapped() ? kTrue : kFalse);
    prev = std::move(node.key());
  }
  m.bgKeys_.shrink_to_fit();
  return m;
}

void RecordMemory::restoreInto(SyncState& state) const {
  unpackDigests(matches_, state.MatchDigests);
  unpackDigests(profiles_, state.ProfileDigests);
  unpackDigests(duels_, state.DuelDigests);
  unpackDigests(makgoras_, state.MakgoraDigests);
  unpackDigests(feedback_, state.FeedbackDigests);
  std::string key;
  for (std::size_t at = 0; at < bgKeys_.size();) {
    const std::uint64_t tag = getKey(bgKeys_, at, key);
    state.SyncedBGKeys.emplace_hint(state.SyncedBGKeys.end(), key, tag == kTrue);
  }
}

bool RecordMemory::empty() const {
  return matches_.empty() && profiles_.empty() && duels_.empty() && makgoras_.empty() &&
         feedback_.empty() && bgKeys_.empty();
}

std::size_t RecordMemory::bytes() const {
  return matches_.capacity() + profiles_.capacity() + duels_.capacity() + makgoras_.capacity() +
         feedback_.capacity() + bgKeys_.capacity();
}

}  // namespace grimtally
