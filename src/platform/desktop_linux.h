#pragma once
// The freedesktop autostart entry that SetAutoStart writes, for an executable path.
#include <string>

namespace grimtally {
std::string autostartEntryText(const std::string& exePath);
}
