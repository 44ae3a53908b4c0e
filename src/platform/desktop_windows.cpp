// Desktop integration on Windows, all in process: the registry API for the per-user Run key,
// the shell's own URL handling for the browser, and the common item dialog for the folder.
#include <windows.h>
// windows.h first: the shell headers need its types.
#include <shlobj.h>
#include <shobjidl.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/desktop_windows.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager's Startup tab and the Settings app keep a switched-off login start: the
// Run value stays, and a binary value of the same name whose first byte is odd disables it.
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kValueName[] = L"GrimtallyAutoSync";
constexpr wchar_t kDialogTitle[] = L"Select your World of Warcraft _forever_ folder";

std::string resolveLinks(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

Error comError(std::string_view what, HRESULT hr) {
  return Error(cat(what, ": ", windowsErrorText(static_cast<unsigned long>(hr))));
}

// COM for the calling thread while in scope; a thread that has it already keeps its own.
struct ComScope {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ~ComScope() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
};

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

// The dialog's owner: an unseen topmost window in the middle of the screen. A dialog of a
// program in the background would otherwise open behind the browser that asked for it.
struct DialogOwner {
  HWND w = nullptr;
  DialogOwner() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kFolderDialogOwnerClass;
    RegisterClassW(&wc);  // fails harmlessly when the class exists already
    const int x = GetSystemMetrics(SM_CXSCREEN) / 2, y = GetSystemMetrics(SM_CYSCREEN) / 3;
    w = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kFolderDialogOwnerClass, kDialogTitle,
                        WS_POPUP, x, y, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (w) SetForegroundWindow(w);
  }
  ~DialogOwner() {
    if (w) DestroyWindow(w);
  }
};

// The folder the dialog opens in: `startIn` itself, or the folder of a file there.
std::wstring startFolder(const std::string& startIn) {
  if (startIn.empty()) return {};
  auto info = statFile(startIn);
  if (!info) return {};
  return widen(info->isDir ? startIn : winpath::dir(startIn));
}

}  // namespace

std::string loginProgram(const std::string& exe) {
  if (exe.size() < 4 || _stricmp(exe.c_str() + exe.size() - 4, ".com") != 0) return exe;
  std::string gui = exe.substr(0, exe.size() - 4) + ".exe";
  auto info = statFile(gui);
  return info && info->isRegular ? gui : exe;
}

// Two small registry reads, no child process: cheap enough for every status poll.
bool IsAutoStartEnabled() {
  if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValueName,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                   nullptr) != ERROR_SUCCESS) {
    return false;
  }
  BYTE approved[64];
  DWORD size = sizeof approved;
  const LSTATUS r = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, kValueName, RRF_RT_REG_BINARY,
                                 nullptr, approved, &size);
  return !(r == ERROR_SUCCESS && size > 0 && (approved[0] & 1) != 0);
}

Status SetAutoStart(bool enabled) {
  if (!enabled) {
    // A value that is not there is no failure; the switched-off mark goes with it.
    (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValueName);
    (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kValueName);
    return {};
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error().wrap("resolve executable path: %w"));
  const std::wstring data = widen(cat("\"", loginProgram(resolveLinks(*exe)), "\" --background"));
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
  if (r == ERROR_SUCCESS) {
    r = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (r != ERROR_SUCCESS) {
    return fail(cat("reg add failed: ", windowsErrorText(static_cast<unsigned long>(r)), " (HKCU\\",
                    narrow(kRunKey), ")"));
  }
  // Switching on here overrides a switch-off in Task Manager.
  (void)RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kValueName);
  return {};
}

Status OpenBrowser(const std::string& url) {
  // Only a web address goes to the shell: anything else it would open as a file or a program.
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return fail(cat("open ", quote(url), ": not a web address"));
  }
  ComScope com;
  const std::wstring wurl = widen(url);
  SHELLEXECUTEINFOW sei{};
  sei.cbSize = sizeof sei;
  // The calling thread may end at once: the shell finishes its work before returning.
  sei.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  sei.lpVerb = L"open";
  sei.lpFile = wurl.c_str();
  sei.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&sei)) return fail(cat("open ", url, ": ", lastWindowsErrorText()));
  return {};
}

Result<std::string> PickFolderDialog(const std::string& startIn) {
  ComScope com;
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&dialog.p));
  if (FAILED(hr)) return fail(comError("folder dialog", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  (void)dialog->GetOptions(&options);
  (void)dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                           FOS_NOCHANGEDIR);
  (void)dialog->SetTitle(kDialogTitle);
  if (const std::wstring folder = startFolder(startIn); !folder.empty()) {
    ComPtr<IShellItem> item;
    if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_PPV_ARGS(&item.p)))) {
      (void)dialog->SetFolder(item.p);
    }
  }
  DialogOwner owner;
  hr = dialog->Show(owner.w);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return fail(comError("folder dialog", hr));
  ComPtr<IShellItem> chosen;
  if (hr = dialog->GetResult(&chosen.p); FAILED(hr)) return fail(comError("folder dialog", hr));
  wchar_t* path = nullptr;
  if (hr = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr)) {
    return fail(comError("folder dialog", hr));
  }
  std::string picked = narrow(path);
  CoTaskMemFree(path);
  return picked;
}

}  // namespace grimtally
