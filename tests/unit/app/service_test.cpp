// The single-instance pieces: the active_port file and the ping probe.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/service.h"
#include "base/strings.h"
#include "support/temp_tree.h"
#include "ui/local_api.h"

namespace grimtally {
namespace {

using grimtally::testing::TempTree;
using namespace std::chrono_literals;

// Zero stands for "no usable port". White space around the number is dropped, then only decimal
// digits from 1 to 65535 count: "0x10" is refused here although the --port flag takes it, and a
// 20-digit number must not wrap into range.
TEST(ActivePortFile, ReadRules) {
  struct Case {
    std::string text;
    int port;
  };
  const Case cases[] = {
      {"47821", 47821},
      {" 47822\n", 47822},
      {"\t1\r\n", 1},
      {"65535", 65535},
      {"0", 0},
      {"65536", 0},
      {"-47821", 0},
      {"abc", 0},
      {"4782 1", 0},
      {"47821x", 0},
      {"", 0},
      {"0x10", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    TempTree t;
    t.write("active_port", c.text);
    EXPECT_EQ(readActivePortFile(t.root()), c.port) << quote(c.text);
  }
  // A directory without the file reads the same as one with a bad file.
  TempTree none;
  EXPECT_EQ(readActivePortFile(none.root()), 0);
}

TEST(ActivePortFile, WrittenAsDigitsOnlyAndRemoved) {
  TempTree t;
  writeActivePortFile(t.root(), 47823);
  const std::string path = t.path("active_port");
  {
    // Closed before the removal below: Windows does not delete a file that is open.
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "47823");
  }
#ifndef _WIN32  // Windows has no permission bits
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Read and write for the owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(readActivePortFile(t.root()), 47823);
  // Another instance's record stays.
  removeActivePortFile(t.root(), 47824);
  // The removal named 47824 but the file records 47823, so it must survive; the matching call
  // below deletes it.
  EXPECT_EQ(readActivePortFile(t.root()), 47823);
  removeActivePortFile(t.root(), 47823);
  EXPECT_FALSE(std::filesystem::exists(path));
  removeActivePortFile(t.root(), 47823);          // already gone: ignored
  writeActivePortFile(t.path("missing/dir"), 1);  // cannot be written: ignored
}

// A probe succeeds only if status, service name, a boolean true in "ok" and the identity header
// all match. Key order, extra keys and text after the object do not matter.
TEST(ProbeExistingInstance, OnlyOurOwnUsersPingAnswerCounts) {
  const std::string body = "{\"ok\":true,\"service\":\"grimtally-autosync\"}";
  const std::string ours = instanceIdentity(std::string(64, 'a'));
  const std::string theirs = instanceIdentity(std::string(64, 'b'));
  struct Case {
    int status;
    std::string body;
    std::string identity;  // the answer's instance header; "" for none
    std::chrono::milliseconds delay;
    bool want;
  };
  const Case cases[] = {
      {200, "{\"ok\":true,\"service\":\"grimtally-autosync\",\"version\":\"9\"}\n", ours, 0ms,
       true},
      {200, "{\"service\":\"grimtally-autosync\",\"ok\":true} trailing", ours, 0ms, true},
      {200, "{\"ok\":true,\"service\":\"Grimtally-AutoSync\"}", ours, 0ms, false},
      {200, "{\"ok\":true,\"service\":\"grimtally-autosync \"}", ours, 0ms, false},
      {200, "{\"ok\":false,\"service\":\"grimtally-autosync\"}", ours, 0ms, false},
      {200, "{\"ok\":\"true\",\"service\":\"grimtally-autosync\"}", ours, 0ms, false},
      {200, "{\"service\":\"grimtally-autosync\"}", ours, 0ms, false},
      {200, "not json", ours, 0ms, false},
      {404, body, ours, 0ms, false},
      // Another user's instance, or one that names nobody: a port taken like any other.
      {200, body, theirs, 0ms, false},
      {200, body, "", 0ms, false},
      {200, body, ours.substr(1), 0ms, false},
      // Slower than the probe's 600 ms.
      {200, body, ours, 1500ms, false},
  };
  // Hands the current row from the test thread to the server thread, hence atomic. It must be set
  // before each probe, as the handler dereferences it.
  std::atomic<const Case*> current{nullptr};
  LocalHTTPServer server;
  // Port 0 lets the system pick a free one, which port() then reports. Asserting is fine here
  // because the thread does not exist yet.
  ASSERT_TRUE(server.bind(0));
  server.setHandler([&current](const UIRequest& req, UIResponse& res) {
    // Loaded once, so an answer is built from a single row even if the pointer moves on during the
    // delay.
    const Case& c = *current.load();
    std::this_thread::sleep_for(c.delay);
    // Any other path gets 404, so a probe of the wrong address fails the rows that expect true.
    res.status = req.path == "/api/ping" ? c.status : 404;
    res.body = c.body;
    // An empty identity sends no header at all, not an empty one.
    if (!c.identity.empty()) res.headers.emplace_back(std::string(kInstanceHeader), c.identity);
  });
  std::thread t([&] { (void)server.serve(); });
  for (const auto& c : cases) {
    current = &c;
    // EXPECT, not ASSERT: returning early would destroy a thread not yet joined, which ends the
    // whole program.
    EXPECT_EQ(probeExistingInstance(server.port(), ours), c.want)
        << c.status << " " << c.body << " " << c.identity;
  }
  // Shutdown comes first, since join waits for serve() to return.
  server.shutdown();
  t.join();
  // Nothing listening, and ports that cannot exist.
  int closedPort = 0;
  {
    LocalHTTPServer gone;
    ASSERT_TRUE(gone.bind(0));
    // Read while the server still holds the port; once the scope ends, the number is a real one
    // that was just given up.
    closedPort = gone.port();
  }
  EXPECT_FALSE(probeExistingInstance(closedPort, ours));
  EXPECT_FALSE(probeExistingInstance(0, ours));
  EXPECT_FALSE(probeExistingInstance(70000, ours));
}

}  // namespace
}  // namespace grimtally
