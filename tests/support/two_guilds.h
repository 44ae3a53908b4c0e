#pragma once
// A SavedVariables file of two partitions with one match each, and what the stand-in service
// holds of them: for tests of what the service ends up with across failed uploads.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/standin.h"

namespace grimtally::testing {

// Alpha (the root, Alliance) and Beta (Horde), each with one match whose damage is `dmg`:
// one batch each.
inline std::string twoGuildsFile(int dmg) {
  auto row = [&](const char* owner) {
    return "{ [\"owner\"] = \"" + std::string(owner) +
           "\", [\"bracket\"] = 19, [\"bg\"] = \"wsg\", [\"t\"] = 1700000000, [\"dmg\"] = " +
           std::to_string(dmg) + " }";
  };
  return "GrimtallyDB = {\n  [\"homeGuild\"] = \"Alpha\",\n  [\"homeFaction\"] = \"Alliance\",\n"
         "  [\"records\"] = { [\"Ana\"] = { " +
         row("Ana") +
         " } },\n  [\"byGuild\"] = { [\"Beta\"] = { [\"homeFaction\"] = \"Horde\", "
         "[\"records\"] = { [\"Bo\"] = { " +
         row("Bo") + " } } } },\n}\n";
}

// The damage the service holds for each "guild|owner": the last value it accepted.
inline std::map<std::string, std::int64_t> heldDamage(const Standin& svc) {
  std::map<std::string, std::int64_t> held;
  for (const std::string& body : svc.bodies()) {
    const auto batch = nlohmann::json::parse(body);
    if (!batch.contains("matches")) continue;
    for (const auto& m : batch["matches"])
      held[batch["guildName"].get<std::string>() + "|" + m["owner"].get<std::string>()] =
          m["dmg"].get<std::int64_t>();
  }
  return held;
}

}  // namespace grimtally::testing
