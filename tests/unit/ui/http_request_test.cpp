// Requests as the status server reads them: whole, cut anywhere, or refused with the status
// the client gets back.
#include "ui/http_request.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace grimtally {
namespace {

using State = RequestParser::State;

// The request and consumed count are filled only when parsing completes, and the refusal status
// only when it is refused; otherwise they keep their empty values.
struct Parsed {
  State state;
  IncomingRequest req;
  std::size_t consumed = 0;
  int refusal = 0;
};

// Feeds `bytes` in pieces of `piece` bytes, as they may arrive.
Parsed feed(std::string_view bytes, std::size_t piece, RequestLimits limits = {}) {
  RequestParser p(limits);
  State st = State::NeedMore;
  // Each step gets everything received so far, not just the new piece: 17 bytes in pieces of 7 are
  // shown as the first 7, 14 and then 17. The loop ends on a final state or once all bytes were
  // shown, so piece must be above zero.
  for (std::size_t n = std::min(piece, bytes.size());; n = std::min(n + piece, bytes.size())) {
    st = p.step(bytes.substr(0, n));
    if (st != State::NeedMore || n == bytes.size()) break;
  }
  Parsed out{st, {}, 0, 0};
  if (st == State::Complete) {
    out.consumed = p.consumed();
    out.req = p.takeRequest();
  }
  if (st == State::Refused) out.refusal = p.refusalStatus();
  return out;
}

TEST(RequestParser, WholeRequestsInAnyPieces) {
  struct Case {
    std::string name, bytes;
    std::string method, path, body;
    bool keepAlive;
  };
  // Chunk sizes are hexadecimal, so "A" announces ten bytes and the chunked body comes to 3 + 10 =
  // 13. The extension and the trailer stay out of it. When a Connection header lists both
  // keep-alive and close, close wins.
  const Case cases[] = {
      {"get", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "GET", "/api/status", "",
       true},
      {"query is not the path", "GET /api/ping?x=1 HTTP/1.1\r\n\r\n", "GET", "/api/ping", "", true},
      {"length body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST", "/a", "hello",
       true},
      {"bare line feeds", "POST /a HTTP/1.1\nContent-Length: 2\n\nhi", "POST", "/a", "hi", true},
      {"chunked with extension and trailer",
       "POST /a HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n"
       "0\r\nTrailer: 1\r\n\r\n",
       "POST", "/a", "abc0123456789", true},
      {"close", "GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", "GET", "/", "", false},
      {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false},
      {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "", true},
      {"one host", "GET / HTTP/1.1\r\nHost: a\r\nX-Host: b\r\n\r\n", "GET", "/", "", true},
      {"empty lines before", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", "GET", "/", "", true},
      {"no length means no body", "POST /api/quit HTTP/1.1\r\nHost: h\r\n\r\n", "POST", "/api/quit",
       "", true},
  };
  for (const auto& c : cases) {
    // Single bytes put a cut at every possible place, including between a carriage return and its
    // line feed; the full size is the case where everything arrives at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(cat(c.name, " in pieces of ", piece));
      Parsed p = feed(c.bytes, piece);
      ASSERT_EQ(p.state, State::Complete) << p.refusal;
      EXPECT_EQ(p.req.method, c.method);
      EXPECT_EQ(p.req.path, c.path);
      EXPECT_EQ(p.req.body, c.body);
      EXPECT_EQ(p.req.keepAlive, c.keepAlive);
      // The expected version flag is read from the request text, so the table needs no column for
      // it.
      EXPECT_EQ(p.req.http10, c.bytes.find("HTTP/1.0") != std::string::npos);
      // Nothing may be left over, so leading empty lines and the chunked trailer count as consumed
      // too.
      EXPECT_EQ(p.consumed, c.bytes.size());
    }
  }
}

TEST(RequestParser, HeadersAndWhatFollowsTheRequest) {
  // The header lines vary on purpose: no blank after the colon, a name in capitals, and blanks and
  // a tab around a value that must be trimmed.
  const std::string first =
      "POST /api/sync-now HTTP/1.1\r\nHost:127.0.0.1:5\r\nORIGIN:  http://x \t\r\n"
      "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}";
  const std::string bytes = first + "GET /api/ping HTTP/1.1\r\n\r\n";
  RequestParser p;
  // Leaves off the two body bytes, so the header section is complete while the request is not.
  // That is when a server has to know about the Expect header, because the client may be waiting
  // for a go-ahead before it sends the body.
  ASSERT_EQ(p.step(bytes.substr(0, first.size() - 2)), State::NeedMore);
  ASSERT_TRUE(p.headerDone());
  EXPECT_TRUE(p.request().expectContinue);
  // The buffer is passed again from its start, now with the body and a second request behind it.
  ASSERT_EQ(p.step(bytes), State::Complete);
  EXPECT_EQ(p.consumed(), first.size()) << "the next request is left for later";
  EXPECT_EQ(p.request().header("host"), "127.0.0.1:5");
  EXPECT_EQ(p.request().header("Origin"), "http://x");
  EXPECT_EQ(p.request().header("Cookie"), "");
  // The parser must be reset before the next request, and the bytes then have to begin where the
  // first one ended. The Expect flag checked below shows that nothing carries over.
  p.reset();
  ASSERT_EQ(p.step(std::string_view(bytes).substr(first.size())), State::Complete);
  EXPECT_EQ(p.request().path, "/api/ping");
  EXPECT_FALSE(p.request().expectContinue);
}

TEST(RequestParser, RefusalsAndTheirStatus) {
  // The limits are small enough for short inputs to cross them, and large enough that the
  // malformed cases are refused for their form.
  RequestLimits small;
  small.maxHeaderBytes = 200;
  small.maxHeaders = 4;
  small.maxBodyBytes = 100;
  struct Case {
    std::string name, bytes;
    int status;
  };
  // Hex 40 is 64 bytes, so the first chunk fits the limit of 100 and the size line of the second,
  // making 128, is refused before its data arrives. The oversized header section never ends, so it
  // must be refused while still incomplete. A repeated Host is refused even when both values
  // agree.
  const Case cases[] = {
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"bad method", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"control byte in a value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"chunk without its line end",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", 400},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"chunks over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'a') +
           "\r\n40\r\n",
       413},
      {"header section over the limit", "GET / HTTP/1.1\r\nA: " + std::string(300, 'a'), 431},
      {"too many headers", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
      {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nhost: attacker.example\r\n\r\n", 400},
      {"the same host twice", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = feed(c.bytes, c.bytes.size(), small);
    ASSERT_EQ(p.state, State::Refused);
    EXPECT_EQ(p.refusal, c.status);
  }
  // What follows a whole chunked request (the next one) counts against nothing of it.
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n";
  // The piece size of 1048576 is larger than the input, so the request and the 204800 bytes behind
  // it arrive in one step. Those extra bytes exceed both the header and the body limit, yet must
  // not count.
  Parsed next = feed(chunked + std::string(200 * 1024, 'x'), 1 << 20, small);
  ASSERT_EQ(next.state, State::Complete);
  EXPECT_EQ(next.req.body, "ab");
  EXPECT_EQ(next.consumed, chunked.size());
  // A body over the limit is refused from its length alone, before any of it is read.
  RequestParser early(small);
  // No body byte is supplied here, so the refusal can only come from the announced length.
  EXPECT_EQ(early.step("POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n"), State::Refused);
}

TEST(EncodeResponse, StatusLineHeadersLengthAndClose) {
  EXPECT_EQ(encodeResponse(404, {{"Content-Type", "text/plain"}}, "no\n", true, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nno\n");
  // A header whose value contains a line break is dropped whole, since it would otherwise start a
  // header line of its own; B is kept. The last flag leaves the body out, but Content-Length still
  // gives its 4 bytes.
  EXPECT_EQ(encodeResponse(200, {{"A", "1\r\nInjected: yes"}, {"B", "2"}}, "body", false, true),
            "HTTP/1.1 200 OK\r\nB: 2\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  // An HTTP/1.0 client keeps the connection only when the answer says so.
  EXPECT_EQ(encodeResponse(200, {}, "", true, false, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");
  // The same call without keep-alive has to say close, and an empty body still gets a length of 0.
  EXPECT_EQ(encodeResponse(200, {}, "", false, false, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace grimtally
