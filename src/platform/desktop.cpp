/*
 * refreshAutoStart stores IsAutoStartEnabled's answer atomically for rememberedAutoStart, which
 * returns false until the first refresh.
 */
#include <atomic>

#include "platform/desktop.h"

namespace grimtally {

namespace {
std::atomic<bool> remembered{false};
}  // namespace

bool rememberedAutoStart() { return remembered.load(); }

bool refreshAutoStart() {
  const bool enabled = IsAutoStartEnabled();
  remembered.store(enabled);
  return enabled;
}

}  // namespace grimtally
