// Desktop integration on freedesktop systems: an XDG autostart entry, xdg-open, and
// zenity or kdialog for the folder dialog.
#include <climits>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "base/text.h"
#include "platform/desktop.h"
#include "platform/desktop_linux.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace grimtally {

namespace {

constexpr std::string_view kDialogTitle = "Select your World of Warcraft _forever_ folder";
constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;

Result<std::string> autostartFile() {
  std::string base = getEnv("XDG_CONFIG_HOME");
  // Relative values are invalid by the base-directory rules and must be ignored.
  if (base.empty() || base.front() != '/') {
    auto home = homeDir();
    if (!home) return fail(home.error());
    base = nativepath::join({*home, ".config"});
  }
  return nativepath::join({base, "autostart", "grimtally-autosync.desktop"});
}

// One Exec argument: quoted, with the characters that are special inside quotes escaped
// and "%" doubled so it is not read as a field code; then the backslash escapes that
// every string value goes through.
std::string execArg(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string autostartEntryText(const std::string& exePath) {
  return cat("[Desktop Entry]\n", "Type=Application\n", "Name=Grimtally AutoSync\n",
             "Comment=Uploads Grimtally battleground results in the background\n",
             "Exec=", execArg(exePath), " --background\n", "Icon=grimtally-autosync\n",
             "Terminal=false\n", "X-GNOME-Autostart-enabled=true\n");
}

bool IsAutoStartEnabled() {
  auto path = autostartFile();
  if (!path) return false;
  auto read = readFile(*path, kMaxEntryBytes);
  if (!read) return false;
  const std::string_view text = read->view();
  // A desktop may switch an entry off in place instead of removing it.
  for (std::string_view line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    if (text.find(cat("\n", line)) != std::string_view::npos) return false;
  }
  return text.find("\nExec=") != std::string_view::npos;
}

Status SetAutoStart(bool enabled) {
  auto path = autostartFile();
  if (!path) return fail(path.error().wrap("autostart entry: %w"));
  if (!enabled) {
    (void)removeFile(*path);
    return {};
  }
  auto exe = executablePath();
  if (!exe) return fail(exe.error().wrap("resolve executable path: %w"));
  std::string resolved = *exe;
  if (char buf[PATH_MAX]; ::realpath(exe->c_str(), buf) != nullptr) resolved = buf;
  // The base-directory rules create missing configuration folders owner-only.
  Status st = mkdirAll(nativepath::dir(*path), 0700);
  if (st) st = writeFileAtomic(*path, autostartEntryText(resolved), 0600);
  if (!st) return fail(st.error().wrap("write autostart entry: %w"));
  return {};
}

Status OpenBrowser(const std::string& url) { return startDetached({"xdg-open", url}); }

namespace {

// The folder the dialog opens in: the one given (or the folder of a file given), else the
// home folder with ~/.wine selected, since a hidden folder that is selected is shown.
std::string dialogStart(const std::string& startIn, bool& selectOnly) {
  selectOnly = false;
  if (!startIn.empty() && startIn.front() == '/') {
    if (auto info = statFile(startIn); info && info->isDir) return startIn;
    const std::string parent = nativepath::dir(startIn);
    if (auto info = statFile(parent); info && info->isDir) return parent;
  }
  auto home = homeDir();
  if (!home || home->empty()) return "";
  if (auto wine = statFile(nativepath::join({*home, ".wine"})); wine && wine->isDir) {
    selectOnly = true;
    return nativepath::join({*home, ".wine"});
  }
  return *home;
}

// Both tools print the folder as an absolute path; warnings the toolkit writes to the
// merged stream never start with "/".
std::string chosenFolder(std::string_view output) {
  std::string_view chosen;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = trimSpace(output.substr(0, nl));
    if (line.starts_with("/")) chosen = line;
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
  }
  return std::string(chosen);
}

}  // namespace

Result<std::string> PickFolderDialog(const std::string& startIn) {
  const std::string zenity = findOnPath("zenity");
  const std::string kdialog = zenity.empty() ? findOnPath("kdialog") : std::string();
  if (zenity.empty() && kdialog.empty()) {
    return fail("neither zenity nor kdialog, which show the folder picker, is installed");
  }
  if (getEnv("DISPLAY").empty() && getEnv("WAYLAND_DISPLAY").empty()) {
    return fail("no graphical display is available to show it on");
  }
  bool selectOnly = false;
  const std::string start = dialogStart(startIn, selectOnly);
  std::vector<std::string> argv;
  if (!zenity.empty()) {
    argv = {zenity, "--file-selection", "--directory", cat("--title=", kDialogTitle)};
    // A trailing "/" opens the folder itself; without it the folder is selected in its parent.
    if (!start.empty()) argv.push_back(cat("--filename=", start, selectOnly ? "" : "/"));
  } else {
    argv = {kdialog, "--getexistingdirectory", start.empty() ? std::string(".") : start, "--title",
            std::string(kDialogTitle)};
  }
  // The toolkit's own complaints are the only account of a dialog that could not open.
  auto r = runProcess(argv, /*mergeStderr=*/true);
  if (!r) return fail(r.error());
  const std::string chosen = chosenFolder(r->output);
  if (r->exitCode == 0) return chosen;
  const std::string said{trimSpace(r->output)};
  // Exit status 1 is also a closed dialog; only the toolkit's words tell the two apart.
  if (r->exitCode == 1 && toLower(said).find("display") == std::string::npos) return std::string();
  if (said.empty()) return fail(exitStatus(*r).error());
  return fail(cat(exitStatus(*r).error().text(), ": ", said.substr(0, said.find('\n'))));
}

}  // namespace grimtally
