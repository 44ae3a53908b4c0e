#pragma once
// Who may use the local API. Loopback is shared by every account on the machine, so each
// user's companion keeps a random secret, the access token, in its data folder (mode 0600).
// Every API call but the ping carries it: the page as a cookie, scripts as a bearer token.
// The page gets the cookie by being opened with a one-time code made from the token, so the
// token itself never appears on a command line, where other users could read it. The ping
// names its user by a digest of the token, which gives nothing of it away.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace grimtally {

// The file in the data folder.
inline constexpr std::string_view kAccessTokenFile = "api_token";
// The ping's answer header that names the user it serves.
inline constexpr std::string_view kInstanceHeader = "X-Grimtally-User";
// How long a code that opens the page stays good: long enough to copy it from a terminal,
// and each is good only once, so one read off a browser's command line is already spent.
inline constexpr std::int64_t kPageCodeSeconds = 600;

// The token kept in `dataDir`, made (64 hexadecimal characters, mode 0600) when there is none
// or what is there is not one. Two starts at once keep the one written first.
Result<std::string> loadOrCreateAccessToken(const std::string& dataDir);

// What the ping's kInstanceHeader holds for the user of `token`.
std::string instanceIdentity(std::string_view token);

// A code that opens the page once within kPageCodeSeconds of `now` (Unix seconds), and the
// page's address on `port` with it.
Result<std::string> newPageCode(std::string_view token, std::int64_t now);
Result<std::string> pageOpenURL(int port, std::string_view token, std::int64_t now);

// The codes already used, so that each opens the page once.
class PageCodes {
 public:
  explicit PageCodes(std::string token) : token_(std::move(token)) {}
  // True the first time a code made from this token is shown within its time.
  bool redeem(std::string_view code, std::int64_t now);

 private:
  std::string token_;
  std::mutex mu_;
  std::deque<std::pair<std::int64_t, std::string>> used_;  // (made at, code), oldest first
};

// The cookie the page keeps the token in, one per port, so that two users' companions on one
// machine (each on its own port) do not overwrite each other's.
std::string accessCookieName(int port);
// The Set-Cookie value that hands the page the token: HttpOnly, SameSite=Strict, for a year.
std::string accessCookie(int port, std::string_view token);

// Whether a request carries `token`, in the page's cookie or as "Authorization: Bearer".
bool carriesAccessToken(std::string_view cookieHeader, std::string_view authorization, int port,
                        std::string_view token);

// Byte strings compared in a time that does not depend on where they first differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace grimtally
