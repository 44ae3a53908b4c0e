// POSIX only: tests the freedesktop autostart entry, xdg-open and zenity; the Windows form has
// desktop_windows_test.cpp
#ifdef _WIN32
#include <gtest/gtest.h>

// On POSIX, runs real child processes and drives the desktop helpers inside a throwaway folder
// tree, with the environment variables they read set through ScopedEnv. For xdg-open, zenity and
// kdialog, writeStub puts a shell script on PATH; the helper finds and runs it, and the test reads
// the arguments back from the file named by STUB_LOG. PATH and STUB_LOG therefore have to be set
// before the helper is called. The autostart tests write and read an entry file under
// XDG_CONFIG_HOME or HOME instead. On Windows one skipped test takes the place of all this.
TEST(Desktop, PosixOnly) {
  GTEST_SKIP() << "tests the freedesktop autostart entry, xdg-open and zenity; the Windows form "
                  "has desktop_windows_test.cpp";
}
#else
// Child processes and the freedesktop integration, with stub tools on PATH that record
// the arguments they were given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "platform/desktop.h"
#include "platform/desktop_linux.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using grimtally::testing::ScopedEnv;
using grimtally::testing::slurp;
using grimtally::testing::TempTree;

// A stub tool: records its arguments one per line into $STUB_LOG, prints `out`, exits
// with `code`. Only shell built-ins, so PATH can hold nothing but the stubs.
std::string writeStub(const TempTree& t, const std::string& name, const std::string& out, int code,
                      const std::string& err = "") {
  // Both texts are pasted between single quotes in the script, so they must not contain a single
  // quote themselves; percent signs and backslashes print literally, because they are arguments to
  // '%s' and not the format. The log is opened with '>', so it holds the arguments of the latest
  // run only.
  std::string path = t.write(
      cat("bin/", name), cat("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_LOG\"\nprintf '%s' '", err,
                             "' >&2\nprintf '%s' '", out, "'\nexit ", code, "\n"));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(WindowsQuoting, EachArgumentSurvivesTheChildsParser) {
  struct Case {
    std::string arg, want;
  };
  // Quotes are added only for an empty argument or one with a space, a tab or a quote, so the
  // registry path stays bare. In the row a\"b, the one backslash before the quote becomes two and
  // the quote gets its own, giving three backslashes and then the quote. A trailing backslash is
  // doubled too, as it would otherwise escape the closing quote.
  const Case cases[] = {
      {"query", "query"},
      {"", "\"\""},
      {"HKCU\\Software\\Run", "HKCU\\Software\\Run"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // Backslashes before a quote are doubled; elsewhere they stay single.
      {"C:\\Program Files\\Grim\\", "\"C:\\Program Files\\Grim\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\"C:\\x y\\app.exe\" --background", "\"\\\"C:\\x y\\app.exe\\\" --background\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
  EXPECT_EQ(windowsCommandLine({"reg", "add", "/d", "a b"}), "reg add /d \"a b\"");
}

TEST(RunProcess, CapturesOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool merge;
    int code;
    std::string output;
  };
  // Without merge the child's error output is kept out of the result; with it, both streams land
  // in the same text in the order written. A child killed by a signal reports 128 plus the signal
  // number, as shells do: 128 + 9 = 137 for SIGKILL.
  const Case cases[] = {
      {{"sh", "-c", "printf out; printf err >&2"}, false, 0, "out"},
      {{"sh", "-c", "printf out; printf err >&2"}, true, 0, "outerr"},
      {{"sh", "-c", "printf partial; exit 3"}, false, 3, "partial"},
      {{"sh", "-c", "kill -KILL $$"}, false, 128 + SIGKILL, ""},
      // Arguments are never re-split or expanded by a shell.
      {{"printf", "%s|", "a b", "$HOME", "*"}, false, 0, "a b|$HOME|*|"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(c.argv, c.merge);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, c.code) << c.argv.back();
    EXPECT_EQ(r->output, c.output) << c.argv.back();
  }
  // A nonzero exit is still a successful runProcess; exitStatus is the step that turns the code
  // into an error.
  auto r = runProcess({"sh", "-c", "exit 4"});
  ASSERT_TRUE(r);
  EXPECT_EQ(exitStatus(*r).error().text(), "exit status 4");
  EXPECT_TRUE(exitStatus(ProcessResult{}));
}

// A program that cannot be started fails the call itself, rather than coming back as an exit code.
// The same holds for an empty argument list, and for startDetached, so a caller learns of a
// missing tool there as well.
TEST(RunProcess, MissingProgramIsAnError) {
  auto r = runProcess({"grimtally-no-such-tool-x"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("grimtally-no-such-tool-x"), std::string::npos);
  EXPECT_FALSE(runProcess({}));
  EXPECT_FALSE(startDetached({"grimtally-no-such-tool-x"}));
}

TEST(RunProcess, ChildGetsNoInheritedDescriptorsAndDefaultSignals) {
  // A listening socket inherited by a long-lived child would keep the port taken after
  // the service exits.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves the copy without the close-on-exec flag, so descriptor 9 would pass into the child
  // unless runProcess closes it. The fixed number lets the script look for it by name.
  ASSERT_EQ(::dup2(fd, 9), 9);
  auto r =
      runProcess({"sh", "-c", "if [ -e /proc/self/fd/9 ]; then echo leaked; else echo closed; fi"});
  ::close(9);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "closed\n");

  // The service blocks SIGTERM for its signal thread; a child must still be stoppable.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // A blocked signal mask is inherited through fork and exec. If runProcess did not reset it, the
  // shell's SIGTERM to itself would stay pending and the script would go on to print "survived".
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto k = runProcess({"sh", "-c", "kill -TERM $$; echo survived"});
  // Restored before the assertions, since a failing ASSERT returns at once and would leave SIGTERM
  // blocked for the tests that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->exitCode, 128 + SIGTERM);
  EXPECT_EQ(k->output, "");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto p = executablePath();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->front(), '/');
  // Tied to the name the test program is built under; renaming that program means changing this
  // too.
  EXPECT_EQ(std::filesystem::path(*p).filename(), "unit_platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(*p));
}

TEST(FindOnPath, OnlyExecutableFiles) {
  TempTree t;
  writeStub(t, "tool", "", 0);
  t.write("bin/plain", "not executable");
  // A folder with mode 0755 passes a plain execute-permission check, so the lookup also has to
  // tell folders from files.
  t.mkdir("bin/dir");
  ::chmod(t.path("bin/dir").c_str(), 0755);
  // The search has to get past two empty entries and a folder without the tool before it reaches
  // bin.
  ScopedEnv path("PATH", cat("::", t.path("empty"), ":", t.path("bin")));
  EXPECT_EQ(findOnPath("tool"), t.path("bin/tool"));
  EXPECT_EQ(findOnPath("plain"), "");
  EXPECT_EQ(findOnPath("dir"), "");
  EXPECT_EQ(findOnPath("absent"), "");
  // A name that is already a full path comes back as it is.
  EXPECT_EQ(findOnPath(t.path("bin/tool")), t.path("bin/tool"));
}

TEST(AutostartEntry, ExecLineQuotesThePath) {
  struct Case {
    std::string path, exec;
  };
  // The two layers of escaping multiply: the single backslash in /a\b becomes two inside the
  // quotes and then four in the file. The quote in /a"b becomes \" and then \\", while a newline
  // is touched only by the second layer and ends up as \n.
  const Case cases[] = {
      {"/usr/bin/grimtally-autosync", "Exec=\"/usr/bin/grimtally-autosync\" --background\n"},
      {"/opt/my games/grim", "Exec=\"/opt/my games/grim\" --background\n"},
      // Inside quotes: " ` $ \ are escaped, % is doubled, then the string escapes
      // double every backslash.
      {"/a\"b", "Exec=\"/a\\\\\"b\" --background\n"},
      {"/a`b$c", "Exec=\"/a\\\\`b\\\\$c\" --background\n"},
      {"/a\\b", "Exec=\"/a\\\\\\\\b\" --background\n"},
      {"/100%/x", "Exec=\"/100%%/x\" --background\n"},
      {"/a\nb", "Exec=\"/a\\nb\" --background\n"},
  };
  for (const auto& c : cases) {
    std::string text = autostartEntryText(c.path);
    // The leading newline makes the match begin at the start of a line, so a key that merely ends
    // in "Exec=" would not do.
    EXPECT_NE(text.find("\n" + c.exec), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  }
  // The name the installed icon goes by, as in the menu entry.
  EXPECT_NE(autostartEntryText("/x").find("\nIcon=grimtally-autosync\n"), std::string::npos);
}

TEST(AutoStart, EnableDisableRoundTrip) {
  TempTree t;
  // Keeps the test away from the user's own autostart folder. The cfg folder does not exist yet,
  // so enabling has to create the whole path.
  ScopedEnv xdg("XDG_CONFIG_HOME", t.path("cfg"));
  std::string entry = t.path("cfg/autostart/grimtally-autosync.desktop");

  EXPECT_FALSE(IsAutoStartEnabled());
  EXPECT_TRUE(SetAutoStart(false)) << "disabling an absent entry succeeds";

  ASSERT_TRUE(SetAutoStart(true));
  ASSERT_TRUE(SetAutoStart(true)) << "enabling twice overwrites";
  EXPECT_TRUE(IsAutoStartEnabled());
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  std::string text = slurp(entry);
  EXPECT_NE(
      text.find(cat("\nExec=\"", std::filesystem::canonical(*exe).string(), "\" --background\n")),
      std::string::npos)
      << text;
  EXPECT_EQ(std::filesystem::directory_iterator(t.path("cfg/autostart"))->path(), entry)
      << "no temporary file is left beside the entry";

  ASSERT_TRUE(SetAutoStart(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(IsAutoStartEnabled());
}

TEST(AutoStart, EntrySwitchedOffInPlaceReadsAsOff) {
  TempTree t;
  ScopedEnv xdg("XDG_CONFIG_HOME", t.path("cfg"));
  // The file exists in each row, so its presence alone must not count as enabled. The first two
  // carry a key that switches the entry off; the last has no Exec line and so nothing to start.
  const std::string entries[] = {
      "[Desktop Entry]\nType=Application\nExec=/x --background\nHidden=true\n",
      "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n",
      "[Desktop Entry]\nType=Application\n",
  };
  for (const auto& e : entries) {
    t.write("cfg/autostart/grimtally-autosync.desktop", e);
    EXPECT_FALSE(IsAutoStartEnabled()) << e;
  }
  // The counterpart to the rows above: an Exec line with neither switch reads as on.
  t.write("cfg/autostart/grimtally-autosync.desktop", "[Desktop Entry]\nExec=/x --background\n");
  EXPECT_TRUE(IsAutoStartEnabled());
}

TEST(AutoStart, FallsBackToHomeConfig) {
  TempTree t;
  ScopedEnv home("HOME", t.path("home"));
  // An unset XDG_CONFIG_HOME and a relative one are treated alike, and the entry goes under
  // HOME/.config.
  for (std::optional<std::string> xdg :
       {std::optional<std::string>(), std::optional<std::string>("relative/cfg")}) {
    ScopedEnv x("XDG_CONFIG_HOME", xdg);
    ASSERT_TRUE(SetAutoStart(true));
    EXPECT_TRUE(
        std::filesystem::exists(t.path("home/.config/autostart/grimtally-autosync.desktop")));
    // Removing the entry in each round keeps the second from passing on the file the first one
    // wrote.
    ASSERT_TRUE(SetAutoStart(false));
    EXPECT_FALSE(
        std::filesystem::exists(t.path("home/.config/autostart/grimtally-autosync.desktop")));
  }
}

TEST(OpenBrowser, HandsTheAddressToXdgOpen) {
  TempTree t;
  writeStub(t, "xdg-open", "", 0);
  ScopedEnv path("PATH", t.path("bin"));
  ScopedEnv log("STUB_LOG", t.path("log"));
  ASSERT_TRUE(OpenBrowser("http://127.0.0.1:47821"));
  // OpenBrowser does not wait for the tool, so the log is polled for up to 200 × 10 ms, about two
  // seconds. The test is for content, not existence: the shell creates the file before printf
  // fills it.
  for (int i = 0; i < 200 && slurp(t.path("log")).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(slurp(t.path("log")), "http://127.0.0.1:47821\n");

  ScopedEnv none("PATH", t.path("empty"));
  EXPECT_FALSE(OpenBrowser("http://127.0.0.1:47821"));
}

TEST(PickFolderDialog, ZenityThenKdialog) {
  struct Case {
    std::string tool, out, err;
    int code;
    bool ok;
    std::string path;  // or the error's text
  };
  const std::string gtkNoise = "(zenity:41): Gtk-WARNING **: 10:00:00: theme parsing error\n";
  // Exit code 1 has two meanings. With no message, or only theme noise, the user cancelled, which
  // is a success with an empty path; with "cannot open display" it is a failure that carries the
  // tool's message. Other nonzero codes are failures. On success the trailing newline is cut and
  // error output never mixes into the path.
  const Case cases[] = {
      {"zenity", "/games/World of Warcraft/_forever_\n", "", 0, true,
       "/games/World of Warcraft/_forever_"},
      {"zenity", "/games/wow\n", gtkNoise, 0, true, "/games/wow"},
      {"zenity", "", "", 1, true, ""},
      {"zenity", "", gtkNoise, 1, true, ""},
      {"zenity", "", "(zenity:7): Gtk-WARNING **: cannot open display: :9\n", 1, false,
       "exit status 1: (zenity:7): Gtk-WARNING **: cannot open display: :9"},
      {"zenity", "", "", 5, false, "exit status 5"},
      {"kdialog", "/home/p/wow\n", "", 0, true, "/home/p/wow"},
      {"kdialog", "", "", 1, true, ""},
      {"kdialog", "", "qt.qpa.xcb: could not connect to display\n", 134, false,
       "exit status 134: qt.qpa.xcb: could not connect to display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + std::to_string(c.code) + " " + c.err);
    TempTree t;
    writeStub(t, c.tool, c.out, c.code, c.err);
    ScopedEnv path("PATH", t.path("bin"));
    ScopedEnv log("STUB_LOG", t.path("log"));
    ScopedEnv home("HOME", t.mkdir("home"));
    // A display has to be named or the dialog is refused before a tool runs; the stubs never
    // connect to it.
    ScopedEnv display("DISPLAY", ":9");
    auto r = PickFolderDialog();
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.path);
    std::string args = slurp(t.path("log"));
    if (c.tool == "zenity") {
      // zenity is given the folder with a trailing slash, kdialog without one.
      EXPECT_EQ(args,
                "--file-selection\n--directory\n--title=Select your World of Warcraft "
                "_forever_ folder\n--filename=" +
                    t.path("home") + "/\n");
    } else {
      EXPECT_EQ(args, "--getexistingdirectory\n" + t.path("home") +
                          "\n--title\nSelect your World of Warcraft _forever_ folder\n");
    }
  }
}

// The dialog opens where the user's current path is, or shows ~/.wine, a hidden folder.
TEST(PickFolderDialog, StartsInTheCurrentFolder) {
  TempTree t;
  writeStub(t, "zenity", "/x\n", 0);
  ScopedEnv path("PATH", t.path("bin"));
  ScopedEnv log("STUB_LOG", t.path("log"));
  ScopedEnv home("HOME", t.mkdir("home"));
  // An empty DISPLAY with WAYLAND_DISPLAY set shows that either one is enough.
  ScopedEnv display("DISPLAY", "");
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  const std::string game = t.mkdir("games/_forever_");
  const std::string file = t.write("games/_forever_/Grimtally.lua", "x");
  // Drops the log's final newline, then takes what follows the last remaining one. The log must
  // not be empty, which the ASSERT before each call ensures.
  auto lastArg = [&] {
    std::string args = slurp(t.path("log"));
    args.pop_back();
    return args.substr(args.rfind('\n') + 1);
  };
  struct Case {
    std::string startIn, want;
  };
  // A file gives its parent folder, and a missing path the nearest folder that exists, here games.
  // A relative or empty path falls back to HOME.
  const Case cases[] = {
      {game, "--filename=" + game + "/"},
      {file, "--filename=" + game + "/"},
      {t.path("games/nothing-here"), "--filename=" + t.path("games") + "/"},
      {"relative/path", "--filename=" + t.path("home") + "/"},
      {"", "--filename=" + t.path("home") + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.startIn);
    ASSERT_TRUE(PickFolderDialog(c.startIn));
    EXPECT_EQ(lastArg(), c.want);
  }
  // Created only now, because the rows that fall back to HOME expect it to be absent. There is no
  // trailing slash this time, so the dialog is handed .wine as an item in the home folder rather
  // than as the folder to open.
  t.mkdir("home/.wine");
  ASSERT_TRUE(PickFolderDialog());
  EXPECT_EQ(lastArg(), "--filename=" + t.path("home/.wine"));
}

TEST(PickFolderDialog, PrefersZenityAndSaysWhyItCannotOpen) {
  TempTree t;
  writeStub(t, "zenity", "/from/zenity", 0);
  writeStub(t, "kdialog", "/from/kdialog", 0);
  ScopedEnv log("STUB_LOG", t.path("log"));
  ScopedEnv display("DISPLAY", ":0");
  {
    ScopedEnv path("PATH", t.path("bin"));
    auto r = PickFolderDialog();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "/from/zenity");
    // Both tools are still on PATH, so the refusal comes from the display check alone; an empty
    // DISPLAY counts as none.
    ScopedEnv noX("DISPLAY", "");
    ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
    r = PickFolderDialog();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no graphical display is available to show it on");
  }
  // The inner block has ended, so DISPLAY is ":0" again and the error can only be about the
  // missing tools.
  ScopedEnv path("PATH", t.path("empty"));
  auto r = PickFolderDialog();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "neither zenity nor kdialog, which show the folder picker, is installed");
}

}  // namespace
}  // namespace grimtally
#endif
