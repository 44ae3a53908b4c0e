// The stand-in and the inspector answer --help with their usage on standard output, and a
// flag they do not know with the usage on standard error and status 2.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/run_program.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

// Runs each command-line tool through the shell, keeping its exit status and two output streams
// apart so each can be checked alone. The test calls runTool once per flag and judges the ToolRun
// it returns. The runs share one temporary tree and overwrite the same tool.err, so they must go
// one after another.
struct ToolRun {
  // Stays -1 when popen fails or the shell does not exit normally, which matches neither 0 nor 2.
  int exitStatus = -1;
  std::string out, err;
};

ToolRun runTool(const testing::TempTree& tmp, const std::string& tool, const std::string& arg) {
  ToolRun r;
  const std::string errPath = tmp.path("tool.err");
  // popen's pipe carries only standard output, so standard error goes through a file.
  const std::string cmd = "'" + tool + "' '" + arg + "' 2>'" + errPath + "' </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // Waits for the command to end, so tool.err is complete before it is read.
  const int status = ::pclose(p);
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  r.err = testing::slurp(errPath);
  return r;
}

TEST(ToolHelp, UsageOnHelpAndOnUnknownFlags) {
  struct Tool {
    std::string path, usage;
  };
  const Tool tools[] = {{GRIMTALLY_STANDIN, "usage: grimtally-standin [--port N]"},
                        {GRIMTALLY_INSPECT, "usage: grimtally-inspect FILE\n"}};
  testing::TempTree tmp;
  for (const Tool& tool : tools) {
    if (tool.path.empty() || !std::filesystem::exists(tool.path)) {
      ADD_FAILURE() << "not built: " << tool.usage;
      continue;
    }
    for (const std::string help : {"--help", "-h"}) {
      ToolRun r = runTool(tmp, tool.path, help);
      EXPECT_EQ(r.exitStatus, 0) << tool.path << " " << help << ": " << r.err;
      // rfind from position 0 can match only at the start.
      EXPECT_EQ(r.out.rfind(tool.usage, 0), 0u) << tool.path << " " << help << ": " << r.out;
      EXPECT_EQ(r.err, "") << tool.path << " " << help;
    }
    ToolRun r = runTool(tmp, tool.path, "--no-such-flag");
    EXPECT_EQ(r.exitStatus, 2) << tool.path;
    EXPECT_EQ(r.out, "") << tool.path;
    EXPECT_NE(r.err.find("--no-such-flag\n" + tool.usage), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace grimtally
