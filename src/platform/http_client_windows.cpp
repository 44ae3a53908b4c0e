// One HTTP exchange over WinHTTP, driven asynchronously: the caller waits on its own clock and
// its context, never inside WinHTTP. A blocking WinHTTP call ignores its time-outs and a close
// from another thread under Wine, so a stalled server would hang the whole pass.
//
// The system's proxy settings and certificate store apply. An extra CA file (the tests' own
// CA) only adds trust: a chain that ends in one of its certificates is accepted too, checked
// before the request is sent.
#include <windows.h>
// windows.h first: these need its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/http_exchange.h"
#include "platform/wide.h"

namespace grimtally {

namespace {

// ---- the URL, checked by us: WinHttpCrackUrl accepts "http://[::1" ----

struct ParsedURL {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

Error badURL(std::string_view why) {
  return Error(cat("invalid request URL: ", why), ErrorKind::NonRetryable, 0);
}

Result<ParsedURL> parseURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return fail(badURL("the URL holds a blank or a control character"));
  }
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return fail(badURL("no scheme"));
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = ascii::toLower(c);
  ParsedURL out;
  if (scheme == "https") {
    out.secure = true;
  } else if (scheme != "http") {
    return fail(badURL(cat("unsupported scheme ", quote(scheme))));
  }
  std::string_view rest = url.substr(colon + 3);
  const auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view path =
      authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return fail(badURL("user information"));

  std::string_view host, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(badURL("unclosed IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return fail(badURL("junk after IPv6 address"));
    if (!after.empty()) port = after.substr(1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || inner.find_first_not_of("0123456789abcdefABCDEF:.") != inner.npos)
      return fail(badURL("bad IPv6 address"));
  } else {
    const auto c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return fail(badURL("bad host"));
  }
  if (host.empty()) return fail(badURL("no host"));
  out.port = out.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return fail(badURL("bad port"));
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail(badURL("bad port"));
    out.port = static_cast<INTERNET_PORT>(value);
  }
  // WinHTTP takes an IPv6 literal without its brackets.
  if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
  out.host = widen(host);
  path = path.substr(0, path.find('#'));
  if (path.empty() || path.front() == '?') {
    out.pathAndQuery = L"/" + widen(path);
  } else {
    out.pathAndQuery = widen(path);
  }
  return out;
}

// ---- the extra CA file ----

struct CertStore {
  HCERTSTORE h = nullptr;
  ~CertStore() {
    if (h) CertCloseStore(h, 0);
  }
};

// The certificates of a PEM file in a memory store.
Result<std::shared_ptr<CertStore>> loadCAFile(const std::string& path) {
  auto read = readFile(path, http_exchange::kMaxCAFileBytes);
  if (!read) return fail(read.error().wrap("load CA file: %w"));
  const std::string_view pem = read->view();
  auto store = std::make_shared<CertStore>();
  store->h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store->h) return fail(cat("load CA file: ", lastWindowsErrorText()));
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::string block(pem.substr(at, end + kEnd.size() - at));
    at = end + kEnd.size();
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                              nullptr, nullptr))
      continue;
    if (CertAddEncodedCertificateToStore(store->h, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      ++added;
  }
  if (added == 0) return fail(cat("load CA file: open ", path, ": no certificate in the file"));
  return store;
}

// True when the server's chain is trusted by the system, or ends in one of `roots`; the
// name and dates are checked either way.
bool serverTrusted(HINTERNET request, HCERTSTORE roots, const std::wstring& host) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return false;
  bool trusted = false;
  CertStore extra;
  extra.h = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (extra.h) {
    CertAddStoreToCollection(extra.h, roots, 0, 0);
    if (cert->hCertStore) CertAddStoreToCollection(extra.h, cert->hCertStore, 0, 0);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (CertGetCertificateChain(nullptr, cert, nullptr, extra.h, &para, 0, nullptr, &chain)) {
      const DWORD status = chain->TrustStatus.dwErrorStatus;
      constexpr DWORD kRootOnly = CERT_TRUST_IS_UNTRUSTED_ROOT |
                                  CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                  CERT_TRUST_IS_OFFLINE_REVOCATION;
      bool rootOk = status == 0;
      if (!rootOk && (status & ~kRootOnly) == 0 && chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
        PCCERT_CONTEXT found = CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, top, nullptr);
        rootOk = found != nullptr;
        if (found) CertFreeCertificateContext(found);
      }
      if (rootOk) {
        std::wstring name = host;
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS result{};
        result.cbSize = sizeof result;
        trusted =
            CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) &&
            result.dwError == 0;
      }
      CertFreeCertificateChain(chain);
    }
  }
  CertFreeCertificateContext(cert);
  return trusted;
}

// ---- one exchange ----

// Shared by the waiting caller and WinHTTP's callbacks. A callback finds its exchange by
// number in `live` (below), which holds it from the request's start until its handle is
// closed: a caller that stops waiting never frees what a callback still touches, and a
// callback that Wine delivers after the handle closed finds nothing and does nothing.
struct Exchange {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool contextEnded = false;
  DWORD error = 0;  // a WinHTTP error code, 0 on success
  DWORD secureFailure = 0;
  bool certRejected = false;
  HttpResponse resp;
  bool headersDone = false;
  std::size_t maxBody = 0;
  std::string body;  // kept here: WinHTTP reads it until the request is sent
  std::wstring headers;
  std::wstring host;
  std::shared_ptr<CertStore> extraRoots;
  std::vector<char> chunk = std::vector<char>(65536);
  HINTERNET request = nullptr;
  std::atomic<bool> closed{false};

  // The caller and a callback may both want to end the request; only one may close it.
  void close() {
    if (!closed.exchange(true)) WinHttpCloseHandle(request);
  }

  void finish(DWORD err) {
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      error = err;
    }
    cv.notify_all();
  }
};

std::string narrowStatusText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring buf(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  buf.resize(size / sizeof(wchar_t));
  return narrow(buf);
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

void readHeaders(Exchange& ex) {
  DWORD code = 0, size = sizeof code;
  WinHttpQueryHeaders(ex.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  ex.resp.status = static_cast<int>(code);
  std::string reason = narrowStatusText(ex.request, WINHTTP_QUERY_STATUS_TEXT);
  if (reason.empty()) reason = std::string(reasonPhrase(static_cast<int>(code)));
  ex.resp.statusLine = reason.empty() ? cat(code) : cat(code, " ", reason);
  const std::string raw = narrowStatusText(ex.request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  std::string_view rest(raw);
  bool first = true;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = trimAscii(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    if (first) {  // the status line
      first = false;
      continue;
    }
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      ex.resp.headers.emplace_back(std::string(trimAscii(line.substr(0, colon))),
                                   std::string(trimAscii(line.substr(colon + 1))));
    }
  }
  ex.headersDone = true;
}

// Asks for the next piece of the body, or ends the exchange once the cap is reached.
void readMore(Exchange& ex) {
  if (ex.resp.body.size() >= ex.maxBody) return ex.finish(0);
  if (!WinHttpQueryDataAvailable(ex.request, nullptr)) ex.finish(GetLastError());
}

struct LiveExchanges {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::shared_ptr<Exchange>> byId;

  std::uint64_t add(std::shared_ptr<Exchange> ex) {
    std::lock_guard lock(mu);
    byId.emplace(next, std::move(ex));
    return next++;
  }
  std::shared_ptr<Exchange> find(std::uint64_t id) {
    std::lock_guard lock(mu);
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  }
  void remove(std::uint64_t id) {
    std::shared_ptr<Exchange> last;  // freed outside the lock
    std::lock_guard lock(mu);
    if (auto it = byId.find(id); it != byId.end()) {
      last = std::move(it->second);
      byId.erase(it);
    }
  }
};

LiveExchanges& live() {
  static LiveExchanges* l = new LiveExchanges();  // callbacks may still come at exit
  return *l;
}

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength) {
  const std::shared_ptr<Exchange> held = live().find(static_cast<std::uint64_t>(context));
  Exchange* ex = held.get();
  if (!ex) return;
  // Once closed, the handle's number may already name another request: nothing more is asked.
  if (ex->closed && status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    ex->finish(ERROR_WINHTTP_OPERATION_CANCELLED);
    return;
  }
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      // The connection and its handshake are done and nothing was sent yet: the place to
      // refuse a server that only the extra CA file could vouch for.
      if (ex->extraRoots && !serverTrusted(handle, ex->extraRoots->h, ex->host)) {
        ex->certRejected = true;
        ex->finish(ERROR_WINHTTP_SECURE_FAILURE);
        ex->close();
      }
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(handle, nullptr)) ex->finish(GetLastError());
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      readHeaders(*ex);
      readMore(*ex);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      const DWORD available = *static_cast<DWORD*>(info);
      if (available == 0) return ex->finish(0);
      const std::size_t room = ex->maxBody - ex->resp.body.size();
      const DWORD want =
          static_cast<DWORD>(std::min<std::size_t>({available, ex->chunk.size(), room}));
      if (!WinHttpReadData(handle, ex->chunk.data(), want, nullptr)) ex->finish(GetLastError());
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      if (infoLength == 0) return ex->finish(0);
      ex->resp.body.append(ex->chunk.data(), infoLength);
      readMore(*ex);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      ex->secureFailure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      ex->finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      ex->finish(ERROR_WINHTTP_OPERATION_CANCELLED);
      live().remove(static_cast<std::uint64_t>(context));
      break;
    default:
      break;
  }
}

// A WinHTTP session keeps the connections to the service alive from one batch to the next.
// A connection is trusted once, when it is made, so each set of trusted authorities (the
// system's alone, or with one CA file) has a session of its own: a connection that only a
// CA file vouched for is never reused by a client that does not trust that file.
HINTERNET session(const std::string& caFile) {
  static std::mutex mu;
  static std::map<std::string, HINTERNET> sessions;
  std::lock_guard lock(mu);
  HINTERNET& h = sessions[caFile];
  if (!h) {
    h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    // Before Windows 8.1 (and in older Wine) the automatic proxy is not known.
    if (!h) {
      h = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
  }
  return h;
}

std::string secureFailureText(DWORD flags) {
  std::string why;
  auto add = [&](DWORD bit, std::string_view text) {
    if (flags & bit) why = why.empty() ? std::string(text) : cat(why, ", ", text);
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "unknown certificate authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "name mismatch");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "wrong usage");
  return why;
}

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

}  // namespace

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& req) const {
  auto timeLimit = http_exchange::timeLimit(ctx, timeout_);
  if (!timeLimit) return fail(timeLimit.error());
  const auto [limit, deadlineBound] = *timeLimit;
  const auto until = Clock::now() + limit;
  if (auto checked = http_exchange::checkHeaderFields(req); !checked) return fail(checked.error());

  auto url = parseURL(req.url);
  if (!url) return fail(url.error());

  auto ex = std::make_shared<Exchange>();
  ex->maxBody = req.maxBodyBytes;
  ex->body = req.body;
  ex->host = url->host;
  if (!caFile_.empty()) {
    auto roots = loadCAFile(caFile_);
    if (!roots) return fail(roots.error());
    ex->extraRoots = std::move(*roots);
  }
  for (const auto& [k, v] : req.headers) ex->headers += widen(cat(k, ": ", v, "\r\n"));

  HINTERNET sessionHandle = session(caFile_);
  if (!sessionHandle) return fail(cat("http client: ", lastWindowsErrorText()));
  InternetHandle connection{WinHttpConnect(sessionHandle, url->host.c_str(), url->port, 0)};
  if (!connection.h) return fail(cat("connect: ", lastWindowsErrorText()));
  const std::wstring method = widen(req.method);
  HINTERNET request = WinHttpOpenRequest(connection.h, method.c_str(), url->pathAndQuery.c_str(),
                                         nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         url->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return fail(cat("open request: ", lastWindowsErrorText()));
  ex->request = request;

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  if (ex->extraRoots) {
    // Our own check in onStatus decides about the authority; the name and dates still count.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    // Wine pools connections across sessions: one that only the CA file vouched for must
    // not be handed to a client that does not trust it.
    DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);
  }
  const int ms = static_cast<int>(std::max<std::int64_t>(1, limit.count()));
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
  WinHttpSetStatusCallback(request, onStatus, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);

  const std::uint64_t id = live().add(ex);
  const DWORD length = static_cast<DWORD>(ex->body.size());
  if (!WinHttpSendRequest(
          request, ex->headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : ex->headers.c_str(),
          static_cast<DWORD>(-1L), ex->body.empty() ? WINHTTP_NO_REQUEST_DATA : ex->body.data(),
          length, length, static_cast<DWORD_PTR>(id))) {
    const DWORD err = GetLastError();
    ex->close();
    live().remove(id);
    return fail(cat("send: ", windowsErrorText(err)));
  }

  bool timedOut = false;
  {
    // The context's callback may run under the context's own lock, so the wait never asks
    // the context anything while it holds ours: the callback leaves a flag instead.
    OnDoneGuard wake(ctx, [ex] {
      {
        std::lock_guard lock(ex->mu);
        ex->contextEnded = true;
      }
      ex->cv.notify_all();
    });
    std::unique_lock lock(ex->mu);
    timedOut = !ex->cv.wait_until(lock, until, [&] { return ex->finished || ex->contextEnded; });
  }
  // Closing ends whatever is still in flight; the last callback drops WinHTTP's reference.
  ex->close();

  std::lock_guard lock(ex->mu);
  if (ctx.done()) return fail(ctx.err().value_or(cancelledError()));
  if (timedOut || !ex->finished || ex->error == ERROR_WINHTTP_TIMEOUT) {
    if (deadlineBound) return fail(deadlineError());
    return fail(cat("request timed out after ", limit.count(), " ms"));
  }
  if (ex->error != 0) {
    if (ex->certRejected) {
      return fail("TLS: the server certificate is not trusted by the system or the CA file");
    }
    if ((ex->error == ERROR_WINHTTP_SECURE_FAILURE ||
         ex->error == ERROR_WINHTTP_SECURE_CHANNEL_ERROR) &&
        ex->secureFailure != 0) {
      return fail(cat("TLS: the server certificate is not trusted (",
                      secureFailureText(ex->secureFailure), ")"));
    }
    // Once the headers are in, a failure while reading the body leaves what was read.
    if (!(ex->headersDone && ex->resp.status > 0)) return fail(windowsErrorText(ex->error));
  }
  return std::move(ex->resp);
}

}  // namespace grimtally
