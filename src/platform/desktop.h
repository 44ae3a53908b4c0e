#pragma once
// Login auto-start, the default browser and the folder dialog, in each desktop's own
// conventions. Child processes always get their arguments one by one, never a shell line.
#include <string>

#include "base/error.h"

namespace grimtally {

bool IsAutoStartEnabled();
Status SetAutoStart(bool enabled);
Status OpenBrowser(const std::string& url);
// The auto-start state for status polls, which must not start a child process each time:
// what refreshAutoStart last read (false before the first read).
bool rememberedAutoStart();
// IsAutoStartEnabled afresh, remembered for rememberedAutoStart.
bool refreshAutoStart();

// The chosen folder, or "" when the user cancelled; an error when no dialog could be shown,
// saying why. It opens in `startIn` (or the folder of a file there) when that exists.
Result<std::string> PickFolderDialog(const std::string& startIn = "");

}  // namespace grimtally
