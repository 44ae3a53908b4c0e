#pragma once
// What the Windows form of the icon hands the shell, so tests under Wine can see every call,
// and the exact data of a notice, whose toast Wine cannot show.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <functional>

#include "platform/tray.h"

namespace grimtally {

// The message the shell sends the icon's window about clicks on it.
inline constexpr UINT kTrayCallbackMessage = WM_APP + 2;
// The icon's hidden window, found by its class.
inline constexpr const wchar_t* kTrayWindowClass = L"GrimtallyAutoSyncTray";

// Every Shell_NotifyIconW call goes through this; unset, to the shell itself. Set it before a
// TrayIcon is made.
void setShellNotifyForTests(std::function<BOOL(DWORD message, const NOTIFYICONDATAW& data)> f);

// The balloon (a toast on Windows 10 and 11) for a notice, for the icon of `window`.
NOTIFYICONDATAW balloonData(const DesktopNotice& notice, HWND window);
// The tooltip: the program's name over the state's line, cut to what the shell holds.
std::wstring tooltipText(const TrayLook& look);

}  // namespace grimtally
