#pragma once
// The companion's centre: configuration in use, committed sync state, file table,
// activity log and error back-off, all behind one reader-writer lock that is never held
// across file reads, waits, parsing or uploads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "syncer/client.h"
#include "syncer/delta.h"
#include "watcher/status.h"

namespace grimtally {

struct syncCommand {
  bool forceFull = false;
  // One-slot reply queue; absent when nobody waits for the result.
  std::shared_ptr<struct ReplySlot> done;
};

class Watcher {
 public:
  // Hooks the desktop layer fills in (tests replace them).
  struct Hooks {
    std::function<bool()> isAutoStartEnabled;
    std::function<std::int64_t()> now;  // Unix seconds
  };

  Watcher(std::string dataDir, SyncState state, std::shared_ptr<SyncClient> client, Config cfg);

  void Run(const Context& ctx);
  Status TriggerSync(const Context& ctx, bool forceFull);
  Status SetCustomWoWPath(const Context& ctx, std::string_view path);
  Status SyncCycle(const Context& ctx, bool forceFull, bool manual);
  StatusSnapshot GetStatus() const;
  void addLog(std::string_view level, std::string_view message);

  const std::string DataDir;
  const std::chrono::milliseconds PollInterval;
  std::chrono::milliseconds StabilityWindow{1500};
  Hooks hooks;

  // Implementation state lives in the .cpp files of this module.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Watcher> NewWatcher(std::string dataDir, SyncState state,
                                    std::shared_ptr<SyncClient> client, Config cfg);

}  // namespace grimtally
