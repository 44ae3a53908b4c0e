/*
 * Derives two kinds of proof from one secret kept in a file, and checks them.
 * loadOrCreateAccessToken yields the token, newPageCode makes from it a code of the form
 * time.nonce.mac, and PageCodes::redeem recomputes the mac with the same token and accepts the
 * code once. carriesAccessToken instead matches a request's bearer header or cookie against the
 * token itself. Spent codes are held in memory under a mutex.
 */
#include "ui/access.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/sha256.h"
#include "ui/http_request.h"

namespace grimtally {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kMacBytes = 16;
// A code made a moment "later" than now by a clock step back is still good.
constexpr std::int64_t kClockSlack = 5;
// Far more codes than anyone opens pages within their time; past it codes are refused.
constexpr std::size_t kMaxUsedCodes = 4096;

// Upper-case digits do not pass, so a file holding them counts as holding no token and
// loadOrCreateAccessToken replaces it.
bool isToken(std::string_view s) {
  return s.size() == 2 * kTokenBytes && std::all_of(s.begin(), s.end(), [](char c) {
           return ascii::isDigit(c) || (c >= 'a' && c <= 'f');
         });
}

Result<std::string> readToken(const std::string& path) {
  auto text = readFile(path, 4096);
  if (!text) return fail(text.error());
  std::string_view t = trimSpace(text->view());
  if (!isToken(t)) return fail(cat(path, " does not hold an access token"));
  return std::string(t);
}

// Written aside and renamed into place only if nothing is there yet, so that of two starts
// at once both end up with the token of the first.
Status writeTokenOnce(const std::string& dataDir, const std::string& path,
                      const std::string& token) {
  auto tmp = createTempFile(dataDir, ".tmp-");
  if (!tmp) return fail(tmp.error());
  Status st = writeAll(*tmp, token);
  if (st) st = syncToDisk(*tmp);
  // Closed even after a failed write; the earlier error is the one kept.
  Status closed = closeFile(*tmp);
  if (st) st = std::move(closed);
  // The mode is set before the rename, so the token never appears under its final name with
  // another mode.
  if (st) st = chmodPath(tmp->path, 0600);
  if (st) st = renameNoReplace(tmp->path, path);
  if (!st) (void)removeFile(tmp->path);
  return st;
}

// The time is part of what is signed, so a code with its time altered no longer matches its mac.
std::string macOf(std::string_view token, std::string_view made, std::string_view nonce) {
  return hexPrefix(hmacSha256(token, cat("page:", made, ".", nonce)), kMacBytes);
}

}  // namespace

Result<std::string> loadOrCreateAccessToken(const std::string& dataDir) {
  const std::string path = nativepath::join({dataDir, std::string(kAccessTokenFile)});
  if (auto kept = readToken(path)) return kept;
  auto fresh = randomHex(kTokenBytes);
  if (!fresh) return fail(fresh.error());
  // A failure here is not returned yet: losing the rename to another start also lands below, where
  // the winner's token is read.
  if (writeTokenOnce(dataDir, path, *fresh)) return fresh;
  // Another start wrote one first, or what is there is no token and must be replaced.
  if (auto kept = readToken(path)) return kept;
  if (auto st = writeFileAtomic(path, *fresh, 0600); !st) return fail(st.error());
  return fresh;
}

std::string instanceIdentity(std::string_view token) {
  return hexPrefix(sha256(cat("grimtally-instance:", token)), 16);
}

Result<std::string> newPageCode(std::string_view token, std::int64_t now) {
  auto nonce = randomHex(kNonceBytes);
  if (!nonce) return fail(nonce.error());
  const std::string made = cat(now);
  return cat(made, ".", *nonce, ".", macOf(token, made, *nonce));
}

Result<std::string> pageOpenURL(int port, std::string_view token, std::int64_t now) {
  auto code = newPageCode(token, now);
  if (!code) return fail(code.error());
  return cat("http://127.0.0.1:", port, "/?open=", *code);
}

bool PageCodes::redeem(std::string_view code, std::int64_t now) {
  const auto dot1 = code.find('.');
  // Without a first dot this is npos too, so the one check below covers both.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : code.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return false;
  const std::string_view made = code.substr(0, dot1);
  const std::string_view nonce = code.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view mac = code.substr(dot2 + 1);
  std::int64_t at = 0;
  auto [end, ec] = std::from_chars(made.data(), made.data() + made.size(), at);
  // The number must fill the whole part: "12x" and an empty time are refused.
  if (ec != std::errc() || end != made.data() + made.size() || nonce.size() != 2 * kNonceBytes) {
    return false;
  }
  // A code made at 1000 is good from 995 through 1600.
  if (at > now + kClockSlack || now - at > kPageCodeSeconds) return false;
  if (!equalConstantTime(mac, macOf(token_, made, nonce))) return false;

  // Search and insertion share one lock, so of two requests showing the same code at once only one
  // succeeds.
  std::lock_guard lock(mu_);
  // Entries outlive their codes by the slack: one made at 1000 goes at 1606, and a clock set back
  // five seconds then still reads 1601, too late to use it again.
  while (!used_.empty() && now - used_.front().first > kPageCodeSeconds + kClockSlack) {
    used_.pop_front();
  }
  // Refusing is the price of remembering: dropping an unexpired entry to make room would let its
  // code open the page again.
  if (used_.size() >= kMaxUsedCodes) return false;
  for (const auto& [when, seen] : used_) {
    if (seen == code) return false;
  }
  // Kept in the order made, so the oldest leave first.
  auto pos = std::find_if(used_.begin(), used_.end(),
                          [at](const auto& entry) { return entry.first > at; });
  used_.emplace(pos, at, std::string(code));
  return true;
}

std::string accessCookieName(int port) { return cat("grimtally_", port); }

std::string accessCookie(int port, std::string_view token) {
  return cat(accessCookieName(port), "=", token,
             "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict");
}

bool carriesAccessToken(std::string_view cookieHeader, std::string_view authorization, int port,
                        std::string_view token) {
  // Two empty strings compare equal, so an empty token would otherwise match an empty cookie
  // value.
  if (token.empty()) return false;
  std::string_view auth = trimBlanks(authorization);
  if (auth.size() > 7 && ascii::equalFold(auth.substr(0, 7), "Bearer ") &&
      equalConstantTime(trimBlanks(auth.substr(7)), token)) {
    return true;
  }
  const std::string name = accessCookieName(port);
  while (!cookieHeader.empty()) {
    const auto semi = cookieHeader.find(';');
    const std::string_view pair = trimBlanks(cookieHeader.substr(0, semi));
    // A cookie of the right name with a wrong value does not end the search; a later one may still
    // match.
    if (const auto eq = pair.find('='); eq != std::string_view::npos &&
                                        trimBlanks(pair.substr(0, eq)) == name &&
                                        equalConstantTime(trimBlanks(pair.substr(eq + 1)), token)) {
      return true;
    }
    if (semi == std::string_view::npos) break;
    cookieHeader.remove_prefix(semi + 1);
  }
  return false;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  // Only the length shows in the timing; from here every byte is read, and one differing bit
  // leaves diff nonzero.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace grimtally
