#pragma once
// What the tests of the Windows desktop integration look for.

namespace grimtally {

// The window class of the folder dialog's unseen owner, which brings the dialog to the front.
inline constexpr wchar_t kFolderDialogOwnerClass[] = L"GrimtallyAutoSyncDialogOwner";

}  // namespace grimtally
