#pragma once
// What the Windows desktop integration runs, as argument lists, so they can be checked
// where the tools themselves cannot run (PowerShell under Wine).
#include <string>
#include <vector>

namespace grimtally {

// powershell with the folder dialog's script; the dialog opens in `startIn` when it is set.
std::vector<std::string> folderDialogCommand(const std::string& startIn);

}  // namespace grimtally
