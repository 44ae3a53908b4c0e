/*
 * Turns a connection's raw bytes into one request and an answer's parts into raw bytes. The parser
 * holds no input of its own: each step() gets the whole buffer from the request's first byte, and
 * saved offsets into it let the work go on where it stopped. The header section is read in one go
 * once its empty line has arrived, and its fields choose how the body is framed: by length, by
 * chunks or not at all. A refusal is final until reset(). Once a request is complete, the caller
 * drops consumed() bytes from its buffer and resets the parser before the next one.
 */
#include "ui/http_request.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/strings.h"
#include "platform/http_client.h"  // reasonPhrase

namespace grimtally {

namespace {

// Longest chunk-size or trailer line accepted, counted with its CR but without its LF.
constexpr std::size_t kMaxChunkLine = 1024;

// RFC 9110 token characters, as header names and methods are made of.
bool isTokenChar(char c) {
  if (ascii::isAlpha(c) || ascii::isDigit(c)) return true;
  // The view ends before the literal's terminating NUL, so a NUL byte is not taken for a token
  // character.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// One line of the header section, without its line end (CR LF, or a bare LF).
bool nextLine(std::string_view& rest, std::string_view& line) {
  // Without an LF, `rest` and `line` stay as they were.
  const auto lf = rest.find('\n');
  if (lf == std::string_view::npos) return false;
  line = rest.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  rest.remove_prefix(lf + 1);
  return true;
}

// Whether a comma-separated header value holds `token` (without case).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // With no comma left, substr(0, npos) is the whole remainder, so the last element is compared
    // too. In "keep-alive, Close" the second element matches "close".
    if (ascii::equalFold(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Digits alone pass: no sign, blank or list such as "5, 5". Eighteen digits stay below 2^63, so
// the sum cannot overflow a 64-bit size_t. On failure `out` is left unchanged.
bool parseDecimal(std::string_view s, std::size_t& out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ascii::isDigit)) return false;
  out = 0;
  for (char c : s) out = out * 10 + static_cast<std::size_t>(c - '0');
  return true;
}

// `c` must already be known to be a hex digit, as readChunks() checks first; 'B' gives 'b' - 'a' +
// 10 = 11.
int hexValue(char c) {
  if (ascii::isDigit(c)) return c - '0';
  return ascii::toLower(c) - 'a' + 10;
}

}  // namespace

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The view points into `headers` and lasts only as long as that entry does. A header sent with an
// empty value looks the same as an absent one.
std::string_view IncomingRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::equalFold(k, name)) return v;
  }
  return {};
}

// Everything but the limits goes back to its initial value, consumed() included, so that count
// must be used before this call.
void RequestParser::reset() { *this = RequestParser(limits_); }

// A nonzero refusal_ is what makes later step() calls return Refused without reading further.
RequestParser::State RequestParser::refuse(int status) {
  refusal_ = status;
  return State::Refused;
}

RequestParser::State RequestParser::step(std::string_view bytes) {
  if (refusal_ != 0) return State::Refused;
  if (phase_ == Phase::Head) {
    const State head = readHead(bytes);
    // Complete from readHead() means only that the header section is done; phase_ now says what
    // follows, and the switch goes on with bytes already here.
    if (head != State::Complete) return head;
  }
  switch (phase_) {
    case Phase::Done:
      return State::Complete;
    case Phase::LengthBody:
      // pos_ is never past the end here, because the buffer only grows, so the subtraction cannot
      // wrap. The body is copied once, when all of it has arrived.
      if (bytes.size() - pos_ < length_) return State::NeedMore;
      req_.body.assign(bytes.substr(pos_, length_));
      consumed_ = pos_ + length_;
      phase_ = Phase::Done;
      return State::Complete;
    default:
      return readChunks(bytes);
  }
}

// request-line *( header-field ) empty-line
RequestParser::State RequestParser::readHead(std::string_view bytes) {
  // Empty lines before a request are allowed, and skipped.
  std::size_t start = 0;
  while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n')) ++start;
  if (start == bytes.size()) {
    // Skipped line ends stay in the buffer and count toward the header limit, so a client sending
    // nothing else is refused in the end.
    return bytes.size() > limits_.maxHeaderBytes ? refuse(431) : State::NeedMore;
  }
  // The section ends at the first empty line; a search resumes where the last one stopped.
  std::size_t end = std::string_view::npos;
  // Going back two bytes catches an ending split between reads: if the buffer stopped after
  // "\n\r", that LF is at scanned_ - 2 and must be looked at again when the last LF comes.
  for (std::size_t i = std::max(start, scanned_ >= 2 ? scanned_ - 2 : 0); i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      end = i + 2;
      break;
    }
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
      end = i + 3;
      break;
    }
  }
  if (end == std::string_view::npos) {
    scanned_ = bytes.size();
    return bytes.size() > limits_.maxHeaderBytes ? refuse(431) : State::NeedMore;
  }
  // A section that arrives whole never reaches the check above, so its size is tested here as
  // well.
  if (end > limits_.maxHeaderBytes) return refuse(431);
  std::string_view rest = bytes.substr(start, end - start);

  // method SP request-target SP HTTP-version
  std::string_view line;
  if (!nextLine(rest, line)) return refuse(400);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A third space ends up in `version`, which then matches neither accepted string.
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return refuse(400);
  for (char c : target) {
    // The cast keeps bytes from 0x80 up positive where char is signed; without it they would
    // compare below ' ' and be refused.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return refuse(400);
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(400);
  const bool http11 = version == "HTTP/1.1";
  req_.method = std::string(method);
  req_.target = std::string(target);
  req_.path = std::string(target.substr(0, target.find('?')));

  // field-name ":" OWS field-value OWS
  while (nextLine(rest, line) && !line.empty()) {
    if (req_.headers.size() >= limits_.maxHeaders) return refuse(431);
    const auto colon = line.find(':');
    // This also refuses a blank before the colon and a continuation line starting with a blank,
    // since a blank is no token character.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < ' ' && c != '\t') || u == 0x7f) return refuse(400);
    }
    req_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  // Two Host headers name two sites: which one a check looks at and which one a proxy in
  // front would use may differ, so neither is trusted.
  if (std::count_if(req_.headers.begin(), req_.headers.end(),
                    [](const auto& h) { return ascii::equalFold(h.first, "Host"); }) > 1)
    return refuse(400);

  req_.http10 = !http11;
  const std::string_view connection = req_.header("Connection");
  req_.keepAlive = http11 ? !hasToken(connection, "close") : hasToken(connection, "keep-alive");
  req_.expectContinue = http11 && ascii::equalFold(req_.header("Expect"), "100-continue");

  // Both framings at once is how requests are smuggled past a proxy: no client of ours
  // sends it. Repeated lengths must agree.
  bool hasLength = false, chunked = false;
  std::size_t length = 0;
  for (const auto& [k, v] : req_.headers) {
    if (ascii::equalFold(k, "Transfer-Encoding")) {
      // Only a single "chunked" can be decoded here; a list such as "gzip, chunked" or a second
      // such header gets 501.
      if (!ascii::equalFold(trimBlanks(v), "chunked") || chunked) return refuse(501);
      chunked = true;
    } else if (ascii::equalFold(k, "Content-Length")) {
      std::size_t n = 0;
      // Values are compared as numbers, so "5" and "05" agree.
      if (!parseDecimal(v, n) || (hasLength && n != length)) return refuse(400);
      hasLength = true;
      length = n;
    }
  }
  // Tested after the loop, so the order of the two headers does not matter.
  if (chunked && (hasLength || !http11)) return refuse(400);
  if (hasLength && length > limits_.maxBodyBytes) return refuse(413);

  pos_ = bodyStart_ = end;
  if (chunked) {
    phase_ = Phase::ChunkSize;
  } else if (hasLength && length > 0) {
    phase_ = Phase::LengthBody;
    length_ = length;
  } else {
    phase_ = Phase::Done;
    // Bytes after the header section belong to the next request.
    consumed_ = end;
  }
  return State::Complete;
}

// *( chunk-size [ chunk-ext ] CRLF chunk-data CRLF ) "0" CRLF *( trailer-field CRLF ) CRLF
RequestParser::State RequestParser::readChunks(std::string_view bytes) {
  // Tiny chunks and endless trailers must not grow the connection's buffer without end: the
  // body, framing and trailers included, must end within rawLimit bytes.
  const std::size_t rawLimit = 2 * limits_.maxBodyBytes + 64 * 1024;
  // With the default limits rawLimit is 2 * 65536 + 65536 = 196608 bytes.
  auto needMore = [&] {
    return bytes.size() - bodyStart_ > rawLimit ? refuse(413) : State::NeedMore;
  };
  for (;;) {
    // needMore() runs only when bytes are missing; this stops a body whose excess framing is
    // already in the buffer.
    if (pos_ - bodyStart_ > rawLimit) return refuse(413);
    if (phase_ == Phase::ChunkData) {
      // A chunk is taken only together with its closing CR LF: for size 5, seven bytes must be
      // there.
      if (bytes.size() < pos_ + length_ + 2) return needMore();
      if (bytes.substr(pos_ + length_, 2) != "\r\n") return refuse(400);
      req_.body.append(bytes.substr(pos_, length_));
      pos_ += length_ + 2;
      phase_ = Phase::ChunkSize;
      continue;
    }
    const auto lf = bytes.find('\n', pos_);
    if (lf == std::string_view::npos) {
      return bytes.size() - pos_ > kMaxChunkLine ? refuse(400) : needMore();
    }
    std::string_view line = bytes.substr(pos_, lf - pos_);
    if (line.size() > kMaxChunkLine || line.empty() || line.back() != '\r') return refuse(400);
    line.remove_suffix(1);
    pos_ = lf + 1;
    if (phase_ == Phase::Trailers) {
      if (line.empty()) {
        if (pos_ - bodyStart_ > rawLimit) return refuse(413);
        consumed_ = pos_;
        phase_ = Phase::Done;
        return State::Complete;
      }
      continue;  // trailer fields are read past, never used
    }
    const std::string_view size = trimBlanks(line.substr(0, line.find(';')));
    // Eight hex digits keep `n` within 32 bits; "1a" gives 1 * 16 + 10 = 26.
    if (size.empty() || size.size() > 8 ||
        !std::all_of(size.begin(), size.end(), ascii::isHexDigit))
      return refuse(400);
    std::size_t n = 0;
    for (char c : size) n = n * 16 + static_cast<std::size_t>(hexValue(c));
    // The announced size is checked before the chunk's data is waited for: 65000 bytes held plus a
    // chunk of 400 hex (1024) exceeds the default 65536.
    if (req_.body.size() + n > limits_.maxBodyBytes) return refuse(413);
    if (n == 0) {
      phase_ = Phase::Trailers;
    } else {
      phase_ = Phase::ChunkData;
      length_ = n;
    }
  }
}

std::string encodeResponse(int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool keepAlive, bool headOnly, bool http10) {
  std::string out;
  out.reserve(128 + body.size());
  appendCat(out, "HTTP/1.1 ", status, " ", reasonPhrase(status), "\r\n");
  auto breaksLine = [](std::string_view s) { return s.find_first_of("\r\n") != s.npos; };
  for (const auto& [k, v] : headers) {
    // A value such as "a\r\nX: b" would otherwise go out as two header fields.
    if (k.empty() || breaksLine(k) || breaksLine(v)) continue;
    appendCat(out, k, ": ", v, "\r\n");
  }
  // The length is that of the full body even when `headOnly` leaves the body out.
  appendCat(out, "Content-Length: ", body.size(), "\r\n");
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!headOnly) out += body;
  return out;
}

}  // namespace grimtally
