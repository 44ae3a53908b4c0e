#include "platform/process.h"

#include "base/strings.h"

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

}  // namespace grimtally
