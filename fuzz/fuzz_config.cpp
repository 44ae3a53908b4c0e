// Decodes arbitrary bytes as config.json. What must hold for any text: a clean reading
// reports no problem and a damaged one names the file in each; the settings read are saved
// as JSON that another decoder reads, and reading that file again reports nothing and gives
// the same settings and, saved once more, the same bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "fuzz_checks.h"

using namespace grimtally;
using grimtally::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const ConfigLoad read = decodeConfig(text, "config.json");
  for (const std::string& p : read.problems) check(p.starts_with("config.json"));
  const Config& cfg = read.config;
  const std::string saved = encodeConfig(cfg);
  check(nlohmann::ordered_json::parse(saved, nullptr, false).is_object());

  const ConfigLoad again = decodeConfig(saved, "config.json");
  check(again.problems.empty());
  const Config& back = again.config;
  check(encodeConfig(back) == saved);
  // Only the API URL and the poll interval get defaults when saved; the rest is kept as read.
  check(back.CustomWoWPath == cfg.CustomWoWPath && back.GuildOverride == cfg.GuildOverride &&
        back.FactionOverride == cfg.FactionOverride && back.APIKey == cfg.APIKey);
  check(back.APIURL == cfg.APIURL || trimSpace(cfg.APIURL).empty());
  check(back.PollIntervalSec == cfg.PollIntervalSec || cfg.PollIntervalSec < 2);
  return 0;
}
