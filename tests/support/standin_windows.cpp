// The stand-in under Wine: the tests' Windows programs start the Linux build's stand-in,
// which Wine runs as the native program it is. Wine gives such a child neither our pipes
// nor a handle to signal it, so the stand-in writes its ports to a file and is stopped
// through its control port.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "support/standin.h"

namespace grimtally::testing {

namespace {

// UTF-16 needs no more units than UTF-8 has bytes, so the first size is enough and the returned
// count trims it: a two-byte letter becomes one unit, a four-byte character two. An empty string
// stays empty.
std::wstring wide(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  w.resize(static_cast<std::size_t>(MultiByteToWideChar(
      CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
  return w;
}

// The Unix path of a Windows path, through Wine's own export.
std::string unixPath(const std::string& windowsPath) {
  using Fn = char*(CDECL*)(const wchar_t*);
  // Looked up at run time because Wine alone exports it, and kept in a static so that the lookup
  // happens once. Where it is absent, paths pass through unchanged.
  static const auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) return windowsPath;
  char* p = fn(wide(windowsPath).c_str());
  if (!p) return windowsPath;
  std::string out(p);
  // The returned buffer belongs to the caller and comes from the process heap, so it is copied
  // first and then freed there.
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Quotes one argument by the rules with which Windows programs split a command line. An empty
// argument needs quotes too, or it would vanish from the line.
std::string quoteArg(const std::string& a) {
  if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes are special only in front of a quote. One backslash followed by a quote becomes
    // three and the quote, while one followed by a letter stays single.
    out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes now stand before the closing quote, so they are doubled; otherwise the
  // last one would escape it.
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace

// Puts the options into one command line, starts the child and polls the port file until both
// ports are there. Each early return leaves pid_ at -1, so ok() is false and stop() has nothing to
// do.
Standin::Standin(const StandinOptions& opts) {
  const char* bin = std::getenv("GRIMTALLY_STANDIN_BIN");
  if (!bin || !*bin) {
    ADD_FAILURE() << "GRIMTALLY_STANDIN_BIN does not name the Linux build's stand-in";
    return;
  }
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // Wine reuses process ids, so the name takes a random number too.
  static int serial = 0;
  char name[96];
  std::snprintf(name, sizeof name, "grimtally-standin-%lu-%d-%u.port", GetCurrentProcessId(),
                ++serial, std::random_device{}());
  std::string portFile;
  for (const wchar_t* p = tmp; *p; ++p) portFile.push_back(static_cast<char>(*p));
  portFile += name;
  // A leftover file of this name would be read below as the new child's ports.
  std::remove(portFile.c_str());

  std::string line = quoteArg(bin);
  // The child is a Linux program, so values that are paths are translated; JSON, keys and the seed
  // go as they are.
  auto flag = [&](const char* f, const std::string& v, bool isPath) {
    if (v.empty()) return;
    line += std::string(" ") + f + " " + quoteArg(isPath ? unixPath(v) : v);
  };
  flag("--api-key", opts.apiKey, false);
  flag("--tls-cert", opts.tlsCert, true);
  flag("--tls-key", opts.tlsKey, true);
  flag("--script", opts.script, false);
  flag("--always", opts.always, false);
  flag("--capture", opts.capture, true);
  flag("--seed", opts.seed, false);
  flag("--port-file", portFile, true);
  line += " --lifetime 600";
  tls_ = !opts.tlsCert.empty();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a buffer of its own. With no
  // application name given, the program is the first token of that line.
  std::wstring w = wide(line);
  if (!CreateProcessW(nullptr, w.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << bin << ": error " << GetLastError();
    return;
  }
  // Closing the handles does not end the child; it only gives up this side's references.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  pid_ = 1;  // stopped through its control port, not by a process id

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(portFile);
    // Succeeds only when both numbers can be read. A file that is absent or holds just the first
    // one fails here and is tried again.
    if (in >> port_ >> controlPort_) break;
    // The first port may have been read without the second, so both go back to zero before the
    // next try.
    port_ = controlPort_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::remove(portFile.c_str());
  // The child's output is expected beside the port file; it explains a failed start below, and
  // stop() removes it.
  log_ = portFile + ".log";
  if (port_ <= 0 || controlPort_ <= 0) {
    std::ifstream log(portFile + ".log");
    std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "stand-in did not report its ports in " << portFile << ": " << said;
    // There is no control port to stop the child through, so stop() is turned into a no-op and
    // ok() into false.
    pid_ = -1;
    port_ = 0;
  }
}

Standin::~Standin() { stop(); }

void Standin::stop() {
  if (pid_ <= 0) return;
  if (controlPort_ > 0) standinControlExchange(controlPort_, "POST", "/_standin/exit", "", true);
  pid_ = -1;
  std::remove(log_.c_str());
}

std::string Standin::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace grimtally::testing
