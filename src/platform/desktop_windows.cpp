// Desktop integration on Windows through its own tools, each started hidden with its
// arguments passed one by one: reg for the per-user Run key, rundll32 for the browser,
// powershell for the folder dialog.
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

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kValueName = "GrimtallyAutoSync";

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

bool IsAutoStartEnabled() {
  auto r = runProcess({"reg", "query", kRunKey, "/v", kValueName}, true);
  return r && r->exitCode == 0 && r->output.find(kValueName) != std::string::npos;
}

Status SetAutoStart(bool enabled) {
  if (!enabled) {
    (void)runProcess({"reg", "delete", kRunKey, "/v", kValueName, "/f"}, true);
    return {};
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error().wrap("resolve executable path: %w"));
  std::string data = cat("\"", resolveLinks(*exe), "\" --background");
  auto r =
      runProcess({"reg", "add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", data, "/f"}, true);
  if (!r) return fail(cat("reg add failed: ", r.error().text(), " ()"));
  if (auto st = exitStatus(*r); !st) {
    return fail(cat("reg add failed: ", st.error().text(), " (", trimSpace(r->output), ")"));
  }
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
