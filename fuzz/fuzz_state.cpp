// Decodes arbitrary bytes as state.json. What must hold for any text: the one-pass reader of
// the saved form and the general reader agree (the same text with a space after it is left
// to the general reader); a decoded state saved and read again is the same state, its text
// is JSON that another decoder reads, and saving it again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_checks.h"

using namespace grimtally;
using grimtally::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  const auto state = decodeState(text);
  const auto general = decodeState(text + " ");
  check(state.has_value() == general.has_value());
  if (!state) return 0;

  const std::string saved = encodeState(*state);
  check(encodeState(*general) == saved);
  fuzz::checkCanonical(saved);
  const auto back = decodeState(saved);
  check(back.has_value() && encodeState(*back) == saved);
  return 0;
}
