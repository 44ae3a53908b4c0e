// The service mode of the real program: one instance per data directory, the port it
// takes, and its orderly stop on Quit and on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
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
#include <vector>

#include "support/raw_http.h"
#include "support/run_program.h"
#include "support/standin.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using namespace std::chrono_literals;
using testing::slurp;

// A socket that listens on 127.0.0.1:port and never answers.
struct ForeignListener {
  // -1 marks a listener that could not be set up; ok() and the destructor both go by it.
  int fd = -1;
  explicit ForeignListener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A port that another socket already listens on makes bind fail, which is how freePortRun
    // notices a taken port. The kernel completes connections up to the backlog although nothing
    // here accepts them, so a client gets connected and then waits in vain for an answer.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ForeignListener() {
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fd >= 0; }
};

// The first of `n` consecutive loopback ports that are all free right now.
int freePortRun(int n) {
  // The process id and a random number are mixed so that test processes running side by side are
  // unlikely to try the same ports.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::random_device{}()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Bases run from 20000 to 49999, so a run of 12 reaches port 50010 at most.
    int base = 20000 + static_cast<int>(rng() % 30000);
    bool free = true;
    // Each probe is a temporary that closes its socket at once, so the ports are free again when
    // the base is returned. The loop ends at the first taken port.
    for (int p = base; p < base + n && free; ++p) free = ForeignListener(p).ok();
    if (free) return base;
  }
  // After 200 failed attempts 0 stands for no run found, and SetUp turns that into a failure.
  return 0;
}

// The program in service mode as a child; killed at the end of the scope if still running.
class Service {
 public:
  // With `terminal`, standard output is a pseudo-terminal, as when started from a shell.
  Service(const std::vector<std::string>& args, const std::string& dataDir,
          const std::string& scratch, const std::string& pathDir, bool terminal = false) {
    // The counter gives each instance in this process its own pair of files, so a first and a
    // second start in one test do not overwrite each other's output.
    static int serial = 0;
    const std::string tag = std::to_string(++serial);
    outPath_ = scratch + "/service" + tag + ".out";
    errPath_ = scratch + "/service" + tag + ".err";
    // While this stays -1 the child writes standard output to outPath_. With a pseudo-terminal
    // that file is never created, and the text has to be read with terminalText() instead.
    int ptySlave = -1;
    if (terminal && ::openpty(&ptyMaster_, &ptySlave, nullptr, nullptr, nullptr) != 0) {
      ptyMaster_ = -1;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      int out =
          ptySlave >= 0 ? ptySlave : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The child leaves through _exit so that it does not run the test process's exit handlers or
      // flush its copied buffers. Status 120 means that a stream could not be opened, 121 that the
      // program could not be executed.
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
      // The pointers borrow from args, which stays alive until execv replaces the process image;
      // execv needs the null at the end.
      std::vector<char*> argv{const_cast<char*>(GRIMTALLY_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(GRIMTALLY_BIN, argv.data());
      ::_exit(121);
    }
    // The parent must drop its copy of the slave side. Otherwise the terminal would still count as
    // open after the child ends, and reads from the master would not report the end.
    if (ptySlave >= 0) ::close(ptySlave);
  }
  ~Service() {
    // Once waitExit() has reaped the child, its process id may be given to another process, so it
    // must not be signalled again.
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

// GoogleTest builds a fresh fixture for each test, so the data directory, the port run and the
// browser log are not shared between tests.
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

  // The stub folder goes to the front of PATH, so a stub there is found before an installed
  // program of the same name. The tree's root is the scratch folder, which is why browserLog()
  // looks for the log there.
  std::unique_ptr<Service> start(std::vector<std::string> args, bool terminal = false) {
    return std::make_unique<Service>(args, dataDir, tree.root(), tree.path("bin"), terminal);
  }
  // Waits until the service answers on `p` and has recorded it.
  bool waitRunning(int p) {
    // The file is compared first, so no ping is sent until the expected port is recorded. Both
    // must hold before a test goes on, because tests read the file and contact the port right
    // afterwards. The sleeps add up to 5 s.
    for (int i = 0; i < 500; ++i) {
      if (slurp(activePort()) == std::to_string(p) && pingAnswers(p)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string activePort() const { return dataDir + "/active_port"; }
  // A missing log reads as an empty string, so empty means that no page has been opened so far.
  std::string browserLog() const { return slurp(tree.path("browser.log")); }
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
    std::string browser;  // what the second start opened
  };
  // The stub writes each argument on its own line, so one opened page gives exactly this text.
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "\n";
  const Case cases[] = {
      {{portArg(port)}, page},
      {{"--background", portArg(port)}, ""},
      {{"--no-browser", portArg(port)}, ""},
  };
  for (const auto& c : cases) {
    // The stub appends to its log. Without the removal, the page opened in the first case would
    // still be there in the two cases that expect none.
    std::filesystem::remove(tree.path("browser.log"));
    auto second = start(c.args);
    EXPECT_EQ(second->waitExit(10s), 0) << second->err();
    EXPECT_EQ(second->err(), "");
    EXPECT_EQ(second->out(), "");
    // The browser stub is a separate process and may write after the second start has ended. The
    // pause also gives an unwanted opening time to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(browserLog(), c.browser) << c.args.front();
  }
  EXPECT_TRUE(pingAnswers(port)) << "the first instance is unaffected";
  EXPECT_EQ(slurp(activePort()), std::to_string(port));
}

TEST_F(ServiceTest, ForeignListenerIsSkippedAndTheRecordedPortFound) {
  // With the requested port held and silent, the service has to move on to port + 1.
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port + 1)) << first->err();
  EXPECT_EQ(slurp(activePort()), std::to_string(port + 1)) << "digits only, no line end";

  // A later start with the requested port finds the moved instance through active_port.
  auto second = start({portArg(port)});
  // The requested port still belongs to the silent listener, so a ping there cannot reveal the
  // first instance; the recorded port must lead to it.
  EXPECT_EQ(second->waitExit(10s), 0) << second->err();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(browserLog(), "http://127.0.0.1:" + std::to_string(port + 1) + "\n");
}

// Started from a terminal it says where its page is, and a second start where the first one is;
// started from anything else it writes nothing (the tests above).
TEST_F(ServiceTest, FromATerminalItSaysWhereThePageIs) {
  ForeignListener foreign(port);
  ASSERT_TRUE(foreign.ok());
  auto first = start({"--no-browser", portArg(port)}, true);
  ASSERT_TRUE(waitRunning(port + 1)) << first->err();
  const std::string page = "http://127.0.0.1:" + std::to_string(port + 1);
  // The terminal turns the program's line feed into a carriage return and a line feed, hence the
  // ending. The remark in brackets names the requested port, not the one taken.
  EXPECT_EQ(first->terminalText(), "Grimtally AutoSync is running at " + page + " (port " +
                                       std::to_string(port) + " was busy)\r\n");
  auto second = start({"--no-browser", portArg(port)}, true);
  EXPECT_EQ(second->waitExit(10s), 0) << second->err();
  EXPECT_EQ(second->terminalText(), "Grimtally AutoSync is already running at " + page + "\r\n");
  EXPECT_EQ(second->err(), "");

  // Asking directly for the port the first instance moved to must give the same message as asking
  // for the busy one.
  auto onItsPort = start({"--no-browser", portArg(port + 1)}, true);
  EXPECT_EQ(onItsPort->waitExit(10s), 0);
  EXPECT_EQ(onItsPort->terminalText(), "Grimtally AutoSync is already running at " + page + "\r\n");
}

TEST_F(ServiceTest, OpensThePageUnlessAskedNotTo) {
  auto svc = start({portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  // The service can answer pings before the stub has written its log, so the test polls for about
  // 2 s more.
  for (int i = 0; i < 200 && browserLog().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(browserLog(), "http://127.0.0.1:" + std::to_string(port) + "\n");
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
  httplib::Client cli("127.0.0.1", port);
  // The Origin is that of the service's own page, as a browser would send it; the folder dialog
  // test posts the same request without one.
  auto res = cli.Post("/api/quit",
                      httplib::Headers{{"Origin", "http://127.0.0.1:" + std::to_string(port)}}, "",
                      "application/json");
  ASSERT_TRUE(res);
  // The full answer has to reach the client although the request ends the program.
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
  // Opening a FIFO for reading blocks until a writer opens it, which keeps the stub dialog open
  // for as long as the test wants.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string stub =
      tree.write("bin/zenity", "#!/bin/sh\nread line < '" + fifo + "'\necho \"$line\"\n");
  ::chmod(stub.c_str(), 0755);
  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  // The browse request does not return while the dialog is open, so it runs on its own thread. Its
  // 30 s read timeout outlasts the 8 s the service is given to stop.
  auto browse = std::async(std::launch::async, [p = port] {
    httplib::Client cli("127.0.0.1", p);
    cli.set_read_timeout(30, 0);
    return cli.Post("/api/browse-folder", "", "application/json");
  });
  // The dialog needs time to open; a quit sent sooner might find no dialog and test an ordinary
  // stop.
  std::this_thread::sleep_for(300ms);
  httplib::Client cli("127.0.0.1", port);
  auto quit = cli.Post("/api/quit", "", "application/json");
  ASSERT_TRUE(quit);
  EXPECT_EQ(svc->waitExit(8s), 0);
  EXPECT_FALSE(std::filesystem::exists(activePort()));
  EXPECT_EQ(svc->err(), "");
  // Close the dialog so the stub ends too.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  // A non-blocking open for writing fails when nobody reads the FIFO, so a stub that is already
  // gone does not hang the test.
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
  // Standard error carries the program's name before the text, while the status and the log below
  // carry the text alone.
  EXPECT_EQ(svc->err(), "Grimtally AutoSync: " + problem + "\n");

  httplib::Client cli("127.0.0.1", port);
  auto status = nlohmann::json::parse(cli.Get("/api/status")->body);
  EXPECT_EQ(status["configWarnings"], nlohmann::json::array({problem}));
  // The default address is expected here, not example.test: nothing is salvaged from the part of
  // the file before the error.
  EXPECT_EQ(status["apiUrl"], "https://grimtally.gg");
  EXPECT_EQ(status["configFile"], file);
  // status is captured by reference, so after it is fetched again below, the same helper searches
  // the newer log.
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
  // The old text must survive byte for byte, including the settings that were never in use.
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

// Connections that trickle a header line now and then must not freeze the page or let a
// second start take a port of its own.
TEST_F(ServiceTest, SlowClientsLeaveThePingTheStatusAndTheSingleInstanceRule) {
  auto first = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << first->err();
  // Guards slow, which the openers extend while the trickle thread walks through it.
  std::mutex mu;
  std::vector<std::unique_ptr<testing::RawConn>> slow;
  std::atomic<bool> stop{false};
  // No blank line is ever sent, so the requests stay unfinished. Send errors are ignored because
  // the service may drop such connections. Until the join the test uses EXPECT alone: an ASSERT
  // would return with the thread still joinable, and that ends the process.
  std::thread trickle([&] {
    while (!stop) {
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(mu);
      for (auto& c : slow) (void)c->send("X-Slow: 1\r\n");
    }
  });
  // Opened side by side, as an attacker would, so that every one of them is held at once.
  std::vector<std::thread> openers;
  // Twenty threads with 15 attempts each try for 300 connections; those that fail to connect are
  // skipped.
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
    // The pause is longer than the 200 ms between trickled lines, so the checks run while the slow
    // clients are still sending.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(pingAnswers(port)) << "round " << round;
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5, 0);
    auto status = cli.Get("/api/status");
    EXPECT_TRUE(status && status->status == 200) << "round " << round;
  }
  // If the first instance answered too slowly, this start could take it for absent and settle on
  // port + 1; the next checks rule that out.
  auto second = start({"--no-browser", portArg(port)});
  EXPECT_EQ(second->waitExit(10s), 0) << "the second start did not find the first";
  EXPECT_EQ(slurp(activePort()), std::to_string(port));
  EXPECT_FALSE(pingAnswers(port + 1));
  stop = true;
  trickle.join();
}

// A stop while an upload hangs: within the grace period, nothing committed.
TEST_F(ServiceTest, SignalDuringUploadCommitsNothing) {
  testing::StandinOptions opts;
  // The delay of 30 s is far beyond the 6 s allowed for the stop, so the program cannot pass by
  // simply waiting for the upload to finish.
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
  // The whole file is compared after the stop, so the marker summary and the empty hash list would
  // reveal a rewritten state.
  const std::string before = R"({"fileHashes":{},"lastSyncSummary":"kept"})";
  tree.write("data/state.json", before);

  auto svc = start({"--no-browser", portArg(port)});
  ASSERT_TRUE(waitRunning(port)) << svc->err();
  // Sync Now waits on the hanging upload.
  auto syncNow = std::async(std::launch::async, [p = port] {
    httplib::Client cli("127.0.0.1", p);
    cli.set_read_timeout(60, 0);
    return cli.Post("/api/sync-now", "{}", "application/json");
  });
  for (int i = 0; i < 1000 && standin.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(standin.requests().empty()) << "no upload started";

  svc->signal(SIGTERM);
  EXPECT_EQ(svc->waitExit(6s), 0);
  EXPECT_FALSE(std::filesystem::exists(activePort()));
  EXPECT_EQ(slurp(dataDir + "/state.json"), before);
  auto answered = syncNow.get();
  // The connection may close before an answer is sent, which is accepted; if an answer does
  // arrive, it must report the cancelled sync.
  if (answered) {
    EXPECT_EQ(answered->body, "{\"error\":\"context canceled\",\"ok\":false}\n");
  }
}

}  // namespace
}  // namespace grimtally
