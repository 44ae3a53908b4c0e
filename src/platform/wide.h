#pragma once
// UTF-8 inside the program, UTF-16 at the Windows boundary. Only the Windows forms of the
// adapters use this.
#include <string>
#include <string_view>

namespace grimtally {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// A path for the file API: widened, and past MAX_PATH in its \\?\ form
// (winpath::extendedLength), so long paths work whatever the system's long-path setting.
std::wstring widenPath(std::string_view utf8);
// The system's text for an error code from GetLastError or WSAGetLastError, without the
// trailing full stop and line break.
std::string windowsErrorText(unsigned long code);
// The same for the calling thread's last error.
std::string lastWindowsErrorText();

}  // namespace grimtally
