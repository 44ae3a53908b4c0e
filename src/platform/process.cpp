#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/strings.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;
#endif

namespace grimtally {

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Backslashes are literal unless they precede a quotation mark, so only runs that end
  // at a quote (or at the closing quote we add) are doubled.
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quoteWindowsArg(a);
  }
  return line;
}

Status exitStatus(const ProcessResult& r) {
  if (r.exitCode == 0) return {};
  return fail(cat("exit status ", r.exitCode));
}

#ifdef _WIN32

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

Error lastError(std::string_view what) {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : cat("error ", code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return Error(cat(what, ": ", text));
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

HANDLE openNul() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     OPEN_EXISTING, 0, nullptr);
}

// Starts the child hidden and without a console; `out` receives its standard output.
Result<PROCESS_INFORMATION> spawnHidden(const std::vector<std::string>& argv, HANDLE out,
                                        HANDLE err) {
  if (argv.empty()) return fail("exec: no command");
  Handle nul{openNul()};
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nul.h;
  si.hStdOutput = out ? out : nul.h;
  si.hStdError = err ? err : nul.h;
  std::wstring line = widen(windowsCommandLine(argv));
  PROCESS_INFORMATION pi{};
  constexpr DWORD kCreateNoWindow = 0x08000000;
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                      kCreateNoWindow | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return fail(lastError(cat("exec: ", quote(argv[0]))));
  }
  return pi;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, bool mergeStderr) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0)) return fail(lastError("create pipe"));
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  auto pi = spawnHidden(argv, writeEnd.h, mergeStderr ? writeEnd.h : nullptr);
  if (!pi) return fail(pi.error());
  CloseHandle(writeEnd.h);
  writeEnd.h = nullptr;
  Handle process{pi->hProcess}, thread{pi->hThread};

  ProcessResult r;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(readEnd.h, buf, sizeof buf, &n, nullptr) && n > 0) r.output.append(buf, n);
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  r.exitCode = static_cast<int>(code);
  return r;
}

Status startDetached(const std::vector<std::string>& argv) {
  auto pi = spawnHidden(argv, nullptr, nullptr);
  if (!pi) return fail(pi.error());
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return {};
}

Result<std::string> executablePath() {
  std::wstring buf(260, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(lastError("GetModuleFileName"));
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string findOnPath(std::string_view name) {
  std::wstring wname = widen(name);
  wchar_t buf[MAX_PATH];
  DWORD n = SearchPathW(nullptr, wname.c_str(), L".exe", MAX_PATH, buf, nullptr);
  if (n == 0 || n >= MAX_PATH) return "";
  return narrow(std::wstring_view(buf, n));
}

#else  // POSIX

namespace {

Error errnoError(std::string_view what, int err) {
  return Error(cat(what, ": ", std::strerror(err)));
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// `outFd` becomes the child's standard output (or /dev/null when -1). Descriptors above
// 2 are closed in the child: it must not keep our listening socket alive after we exit.
Result<pid_t> spawn(const std::vector<std::string>& argv, int outFd, bool mergeStderr) {
  if (argv.empty()) return fail("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (outFd >= 0 && mergeStderr) {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The service blocks its stop signals for sigwait; children start with the defaults.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errnoError(cat("exec: ", quote(argv[0])), rc));
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, bool mergeStderr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(errnoError("pipe", errno));
  Fd readEnd{p[0]}, writeEnd{p[1]};
  auto pid = spawn(argv, writeEnd.fd, mergeStderr);
  if (!pid) return fail(pid.error());
  writeEnd.reset();

  ProcessResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  r.exitCode = waitExit(*pid);
  return r;
}

Status startDetached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, -1, false);
  if (!pid) return fail(pid.error());
  // Reap it whenever it ends, so no zombie is left behind.
  std::thread([p = *pid] { waitExit(p); }).detach();
  return {};
}

Result<std::string> executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink /proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string findOnPath(std::string_view name) {
  if (name.empty()) return "";
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? p : "";
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view{} : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::string p = cat(dir, "/", name);
    if (executable(p)) return p;
  }
  return "";
}

#endif

}  // namespace grimtally
