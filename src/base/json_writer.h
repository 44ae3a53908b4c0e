#pragma once
// Our own JSON writer: the canonical encoding that the service's digests depend on
// (members in the order written, HTML-safe escapes, U+FFFD for invalid UTF-8), and an
// indented form for config.json.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace grimtally {

class JsonWriter {
 public:
  // indent > 0 writes each member and element on its own line, `indent` spaces a level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();

  // Convenience for object members.
  JsonWriter& member(std::string_view k, std::string_view v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, const char* v) { return key(k).string(v); }
  JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  void reserve(std::size_t n) { out_.reserve(n); }

 private:
  void beforeValue();
  JsonWriter& close(char bracket);
  void newline();
  std::string out_;
  // Per open container: whether it already holds an element.
  std::vector<bool> hasItems_;
  bool afterKey_ = false;
  int indent_;
};

// Appends `s` as a JSON string literal with the canonical escapes.
void appendJsonString(std::string& out, std::string_view s);
// The length of the longest start of `s` that appendJsonString copies byte for byte, so a
// caller with a plain text can copy it (between quotes) itself.
std::size_t jsonPlainPrefix(std::string_view s);

}  // namespace grimtally
