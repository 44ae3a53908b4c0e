// Who may use the local API: the token file, the codes that open the page, the cookie and the
// bearer form, and the ping's identity.
#include "ui/access.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace grimtally {
namespace {

using grimtally::testing::TempTree;

// Has the shape of a real token, 64 lowercase hex digits, so tests that need no file can use it
// directly.
const std::string kToken(64, 'a');
// The time is passed in rather than read from a clock, so expiry can be tested to the second. Some
// cases below spell the same number out as text and must change with it.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(AccessToken, MadeOnceKeptAndReplacedWhenDamaged) {
  TempTree t;
  auto first = loadOrCreateAccessToken(t.root());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos) << *first;
  EXPECT_EQ(testing::slurp(t.path("api_token")), *first);
#ifndef _WIN32  // Windows has no permission bits; %APPDATA% is the user's own
  struct stat st {};
  ASSERT_EQ(::stat(t.path("api_token").c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto again = loadOrCreateAccessToken(t.root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  // A line end is allowed; anything that is not a token is replaced by a new one.
  t.write("api_token", *first + "\n");
  EXPECT_EQ(*loadOrCreateAccessToken(t.root()), *first);
  // The damaged forms are empty, too short, the right length with a character that is not hex, and
  // hex but one character too long. Length and alphabet are therefore both checked.
  for (const std::string& damaged :
       {std::string(""), std::string("short"), std::string(64, 'G'), std::string(65, 'a')}) {
    t.write("api_token", damaged);
    auto fresh = loadOrCreateAccessToken(t.root());
    ASSERT_TRUE(fresh) << damaged;
    EXPECT_NE(*fresh, *first) << damaged;
    EXPECT_EQ(fresh->size(), 64u) << damaged;
    // The replacement must be on disk too, or the next start would get a different token.
    EXPECT_EQ(testing::slurp(t.path("api_token")), *fresh) << damaged;
  }
  // A folder that cannot hold it is an error, not a token nobody can read back.
  t.write("blocker", "a file where the folder should be");
  // A regular file stands where a parent folder is needed, so the folder cannot be made and the
  // call has to fail.
  EXPECT_FALSE(loadOrCreateAccessToken(t.path("blocker/data")));
}

TEST(AccessToken, StartsAtOnceAllKeepTheFirst) {
  TempTree t;
  // Sized before the threads start, so each one writes its own slot without a lock and nothing is
  // moved. A start that fails leaves its slot empty, which shows up as a second value in the set
  // beside the real token.
  std::vector<std::string> got(8);
  std::vector<std::thread> starts;
  for (std::size_t i = 0; i < got.size(); ++i) {
    starts.emplace_back([&, i] {
      auto token = loadOrCreateAccessToken(t.root());
      if (token) got[i] = *token;
    });
  }
  for (auto& s : starts) s.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], testing::slurp(t.path("api_token")));
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(t.root())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(AccessToken, TheIdentityNamesTheUserWithoutTheToken) {
  const std::string other(64, 'b');
  EXPECT_EQ(instanceIdentity(kToken), instanceIdentity(kToken));
  EXPECT_NE(instanceIdentity(kToken), instanceIdentity(other));
  EXPECT_EQ(instanceIdentity(kToken).size(), 32u);
  // Looks for a run of eight characters, so even a piece of the token showing through would fail.
  EXPECT_EQ(instanceIdentity(kToken).find("aaaaaaaa"), std::string::npos);
}

TEST(PageCodes, EachOpensThePageOnceWithinItsTime) {
  PageCodes codes(kToken);
  auto code = newPageCode(kToken, kNow);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->find(kToken), std::string::npos) << "the token is not in the code";
  EXPECT_TRUE(codes.redeem(*code, kNow + 1));
  EXPECT_FALSE(codes.redeem(*code, kNow + 2)) << "a code is good once";

  // Every case needs a newly made code, since they all share one PageCodes and a code already
  // redeemed would be refused for that reason alone.
  auto fresh = [&](std::int64_t made) { return *newPageCode(kToken, made); };
  std::string tampered = fresh(kNow);
  // Picks a character that is sure to differ from the last one, so the code is always really
  // changed.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string otherTime = fresh(kNow);
  // Swaps only the part before the first dot, the time, for one a second earlier. The rest still
  // belongs to the old time, so the code must fail although the new time is within range.
  otherTime.replace(0, otherTime.find('.'), cat(kNow - 1));
  struct Case {
    std::string code;
    std::int64_t at;
    bool good;
  };
  // The last second of the lifetime still counts and the one after does not. A code from 3 seconds
  // ahead passes, one from 60 seconds ahead does not.
  const Case cases[] = {
      {fresh(kNow), kNow + kPageCodeSeconds, true},
      {fresh(kNow), kNow + kPageCodeSeconds + 1, false},
      {fresh(kNow + 3), kNow, true},  // a clock a moment behind
      {fresh(kNow + 60), kNow, false},
      {*newPageCode(std::string(64, 'b'), kNow), kNow, false},  // another user's
      {tampered, kNow, false},
      {otherTime, kNow, false},
      {"", kNow, false},
      {"1700000000", kNow, false},
      {"1700000000..", kNow, false},
      {"x.y.z", kNow, false},
      {cat(kNow, ".", std::string(32, '0'), ".", std::string(32, '0')), kNow, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codes.redeem(c.code, c.at), c.good) << c.code << " at +" << c.at - kNow;
  }
}

TEST(PageCodes, TheOpeningAddressCarriesACodeForTheRunningPort) {
  auto url = pageOpenURL(47821, kToken, kNow);
  ASSERT_TRUE(url);
  const std::string prefix = "http://127.0.0.1:47821/?open=";
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << *url;
  PageCodes codes(kToken);
  EXPECT_TRUE(codes.redeem(url->substr(prefix.size()), kNow));
  // The arguments are identical, so the difference must come from something made fresh in each
  // call.
  EXPECT_NE(*pageOpenURL(47821, kToken, kNow), *url) << "every address has a code of its own";
}

TEST(AccessCookie, TheTokenIsFoundInTheCookieOrAsBearer) {
  const int port = 47821;
  const std::string cookie = accessCookieName(port) + "=" + kToken;
  struct Case {
    std::string cookie, authorization;
    bool carries;
  };
  // The scheme word may be in any case with extra blanks around the token, but the token must
  // match in full: one character less or more fails. The cookie name must match whole as well, so
  // a leading "x" or the next port's name is not enough.
  const Case cases[] = {
      {cookie, "", true},
      {"theme=dark; " + cookie + "; other=1", "", true},
      {"theme=dark;" + cookie, "", true},
      {"", "Bearer " + kToken, true},
      {"", "bearer  " + kToken + " ", true},
      {"", "Basic " + kToken, false},
      {"", kToken, false},
      {"", "Bearer " + kToken.substr(1), false},
      {accessCookieName(port + 1) + "=" + kToken, "", false},  // another port's
      {cookie + "b", "", false},
      {accessCookieName(port) + "=" + std::string(64, 'b'), "", false},
      {"x" + cookie, "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carriesAccessToken(c.cookie, c.authorization, port, kToken), c.carries)
        << c.cookie << " | " << c.authorization;
  }
  // With an empty expected token, an empty credential would compare equal, so both forms must be
  // refused outright.
  EXPECT_FALSE(carriesAccessToken("", "Bearer ", port, ""));
  EXPECT_FALSE(carriesAccessToken(accessCookieName(port) + "=", "", port, ""));

  // The lifetime is one year: 365 days of 86400 seconds.
  EXPECT_EQ(accessCookie(port, kToken),
            cookie + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace grimtally
