// Systems with neither form of the icon: the service runs without one and says so.
#include "platform/tray.h"

namespace grimtally {

struct TrayIcon::Impl {};

TrayIcon::TrayIcon(TrayHandlers handlers) : impl_(std::make_unique<Impl>()) {
  if (handlers.note) handlers.note("No notification-area icon on this system.");
}

TrayIcon::~TrayIcon() = default;

void TrayIcon::changed() {}

void TrayIcon::stop() {}

}  // namespace grimtally
