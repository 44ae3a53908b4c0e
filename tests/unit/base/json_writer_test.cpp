#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace grimtally {
namespace {

TEST(JsonString, CanonicalEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<Guild> & co", R"("\u003cGuild\u003e \u0026 co")"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"Z\xc3\xa9"
       "d \xe6\x97\xa5",
       "\"Z\xc3\xa9"
       "d \xe6\x97\xa5\""},
      {"\x7f", "\"\x7f\""},
      // Each byte that does not start a valid sequence becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},            // overlong
      {"Z\xc3\xa9\xc3", "\"Z\xc3\xa9\\ufffd\""},    // cut off after its first byte
      {"\xd0(", R"("\ufffd(")"},                    // a lead byte without its continuation
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

// The plain scan stops at the first byte that needs an escape, wherever it stands.
TEST(JsonString, PlainScanStopsAtEveryByteThatNeedsAnEscape) {
  auto escaped = [](unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  };
  for (std::size_t len = 0; len <= 20; ++len) {
    const std::string plain(len, 'a');
    EXPECT_EQ(jsonPlainPrefix(plain), len);
    for (std::size_t at = 0; at < len; ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string s = plain;
        s[at] = static_cast<char>(c);
        const bool stop = escaped(static_cast<unsigned char>(c));  // a lone byte >= 0x80 is invalid
        ASSERT_EQ(jsonPlainPrefix(s), stop ? at : len)
            << "length " << len << ", byte " << c << " at " << at;
      }
    }
  }
  // Valid multi-byte text is copied as it is, except the two JavaScript line breaks.
  EXPECT_EQ(jsonPlainPrefix("Z\xc3\xa9"
                            "d \xe6\x97\xa5 long enough"),
            20u);
  EXPECT_EQ(jsonPlainPrefix("abcdefgh\xe2\x80\xa8"), 8u);
}

TEST(JsonWriter, CompactAndIndentedForms) {
  auto build = [](JsonWriter& w) {
    w.beginObject().member("a", std::int64_t{-5}).key("m").beginObject().endObject();
    w.key("l").beginArray().integer(1).boolean(false).null().endArray();
    w.member("s", "x").endObject();
  };
  JsonWriter compact;
  build(compact);
  EXPECT_EQ(compact.str(), R"({"a":-5,"m":{},"l":[1,false,null],"s":"x"})");
  JsonWriter pretty(2);
  build(pretty);
  EXPECT_EQ(pretty.str(),
            "{\n  \"a\": -5,\n  \"m\": {},\n  \"l\": [\n    1,\n    false,\n    null\n  ],\n  "
            "\"s\": \"x\"\n}");
}

}  // namespace
}  // namespace grimtally
