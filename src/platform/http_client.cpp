/*
 * Holds the parts of an exchange that do not depend on the transport: reason phrases, header
 * lookup and two checks made before anything is sent. Each send first calls timeLimit, which also
 * stops a context that has already ended, then checkHeaderFields.
 */
#include "platform/http_client.h"

#include "base/ascii.h"
#include "base/strings.h"
#include "platform/http_exchange.h"

namespace grimtally {

std::string_view reasonPhrase(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Callers take the empty phrase as unknown and leave the bare code as the status line.
    default:
      return "";
  }
}

// An absent header and one with an empty value look the same to the caller.
std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::equalFold(k, name)) return v;
  return {};
}

namespace http_exchange {

Result<TimeLimit> timeLimit(const Context& ctx, std::chrono::milliseconds timeout) {
  if (auto e = ctx.err()) return fail(*e);
  TimeLimit t{timeout};
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    // The cast drops fractions, so less than 1 ms left already counts as expired.
    if (left <= std::chrono::milliseconds(0)) return fail(deadlineError());
    if (left < t.limit) {
      t.limit = left;
      // Tells send to report a time-out as the context's deadline. A 30000 ms time-out with 1200
      // ms left gives 1200 and true; with 60000 ms left it stays 30000 and false.
      t.deadlineBound = true;
    }
  }
  return t;
}

Status checkHeaderFields(const HttpRequest& req) {
  for (const auto& [k, v] : req.headers) {
    // A line break would let a value start another header line. The explicit lengths keep the NUL
    // in each set.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        k.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
      return fail(
          Error(cat("invalid header field value for ", quote(k)), ErrorKind::NonRetryable, 0));
  }
  return {};
}

}  // namespace http_exchange

}  // namespace grimtally
