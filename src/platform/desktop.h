#pragma once
// Login auto-start, the default browser and the folder dialog, in each desktop's own
// conventions. Child processes always get their arguments one by one, never a shell line.
#include <string>

#include "base/error.h"

namespace grimtally {

bool IsAutoStartEnabled();
Status SetAutoStart(bool enabled);
Status OpenBrowser(const std::string& url);
// The chosen folder, or "" when the user cancelled.
Result<std::string> PickFolderDialog();

}  // namespace grimtally
