#pragma once
// The icon's pictures, drawn rather than stored so each size is sharp: the emblem's gold
// shield with a badge for the state (a green check, blue turning arrow, red "!", grey
// pause bars).
#include <memory>
#include <vector>

#include "platform/tray.h"
#include "ui/tray.h"

namespace grimtally {

// The sizes the notification areas ask for: 16 to 32 on Windows at 100 to 200 % scale,
// 22 and 24 on Linux panels, the larger ones for high-density screens.
inline constexpr int kTrayPictureSizes[] = {16, 20, 22, 24, 32, 48, 64};

TrayPicture drawTrayPicture(TrayState state, int size);
// The state's picture at every size of kTrayPictureSizes.
std::shared_ptr<const std::vector<TrayPicture>> trayPictures(TrayState state);

}  // namespace grimtally
