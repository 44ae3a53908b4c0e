#pragma once
// One HTTP exchange: a whole-exchange time-out, cancellation through the context, and a cap
// on the body read. libcurl carries it on POSIX systems, WinHTTP on Windows; the rest of
// the program sees only this.
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace grimtally {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t maxBodyBytes = 262144;  // the rest of a longer body is not read
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason phrase, e.g. "500 Internal Server Error"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // first value, matched without case
};

// The usual reason phrase of a status code, for status lines that carry none (HTTP/2).
std::string_view reasonPhrase(int code);

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // Extra CA bundle to trust (tests use a test CA); verification always stays on.
  void setCAFile(std::string path) { caFile_ = std::move(path); }
  // Transport failures (connect, TLS, time-out, cancellation) come back as errors; any
  // HTTP status is a response. A URL that cannot be used at all (malformed, not http or
  // https) is a NonRetryable error with status 0. Redirects are not followed.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) const;

 private:
  std::chrono::milliseconds timeout_;
  std::string caFile_;
};

}  // namespace grimtally
