#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/http_exchange.h"

namespace grimtally {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An easy handle with the multi handle that drives it. The multi handle owns the connection
// cache, so keeping pairs idle between exchanges keeps connections alive for the next batch.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct HandlePool {
  std::mutex mu;
  std::vector<Handles> idle;
  ~HandlePool() {
    for (auto& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
  }
};

HandlePool& pool() {
  static HandlePool p;
  return p;
}

Handles acquire() {
  {
    std::lock_guard lk(pool().mu);
    if (!pool().idle.empty()) {
      Handles h = pool().idle.back();
      pool().idle.pop_back();
      return h;
    }
  }
  return Handles{curl_easy_init(), curl_multi_init()};
}

void release(Handles h) {
  curl_easy_reset(h.easy);
  std::lock_guard lk(pool().mu);
  if (pool().idle.size() < 8) {
    pool().idle.push_back(h);
    return;
  }
  curl_easy_cleanup(h.easy);
  curl_multi_cleanup(h.multi);
}

// Lets the context's done callback wake the poll loop without racing the handles' teardown.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void detach() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

struct Exchange {
  HttpResponse resp;
  std::size_t maxBody = 0;
  bool headersDone = false;
};

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  std::string_view t = trimAscii(line);
  if (t.starts_with("HTTP/")) {
    // A new status line (after a 1xx or a redirect) starts a new header block.
    ex->resp.headers.clear();
    ex->headersDone = false;
    auto sp = t.find(' ');
    std::string rest =
        sp == std::string_view::npos ? std::string() : std::string(trimAscii(t.substr(sp + 1)));
    if (rest.size() == 3) {
      int code = std::atoi(rest.c_str());
      if (auto r = reasonPhrase(code); !r.empty()) rest = cat(rest, " ", r);
    }
    ex->resp.statusLine = std::move(rest);
  } else if (t.empty()) {
    ex->headersDone = true;
  } else if (auto colon = t.find(':'); colon != std::string_view::npos) {
    ex->resp.headers.emplace_back(std::string(trimAscii(t.substr(0, colon))),
                                  std::string(trimAscii(t.substr(colon + 1))));
  }
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = ex->maxBody - std::min(ex->maxBody, ex->resp.body.size());
  std::size_t take = std::min(room, len);
  ex->resp.body.append(data, take);
  return take == len ? len : 0;  // 0 stops the transfer; what fits is kept
}

// The system's CA bundle: where this libcurl was built to look, else where other
// distributions keep it, since the portable package carries Debian's libcurl to them all.
// Empty when there is none.
std::string systemCABundle() {
  const curl_version_info_data* vi = curl_version_info(CURLVERSION_NOW);
  for (const char* place : {vi && vi->cainfo ? vi->cainfo : "",
                            "/etc/ssl/certs/ca-certificates.crt",  // Debian, Arch (SteamOS)
                            "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
                            "/etc/ssl/ca-bundle.pem",              // openSUSE
                            "/etc/ssl/cert.pem"}) {
    if (auto info = statFile(place); info && info->isRegular) return place;
  }
  return {};
}

// The system bundle plus the extra CA file, so the extra file only adds trust.
Result<std::string> caBundle(const std::string& systemCA, const std::string& extra) {
  auto extraPem = readFile(extra, http_exchange::kMaxCAFileBytes);
  if (!extraPem) return fail(extraPem.error().wrap("load CA file: %w"));
  std::string pem;
  if (!systemCA.empty()) {
    if (auto sys = readFile(systemCA, http_exchange::kMaxCAFileBytes)) pem = sys->view();
  }
  pem.append("\n").append(extraPem->view());
  return pem;
}

}  // namespace

namespace {

// The request's header lines for curl, which owns the list until curl_slist_free_all.
curl_slist* headerList(const HttpRequest& req) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers)
    headers = curl_slist_append(headers, cat(k, ": ", v).c_str());
  return curl_slist_append(headers, "Expect:");  // no 100-continue round trip for big batches
}

// Sets up the easy handle for one exchange; `pem`, `headers`, `ex` and `errbuf` must outlive it.
// CURLE_URL_MALFORMAT when curl refuses the URL.
CURLcode setUp(CURL* e, const HttpRequest& req, std::chrono::milliseconds limit, std::string& pem,
               curl_slist* headers, Exchange& ex, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  if (!pem.empty()) {
    curl_blob blob{pem.data(), pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  if (curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) return CURLE_URL_MALFORMAT;
  return CURLE_OK;
}

// Drives the exchange until it ends or the context does (then `cancelled` is set); the
// context's end wakes the wait at once.
CURLcode perform(const Context& ctx, Handles h, bool& cancelled) {
  CURLcode rc = CURLE_OK;
  auto waker = std::make_shared<Waker>();
  waker->multi = h.multi;
  OnDoneGuard guard(ctx, [waker] { waker->wake(); });
  curl_multi_add_handle(h.multi, h.easy);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* m = curl_multi_info_read(h.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        rc = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
  }
  waker->detach();
  curl_multi_remove_handle(h.multi, h.easy);
  return rc;
}

// What the caller gets of an exchange that ran: the context's end, a time-out, a refused URL
// or a transport failure as an error, else the response.
Result<HttpResponse> outcome(const Context& ctx, CURLcode rc, bool cancelled, bool deadlineBound,
                             long code, const std::string& detail, Exchange& ex) {
  if (cancelled || ctx.done()) return fail(ctx.err().value_or(cancelledError()));
  if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBound) return fail(deadlineError());
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return fail(Error(cat("invalid request URL: ", detail), ErrorKind::NonRetryable, 0));
  // Once the headers are in, a failure while reading the body (cut connection, the size cap)
  // leaves a response with what was read.
  if (rc != CURLE_OK && !(ex.headersDone && code > 0)) return fail(detail);
  ex.resp.status = static_cast<int>(code);
  return std::move(ex.resp);
}

}  // namespace

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  globalInit();
  auto limit = http_exchange::timeLimit(ctx, timeout_);
  if (!limit) return fail(limit.error());
  if (auto checked = http_exchange::checkHeaderFields(req); !checked) return fail(checked.error());

  const std::string systemCA = systemCABundle();
  std::string pem;
  if (!caFile_.empty()) {
    auto b = caBundle(systemCA, caFile_);
    if (!b) return fail(b.error());
    pem = std::move(*b);
  }

  Handles h = acquire();
  if (!h.easy || !h.multi) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
    return fail("http client: cannot create a transfer handle");
  }

  Exchange ex;
  ex.maxBody = req.maxBodyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = headerList(req);
  CURLcode rc = setUp(h.easy, req, limit->limit, pem, headers, ex, errbuf);
  if (pem.empty() && !systemCA.empty()) curl_easy_setopt(h.easy, CURLOPT_CAINFO, systemCA.c_str());
  bool cancelled = false;
  if (rc == CURLE_OK) rc = perform(ctx, h, cancelled);

  long code = 0;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  release(h);
  return outcome(ctx, rc, cancelled, limit->deadlineBound, code, detail, ex);
}

}  // namespace grimtally
