#pragma once
// HTTP/1.1 requests as the status server reads them off a connection, and its answers as
// written back. Pure functions of bytes, apart from the socket loop, so that every outside
// byte the server takes is read in this one place.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace grimtally {

struct IncomingRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to its '?'
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = true;
  bool http10 = false;          // such a client keeps the connection only when the answer says so
  bool expectContinue = false;  // the client waits for "100 Continue" before its body

  // The first value of the header, compared without case; "" when absent.
  std::string_view header(std::string_view name) const;
};

struct RequestLimits {
  std::size_t maxHeaderBytes = 16 * 1024;  // request line and headers
  std::size_t maxHeaders = 100;
  std::size_t maxBodyBytes = 64 * 1024;
};

// Reads one request from the front of a connection's bytes, which grow between calls.
class RequestParser {
 public:
  enum class State { NeedMore, Complete, Refused };

  explicit RequestParser(RequestLimits limits = {}) : limits_(limits) {}

  // `bytes` starts at the request's first byte and holds everything received since.
  State step(std::string_view bytes);
  // Valid from the end of the header section on (headerDone()), whole once Complete.
  const IncomingRequest& request() const { return req_; }
  IncomingRequest takeRequest() { return std::move(req_); }
  bool headerDone() const { return phase_ != Phase::Head; }
  // With Complete: how many of the bytes the request took.
  std::size_t consumed() const { return consumed_; }
  // With Refused: the status to answer (400, 413, 431 or 501) and why.
  int refusalStatus() const { return refusal_; }
  // Ready for the next request on the connection.
  void reset();

 private:
  enum class Phase { Head, LengthBody, ChunkSize, ChunkData, Trailers, Done };
  State refuse(int status);
  State readHead(std::string_view bytes);
  State readChunks(std::string_view bytes);

  RequestLimits limits_;
  Phase phase_ = Phase::Head;
  IncomingRequest req_;
  std::size_t scanned_ = 0;  // where the search for the header section's end resumes
  std::size_t bodyStart_ = 0;
  std::size_t pos_ = 0;     // the body's next unread byte
  std::size_t length_ = 0;  // Content-Length, or the current chunk's size
  std::size_t consumed_ = 0;
  int refusal_ = 0;
};

// `s` without the spaces and tabs HTTP allows around a header value or its parts.
std::string_view trimBlanks(std::string_view s);

// The whole answer: status line, the headers (one with a line break in its name or value is
// left out), Content-Length, "Connection: close" when the connection ends after it or
// "Connection: keep-alive" when it stays open for an HTTP/1.0 client, and the body unless
// `headOnly`.
std::string encodeResponse(int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool keepAlive, bool headOnly,
                           bool http10 = false);

}  // namespace grimtally
