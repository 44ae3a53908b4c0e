#pragma once
// What the tests of the Windows desktop integration look for.
#include <string>

namespace grimtally {

// The program login starts for `exe`: the GUI program beside the console twin when the twin is
// running (a console window at every login would be its doing), else `exe` itself.
std::string loginProgram(const std::string& exe);

// The window class of the folder dialog's unseen owner, which brings the dialog to the front.
inline constexpr wchar_t kFolderDialogOwnerClass[] = L"GrimtallyAutoSyncDialogOwner";

}  // namespace grimtally
