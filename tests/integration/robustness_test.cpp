// The real program killed at random moments of a pass, and a service that fails a third of
// its requests: what the service ends up holding, and state.json, must be what an
// uninterrupted run against a sound service gives. The random draws come from one seed,
// printed, and taken from GRIMTALLY_TEST_SEED when it is set, so a failure can be replayed.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/sha256.h"
#include "support/canonical_json.h"
#include "support/run_program.h"
#include "support/standin.h"
#include "support/temp_tree.h"
#include "support/two_guilds.h"

namespace grimtally {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;
using testing::slurp;

std::uint64_t testSeed() {
  if (const char* s = std::getenv("GRIMTALLY_TEST_SEED"); s && *s)
    return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Every record the service accepted, as "guild|faction|kind|canonical bytes", and the
// digests of those bytes.
struct Held {
  std::set<std::string> records;
  std::set<std::string> digests;
};

Held heldBy(const testing::Standin& svc) {
  Held h;
  for (const std::string& body : svc.bodies()) {
    const auto batch = ordered_json::parse(body, nullptr, false);
    EXPECT_TRUE(batch.is_object()) << body.substr(0, 200);
    if (!batch.is_object()) continue;
    const std::string scope =
        batch.value("guildName", std::string()) + "|" + batch.value("faction", std::string());
    for (const char* kind : {"profiles", "matches", "duels", "makgoras", "feedback"}) {
      if (!batch.contains(kind)) continue;
      for (const auto& record : batch[kind]) {
        const std::string bytes = testing::jsonAgain(record);
        EXPECT_FALSE(bytes.empty()) << record.dump();
        h.records.insert(scope + "|" + kind + "|" + bytes);
        h.digests.insert(sha256Hex(bytes).substr(0, 16));
      }
    }
  }
  return h;
}

// state.json, which must always decode; nullopt when there is none yet.
std::optional<SyncState> savedState(const std::string& dataDir) {
  const std::string path = dataDir + "/state.json";
  if (!std::filesystem::exists(path)) return std::nullopt;
  auto st = decodeState(slurp(path));
  EXPECT_TRUE(st.has_value()) << "state.json does not decode: " << slurp(path).substr(0, 200);
  return st;
}

// Each digest in the state is one of a record the service accepted, or says that its record
// went out without an answer.
void expectOnlyAcceptedDigests(const SyncState& st, const Held& held) {
  for (const StringMap* m : {&st.MatchDigests, &st.ProfileDigests, &st.DuelDigests,
                             &st.MakgoraDigests, &st.FeedbackDigests}) {
    for (const auto& [key, digest] : *m) {
      EXPECT_TRUE(digest == kUnconfirmedDigest || held.digests.contains(digest))
          << key << " stored before it was accepted";
    }
  }
}

// The state without the time and the summary of its last pass.
std::string stateWithoutLastPass(SyncState st) {
  st.LastSyncAt = 0;
  st.LastSyncSummary.clear();
  return encodeState(st);
}

class Robustness : public ::testing::Test {
 protected:
  testing::TempTree tree;
  std::string gameDir = tree.mkdir("game/_forever_");
  std::string file = gameDir + "/WTF/Account/DEMO/SavedVariables/Grimtally.lua";
  std::uint64_t seed = testSeed();

  void SetUp() override {
    std::printf("seed %llu (GRIMTALLY_TEST_SEED replays it)\n",
                static_cast<unsigned long long>(seed));
    RecordProperty("seed", std::to_string(seed));
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  }

  // A generated file's text, made once per seed and kept in the tree.
  std::string generated(int fileSeed, const char* size) {
    const std::string out = tree.path("gen-" + std::to_string(fileSeed) + ".lua");
    if (!std::filesystem::exists(out)) {
      const std::string cmd = std::string("python3 '") + GRIMTALLY_SOURCE_DIR +
                              "/bench/gen_savedvariables.py' " + size + " --seed " +
                              std::to_string(fileSeed) + " --out '" + out + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    return slurp(out);
  }
  void putGameFile(const std::string& text) {
    tree.write("game/_forever_/WTF/Account/DEMO/SavedVariables/Grimtally.lua", text);
  }
  // A data folder whose config points at `svc`.
  std::string dataDirFor(const std::string& name, const testing::Standin& svc) {
    const std::string dir = tree.mkdir(name);
    tree.write(name + "/config.json",
               nlohmann::json({{"apiUrl", svc.url()}, {"customWowPath", gameDir}}).dump());
    return dir;
  }
  testing::ProgramResult once(const std::string& dataDir) {
    return testing::runProgramWithDataDir({"--once"}, dataDir, tree.root(),
                                          std::chrono::seconds(120));
  }
};

TEST_F(Robustness, KilledPassesLoseNothingAndACleanPassEndsAsAnUninterruptedRun) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto started = Clock::now();
  // Each batch waits a moment, so a good part of a pass is spent uploading.
  testing::StandinOptions slow;
  slow.always = R"({"delayMs":120})";
  putGameFile(generated(7, "--small"));

  // The uninterrupted run, timed: its whole pass and the moment its first batch arrives.
  testing::Standin ref(slow);
  ASSERT_TRUE(ref.ok());
  const std::string refDir = dataDirFor("data-ref", ref);
  const auto refStart = Clock::now();
  const pid_t refPid = testing::startProgramWithDataDir({"--once"}, refDir, tree.root());
  ASSERT_GT(refPid, 0);
  auto firstUpload = Clock::duration::zero();
  int refStatus = 0;
  while (::waitpid(refPid, &refStatus, WNOHANG) != refPid) {
    if (firstUpload == Clock::duration::zero() && !ref.requests().empty())
      firstUpload = Clock::now() - refStart;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(refStatus) && WEXITSTATUS(refStatus) == 0) << slurp(tree.path("stderr"));
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const std::int64_t passMs = ms(Clock::now() - refStart), uploadFromMs = ms(firstUpload);
  const Held want = heldBy(ref);
  ASSERT_FALSE(want.records.empty());
  const auto wantState = savedState(refDir);
  ASSERT_TRUE(wantState.has_value());

  testing::Standin svc(slow);
  ASSERT_TRUE(svc.ok());
  const std::string dataDir = dataDirFor("data", svc);
  std::mt19937_64 rng(seed);
  // Every other kill falls anywhere in a pass, the others while it uploads; up to a twentieth
  // past the uninterrupted pass, so that a pass sometimes ends first.
  auto killMoment = [&](int kill) {
    const std::int64_t from = kill % 2 == 0 ? 0 : uploadFromMs;
    return std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(from, passMs * 21 / 20)(rng));
  };

  // A pass that ended by itself closes a round: the service then holds what the
  // uninterrupted run gave it and the state is the same; the next round starts afresh.
  int kills = 0, killsBeforeUpload = 0, killsAfterSave = 0, rounds = 0;
  auto closeRound = [&] {
    SCOPED_TRACE("round " + std::to_string(rounds + 1));
    EXPECT_EQ(heldBy(svc).records, want.records);
    const auto st = savedState(dataDir);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(stateWithoutLastPass(*st), stateWithoutLastPass(*wantState));
    ++rounds;
    std::filesystem::remove(dataDir + "/state.json");
    svc.reset();
  };
  while (kills < 20) {
    const std::size_t requestsBefore = svc.requests().size();
    const pid_t pid = testing::startProgramWithDataDir({"--once"}, dataDir, tree.root());
    ASSERT_GT(pid, 0);
    const auto killAt = Clock::now() + killMoment(kills);
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && Clock::now() < killAt)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(tree.path("stderr"));
      closeRound();
      continue;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ++kills;
    if (svc.requests().size() == requestsBefore) ++killsBeforeUpload;
    if (const auto st = savedState(dataDir)) {
      expectOnlyAcceptedDigests(*st, heldBy(svc));
      killsAfterSave += st->FileHashes.contains(file);
    }
  }
  const auto last = once(dataDir);
  ASSERT_EQ(last.exitStatus, 0) << last.err;
  closeRound();

  std::printf(
      "%d kills (%d before the pass's first upload, %d after its state was saved), %d rounds; "
      "a pass takes %lld ms, %lld ms to its first upload; %.1f s in all\n",
      kills, killsBeforeUpload, killsAfterSave, rounds, static_cast<long long>(passMs),
      static_cast<long long>(uploadFromMs),
      std::chrono::duration<double>(Clock::now() - started).count());
}

TEST_F(Robustness, FlappingServiceGetsEveryRecordAndNoDigestIsStoredBeforeItIsAccepted) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const auto started = Clock::now();
  // The file is rewritten twice, each time with other records, so each round uploads anew.
  const int fileSeeds[] = {7, 8, 9};

  testing::Standin ref;
  ASSERT_TRUE(ref.ok());
  const std::string refDir = dataDirFor("data-ref", ref);
  for (int s : fileSeeds) {
    putGameFile(generated(s, "--size-mb 1"));
    ASSERT_EQ(once(refDir).exitStatus, 0);
  }
  const Held want = heldBy(ref);
  const auto wantState = savedState(refDir);
  ASSERT_TRUE(wantState.has_value());

  testing::StandinOptions flaky;
  flaky.always = R"({"flaky":33})";
  flaky.seed = std::to_string(seed);
  testing::Standin svc(flaky);
  ASSERT_TRUE(svc.ok());
  const std::string dataDir = dataDirFor("data", svc);
  int passes = 0;
  for (int s : fileSeeds) {
    SCOPED_TRACE("file seed " + std::to_string(s));
    putGameFile(generated(s, "--size-mb 1"));
    // Four attempts a batch rarely all fail; a failed pass is followed by another.
    testing::ProgramResult r;
    for (int tries = 0; tries < 6 && r.exitStatus != 0; ++tries) {
      r = once(dataDir);
      ++passes;
      if (const auto st = savedState(dataDir)) expectOnlyAcceptedDigests(*st, heldBy(svc));
    }
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  }
  const Held got = heldBy(svc);
  EXPECT_EQ(got.records, want.records);
  const auto st = savedState(dataDir);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(stateWithoutLastPass(*st), stateWithoutLastPass(*wantState));

  const auto requests = svc.requests();
  std::size_t refused = 0, cut = 0;
  for (const auto& q : requests) {
    refused += q.status >= 500;
    cut += q.cut;
  }
  std::printf(
      "%zu records in %zu requests (%zu refused with 5xx, %zu cut, %zu stored), "
      "%d passes, %.1f s in all\n",
      got.records.size(), requests.size(), refused, cut, svc.bodies().size(), passes,
      std::chrono::duration<double>(Clock::now() - started).count());
}

// A, then B killed once its first batch was accepted and while the answer to its second, which
// the service took, never came; then A again. The service ends holding A: before B went out,
// state.json was told that its records were on their way.
TEST_F(Robustness, AFileThatGoesBackAfterAKilledPassIsSentBack) {
  testing::Standin svc;
  ASSERT_TRUE(svc.ok());
  const std::string dataDir = dataDirFor("data", svc);
  putGameFile(testing::twoGuildsFile(1));
  ASSERT_EQ(once(dataDir).exitStatus, 0);
  const std::size_t before = svc.requests().size();

  putGameFile(testing::twoGuildsFile(2));
  svc.script(R"([{}, {"cut":true,"afterAccept":true}])");
  const pid_t pid = testing::startProgramWithDataDir({"--once"}, dataDir, tree.root());
  ASSERT_GT(pid, 0);
  // The cut answer is retried after a pause of seconds: the kill falls within it.
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (svc.requests().size() < before + 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_EQ(svc.requests().size(), before + 2);
  ASSERT_EQ(testing::heldDamage(svc),
            (std::map<std::string, std::int64_t>{{"Alpha|Ana", 2}, {"Beta|Bo", 2}}));

  putGameFile(testing::twoGuildsFile(1));
  const auto r = once(dataDir);
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(testing::heldDamage(svc),
            (std::map<std::string, std::int64_t>{{"Alpha|Ana", 1}, {"Beta|Bo", 1}}));
}

}  // namespace
}  // namespace grimtally
