// grimtally-standin: a stand-in for the Grimtally sync service, for tests and the demo.
//
// POST /api/sync answers like the service. It keeps every accepted body byte for byte and can
// be scripted to fail. Records are remembered per guild and faction under a simple identity
// (see recordIdentity); `ingested.rowsChanged` counts the records of a batch that were new or
// arrived with other content than last time.
//
// Control endpoints (plain HTTP; with TLS on, also on a separate plain control port):
//   GET  /_standin/bodies    JSON list of the accepted bodies, in order
//   GET  /_standin/requests  JSON list of every /api/sync request with its headers and answer
//                            (its status, and whether the answer was cut)
//   POST /_standin/script    JSON list of actions for the next /api/sync requests (replaces)
//   POST /_standin/reset     forgets bodies, requests, stored records and the script
//   POST /_standin/exit      ends the stand-in (for a parent that cannot signal it)
//
// An action is an object; absent members mean "answer normally":
//   {"status": 503, "body": "busy", "retryAfter": "5"}  answer that status (and header)
//   {"okFalse": true, "error": "why"}                     200 with ok false (error optional)
//   {"notJson": true}                                     200 with a body that is not JSON
//   {"huge": true}                                        200 with a JSON body over 262144 bytes
//   {"cut": true}                                         headers, half the body, then close
//   {"cut": true, "afterAccept": true}                    the same after storing the batch
//   {"delayMs": 300}                                      wait first (combines with the others)
//   {"flaky": 33}                                         that percentage of requests fail at
//                                                         random: 503 or 502 with Retry-After 1,
//                                                         or cut before or after storing; the
//                                                         draws follow --seed
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

std::atomic<bool> stopping{false};

struct Options {
  int port = 0;
  std::string apiKey;
  std::string tlsCert;
  std::string tlsKey;
  std::string capture;
  std::string script;
  std::string always;
  std::uint64_t seed = std::random_device{}();
  std::string portFile;
  int lifetimeSec = 0;
};

struct Service {
  std::mutex mu;
  std::vector<std::string> bodies;
  json requests = json::array();
  std::deque<json> script;
  json always = json::object();
  // guild|faction -> record identity -> content
  std::map<std::string, std::map<std::string, std::string>> stored;
  std::ofstream capture;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string apiKey;
  std::mt19937_64 rng;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string str(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string num(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number_integer() ? std::to_string(it->get<std::int64_t>()) : "0";
}

// Identity of a record within its guild: the fields the service would treat as "the same
// record", kept deliberately simple.
std::string recordIdentity(const std::string& kind, const json& r) {
  if (kind == "matches")
    return kind + "|" + lower(str(r, "owner")) + "|" + num(r, "bracket") + "|" + str(r, "bg") +
           "|" + num(r, "t");
  if (kind == "profiles") return kind + "|" + lower(str(r, "name"));
  if (kind == "duels") {
    if (!str(r, "did").empty()) return kind + "|did:" + str(r, "did");
    if (!str(r, "id").empty()) return kind + "|id:" + str(r, "id");
  }
  if (kind == "makgoras" && !str(r, "contractId").empty())
    return kind + "|cid:" + str(r, "contractId");
  if (kind == "feedback" && !str(r, "id").empty()) return kind + "|id:" + str(r, "id");
  if (kind == "feedback")
    return kind + "|" + str(r, "charName") + "|" + num(r, "t") + "|" + str(r, "message");
  return kind + "|" + lower(str(r, "w")) + "|" + lower(str(r, "l")) + "|" + num(r, "t");
}

json ingest(Service& s, const json& p, int& rowsChanged) {
  const std::string scope = str(p, "guildName") + "|" + str(p, "faction");
  auto& store = s.stored[scope];
  rowsChanged = 0;
  std::set<std::int64_t> brackets;
  std::set<std::string> players;
  std::int64_t counts[5] = {0, 0, 0, 0, 0};
  const char* kinds[] = {"matches", "profiles", "duels", "makgoras", "feedback"};
  for (int k = 0; k < 5; ++k) {
    auto it = p.find(kinds[k]);
    if (it == p.end() || !it->is_array()) continue;
    for (const auto& r : *it) {
      if (!r.is_object()) continue;
      ++counts[k];
      std::string id = recordIdentity(kinds[k], r);
      std::string content = r.dump();
      auto& slot = store[id];
      if (slot != content) {
        slot = content;
        ++rowsChanged;
      }
      if (k == 0) {
        players.insert(lower(str(r, "owner")));
        if (auto b = r.find("bracket"); b != r.end() && b->is_number_integer())
          brackets.insert(b->get<std::int64_t>());
      }
      if (k == 1) players.insert(lower(str(r, "name")));
    }
  }
  json ing = {{"guildId", "g-" + std::to_string(std::hash<std::string>{}(scope) % 100000)},
              {"guildName", str(p, "guildName")},
              {"faction", str(p, "faction")},
              {"playersUpserted", players.size()},
              {"matchesReceived", counts[0]},
              {"matchesAccepted", counts[0]},
              {"matchesSkippedNonTwink", 0},
              {"matchesRejectedAntiCheat", 0},
              {"rowsChanged", rowsChanged},
              {"affectedBrackets", brackets}};
  json answer = {{"ok", true}, {"ingested", ing}};
  if (auto f = p.find("finalize"); f != p.end() && f->is_boolean() && f->get<bool>())
    answer["recomputed"] = {{"seasonId", "standin-season"},
                            {"standingsCount", store.size()},
                            {"guildsCount", s.stored.size()},
                            {"awardsCount", 0}};
  answer["duelsIngested"] = counts[2];
  answer["duelsUpdated"] = 0;
  answer["makgorasIngested"] = counts[3];
  answer["makgorasVerified"] = 0;
  answer["feedbackIngested"] = counts[4];
  return answer;
}

// One of the ways a flapping service fails a request.
json flakyFailure(std::mt19937_64& rng) {
  switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
    case 0:
      return {{"status", 503}, {"retryAfter", "1"}, {"body", "flapping"}};
    case 1:
      return {{"status", 502}, {"retryAfter", "1"}, {"body", "bad gateway"}};
    case 2:
      return {{"cut", true}};
    default:
      return {{"cut", true}, {"afterAccept", true}};
  }
}

// The answer's headers and half of `text`, then the connection closes.
void cutReply(httplib::Response& res, std::string text) {
  auto kept = std::make_shared<std::string>(std::move(text));
  res.set_content_provider(kept->size(), "application/json",
                           [kept](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset > 0) return false;  // closes the connection mid-body
                             sink.write(kept->data(), kept->size() / 2);
                             return true;
                           });
}

void sleepUnlessStopping(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Checks what the real service checks; an empty result means the request may go on.
std::pair<int, std::string> checkRequest(const Service& s, const httplib::Request& req) {
  if (req.get_header_value("Content-Type") != "application/json")
    return {415, "Content-Type must be application/json"};
  if (!req.get_header_value("User-Agent").starts_with("GrimtallyAutoSync/"))
    return {400, "unknown client"};
  if (!s.apiKey.empty() && req.get_header_value("Authorization") != "Bearer " + s.apiKey)
    return {401, "missing or wrong API key"};
  return {0, ""};
}

void handleSync(Service& s, const httplib::Request& req, httplib::Response& res) {
  json action = json::object();
  std::size_t number = 0;
  auto [checkStatus, checkText] = checkRequest(s, req);
  {
    std::lock_guard lk(s.mu);
    number = s.requests.size();
    if (checkStatus == 0) {
      if (!s.script.empty()) {
        action = s.script.front();
        s.script.pop_front();
      } else {
        action = s.always;
      }
      if (auto f = action.find("flaky"); f != action.end() && f->is_number_integer()) {
        const int percent = f->get<int>();
        action.erase("flaky");
        if (std::uniform_int_distribution<int>(0, 99)(s.rng) < percent)
          action.update(flakyFailure(s.rng));
      }
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - s.started);
    s.requests.push_back(
        {{"method", req.method},
         {"path", req.path},
         {"contentType", req.get_header_value("Content-Type")},
         {"userAgent", req.get_header_value("User-Agent")},
         {"authorization", req.get_header_value("Authorization")},
         {"hasAuthorization", req.has_header("Authorization")},
         {"query", req.target.size() > req.path.size() ? req.target.substr(req.path.size()) : ""},
         {"atMs", ms.count()},
         {"body", req.body},
         {"status", 0},
         {"cut", false}});
  }
  auto answered = [&](int status, bool cut = false) {
    std::lock_guard lk(s.mu);
    if (number < s.requests.size()) {  // unless reset meanwhile
      s.requests[number]["status"] = status;
      s.requests[number]["cut"] = cut;
    }
  };

  if (checkStatus != 0) {
    res.status = checkStatus;
    res.set_content(checkText, "text/plain");
    answered(checkStatus);
    return;
  }
  if (auto d = action.find("delayMs"); d != action.end() && d->is_number_integer())
    sleepUnlessStopping(d->get<int>());

  if (auto st = action.find("status"); st != action.end() && st->is_number_integer()) {
    res.status = st->get<int>();
    if (auto ra = action.find("retryAfter"); ra != action.end() && ra->is_string())
      res.set_header("Retry-After", ra->get<std::string>());
    res.set_content(str(action, "body"), "text/plain");
    answered(res.status);
    return;
  }
  if (action.value("okFalse", false)) {
    json a = {{"ok", false}};
    if (action.contains("error")) a["error"] = str(action, "error");
    res.set_content(a.dump(), "application/json");
    answered(200);
    return;
  }
  if (action.value("notJson", false)) {
    res.set_content("<html><body>Bad gateway page</body></html>", "text/html");
    answered(200);
    return;
  }
  if (action.value("huge", false)) {
    res.set_content(json({{"ok", true}, {"pad", std::string(300000, 'x')}}).dump(),
                    "application/json");
    answered(200);
    return;
  }
  const bool cut = action.value("cut", false);
  if (cut && !action.value("afterAccept", false)) {
    cutReply(res, json({{"ok", true}, {"pad", std::string(4096, 'y')}}).dump());
    answered(200, true);
    return;
  }

  json payload = json::parse(req.body, nullptr, false);
  if (!payload.is_object() || !payload.contains("guildName") || !payload["guildName"].is_string() ||
      (str(payload, "faction") != "A" && str(payload, "faction") != "H")) {
    res.status = 400;
    res.set_content(
        json({{"ok", false}, {"error", "payload needs guildName and faction A or H"}}).dump(),
        "application/json");
    answered(400);
    return;
  }
  json answer;
  {
    std::lock_guard lk(s.mu);
    int rows = 0;
    answer = ingest(s, payload, rows);
    s.bodies.push_back(req.body);
    if (s.capture.is_open()) {
      s.capture << req.body << '\n';
      s.capture.flush();
    }
  }
  if (cut) {
    cutReply(res, answer.dump());
  } else {
    res.set_content(answer.dump(), "application/json");
  }
  answered(200, cut);
}

void addControlRoutes(httplib::Server& svr, Service& s) {
  svr.Get("/_standin/bodies", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(s.mu);
    res.set_content(json(s.bodies).dump(), "application/json");
  });
  svr.Get("/_standin/requests", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(s.mu);
    res.set_content(s.requests.dump(), "application/json");
  });
  svr.Post("/_standin/script", [&s](const httplib::Request& req, httplib::Response& res) {
    json list = json::parse(req.body, nullptr, false);
    if (!list.is_array()) {
      res.status = 400;
      res.set_content("script must be a JSON list of actions", "text/plain");
      return;
    }
    std::lock_guard lk(s.mu);
    s.script.assign(list.begin(), list.end());
    res.set_content("{}", "application/json");
  });
  // A parent that cannot signal this process (a test under Wine) stops it this way.
  svr.Post("/_standin/exit", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
    std::thread([&s] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::lock_guard lk(s.mu);
      if (s.capture.is_open()) s.capture.flush();
      std::_Exit(0);
    }).detach();
  });
  svr.Post("/_standin/reset", [&s](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lk(s.mu);
    s.bodies.clear();
    s.requests = json::array();
    s.script.clear();
    s.stored.clear();
    res.set_content("{}", "application/json");
  });
}

constexpr const char* kUsage =
    "usage: grimtally-standin [--port N] [--api-key KEY] [--tls-cert FILE --tls-key FILE]\n"
    "                         [--capture FILE] [--script JSON-LIST] [--always JSON-ACTION]\n"
    "                         [--seed N] [--port-file FILE] [--lifetime SECONDS]\n"
    "A stand-in for the Grimtally sync service on 127.0.0.1, for tests and the demo.\n";

int usage(const char* why) {
  std::fprintf(stderr, "grimtally-standin: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--port" && (v = value()))
      opt.port = std::atoi(v);
    else if (a == "--api-key" && (v = value()))
      opt.apiKey = v;
    else if (a == "--tls-cert" && (v = value()))
      opt.tlsCert = v;
    else if (a == "--tls-key" && (v = value()))
      opt.tlsKey = v;
    else if (a == "--capture" && (v = value()))
      opt.capture = v;
    else if (a == "--script" && (v = value()))
      opt.script = v;
    else if (a == "--always" && (v = value()))
      opt.always = v;
    else if (a == "--seed" && (v = value()))
      opt.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--port-file" && (v = value()))
      opt.portFile = v;
    else if (a == "--lifetime" && (v = value()))
      opt.lifetimeSec = std::atoi(v);
    else
      return usage(("unknown or incomplete flag " + a).c_str());
  }
  if (opt.tlsCert.empty() != opt.tlsKey.empty())
    return usage("--tls-cert and --tls-key go together");

  // Signals are taken by one thread with sigwait, so stopping never runs inside a handler.
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait; the default disposition is restored first.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Service s;
  s.apiKey = opt.apiKey;
  s.rng.seed(opt.seed);
  if (!opt.script.empty()) {
    json list = json::parse(opt.script, nullptr, false);
    if (!list.is_array()) return usage("--script needs a JSON list of actions");
    s.script.assign(list.begin(), list.end());
  }
  if (!opt.always.empty()) {
    s.always = json::parse(opt.always, nullptr, false);
    if (!s.always.is_object()) return usage("--always needs a JSON action object");
  }
  if (!opt.capture.empty()) {
    s.capture.open(opt.capture, std::ios::binary | std::ios::app);
    if (!s.capture) return usage("cannot open the capture file");
  }

  const bool tls = !opt.tlsCert.empty();
  std::unique_ptr<httplib::Server> svr;
  if (tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(opt.tlsCert.c_str(), opt.tlsKey.c_str());
    if (!ssl->is_valid()) return usage("cannot load the TLS certificate or key");
    svr = std::move(ssl);
  } else {
    svr = std::make_unique<httplib::Server>();
  }
  // Without it each reply's body waits behind its headers for the client's delayed ack.
  // (Figure: reused-connection latency, bench/connection_latency.py standin.)
  svr->set_tcp_nodelay(true);
  svr->set_payload_max_length(64 * 1024 * 1024);
  svr->Post("/api/sync",
            [&s](const httplib::Request& req, httplib::Response& res) { handleSync(s, req, res); });
  for (const char* m : {"GET", "PUT", "DELETE", "PATCH"}) {
    auto reject = [](const httplib::Request&, httplib::Response& res) {
      res.status = 405;
      res.set_content("method not allowed", "text/plain");
    };
    std::string method = m;
    if (method == "GET") svr->Get("/api/sync", reject);
    if (method == "PUT") svr->Put("/api/sync", reject);
    if (method == "DELETE") svr->Delete("/api/sync", reject);
    if (method == "PATCH") svr->Patch("/api/sync", reject);
  }
  addControlRoutes(*svr, s);

  int port = opt.port;
  if (port == 0) {
    port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) return usage("cannot bind 127.0.0.1");
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    return usage("cannot bind the port");
  }

  std::unique_ptr<httplib::Server> control;
  int controlPort = 0;
  if (tls) {
    control = std::make_unique<httplib::Server>();
    control->set_tcp_nodelay(true);
    addControlRoutes(*control, s);
    controlPort = control->bind_to_any_port("127.0.0.1");
    if (controlPort <= 0) return usage("cannot bind the control port");
  }

  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  if (tls) std::cout << "control on 127.0.0.1:" << controlPort << std::endl;
  // For a parent that cannot read this process's output: "PORT CONTROL_PORT", whole or not
  // at all. The output goes to PORT_FILE.log instead of the streams inherited from the
  // parent's own parent, which must not wait for this process to close them.
  if (!opt.portFile.empty()) {
    const std::string log = opt.portFile + ".log";
    if (std::FILE* f = std::freopen(log.c_str(), "a", stdout)) std::setvbuf(f, nullptr, _IOLBF, 0);
    (void)std::freopen(log.c_str(), "a", stderr);
    const std::string tmp = opt.portFile + ".tmp";
    std::ofstream(tmp) << port << " " << (tls ? controlPort : port) << "\n";
    std::rename(tmp.c_str(), opt.portFile.c_str());
  }
  // A parent that dies without stopping this process leaves it running no longer than this.
  if (opt.lifetimeSec > 0) {
    std::thread([sec = opt.lifetimeSec] {
      std::this_thread::sleep_for(std::chrono::seconds(sec));
      std::_Exit(0);
    }).detach();
  }

  std::thread signals([&] {
    int sig = 0;
    sigwait(&sigs, &sig);
    stopping = true;
    // Every accepted body is already flushed; waiting for idle keep-alive connections to
    // time out would only slow down every test that stops a stand-in.
    std::lock_guard lk(s.mu);
    if (s.capture.is_open()) s.capture.flush();
    std::_Exit(0);
  });
  signals.detach();

  std::thread controlThread;
  if (control) {
    controlThread = std::thread([&] { control->listen_after_bind(); });
    controlThread.detach();
  }
  svr->listen_after_bind();
  return 1;  // listening ended without a signal
}
