#include "base/json_writer.h"

#include <gtest/gtest.h>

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
      {"Z\xc3\xa9" "d \xe6\x97\xa5", "\"Z\xc3\xa9" "d \xe6\x97\xa5\""},
      {"\x7f", "\"\x7f\""},
      // Each byte that does not start a valid sequence becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},          // overlong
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
  EXPECT_EQ(pretty.str(), "{\n  \"a\": -5,\n  \"m\": {},\n  \"l\": [\n    1,\n    false,\n    null\n  ],\n  \"s\": \"x\"\n}");
}

}  // namespace
}  // namespace grimtally
