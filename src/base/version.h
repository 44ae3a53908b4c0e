#pragma once
// The program's version: printed by --version, answered by the ping and the status,
// and carried in the sync client's user agent.
#include <string_view>

namespace grimtally {
inline constexpr std::string_view kVersion = "1.0.0";
}  // namespace grimtally
