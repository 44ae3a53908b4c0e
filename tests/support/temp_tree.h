#pragma once
// A throw-away folder for tests that build small file trees; removed with everything in it.
// Also the one way the tests read a whole file back.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace grimtally::testing {

// A file's bytes; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempTree {
 public:
  // A new folder of its own (create_directory fails on a name that exists), as mkdtemp
  // makes one, also where there is no mkdtemp.
  TempTree() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && root_.empty(); ++attempt) {
      std::error_code ec;
      const auto dir = base / ("grimtally-test-" + std::to_string(rd()));
      if (std::filesystem::create_directory(dir, ec)) root_ = native(dir.generic_string());
    }
  }
  ~TempTree() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  // Native separators, as the program writes paths: "a/b" is "a\\b" on Windows.
  std::string path(std::string_view rel) const { return native(root_ + "/" + std::string(rel)); }

  static std::string native(std::string p) {
#ifdef _WIN32
    for (char& c : p)
      if (c == '/') c = '\\';
#endif
    return p;
  }

  // Writes `content` to root/rel, creating the folders on the way.
  // Paths are UTF-8, as the program's are: a path made from a narrow string would read the
  // ANSI code page on Windows.
  std::string write(std::string_view rel, std::string_view content) const {
    const std::string p = path(rel);
    std::filesystem::create_directories(u8(p).parent_path());
    std::ofstream(u8(p), std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  std::string mkdir(std::string_view rel) const {
    std::filesystem::create_directories(u8(path(rel)));
    return path(rel);
  }
  static std::filesystem::path u8(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
  }

 private:
  std::string root_;
};

}  // namespace grimtally::testing
