// Feeds arbitrary bytes to every entry point of the SavedVariables reader and checks what
// must hold for any input: no crash, errors of the two known kinds, sorted unique Map keys,
// skipValue passing over exactly what parseValue read, and the JSON string writer right on
// every text read.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "fuzz_checks.h"
#include "parser/lua_parser.h"

using namespace grimtally;
using grimtally::fuzz::check;

namespace {

void checkError(const Error& e, std::string_view text) {
  fuzz::checkParseError(e, errIncompleteSavedVariables().text(), text);
}

// The JSON string writer, checked with another library's decoder: what it writes reads back
// as a JSON string; a text is plain (copied unchanged) exactly when it is valid UTF-8 without
// a control character, " < > &, a backslash or U+2028/U+2029.
void checkJsonString(std::string_view s) {
  std::string full;
  appendJsonString(full, s);
  const auto decoded = nlohmann::json::parse(full, nullptr, false);
  check(decoded.is_string());
  check(full.find_first_of("<>&") == std::string::npos);
  bool escapable = false;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    escapable = escapable || b < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  escapable = escapable || s.find("\xe2\x80\xa8") != std::string_view::npos ||
              s.find("\xe2\x80\xa9") != std::string_view::npos;
  const bool plain = jsonPlainPrefix(s) == s.size();
  check(plain == (!escapable && decoded.get_ref<const std::string&>() == s));
  if (plain) check(full.size() == s.size() + 2 && full.compare(1, s.size(), s) == 0);
}

// Visits the tree without recursion and reads it through the accessors.
void walk(const LuaValue& root) {
  std::vector<const luaTable*> stack;
  if (root.kind == LuaKind::Table) stack.push_back(root.table);
  std::size_t budget = 100000;
  while (!stack.empty() && budget-- > 0) {
    const luaTable* t = stack.back();
    stack.pop_back();
    for (std::size_t i = 1; i < t->Map.size(); ++i) check(t->Map[i - 1].key() < t->Map[i].key());
    for (std::size_t i = 1; i < t->NumMap.size(); ++i)
      check(t->NumMap[i - 1].key < t->NumMap[i].key);
    std::vector<LuaValue> all = items(t);
    check(all.size() == t->Array.size() + t->Map.size() + t->NumMap.size());
    for (std::string_view k : sortedStringKeys(t)) {
      check(get(t, k).present);
      (void)getString(t, k);
      (void)getFloat(t, k);
      (void)getInt(t, k);
      (void)getBoolOrNumLua(t, {k});
    }
    for (const LuaMapEntry& e : t->Map) checkJsonString(e.key());
    for (const LuaValue& v : all) {
      if (v.kind == LuaKind::Table) stack.push_back(v.table);
      if (v.kind == LuaKind::String) checkJsonString(v.stringView());
      (void)luaValueToString(v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto doc = parseLuaValueText(data);
  if (doc) {
    walk(doc->value);
  } else {
    checkError(doc.error(), data);
  }

  DBStart start = findDBStart(data);
  check(start.found == (start.brace >= 0));
  const std::int64_t from = start.found ? start.brace : 0;
  LuaArena arena;
  luaParser p(data, from, arena);
  auto v = p.parseValue();
  luaParser s(data, from, arena);
  auto skipped = s.skipValue();
  if (v) {
    // Numbers and keywords end differently in the two (skipValue reads to the separator).
    if (v->kind == LuaKind::Table || v->kind == LuaKind::String) {
      check(skipped.has_value());
      check(s.pos == p.pos);
    }
    walk(*v);
  } else {
    checkError(v.error(), data);
  }
  if (!skipped) checkError(skipped.error(), data);
  return 0;
}
