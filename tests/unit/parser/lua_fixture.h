#pragma once
// A Lua table written as text, parsed for a test; the tree lives as long as the fixture.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parser/lua_parser.h"

namespace grimtally {

struct LuaFixture {
  LuaDocument doc;
  const luaTable* table() const {
    return doc.value.kind == LuaKind::Table ? doc.value.table : nullptr;
  }
};

inline LuaFixture luaFixture(std::string_view text) {
  auto r = parseLuaValueText(text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().text());
  if (!r) return {};
  EXPECT_EQ(r->value.kind, LuaKind::Table) << text;
  return LuaFixture{std::move(*r)};
}

}  // namespace grimtally
