#pragma once
// What both transports of HttpClient do alike before an exchange: how long it may take,
// which header fields it refuses, and how much of an extra CA file it reads.
#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/error.h"
#include "platform/http_client.h"

namespace grimtally::http_exchange {

// A bundle of every public authority is a few hundred kilobytes.
inline constexpr std::size_t kMaxCAFileBytes = std::size_t{16} << 20;

struct TimeLimit {
  std::chrono::milliseconds limit;
  bool deadlineBound = false;  // the context's deadline comes before the client's time-out
};
// The client's time-out, or what is left of the context's deadline when that is shorter; the
// context's error when it has ended or its deadline has passed.
Result<TimeLimit> timeLimit(const Context& ctx, std::chrono::milliseconds timeout);

// A NonRetryable error naming the first header whose name or value could smuggle in another
// header; the value itself stays out of the text because it may be a credential.
Status checkHeaderFields(const HttpRequest& req);

}  // namespace grimtally::http_exchange
