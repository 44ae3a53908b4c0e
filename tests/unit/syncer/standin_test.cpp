// The stand-in is what every upload test trusts, so its checks and its bookkeeping are
// tested here too.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/http_client.h"
#include "support/standin.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using grimtally::testing::Standin;
using grimtally::testing::StandinOptions;

// Takes the request by value, because the server's base address is put in front of the path and
// the caller's copy must stay as it was. If sending fails, the test records a failure and gets a
// default response back, so the caller's own checks still run instead of reading a missing value.
HttpResponse exchange(const Standin& svc, HttpRequest req) {
  req.url = svc.url() + req.url;
  HttpClient client(std::chrono::milliseconds(5000));
  auto r = client.send(Context::background(), req);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return r.value_or(HttpResponse{});
}

// The header order is part of the contract: tests change content type, user agent and key by index
// 0, 1 and 2, and drop the key with pop_back. The key "k" has to match the apiKey each test sets.
HttpRequest syncRequest(std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = "/api/sync";
  r.headers = {{"Content-Type", "application/json"},
               {"User-Agent", "GrimtallyAutoSync/1.0.0"},
               {"Authorization", "Bearer k"}};
  r.body = std::move(body);
  return r;
}

TEST(Standin, RefusesWhatTheServiceWouldRefuse) {
  StandinOptions opts;
  opts.apiKey = "k";
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  const std::string good = R"({"guildName":"G","faction":"A","profiles":[],"matches":[]})";
  struct Case {
    const char* name;
    HttpRequest req;
    int want;
  };
  // Each case starts from an upload that is accepted and spoils one thing, so the status can be
  // traced to that one check.
  std::vector<Case> cases;
  cases.push_back({"good", syncRequest(good), 200});
  auto get = syncRequest("");
  get.method = "GET";
  cases.push_back({"GET", get, 405});
  auto ct = syncRequest(good);
  ct.headers[0].second = "text/plain";
  cases.push_back({"content type", ct, 415});
  auto ua = syncRequest(good);
  ua.headers[1].second = "curl/8";
  cases.push_back({"user agent", ua, 400});
  auto key = syncRequest(good);
  key.headers[2].second = "Bearer other";
  cases.push_back({"wrong key", key, 401});
  auto nokey = syncRequest(good);
  nokey.headers.pop_back();
  cases.push_back({"no key", nokey, 401});
  cases.push_back({"no faction", syncRequest(R"({"guildName":"G"})"), 400});
  cases.push_back({"not JSON", syncRequest("guild=G"), 400});
  for (const auto& c : cases) EXPECT_EQ(exchange(svc, c.req).status, c.want) << c.name;
  // Only an accepted upload leaves a body, so the eight cases leave one. Refused uploads still
  // count as requests, which gives seven.
  EXPECT_EQ(svc.bodies().size(), 1u);
  EXPECT_EQ(svc.requests().size(), cases.size() - 1);  // the GET is not an upload
}

TEST(Standin, CountsNewAndChangedRecordsAndCapturesBodies) {
  grimtally::testing::TempTree dir;
  StandinOptions opts;
  opts.apiKey = "k";
  opts.capture = dir.path("capture.jsonl");
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  const std::string a =
      R"({"guildName":"G","faction":"A","finalize":true,"profiles":[{"name":"Ann","level":19}],)"
      R"("matches":[{"owner":"Ann","bracket":19,"bg":"WSG","t":1},{"owner":"Bob","bracket":19,"bg":"WSG","t":1}]})";
  const std::string b =  // Bob's row changed, Ann's profile unchanged, one new duel
      R"({"guildName":"G","faction":"A","profiles":[{"name":"Ann","level":19}],)"
      R"("matches":[{"owner":"Bob","bracket":19,"bg":"WSG","t":1,"kb":3}],"duels":[{"did":"d1"}]})";
  struct Step {
    std::string body;
    int rowsChanged;
    bool recomputed;
  };
  const Step steps[] = {{a, 3, true}, {a, 0, true}, {b, 2, false}};
  for (const auto& s : steps) {
    auto resp = exchange(svc, syncRequest(s.body));
    auto j = nlohmann::json::parse(resp.body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["ingested"]["rowsChanged"], s.rowsChanged);
    EXPECT_EQ(j.contains("recomputed"), s.recomputed);
  }
  auto bodies = svc.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], a);
  EXPECT_EQ(bodies[2], b);

  // The capture holds each body byte for byte on a line of its own, repeats included.
  EXPECT_EQ(testing::slurp(opts.capture), a + "\n" + a + "\n" + b + "\n");
}

TEST(Standin, ScriptFromTheCommandLineThenAlways) {
  StandinOptions opts;
  opts.apiKey = "k";
  // Script entries are used up one per upload, and an empty entry means normal handling. Once both
  // are spent, the fixed answer applies, so the statuses run 503, 200, 502.
  opts.script = R"([{"status":503,"retryAfter":"2"},{}])";
  opts.always = R"({"status":502,"body":"gateway"})";
  Standin svc(opts);
  ASSERT_TRUE(svc.ok());
  const std::string good = R"({"guildName":"G","faction":"H","profiles":[],"matches":[]})";
  auto first = exchange(svc, syncRequest(good));
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.header("Retry-After"), "2");
  EXPECT_EQ(exchange(svc, syncRequest(good)).status, 200);
  auto third = exchange(svc, syncRequest(good));
  EXPECT_EQ(third.status, 502);
  EXPECT_EQ(third.body, "gateway");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].status, 503);
  EXPECT_EQ(reqs[1].status, 200);
  EXPECT_EQ(reqs[2].status, 502);
  // Only the upload answered normally is kept as a body; the scripted 503 and the later 502 are
  // recorded as requests alone.
  EXPECT_EQ(svc.bodies().size(), 1u);
}

}  // namespace
}  // namespace grimtally
