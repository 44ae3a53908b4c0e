#pragma once
// Login auto-start, the default browser and the folder dialog, in each desktop's own
// conventions. Child processes always get their arguments one by one, never a shell line.
#include <string>

#include "base/error.h"

namespace grimtally {

// Read afresh at every call, and cheap enough for every status poll: no child process.
bool IsAutoStartEnabled();
Status SetAutoStart(bool enabled);
Status OpenBrowser(const std::string& url);

// The chosen folder, or "" when the user cancelled; an error when no dialog could be shown,
// saying why. It opens in `startIn` (or the folder of a file there) when that exists.
Result<std::string> PickFolderDialog(const std::string& startIn = "");

}  // namespace grimtally
