// Desktop integration on Windows through its own tools, each started hidden with its
// arguments passed one by one: reg for the per-user Run key, rundll32 for the browser,
// powershell for the folder dialog.
#include <filesystem>
#include <string>
#include <system_error>

#include "base/strings.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/process.h"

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

Result<std::string> PickFolderDialog() {
  auto r = runProcess(
      {"powershell", "-NoProfile", "-STA", "-WindowStyle", "Hidden", "-Command", kFolderScript});
  if (!r) return fail(r.error());
  if (auto st = exitStatus(*r); !st) return fail(st.error());
  return std::string(trimSpace(r->output));
}

}  // namespace grimtally
