// The service mode of the real program: one instance per user (data directory), the port it
// takes on 127.0.0.1 and [::1], its access token, and its orderly stop on Quit and on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "support/raw_http.h"
#include "support/run_program.h"
#include "support/standin.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::slurp;

// A socket that listens on 127.0.0.1:port, or [::1]:port alone, and never answers.
struct ForeignListener {
  int fd = -1;
  explicit ForeignListener(int port, bool ipv6 = false) {
    fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      int only = 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    sockaddr_storage a{};
    const socklen_t len = testing::rawsock::loopbackAddress(port, ipv6, a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ForeignListener() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// The first of `n` consecutive loopback ports that are all free right now, on 127.0.0.1 and
// (where there is one) [::1].
int freePortRun(int n) {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::random_device{}()));
  const bool ipv6 = ForeignListener(0, true).ok();
  for (int attempt = 0; attempt < 200; ++attempt) {
    int base = 20000 + static_cast<int>(rng() % 30000);
    bool free = true;
    for (int p = base; p < base + n && free; ++p) {
      free = ForeignListener(p).ok() && (!ipv6 || ForeignListener(p, true).ok());
    }
    if (free) return base;
  }
  return 0;
}

// Another account of this machine to run a second user's start as, when the tests run as root.
struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string why;  // why there is none
};
OtherUser otherUser() {
  if (::geteuid() != 0) return {0, 0, "the tests do not run as root"};
  const passwd* pw = ::getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return {0, 0, "this system has no user \"nobody\""};
  return {pw->pw_uid, pw->pw_gid, ""};
}

// The program in service mode as a child; killed at the end of the scope if still running.
class Service {
 public:
  // With `terminal`, standard output is a pseudo-terminal, as when started from a shell.
  // With `as`, the program runs as that user (the tests run as root then).
  Service(const std::vector<std::string>& args, const std::string& dataDir,
          const std::string& scratch, const std::string& pathDir, bool terminal = false,
          const OtherUser* as = nullptr) {
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    outPath_ = scratch + "/service" + tag + ".out";
    errPath_ = scratch + "/service" + tag + ".err";
    int ptySlave = -1;
    if (terminal && ::openpty(&ptyMaster_, &ptySlave, nullptr, nullptr, nullptr) != 0) {
      ptyMaster_ = -1;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int out =
          ptySlave >= 0 ? ptySlave : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || err < 0) ::_exit(120);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setenv("GRIMTALLY_DATA_DIR", dataDir.c_str(), 1);
      ::setenv(
          "PATH",
          (pathDir + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")).c_str(), 1);
      ::setenv("STUB_LOG", (scratch + "/browser.log").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (scratch + "/xdg").c_str(), 1);
      ::setenv("DISPLAY", ":0", 1);  // for the stub dialogs
      if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0))
        ::_exit(122);
      if (as) ::setenv("HOME", dataDir.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(GRIMTALLY_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(GRIMTALLY_BIN, argv.data());
      ::_exit(121);
    }
    if (ptySlave >= 0) ::close(ptySlave);
  }
  ~Service() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (ptyMaster_ >= 0) ::close(ptyMaster_);
  }

  // What the program wrote to its terminal so far, waiting up to `limit` for a line end.
  std::string terminalText(std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // terminal_ keeps its text between calls, so a call made after the line has arrived returns
    // without waiting.
    while (terminal_.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{ptyMaster_, POLLIN, 0};
      // Polling in slices of 50 ms lets the loop look at the deadline again even when the program
      // writes nothing.
      if (::poll(&p, 1, 50) == 1) {
        char buf[512];
        ssize_t n = ::read(ptyMaster_, buf, sizeof buf);
        // An end or an error on the master side means no more text will come; what was collected
        // so far is still returned.
        if (n <= 0) break;
        terminal_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return terminal_;
  }

  // The exit status, or nullopt when it is still running after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      // WNOHANG makes waitpid return 0 while the child runs, so the loop looks again every 10 ms.
      // A match also reaps the child, which can be done just once.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is mapped above 128, so SIGKILL (9) gives 137 and cannot pass for a
        // clean exit with 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    // nullopt never equals a number, so a test comparing the result with 0 fails on a timeout, and
    // the destructor then kills the child.
    return std::nullopt;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::string err() const { return slurp(errPath_); }
  std::string out() const { return slurp(outPath_); }

 private:
  pid_t pid_ = -1;
  int ptyMaster_ = -1;
  std::string terminal_;
  bool exited_ = false;
  std::string outPath_, errPath_;
};

// Connecting may take 0.3 s and reading 1 s, so a silent listener costs about a second and counts
// as no answer. The service name in the body is required too, which keeps another HTTP server on
// the port from passing for the program.
bool pingAnswers(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(0, 300000);
  cli.set_read_timeout(1, 0);
  auto res = cli.Get("/api/ping");
  return res && res->status == 200 &&
         res->body.find("\"service\":\"grimtally-autosync\"") != std::string::npos;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The widest test holds port to port + 10, eleven ports in all; twelve covers that range with
    // one to spare.
    port = freePortRun(12);
    ASSERT_NE(port, 0);
    // A stub browser that records the address it was asked to open.
    std::string stub =
        tree.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$STUB_LOG\"\n");
    ::chmod(stub.c_str(), 0755);
    // No game folder and no service: the watcher finds nothing and sends nothing.
    tree.write("data/config.json", nlohmann::json{{"customWowPath", tree.mkdir("nogame")}}.dump());
  }

  std::unique_ptr<Service> start(std::vector<std::string> args, bool terminal = false) {
    return std::make_unique<Service>(args, dataDir, tree.root(), tree.path("bin"), terminal);
  }
  // Waits until the service of `dir` answers on `p` and has recorded it.
  bool waitRunning(int p, const std::string& dir = "") {
    const std::string recorded = (dir.empty() ? dataDir : dir) + "/active_port";
    for (int i = 0; i < 500; ++i) {
      if (slurp(recorded) == std::to_string(p) && pingAnswers(p)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string activePort() const { return dataDir + "/active_port"; }
  std::string browserLog() const { return slurp(tree.path("browser.log")); }
  // The API as the page's user reaches it, with the access token of `dir`.
  httplib::Client api(int p, const std::string& dir = "") const {
    httplib::Client cli("127.0.0.1", p);
    cli.set_bearer_token_auth(slurp((dir.empty() ? dataDir : dir) + "/api_token"));
    cli.set_read_timeout(10, 0);
    return cli;
  }
  // The page's address with a one-time code, as the program opens it, on one line of `text`.
  static bool opensPage(const std::string& text, int p) {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(p) + "/?open=";
    return text.rfind(prefix, 0) == 0 && text.size() > prefix.size() + 40 && text.back() == '\n' &&
           text.find('\n') == text.size() - 1;
  }
  std::string portArg(int p) const { return "--port=" + std::to_string(p); }

  // tree has to be declared before dataDir, whose initializer uses it. Services are locals of the
  // test bodies, so they are gone before the fixture removes its members.
  testing::TempTree tree;
  std::string dataDir = tree.mkdir("data");
  int port = 0;
};

TEST_F(ServiceTest, SecondStartFindsTheFirstAndExits) {
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << first->err();

  struct Case {
    std::vector<std::string> args;
    bool opens;  // whether the second start opened the page
  };
  const Case cases[] = {
      {{portArg(port)}, true},
      {{"--background", portArg(port)}, false},
      {{"--no-browser", portArg(port)}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(tree.path("browser.log"));
    auto second = start(c.args);
    EXPECT_EQ(second->waitExit(10s), 0) << second->err();
    EXPECT_EQ(second->err(), "");
    EXPECT_EQ(second->out(), "");
    std::this_thread::sleep_for(200ms);
    if (c.opens) {
      EXPECT_TRUE(opensPage(browserLog(), port)) << browserLog();
    } else {
      EXPECT_EQ(browserLog(), "") << c.args.front();
    }
  }
  EXPECT_TRUE(pingAnswers(port)) << "the first instance is unaffected";
  EXPECT_EQ(slurp(activePort()), std::to_string(port));
}

TEST_F(ServiceTest, ForeignListenerIsSkippedAndTheRecordedPortFound) {
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port + 1)) << first->err();
  EXPECT_EQ(slurp(activePort()), std::to_string(port + 1)) << "digits only, no line end";

  // A later start with the requested port finds the moved instance through active_port.
  auto second = start({portArg(port)});
  EXPECT_EQ(second->waitExit(10s), 0) << second->err();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(opensPage(browserLog(), port + 1)) << browserLog();
}

// Started from a terminal it says where its page is, and a second start where the first one is;
// started from anything else it writes nothing (the tests above).
TEST_F(ServiceTest, FromATerminalItSaysWhereThePageIs) {
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto first = start({"--no-browser", portArg(port)}, true);
  ASSERT_TRUE(waitRunning(port + 1)) << first->err();
  // "<lead><the page with its code><tail>\r\n", and the code opens the page.
  auto says = [&](const std::string& text, const std::string& lead, const std::string& tail) {
    const std::string page = "http://127.0.0.1:" + std::to_string(port + 1);
    if (text.rfind(lead + page + "/?open=", 0) != 0 || !text.ends_with(tail + "\r\n")) return false;
    const std::string target = text.substr(
        lead.size() + page.size(), text.size() - lead.size() - page.size() - tail.size() - 2);
    httplib::Client cli("127.0.0.1", port + 1);
    auto opened = cli.Get(target);
    return opened && opened->status == 303 && opened->has_header("Set-Cookie");
  };
  EXPECT_TRUE(says(first->terminalText(), "Grimtally AutoSync is running at ",
                   " (port " + std::to_string(port) + " was busy)"))
      << first->terminalText();
  auto second = start({"--no-browser", portArg(port)}, true);
  EXPECT_EQ(second->waitExit(10s), 0) << second->err();
  EXPECT_TRUE(says(second->terminalText(), "Grimtally AutoSync is already running at ", ""))
      << second->terminalText();
  EXPECT_EQ(second->err(), "");

  auto onItsPort = start({"--no-browser", portArg(port + 1)}, true);
  EXPECT_EQ(onItsPort->waitExit(10s), 0);
  EXPECT_TRUE(says(onItsPort->terminalText(), "Grimtally AutoSync is already running at ", ""))
      << onItsPort->terminalText();
}

// A second user's start on a machine where the first user's service runs: another data
// folder, so another access token. Each port answers only its own user's calls, and the second
// start runs a service of its own on the next port instead of handing over to the first.
TEST_F(ServiceTest, AnotherUsersInstanceIsATakenPort) {
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << first->err();
  const std::string otherData = tree.mkdir("other-data");
  tree.write("other-data/config.json",
             nlohmann::json{{"customWowPath", tree.mkdir("nogame")}}.dump());
  Service other({"--no-browser", portArg(port)}, otherData, tree.root(), tree.path("bin"));
  ASSERT_TRUE(waitRunning(port + 1, otherData)) << other.err();
  EXPECT_EQ(slurp(activePort()), std::to_string(port));
  EXPECT_NE(slurp(otherData + "/api_token"), slurp(dataDir + "/api_token"));

  for (auto [p, dir, want] :
       {std::tuple{port, otherData, 403}, std::tuple{port + 1, dataDir, 403},
        std::tuple{port, dataDir, 200}, std::tuple{port + 1, otherData, 200}}) {
    auto cli = api(p, dir);
    auto st = cli.Get("/api/status");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, want) << "port " << p << " with the token of " << dir;
  }
  auto quit = api(port, otherData).Post("/api/quit", "", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status, 403);
  EXPECT_EQ(quit->body, "{\"error\":\"missing or wrong access token\"}\n");
  EXPECT_EQ(first->waitExit(500ms), std::nullopt) << "the first user's service still runs";
  EXPECT_TRUE(pingAnswers(port));
}

// The same with a real second account of the machine: it cannot read the first user's token
// nor take the page's cookie with a code it has seen, and its own start gets a service of its
// own.
TEST_F(ServiceTest, AnotherAccountCanNeitherReadTheTokenNorTakeOver) {
  const OtherUser user = otherUser();
  if (!user.why.empty()) GTEST_SKIP() << user.why;
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << first->err();
  const std::string token = dataDir + "/api_token";
  struct stat st {};
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tree.root().c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 0001, 0u) << "the other account must be able to reach its folder";

  const std::string otherData = tree.mkdir("nobody-data");
  tree.write("nobody-data/config.json",
             nlohmann::json{{"customWowPath", tree.mkdir("nogame")}}.dump());
  for (const std::string& p : {otherData, otherData + "/config.json"}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
  }
  // What the other account can read of the first one's data folder.
  pid_t reader = ::fork();
  if (reader == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(2);
    ::_exit(::open(token.c_str(), O_RDONLY) >= 0 ? 1 : 0);
  }
  int readStatus = 0;
  ::waitpid(reader, &readStatus, 0);
  EXPECT_TRUE(WIFEXITED(readStatus) && WEXITSTATUS(readStatus) == 0)
      << "the other account could open the token file";

  // A code read off the first user's browser command line (a second start opens the page
  // with one): raced there by the other account it gets no cookie, and stays good for the
  // browser.
  auto opener = start({portArg(port)});
  ASSERT_EQ(opener->waitExit(10s), 0);
  for (int i = 0; i < 200 && browserLog().empty(); ++i) std::this_thread::sleep_for(10ms);
  const std::string opened = browserLog();
  ASSERT_TRUE(opensPage(opened, port)) << opened;
  const std::string target =
      opened.substr(opened.find("/?open="), opened.size() - 1 - opened.find("/?open="));
  const std::string ask =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  pid_t racer = ::fork();
  if (racer == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      ::_exit(2);
    testing::RawConn c(port);
    if (!c.ok() || !c.send(ask)) ::_exit(3);
    const std::string answer = c.readResponse(5s);
    ::_exit(answer.rfind("HTTP/1.1 303 ", 0) != 0 ? 4 : answer.find("Set-Cookie") != answer.npos);
  }
  int raced = 0;
  ::waitpid(racer, &raced, 0);
  EXPECT_TRUE(WIFEXITED(raced) && WEXITSTATUS(raced) == 0)
      << "the other account's use of the code: " << WEXITSTATUS(raced) << " (1: it got the cookie)";
  testing::RawConn browser(port);
  ASSERT_TRUE(browser.send(ask));
  EXPECT_NE(browser.readResponse(5s).find("Set-Cookie: grimtally_" + std::to_string(port) + "="),
            std::string::npos)
      << "the browser's own use of the code";

  Service other({"--no-browser", portArg(port)}, otherData, tree.root(), tree.path("bin"), false,
                &user);
  ASSERT_TRUE(waitRunning(port + 1, otherData)) << other.err();
  auto refused = api(port, otherData).Get("/api/status");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto own = api(port + 1, otherData).Get("/api/status");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(nlohmann::json::parse(own->body)["dataDir"], otherData);
}

// Someone else holds [::1] on the requested port, where a browser's "localhost" may go first:
// the port is taken, the service moves up, and holds [::1] on its own port.
TEST_F(ServiceTest, AListenerOnIPv6LoopbackTakesThePort) {
  ForeignListener squatter(port, true);
  if (!squatter.ok()) GTEST_SKIP() << "this system has no IPv6 loopback";
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port + 1)) << svc->err();
  EXPECT_FALSE(ForeignListener(port + 1, true).ok()) << "[::1] of its own port is held";
  testing::RawConn v6(port + 1, true);
  ASSERT_TRUE(v6.ok());
  ASSERT_TRUE(v6.send("GET /api/ping HTTP/1.1\r\nHost: localhost:" + std::to_string(port + 1) +
                      "\r\n\r\n"));
  EXPECT_EQ(testing::bodyOf(v6.readResponse(5s)),
            "{\"ok\":true,\"service\":\"grimtally-autosync\",\"version\":\"1.0.0\"}\n");
}

TEST_F(ServiceTest, OpensThePageUnlessAskedNotTo) {
  auto svc = start({portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  for (int i = 0; i < 200 && browserLog().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(opensPage(browserLog(), port)) << browserLog();
}

TEST_F(ServiceTest, AllElevenPortsTakenIsAStartupError) {
  // A listener closes its descriptor when destroyed. Holding pointers keeps a growing vector from
  // copying listeners and closing ports that must stay taken.
  std::vector<std::unique_ptr<ForeignListener>> held;
  for (int p = port; p <= port + 10; ++p) {
    held.push_back(std::make_unique<ForeignListener>(p));
    ASSERT_TRUE(held.back()->ok());
  }
  auto svc = start({"--no-browser", portArg(port)});
  EXPECT_EQ(svc->waitExit(30s), 1);
  EXPECT_EQ(svc->err(), "Grimtally AutoSync startup error: could not bind local status port " +
                            std::to_string(port) + ".." + std::to_string(port + 10) +
                            ": listen tcp 127.0.0.1:" + std::to_string(port) +
                            ": bind: address already in use\n");
  // A failed start must leave no record that would send a later start to a port without a service.
  EXPECT_FALSE(std::filesystem::exists(activePort()));
}

TEST_F(ServiceTest, QuitStopsItAndRemovesActivePort) {
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  auto cli = api(port);
  auto res = cli.Post("/api/quit",
                      httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  EXPECT_EQ(svc->waitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(activePort()));
  EXPECT_FALSE(pingAnswers(port));
  EXPECT_EQ(svc->err(), "");
}

TEST_F(ServiceTest, SignalsStopItInOrder) {
  // Exit status 0 shows that the program handled the signal itself, since dying from it would give
  // 143 for SIGTERM and 130 for SIGINT. The second round uses the same port, so it also shows that
  // the port can be taken again after a stop.
  for (int sig : {SIGTERM, SIGINT}) {
    auto svc = start({"--no-browser", portArg(port)});
    ASSERT_TRUE(waitRunning(port)) << svc->err();
    svc->signal(sig);
    EXPECT_EQ(svc->waitExit(5s), 0) << sig;
    EXPECT_FALSE(std::filesystem::exists(activePort())) << sig;
    EXPECT_EQ(svc->err(), "");
  }
}

TEST_F(ServiceTest, QuitWhileTheFolderDialogIsOpenStillStops) {
  // The dialog stays open until the test closes it, well after the service has stopped.
  const std::string fifo = tree.path("dialog.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string stub =
      tree.write("bin/zenity", "#!/bin/sh\n: > '" + tree.path("dialog.open") + "'\nread line < '" +
                                   fifo + "'\necho \"$line\"\n");
  ::chmod(stub.c_str(), 0755);
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  auto browse = std::async(std::launch::async, [this] {
    auto cli = api(port);
    cli.set_read_timeout(30, 0);
    return cli.Post("/api/browse-folder", "", "application/json");
  });
  // The dialog is open once the stub has started.
  for (int i = 0; i < 500 && !std::filesystem::exists(tree.path("dialog.open")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(tree.path("dialog.open")));
  auto cli = api(port);
  auto quit = cli.Post("/api/quit", "", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(svc->waitExit(8s), 0);
  EXPECT_FALSE(std::filesystem::exists(activePort()));
  EXPECT_EQ(svc->err(), "");
  // Close the dialog so the stub ends too.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) {
    (void)::write(fd, "/x\n", 3);
    ::close(fd);
  }
  (void)browse.get();
}

// A config.json with a trailing comma: defaults in use and said so on standard error and in
// the status, and saving a game path keeps the user's text beside the new file.
TEST_F(ServiceTest, UnreadableConfigIsReportedAndKeptAsideBeforeASave) {
  const std::string broken =
      "{\n  \"apiUrl\": \"https://example.test\",\n  \"apiKey\": "
      "\"secret-key\",\n  \"guildOverride\": \"Twinks\",\n}\n";
  tree.write("data/config.json", broken);
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  const std::string file = dataDir + "/config.json";
  const std::string problem = file +
                              " is not valid JSON (parse error at line 5, column 1: syntax error "
                              "while parsing object key - unexpected '}'; expected string "
                              "literal); using the default settings";
  EXPECT_EQ(svc->err(), "Grimtally AutoSync: " + problem + "\n");

  auto cli = api(port);
  auto status = nlohmann::json::parse(cli.Get("/api/status")->body);
  EXPECT_EQ(status["configWarnings"], nlohmann::json::array({problem}));
  EXPECT_EQ(status["apiUrl"], "https://grimtally.gg");
  EXPECT_EQ(status["configFile"], file);
  auto logged = [&](const std::string& message) {
    for (const auto& e : status["log"]) {
      if (e["level"] == "warn" && e["message"] == message) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged(problem)) << status["log"].dump();
  EXPECT_EQ(slurp(file), broken) << "start-up never writes config.json";

  auto saved = cli.Post("/api/config/wow-path", R"({"path":"/games/wow"})", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  EXPECT_EQ(slurp(file + ".invalid"), broken);
  auto now = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(now["customWowPath"], "/games/wow");
  status = nlohmann::json::parse(cli.Get("/api/status")->body);
  EXPECT_TRUE(logged("The config.json that could not be read was kept as " + file +
                     ".invalid; config.json now holds the settings in use."))
      << status["log"].dump();
  svc->signal(SIGTERM);
  EXPECT_EQ(svc->waitExit(5s), 0);
}

// A config.json cut off inside its API key: the warning says where, and the key goes nowhere,
// neither to standard error nor to the log file, the status or the page.
TEST_F(ServiceTest, ABrokenConfigNeverShowsTheKey) {
  tree.write("data/config.json", "{\"customWowPath\":\"/nowhere\",\"apiKey\":\"SECRET-KEY-1234");
  ::chmod((dataDir + "/config.json").c_str(), 0644);
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  const std::string where = dataDir +
                            "/config.json is not valid JSON (parse error at line 1, column 54: "
                            "syntax error while parsing value - invalid string: missing closing "
                            "quote); using the default settings";
  EXPECT_EQ(svc->err(), "Grimtally AutoSync: " + where + "\n");
  auto cli = api(port);
  auto status = cli.Get("/api/status");
  auto page = cli.Get("/");
  ASSERT_TRUE(status && page);
  EXPECT_NE(status->body.find("parse error at line 1, column 54"), std::string::npos);
  for (const auto& [what, text] :
       {std::pair<std::string, std::string>{"standard error", svc->err()},
        {"the log file", slurp(dataDir + "/grimtally-autosync.log")},
        {"the status", status->body},
        {"the page", page->body}}) {
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << what << ": " << text;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dataDir + "/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the key's file is its user's alone once read";
}

// Connections that trickle a header line now and then must not freeze the page or let a
// second start take a port of its own.
TEST_F(ServiceTest, SlowClientsLeaveThePingTheStatusAndTheSingleInstanceRule) {
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << first->err();
  std::mutex mu;
  std::vector<std::unique_ptr<testing::RawConn>> slow;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(mu);
      for (auto& c : slow) (void)c->send("X-Slow: 1\r\n");
    }
  });
  // Opened side by side, as an attacker would, so that every one of them is held at once.
  std::vector<std::thread> openers;
  for (int t = 0; t < 20; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto c = std::make_unique<testing::RawConn>(port);
        if (!c->ok()) continue;
        (void)c->send("GET / HTTP/1.1\r\n");
        std::lock_guard lock(mu);
        slow.push_back(std::move(c));
      }
    });
  }
  for (auto& t : openers) t.join();
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(pingAnswers(port)) << "round " << round;
    auto cli = api(port);
    cli.set_read_timeout(5, 0);
    auto status = cli.Get("/api/status");
    EXPECT_TRUE(status && status->status == 200) << "round " << round;
  }
  auto second = start({"--no-browser", portArg(port)});
  EXPECT_EQ(second->waitExit(10s), 0) << "the second start did not find the first";
  EXPECT_EQ(slurp(activePort()), std::to_string(port));
  EXPECT_FALSE(pingAnswers(port + 1));
  stop = true;
  trickle.join();
}

// A stop while an upload hangs: within the grace period, nothing committed.
// The upload that was under way may have reached the service: nothing of it counts as sent.
TEST_F(ServiceTest, SignalDuringUploadTakesNothingOfItAsSent) {
  testing::StandinOptions opts;
  opts.always = R"({"delayMs":30000})";
  testing::Standin standin(opts);
  ASSERT_TRUE(standin.ok());
  const std::string game = tree.mkdir("game/_forever_");
  const std::string file = game + "/WTF/Account/DEMO/SavedVariables/Grimtally.lua";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const std::string cmd = std::string("python3 '") + GRIMTALLY_SOURCE_DIR +
                          "/bench/gen_savedvariables.py' --small --seed 3 --out '" + file +
                          "' --manifest '" + tree.path("manifest.json") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  tree.write("data/config.json",
             nlohmann::json{{"apiUrl", standin.url()}, {"customWowPath", game}}.dump());
  const std::string before = R"({"fileHashes":{},"lastSyncSummary":"kept"})";
  tree.write("data/state.json", before);

  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  // Sync Now waits on the hanging upload.
  auto syncNow = std::async(std::launch::async, [this] {
    auto cli = api(port);
    cli.set_read_timeout(60, 0);
    return cli.Post("/api/sync-now", "{}", "application/json");
  });
  for (int i = 0; i < 1000 && standin.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(standin.requests().empty()) << "no upload started";

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->waitExit(6s), 0);
  EXPECT_FALSE(std::filesystem::exists(activePort()));
  const auto st = decodeState(slurp(dataDir + "/state.json"));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->FileHashes.empty());
  EXPECT_EQ(st->LastSyncSummary, "kept");
  EXPECT_EQ(st->TotalSyncedMatches, 0);
  EXPECT_TRUE(st->MatchDigests.empty());
  EXPECT_TRUE(st->ProfileDigests.empty());
  auto answered = syncNow.get();
  if (answered) {
    EXPECT_EQ(answered->body, "{\"error\":\"context canceled\",\"ok\":false}\n");
  }
}

}  // namespace
}  // namespace grimtally
