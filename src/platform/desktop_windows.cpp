// Desktop integration on Windows: the registry API for the per-user Run key, rundll32 for the
// browser, powershell for the folder dialog (each started hidden with its arguments passed one
// by one).
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/strings.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/desktop_windows.h"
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

// The console's code page would mangle a non-ASCII folder name, so the script asks for
// UTF-8 output before anything else.
constexpr const char* kFolderScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
    "Add-Type -AssemblyName System.Windows.Forms; "
    "$d = New-Object System.Windows.Forms.FolderBrowserDialog; "
    "$d.Description = 'Select your World of Warcraft _forever_ folder'; "
    "$d.ShowNewFolderButton = $false; "
    "if ($d.ShowDialog() -eq [System.Windows.Forms.DialogResult]::OK) { "
    "Write-Output $d.SelectedPath }";

std::string resolveLinks(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(
      std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  if (ec) return path;
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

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
  const std::wstring data = widen(cat("\"", resolveLinks(*exe), "\" --background"));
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
  return startDetached({"rundll32", "url.dll,FileProtocolHandler", url});
}

namespace {

// A folder name travels into the script as Base64 of its UTF-16 text, which holds no
// character PowerShell could read as code.
std::string base64Utf16(std::string_view utf8) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (wchar_t c : widen(utf8)) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> folderDialogCommand(const std::string& startIn) {
  std::string script = kFolderScript;
  if (!startIn.empty()) {
    script = cat("$start = [System.Text.Encoding]::Unicode.GetString([Convert]::FromBase64String('",
                 base64Utf16(startIn), "')); ", script);
    const std::string show = "if ($d.ShowDialog()";
    script.insert(script.find(show), "$d.SelectedPath = $start; ");
  }
  return {"powershell", "-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command", script};
}

Result<std::string> PickFolderDialog(const std::string& startIn) {
  auto r = runProcess(folderDialogCommand(startIn));
  if (!r) return fail(r.error());
  if (auto st = exitStatus(*r); !st) return fail(st.error());
  return std::string(trimSpace(r->output));
}

}  // namespace grimtally
