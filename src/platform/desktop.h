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

// The chosen folder, or "" when the user cancelled.
Result<std::string> PickFolderDialog();

}  // namespace grimtally
