// Decodes arbitrary bytes as the bodies of the local API's actions and as a ping answer.
// What must hold for any body: no exception or crash; bytes past an endpoint's limit are
// never read; and once a body holds a whole object, whatever follows it changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "ui/request_body.h"

using namespace grimtally;
using grimtally::fuzz::check;

namespace {

// `decode` gives a default value (nullopt, or false for sync-now) when it read no object.
template <typename Decode>
void checkBody(Decode decode, std::size_t limit, std::string_view body, std::string_view more) {
  const std::string whole = std::string(body) + std::string(more);
  const auto got = decode(whole);
  check(decode(std::string_view(whole).substr(0, limit)) == got);
  if (const auto first = decode(body); first != decltype(first){}) check(got == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the body ends and the bytes that follow it begin.
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const std::size_t cut = rest.empty() ? 0 : bytes[0] * rest.size() / 255;
  const std::string_view body = rest.substr(0, cut), more = rest.substr(cut);

  checkBody(decodeSyncNowBody, 4096, body, more);
  checkBody(decodeAutoStartBody, 4096, body, more);
  checkBody(decodeWoWPathBody, 8192, body, more);
  (void)isOwnPingAnswer(rest);
  return 0;
}
