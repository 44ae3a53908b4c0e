// Reads arbitrary bytes as what a client sent the status server. What must hold for any
// bytes: no crash; a request read from pieces as they may arrive is the request read from
// all of it at once, down to where it ends; and a refusal has one of the server's statuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_checks.h"
#include "ui/http_request.h"

using namespace grimtally;
using grimtally::fuzz::check;

namespace {

struct Outcome {
  RequestParser::State state;
  std::size_t consumed = 0;
  int refusal = 0;
  IncomingRequest req;
};

Outcome read(std::string_view bytes, std::size_t piece, const RequestLimits& limits) {
  RequestParser p(limits);
  RequestParser::State st = RequestParser::State::NeedMore;
  for (std::size_t n = std::min(piece, bytes.size());; n = std::min(n + piece, bytes.size())) {
    st = p.step(bytes.substr(0, n));
    if (st != RequestParser::State::NeedMore || n == bytes.size()) break;
  }
  Outcome out{st, 0, 0, {}};
  if (st == RequestParser::State::Complete) {
    out.consumed = p.consumed();
    out.req = p.takeRequest();
  }
  if (st == RequestParser::State::Refused) out.refusal = p.refusalStatus();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces; small limits reach every refusal.
  const std::size_t piece = 1 + bytes[0] % 64;
  const std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  RequestLimits limits;
  limits.maxHeaderBytes = 512;
  limits.maxHeaders = 8;
  limits.maxBodyBytes = 256;

  const Outcome whole = read(rest, rest.size() + 1, limits);
  const Outcome pieces = read(rest, piece, limits);
  check(whole.state == pieces.state);
  check(whole.refusal == pieces.refusal);
  if (whole.state == RequestParser::State::Refused) {
    check(whole.refusal == 400 || whole.refusal == 413 || whole.refusal == 431 ||
          whole.refusal == 501);
  }
  if (whole.state == RequestParser::State::Complete) {
    check(whole.consumed == pieces.consumed && whole.consumed <= rest.size());
    check(whole.req.method == pieces.req.method && whole.req.target == pieces.req.target);
    check(whole.req.body == pieces.req.body && whole.req.headers == pieces.req.headers);
    check(whole.req.keepAlive == pieces.req.keepAlive);
    check(whole.req.target.starts_with(whole.req.path));
    check(whole.req.body.size() <= limits.maxBodyBytes);
    // What follows the request's end changes nothing about it.
    const Outcome alone = read(rest.substr(0, whole.consumed), whole.consumed + 1, limits);
    check(alone.state == RequestParser::State::Complete && alone.req.body == whole.req.body);
  }
  return 0;
}
