#pragma once
// Sets an environment variable for one scope and puts the old value back.
#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace grimtally::testing {

// Sets (a value) or unsets (nullopt) one variable of this process. On Windows through the
// wide environment, which the program reads, with UTF-8 turned into UTF-16.
inline void setEnvVar(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  auto wide = [](const std::string& s) {
    std::wstring w(s.size(), L'\0');
    w.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size()))));
    return w;
  };
  _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setEnvVar(name, value);
  }
  ~ScopedEnv() { setEnvVar(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace grimtally::testing
