#pragma once
// The companion's only client of the sync service: one POST per batch, classified as
// success, retryable or final failure, retried with back-off that honours Retry-After.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/http_client.h"
#include "records/parsed.h"
#include "records/records.h"

namespace grimtally {

struct SyncRunOutcome;

// Told just before each batch goes out: the partition's guild, the batch's number from 1 and
// how many batches that partition sends.
using BatchProgress =
    std::function<void(std::string_view guild, std::int64_t batch, std::int64_t batches)>;

// Told the state, the keys of records about to be sent again marked kUnconfirmedDigest, before
// they go: it saves it, so that a send whose answer never comes is known as one after a restart
// too. Not told when no such key goes out.
using StateSaver = std::function<void(const SyncState& state)>;

// A failure that must not be retried: "HTTP %d: %s". Carried as an Error of kind
// NonRetryable with the status.
Error nonRetryableError(int status, std::string_view msg);

struct SyncClient {
  std::string BaseURL;
  std::string APIKey;
  std::shared_ptr<HttpClient> HTTPClient;
  std::int64_t MaxAttempts = 4;
  std::chrono::milliseconds BaseBackoff{2000};
  std::chrono::milliseconds MaxBackoff{30000};

  Result<SyncAPIResponse> postChunkWithRetry(const Context& ctx, const SyncPayload& payload) const;
  // The same for a payload already encoded; the body moves into the request, since batches
  // run to megabytes.
  Result<SyncAPIResponse> postBodyWithRetry(const Context& ctx, std::string body) const;

  struct SinglePost {
    Result<SyncAPIResponse> response;
    std::chrono::seconds retryAfter{0};
  };
  // One attempt with a request made by syncRequest.
  SinglePost doSinglePost(const Context& ctx, const HttpRequest& req) const;
  HttpRequest syncRequest(const std::string& url, std::string body) const;

  // Delta sync of one parsed file (see syncer/delta.h); `state` is changed in place. After a
  // failure it holds what the service accepted before it: the partitions whose batches all
  // went through; of the others, the keys it held digests for are unconfirmed. A partition
  // whose batches all went through has its records released (releaseRecords).
  Result<SyncRunOutcome> SyncParsed(const Context& ctx, ParsedSavedVariables* parsed,
                                    SyncState& state, std::string_view fallbackGuild,
                                    std::string_view fallbackFaction, bool forceFull,
                                    const BatchProgress& progress = {},
                                    const StateSaver& beforePost = {}) const;
};

std::shared_ptr<SyncClient> NewSyncClient(std::string_view baseURL, std::string_view apiKey);
// Seconds asked for by a Retry-After value; zero (no delay) for anything but a positive integer.
std::chrono::seconds parseRetryAfter(std::string_view value);
// The wait before the next attempt: the server's delay when it is set and within the cap,
// else the running back-off; never more than the cap.
std::chrono::milliseconds retryWait(std::chrono::seconds serverDelay,
                                    std::chrono::milliseconds backoff,
                                    std::chrono::milliseconds cap);

}  // namespace grimtally
