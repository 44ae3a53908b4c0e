/*
 * Posts an encoded batch to the sync service and repeats it until it is accepted, fails for good
 * or runs out of attempts. postBodyWithRetry builds the request once and passes it to doSinglePost
 * on each attempt, which sorts the outcome by transport error, status and body. The kind of error
 * that comes back decides whether the loop goes on. The attempt count and back-off are local to
 * the call, so each batch starts afresh.
 */
#include "syncer/client.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "base/text.h"
#include "base/version.h"

namespace grimtally {

namespace {

constexpr std::chrono::milliseconds kExchangeTimeout{60000};
constexpr std::chrono::milliseconds kDefaultBase{2000};
constexpr std::chrono::milliseconds kDefaultCap{30000};
constexpr std::size_t kMaxResponseBytes = 262144;
constexpr std::size_t kRetryableMsgBytes = 180;
constexpr std::size_t kFinalMsgBytes = 240;

// Serves a SyncClient whose HTTPClient is null. It is built on first use and then shared.
const HttpClient& defaultHttpClient() {
  static const HttpClient client(kExchangeTimeout);
  return client;
}

constexpr std::string_view kProxySignIn =
    "a proxy on the way asks for a sign-in (Proxy Authentication Required), which Grimtally "
    "AutoSync cannot give; have the proxy let the service's address through without one";

// A blank body gives the status line instead, so the message still says something.
std::string failureMessage(const HttpResponse& resp, std::size_t limit) {
  std::string msg(trimSpace(resp.body));
  if (msg.empty()) msg = resp.statusLine;
  return shortenText(msg, limit);
}

}  // namespace

// Status 0 marks a request that failed before there was any HTTP answer.
Error nonRetryableError(int status, std::string_view msg) {
  return Error(cat("HTTP ", status, ": ", msg), ErrorKind::NonRetryable, status);
}

std::shared_ptr<SyncClient> NewSyncClient(std::string_view baseURL, std::string_view apiKey) {
  std::string_view url = trimSpace(baseURL);
  if (url.empty()) url = kDefaultAPIURL;
  url = trimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);

  auto c = std::make_shared<SyncClient>();
  // Trailing slashes are gone by now because postBodyWithRetry appends "/api/sync", which would
  // otherwise follow a double slash.
  c->BaseURL = std::string(url);
  c->APIKey = std::string(trimSpace(apiKey));
  c->HTTPClient = std::make_shared<HttpClient>(kExchangeTimeout);
  c->MaxAttempts = 4;
  c->BaseBackoff = kDefaultBase;
  c->MaxBackoff = kDefaultCap;
  return c;
}

std::chrono::seconds parseRetryAfter(std::string_view value) {
  std::string_view v = trimSpace(value);
  // from_chars accepts a minus sign but no plus, so "+5" is read as "5".
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end check refuses trailing text: "120" gives 120 seconds, while "1.5", a date, "0", "-3"
  // and a number too large for 64 bits all give zero.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0)
    return std::chrono::seconds(0);
  return std::chrono::seconds(n);
}

std::chrono::milliseconds retryWait(std::chrono::seconds serverDelay,
                                    std::chrono::milliseconds backoff,
                                    std::chrono::milliseconds cap) {
  // A delay above the cap is ignored rather than clamped: such a server is not worth waiting for.
  std::chrono::milliseconds wait = backoff;
  // With a cap of 30 s and a back-off of 8 s, a server delay of 3 s gives 3 s and one of 60 s
  // gives 8 s.
  if (serverDelay > std::chrono::seconds(0) && serverDelay <= cap)
    wait = std::chrono::duration_cast<std::chrono::milliseconds>(serverDelay);
  return std::min(wait, cap);
}

Result<SyncAPIResponse> SyncClient::postChunkWithRetry(const Context& ctx,
                                                       const SyncPayload& payload) const {
  return postBodyWithRetry(ctx, encodeJSON(payload));
}

Result<SyncAPIResponse> SyncClient::postBodyWithRetry(const Context& ctx, std::string body) const {
  // The body is moved away here, so the request has to be made once, before the loop, and reused.
  const HttpRequest req = syncRequest(BaseURL + "/api/sync", std::move(body));

  // At least one attempt is made, even when MaxAttempts is zero or negative.
  const std::int64_t attempts = std::max<std::int64_t>(1, MaxAttempts);
  // A base of zero would stay zero when doubled, and the retries would follow each other without a
  // pause.
  const auto base = BaseBackoff.count() <= 0 ? kDefaultBase : BaseBackoff;
  const auto cap = MaxBackoff < base ? kDefaultCap : MaxBackoff;
  auto backoff = base;

  for (std::int64_t attempt = 1;; ++attempt) {
    if (auto e = ctx.err()) return fail(*e);
    SinglePost r = doSinglePost(ctx, req);
    if (r.response) return std::move(*r.response);
    // The last attempt returns its own error at once, without a wait that no attempt would follow.
    if (isNonRetryable(r.response.error()) || attempt >= attempts) return fail(r.response.error());

    auto wait = retryWait(r.retryAfter, backoff, cap);
    // The back-off doubles even when the server's delay was used. With the defaults and no server
    // delay, four attempts are separated by waits of 2, 4 and 8 s.
    backoff = std::min(backoff * 2, cap);
    // A wait that is cut short ends the whole call with the context's error, not the server's.
    if (auto slept = ctx.sleepFor(wait); !slept) return fail(slept.error());
  }
}

HttpRequest SyncClient::syncRequest(const std::string& url, std::string body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.maxBodyBytes = kMaxResponseBytes;
  req.headers = {{"Content-Type", "application/json"},
                 {"User-Agent", cat("GrimtallyAutoSync/", kVersion)}};
  // Without a key the header is left out, not sent with an empty token.
  if (!APIKey.empty()) req.headers.emplace_back("Authorization", cat("Bearer ", APIKey));
  return req;
}

SyncClient::SinglePost SyncClient::doSinglePost(const Context& ctx, const HttpRequest& req) const {
  const HttpClient& client = HTTPClient ? *HTTPClient : defaultHttpClient();
  auto sent = client.send(ctx, req);
  if (!sent) {
    // The client marks a request it could not even build; transport failures are retryable.
    if (isNonRetryable(sent.error())) return {fail(nonRetryableError(0, sent.error().text())), {}};
    return {fail(sent.error()), {}};
  }
  const HttpResponse& resp = *sent;
  const auto retryAfter = parseRetryAfter(resp.header("Retry-After"));

  if (resp.status == 429 || resp.status >= 500) {
    // This is the one result that carries the server's delay; the others leave it at zero, so the
    // back-off applies.
    return {fail(cat("server temporarily unavailable (HTTP ", resp.status,
                     "): ", failureMessage(resp, kRetryableMsgBytes))),
            retryAfter};
  }
  // The proxy's own page would say nothing to a player.
  if (resp.status == 407) return {fail(nonRetryableError(407, kProxySignIn)), {}};
  // What is left outside 200 to 299 is final, redirects included, since sending the same batch
  // again would not change the answer.
  if (resp.status < 200 || resp.status > 299)
    return {fail(nonRetryableError(resp.status, failureMessage(resp, kFinalMsgBytes))), {}};

  auto decoded = decodeSyncAPIResponse(resp.body);
  // An unreadable body under a success status is returned as a plain error, so the batch is sent
  // again.
  if (!decoded)
    return {fail(cat("invalid JSON response from server: ", decoded.error().text())), {}};
  if (!decoded->OK) {
    // A readable answer can still refuse the batch under status 200, and that is final. The view
    // points into decoded, which outlives its use.
    std::string_view why =
        decoded->Error.empty() ? std::string_view("sync rejected by server") : decoded->Error;
    return {fail(nonRetryableError(resp.status, why)), {}};
  }
  return {std::move(*decoded), {}};
}

}  // namespace grimtally
