// The notification-area icon on Linux desktops: a StatusNotifierItem (KDE Plasma, the Steam
// Deck's desktop mode, GNOME with the AppIndicator extension, ...) with its menu as
// com.canonical.dbusmenu, and notices through org.freedesktop.Notifications, all on one
// session-bus connection served by the icon's own thread. The thread sleeps in poll() until
// the bus or its owner has something for it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include "base/context.h"
#include "base/strings.h"
#include "platform/dbus_linux.h"
#include "platform/fs.h"
#include "platform/tray.h"

namespace grimtally {

namespace {

// The watcher, the notification server and the bus itself each use one string as both bus name and
// interface, so their constants are passed for either.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kNotifyName = "org.freedesktop.Notifications";
constexpr const char* kNotifyPath = "/org/freedesktop/Notifications";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
// Menu separators get ids of their own, far from the entries'.
constexpr int kSeparatorIds = 1000;
// The desktop entry and icon name the packages install.
constexpr const char* kDesktopEntry = "grimtally-autosync";
constexpr std::string_view kBusLost =
    "The session bus went away: the notification-area icon is gone until the next start.";

// The answer to Introspect on the item. A property added here also needs an entry in
// kItemProperties and a branch in writeItemProperty that writes the same type.
constexpr const char* kItemXml =
    R"x(<node><interface name="org.kde.StatusNotifierItem">)x"
    R"x(<property name="Category" type="s" access="read"/>)x"
    R"x(<property name="Id" type="s" access="read"/>)x"
    R"x(<property name="Title" type="s" access="read"/>)x"
    R"x(<property name="Status" type="s" access="read"/>)x"
    R"x(<property name="WindowId" type="i" access="read"/>)x"
    R"x(<property name="IconName" type="s" access="read"/>)x"
    R"x(<property name="IconPixmap" type="a(iiay)" access="read"/>)x"
    R"x(<property name="OverlayIconName" type="s" access="read"/>)x"
    R"x(<property name="OverlayIconPixmap" type="a(iiay)" access="read"/>)x"
    R"x(<property name="AttentionIconName" type="s" access="read"/>)x"
    R"x(<property name="AttentionIconPixmap" type="a(iiay)" access="read"/>)x"
    R"x(<property name="AttentionMovieName" type="s" access="read"/>)x"
    R"x(<property name="ToolTip" type="(sa(iiay)ss)" access="read"/>)x"
    R"x(<property name="ItemIsMenu" type="b" access="read"/>)x"
    R"x(<property name="Menu" type="o" access="read"/>)x"
    R"x(<method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>)x"
    R"x(<method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>)x"
    R"x(<method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>)x"
    R"x(<method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>)x"
    R"x(<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewAttentionIcon"/>)x"
    R"x(<signal name="NewOverlayIcon"/><signal name="NewToolTip"/>)x"
    R"x(<signal name="NewStatus"><arg type="s"/></signal>)x"
    R"x(</interface></node>)x";

// The answer to Introspect on the menu. Its methods are the ones that menuCall tells apart by
// name, and the argument types are what the readers and writers there follow.
constexpr const char* kMenuXml =
    R"x(<node><interface name="com.canonical.dbusmenu">)x"
    R"x(<property name="Version" type="u" access="read"/>)x"
    R"x(<property name="TextDirection" type="s" access="read"/>)x"
    R"x(<property name="Status" type="s" access="read"/>)x"
    R"x(<property name="IconThemePath" type="as" access="read"/>)x"
    R"x(<method name="GetLayout"><arg type="i" direction="in"/><arg type="i" direction="in"/>)x"
    R"x(<arg type="as" direction="in"/><arg type="u" direction="out"/>)x"
    R"x(<arg type="(ia{sv}av)" direction="out"/></method>)x"
    R"x(<method name="GetGroupProperties"><arg type="ai" direction="in"/>)x"
    R"x(<arg type="as" direction="in"/><arg type="a(ia{sv})" direction="out"/></method>)x"
    R"x(<method name="GetProperty"><arg type="i" direction="in"/><arg type="s" direction="in"/>)x"
    R"x(<arg type="v" direction="out"/></method>)x"
    R"x(<method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/>)x"
    R"x(<arg type="v" direction="in"/><arg type="u" direction="in"/></method>)x"
    R"x(<method name="EventGroup"><arg type="a(isvu)" direction="in"/>)x"
    R"x(<arg type="ai" direction="out"/></method>)x"
    R"x(<method name="AboutToShow"><arg type="i" direction="in"/><arg type="b" direction="out"/></method>)x"
    R"x(<method name="AboutToShowGroup"><arg type="ai" direction="in"/>)x"
    R"x(<arg type="ai" direction="out"/><arg type="ai" direction="out"/></method>)x"
    R"x(<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>)x"
    R"x(<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>)x"
    R"x(</interface></node>)x";

// clang-format off
constexpr std::string_view kItemProperties[] = {
    "Category", "Id", "Title", "Status", "WindowId", "IconName", "IconPixmap",
    "OverlayIconName", "OverlayIconPixmap", "AttentionIconName", "AttentionIconPixmap",
    "AttentionMovieName", "ToolTip", "ItemIsMenu", "Menu"};
// clang-format on

constexpr const char* kRootXml =
    R"(<node><node name="StatusNotifierItem"/><node name="MenuBar"/></node>)";

// Where the session bus is: the address the session exports, or the per-user socket that
// systemd and dbus-broker sessions provide. Never an autolaunched bus of our own.
std::string sessionBusAddress() {
  // An exported address wins. Otherwise a runtime directory of /run/user/1000 gives
  // unix:path=/run/user/1000/bus, provided that the socket exists. An empty result makes
  // TrayIcon::Impl::run() give up with a note.
  std::string address = getEnv("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  const std::string runtime = getEnv("XDG_RUNTIME_DIR");
  if (runtime.empty() || runtime.front() != '/') return {};
  const std::string socket = runtime + "/bus";
  if (!statFile(socket)) return {};
  return "unix:path=" + socket;
}

// SNI pictures are ARGB in network byte order.
std::vector<std::uint8_t> networkOrder(const TrayPicture& p) {
  std::vector<std::uint8_t> out;
  out.reserve(p.argb.size() * 4);
  for (std::uint32_t px : p.argb) {
    // Shifting instead of copying memory gives the same order on every machine: 0x80FF0010 becomes
    // the bytes 80 FF 00 10.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(px >> shift));
  }
  return out;
}

// Owns one reference to a message and gives it back at the end of the scope. Null is allowed.
// Copying is off, since two owners would give the same reference back twice.
struct Message {
  const DBusLibrary* d = nullptr;
  DBusMessage* m = nullptr;
  Message(const DBusLibrary& lib, DBusMessage* msg) : d(&lib), m(msg) {}
  ~Message() {
    if (m) d->dbus_message_unref(m);
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
};

// libdbus returns null for a header field that a message lacks, and a string_view must not be
// built from null.
std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

}  // namespace

// What the owner's threads and the icon's thread share. The handlers are set before the thread
// starts, stopping is atomic, and wakeFd is the eventfd through which changed() and stop() end the
// thread's sleep.
struct TrayIcon::Impl {
  TrayHandlers h;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread thread;

  void run();
};

namespace {

// One property of a menu entry, as dbusmenu names and types them.
struct MenuProperty {
  std::string key;
  // writeMenuValue turns the alternatives into the D-Bus types s, b and i. A literal such as
  // "checkmark" has to become the string; C++20's variant does not let a pointer turn into the
  // bool.
  std::variant<std::string, bool, std::int32_t> value;
};

void writeMenuValue(DBusWriter& w, const MenuProperty& p);

// One connection's life on the icon's thread.
class Session {
 public:
  Session(const DBusLibrary& d, DBusConnection* c, TrayIcon::Impl& icon)
      : d_(d), c_(c), icon_(icon) {}

  void run();

 private:
  // Set-up and the loop.
  void claimName();
  void registerItem();
  void refresh();
  void apply(const TrayLook& look);
  bool handleWaiting();

  // Messages.
  void send(DBusMessage* m, dbus_uint32_t* serial = nullptr);
  void signal(const char* path, const char* interface, const char* member,
              const std::function<void(DBusWriter&)>& args = {});
  void reply(DBusMessage* call, const std::function<void(DBusWriter&)>& args = {});
  void replyError(DBusMessage* call, const char* name, std::string_view message);
  void handle(DBusMessage* m);
  void handleCall(DBusMessage* m);
  void handleReply(DBusMessage* m);
  void handleSignal(DBusMessage* m);

  // The item and its menu.
  void itemCall(DBusMessage* m, std::string_view interface, std::string_view member);
  void menuCall(DBusMessage* m, std::string_view interface, std::string_view member);
  void writeItemProperty(DBusWriter& w, std::string_view name);
  void writeMenuProperty(DBusWriter& w, std::string_view name);
  void writePixmaps(DBusWriter& w);
  void writeToolTip(DBusWriter& w);
  std::vector<int> menuIds() const;
  std::vector<MenuProperty> menuItemProperties(int id) const;
  void writeMenuItemProperties(DBusWriter& w, int id);
  void writeMenuLayout(DBusWriter& w, int id, bool withChildren);
  bool menuEntryExists(int id) const;
  void menuEvent(int id, std::string_view event);
  bool refreshForMenu();

  void sendNotice(const DesktopNotice& n);
  void note(std::string_view line);

  const DBusLibrary& d_;
  DBusConnection* c_;
  TrayIcon::Impl& icon_;
  // The name under which the watcher is told of this item: the one asked for in claimName or, if
  // that was refused, the connection's unique name.
  std::string itemName_;
  // The look applied last. Properties and menu layouts are written from it, so most questions from
  // the host are answered without calling the owner.
  TrayLook look_;
  // Goes up with each changed menu. GetLayout and LayoutUpdated both carry it, so the host can
  // tell an old layout from the present one.
  std::uint32_t menuRevision_ = 1;
  // When to refresh without being told to. Empty lets poll() sleep without limit.
  std::optional<Clock::time_point> refreshAt_;
  // The serial of the registration whose answer is still to come.
  std::optional<dbus_uint32_t> registerSerial_;
  bool hostMissingNoted_ = false;
  // Serials of the Notify calls not yet answered. A successful answer replaces the serial here
  // with the server's id in noticeIds_.
  std::set<dbus_uint32_t> noticeCalls_;
  std::set<std::uint32_t> noticeIds_;
  // The unique name of the server that answered Notify. Signals arrive with the sender's unique
  // name and not its well-known one, so this is what they have to be compared with.
  std::string notifierOwner_;
  bool notifierMissingNoted_ = false;
};

void Session::note(std::string_view line) {
  if (icon_.h.note) icon_.h.note(line);
}

// Takes over the caller's reference, so a caller must not touch m afterwards. The library holds a
// reference of its own while the message is queued. A null message, which libdbus returns when
// memory runs out, is dropped.
void Session::send(DBusMessage* m, dbus_uint32_t* serial) {
  Message owned(d_, m);
  if (!m) return;
  d_.dbus_connection_send(c_, m, serial);
  // The loop polls the bus for input only, so a message left in the queue could wait there until
  // something else arrives.
  d_.dbus_connection_flush(c_);
}

void Session::signal(const char* path, const char* interface, const char* member,
                     const std::function<void(DBusWriter&)>& args) {
  DBusMessage* m = d_.dbus_message_new_signal(path, interface, member);
  if (m && args) {
    DBusWriter w(d_, m);
    args(w);
  }
  send(m);
}

void Session::reply(DBusMessage* call, const std::function<void(DBusWriter&)>& args) {
  // The caller wants no answer, so args is not run either. Nothing that must happen in any case
  // may be put into args.
  if (d_.dbus_message_get_no_reply(call)) return;
  DBusMessage* m = d_.dbus_message_new_method_return(call);
  if (m && args) {
    DBusWriter w(d_, m);
    args(w);
  }
  send(m);
}

void Session::replyError(DBusMessage* call, const char* name, std::string_view message) {
  if (d_.dbus_message_get_no_reply(call)) return;
  send(d_.dbus_message_new_error(call, name, validUtf8(message).c_str()));
}

void Session::claimName() {
  // Process 4321 asks for org.kde.StatusNotifierItem-4321-1. DO_NOT_QUEUE makes the request fail
  // at once when the name is taken, instead of waiting in line for it.
  const std::string wanted = cat("org.kde.StatusNotifierItem-", static_cast<long>(getpid()), "-1");
  DBusError err;
  d_.dbus_error_init(&err);
  const int got = d_.dbus_bus_request_name(c_, wanted.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
  d_.dbus_error_free(&err);
  // Hosts find an item by its unique name just as well.
  itemName_ = got == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
                  ? wanted
                  : std::string(text(d_.dbus_bus_get_unique_name(c_)));
  // Without an error to fill these are sent without waiting for the answer.
  d_.dbus_bus_add_match(c_,
                        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop."
                        "DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                        nullptr);
  // The bus passes broadcast signals only to connections that asked for them; without this rule no
  // click on a notice would reach handleSignal.
  d_.dbus_bus_add_match(c_,
                        "type='signal',sender='org.freedesktop.Notifications',interface='org."
                        "freedesktop.Notifications'",
                        nullptr);
}

// Does not wait for the answer, which handleReply knows by registerSerial_. Runs at the start and
// again whenever the watcher's name gets a new owner; the newest call's serial then replaces the
// older one.
void Session::registerItem() {
  DBusMessage* m = d_.dbus_message_new_method_call(kWatcherName, kWatcherPath, kWatcherName,
                                                   "RegisterStatusNotifierItem");
  if (!m) return;
  DBusWriter(d_, m).str(itemName_);
  dbus_uint32_t serial = 0;
  send(m, &serial);
  registerSerial_ = serial;
}

// The name and the first look have to be there before registerItem, because a host may ask for the
// properties as soon as it knows the item. Each turn of the loop then answers what is queued,
// sleeps until the owner, the bus or the due time ends the sleep, and reads new input for the next
// turn. It ends on a stop, a failed poll() or a lost bus.
void Session::run() {
  claimName();
  refresh();
  registerItem();
  const int busFd = [&] {
    int fd = -1;
    return d_.dbus_connection_get_unix_fd(c_, &fd) ? fd : -1;
  }();
  while (!icon_.stopping) {
    // Has to come before poll(). Messages that libdbus has already read, for instance while
    // claimName waited for its answer, no longer make the descriptor readable and would lie there
    // during the sleep.
    if (!handleWaiting()) return;
    int timeoutMs = -1;
    if (refreshAt_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*refreshAt_ - Clock::now());
      // A due time already past gives 0, so poll() returns at once; 250 ms left gives 250.
      // Anything above a day is cut to a day, and the refresh then comes after that day.
      timeoutMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
    }
    pollfd fds[2] = {{icon_.wakeFd, POLLIN, 0}, {busFd, POLLIN, 0}};
    const int ready = ::poll(fds, busFd >= 0 ? 2 : 1, timeoutMs);
    // A signal may cut the sleep short. revents are then still 0 from the initializer, so the turn
    // does nothing and the loop starts again.
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      // Reading an eventfd returns the sum of the writes and sets it back to 0, so five calls of
      // changed() lead to one refresh. It is read before the refresh, so that a change made
      // meanwhile wakes the loop again.
      std::uint64_t n = 0;
      (void)::read(icon_.wakeFd, &n, sizeof n);
      if (icon_.stopping) return;
      refresh();
    } else if (ready == 0 && refreshAt_) {
      refresh();
    }
    // POLLHUP and POLLERR are tested too, so that a bus that went away is noticed. The timeout of
    // 0 reads what is there without sleeping, and false means that the connection is gone.
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!d_.dbus_connection_read_write(c_, 0)) {
        note(kBusLost);
        return;
      }
    }
  }
}

// Handles every message read so far; false once the connection is lost.
bool Session::handleWaiting() {
  while (DBusMessage* m = d_.dbus_connection_pop_message(c_)) {
    // Popping hands over the reference, which owned gives back at the end of each turn.
    Message owned(d_, m);
    handle(m);
    // The remaining messages are dropped. True is right here, since the bus is not lost: the
    // wake-up that stop() wrote ends the next poll(), and run() leaves there.
    if (icon_.stopping) return true;
  }
  // Tested after the queue is empty, so messages that came before the loss are still handled.
  if (!d_.dbus_connection_get_is_connected(c_)) {
    note(kBusLost);
    return false;
  }
  return true;
}

// Fetches the look from the owner, tells the host what differs, sends the notices and sets the
// next due time. The loop calls it for a wake-up or a due time, refreshForMenu for a menu about to
// open.
void Session::refresh() {
  if (!icon_.h.refresh) return;
  TrayRefresh r = icon_.h.refresh();
  apply(r.look);
  for (const DesktopNotice& n : r.notices) sendNotice(n);
  // Each refresh starts the time anew, whatever caused it: with again at 5 s, a refresh at second
  // 12 moves the next one to second 17.
  refreshAt_.reset();
  if (r.again) refreshAt_ = Clock::now() + *r.again;
}

// Tells the host what changed, and only that.
void Session::apply(const TrayLook& look) {
  const bool first = !look_.pictures;
  // Compares the shared pointers and not the pixels. The owner has to hand over the same vector
  // while the picture stays the same; an equal copy would send NewIcon each time.
  const bool pictures = first || look.pictures != look_.pictures;
  const bool tip = first || look.title != look_.title || look.tooltip != look_.tooltip;
  const bool status = first || look.attention != look_.attention;
  const bool menu = !first && look.menu != look_.menu;
  // Stored before the signals go out, since the argument of NewStatus and the questions a host
  // asks in return are answered from look_.
  look_ = look;
  if (first) return;  // nobody has asked for anything yet
  if (pictures) {
    signal(kItemPath, kItemInterface, "NewIcon");
    // Both pixmap properties are written from the same pictures, so both have to be announced.
    signal(kItemPath, kItemInterface, "NewAttentionIcon");
  }
  if (tip) signal(kItemPath, kItemInterface, "NewToolTip");
  if (status) {
    signal(kItemPath, kItemInterface, "NewStatus",
           [&](DBusWriter& w) { w.str(look_.attention ? "NeedsAttention" : "Active"); });
  }
  if (menu) {
    // Raised before the signal, so that the number announced is the one GetLayout returns: the
    // first change announces 2. The 0 that follows it is the root, so the host reads the whole
    // menu again.
    ++menuRevision_;
    signal(kMenuPath, kMenuInterface, "LayoutUpdated",
           [&](DBusWriter& w) { w.u32(menuRevision_).i32(0); });
  }
}

// Sends the notice without waiting for the answer. The serial is kept in noticeCalls_, because the
// server's id for the notice, which a later click names, only comes with the reply. The 0 asks for
// a new notice instead of replacing one, and the -1 leaves the time on screen to the server.
void Session::sendNotice(const DesktopNotice& n) {
  DBusMessage* m = d_.dbus_message_new_method_call(kNotifyName, kNotifyPath, kNotifyName, "Notify");
  if (!m) return;
  DBusWriter(d_, m)
      .str(look_.title)
      .u32(0)
      .str(kDesktopEntry)
      .str(n.title)
      .str(n.body)
      .strings({"default", "Open status page"})
      .array("{sv}",
             [](DBusWriter& hints) {
               hints.dictEntry([](DBusWriter& e) {
                 e.str("desktop-entry").variant("s", [](DBusWriter& v) { v.str(kDesktopEntry); });
               });
               hints.dictEntry([](DBusWriter& e) {
                 // The type has to be a byte; 1 is normal urgency.
                 e.str("urgency").variant("y", [](DBusWriter& v) { v.byte(1); });
               });
             })
      .i32(-1);
  dbus_uint32_t serial = 0;
  send(m, &serial);
  noticeCalls_.insert(serial);
}

void Session::handle(DBusMessage* m) {
  switch (d_.dbus_message_get_type(m)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
      return handleCall(m);
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR:
      return handleReply(m);
    case DBUS_MESSAGE_TYPE_SIGNAL:
      return handleSignal(m);
    default:
      return;
  }
}

// An answer names the serial of the call it belongs to. That leads to the registration or to a
// notice; anything else is ignored.
void Session::handleReply(DBusMessage* m) {
  const dbus_uint32_t serial = d_.dbus_message_get_reply_serial(m);
  const bool isError = d_.dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_ERROR;
  // An error here is not the end: handleSignal registers again once a watcher appears. The note is
  // given only for the first such error.
  if (registerSerial_ && serial == *registerSerial_) {
    registerSerial_.reset();
    if (isError && !hostMissingNoted_) {
      hostMissingNoted_ = true;
      note(cat("No notification-area icon yet: this desktop has no StatusNotifierItem host (",
               text(d_.dbus_message_get_error_name(m)),
               "); the icon appears when one starts. On GNOME the AppIndicator extension "
               "provides one."));
    }
    return;
  }
  // The erase is also the look-up: 0 means that no notice has this serial.
  if (noticeCalls_.erase(serial) == 0) return;
  if (isError) {
    if (!notifierMissingNoted_) {
      notifierMissingNoted_ = true;
      note(cat("No desktop notices: this desktop has no notification server (",
               text(d_.dbus_message_get_error_name(m)), ")."));
    }
    return;
  }
  std::uint32_t id = 0;
  DBusReader r(d_, m);
  if (r.u32(id)) noticeIds_.insert(id);
  notifierOwner_ = std::string(text(d_.dbus_message_get_sender(m)));
}

void Session::handleSignal(DBusMessage* m) {
  const std::string_view interface = text(d_.dbus_message_get_interface(m));
  const std::string_view member = text(d_.dbus_message_get_member(m));
  const std::string_view sender = text(d_.dbus_message_get_sender(m));
  DBusReader r(d_, m);
  if (interface == kBusName && member == "NameOwnerChanged" && sender == kBusName) {
    // The signal carries the name, its old owner and its new one. An empty new owner means that
    // the watcher has left, and then there is nobody to register with.
    std::string name, before, after;
    // A host that starts, or starts again, knows nothing of this item yet.
    if (r.str(name) && r.str(before) && r.str(after) && name == kWatcherName && !after.empty())
      registerItem();
    return;
  }
  // Only the notification server that took the notices may say one was clicked.
  if (interface == kNotifyName && !notifierOwner_.empty() && sender == notifierOwner_) {
    std::uint32_t id = 0;
    // The server broadcasts clicks on other programs' notices too, so the id has to be one of
    // ours. It stays in noticeIds_ until the notice is closed, and until then further clicks count
    // as well.
    if (member == "ActionInvoked" && r.u32(id) && noticeIds_.contains(id)) {
      if (icon_.h.activate) icon_.h.activate();
    } else if (member == "NotificationClosed" && r.u32(id)) {
      noticeIds_.erase(id);
    }
  }
}

void Session::handleCall(DBusMessage* m) {
  const std::string_view path = text(d_.dbus_message_get_path(m));
  const std::string_view interface = text(d_.dbus_message_get_interface(m));
  const std::string_view member = text(d_.dbus_message_get_member(m));
  if (interface == kPeer && member == "Ping") return reply(m);
  if (interface == kIntrospectable && member == "Introspect") {
    // Paths other than the item's and the menu's get the root's description, which names those two
    // as children so that a bus browser can find them.
    const char* xml = path == kItemPath ? kItemXml : path == kMenuPath ? kMenuXml : kRootXml;
    return reply(m, [&](DBusWriter& w) { w.str(xml); });
  }
  // From here on the path decides. An unknown one is answered with an error, so that the caller
  // does not wait until its timeout.
  if (path == kItemPath) return itemCall(m, interface, member);
  if (path == kMenuPath) return menuCall(m, interface, member);
  replyError(m, DBUS_ERROR_UNKNOWN_OBJECT, cat("No object at ", path));
}

void Session::itemCall(DBusMessage* m, std::string_view interface, std::string_view member) {
  DBusReader r(d_, m);
  if (interface == kProperties) {
    std::string iface, name;
    if (member == "Get" && r.str(iface) && r.str(name)) {
      if (iface != kItemInterface) return replyError(m, DBUS_ERROR_UNKNOWN_INTERFACE, iface);
      // Tested before the reply is begun, because writeItemProperty writes nothing for a name it
      // does not know and the reply would go out without a value.
      if (std::find(std::begin(kItemProperties), std::end(kItemProperties), name) ==
          std::end(kItemProperties))
        return replyError(m, DBUS_ERROR_UNKNOWN_PROPERTY, name);
      return reply(m, [&](DBusWriter& w) { writeItemProperty(w, name); });
    }
    // A foreign interface gets an empty dictionary here, while Get answers it with an error.
    if (member == "GetAll" && r.str(iface)) {
      return reply(m, [&](DBusWriter& w) {
        w.array("{sv}", [&](DBusWriter& all) {
          if (iface != kItemInterface) return;
          for (std::string_view each : kItemProperties) {
            all.dictEntry([&](DBusWriter& e) {
              e.str(each);
              writeItemProperty(e, each);
            });
          }
        });
      });
    }
    if (member == "Set") return replyError(m, DBUS_ERROR_PROPERTY_READ_ONLY, "read-only");
    return replyError(m, DBUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  // D-Bus lets a caller leave the interface out; the member's name then decides alone.
  if (interface == kItemInterface || interface.empty()) {
    if (member == "Activate") {
      // Answered before the handler runs, so that the host does not wait for it.
      reply(m);
      if (icon_.h.activate) icon_.h.activate();
      return;
    }
    // The host draws the menu itself from /MenuBar; the rest has nothing to do here.
    if (member == "ContextMenu" || member == "SecondaryActivate" || member == "Scroll")
      return reply(m);
  }
  replyError(m, DBUS_ERROR_UNKNOWN_METHOD, member);
}

// Every name in kItemProperties needs a branch that writes exactly one variant, of the type
// declared in kItemXml. The lambdas passed to w.variant run on v, the writer for the variant's
// content.
void Session::writeItemProperty(DBusWriter& w, std::string_view name) {
  auto str = [&](std::string_view s) { w.variant("s", [&](DBusWriter& v) { v.str(s); }); };
  auto noPixmaps = [&] {
    w.variant("a(iiay)", [](DBusWriter& v) { v.array("(iiay)", [](DBusWriter&) {}); });
  };
  if (name == "Category") {
    str("ApplicationStatus");
  } else if (name == "Id") {
    str(kDesktopEntry);
  } else if (name == "Title") {
    str(look_.title);
  } else if (name == "Status") {
    str(look_.attention ? "NeedsAttention" : "Active");
  } else if (name == "WindowId") {
    w.variant("i", [](DBusWriter& v) { v.i32(0); });
  } else if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
             name == "AttentionMovieName") {
    str("");
  } else if (name == "IconPixmap" || name == "AttentionIconPixmap") {
    // The attention picture is the picture of the state that asks for it.
    w.variant("a(iiay)", [&](DBusWriter& v) { writePixmaps(v); });
  } else if (name == "OverlayIconPixmap") {
    noPixmaps();
  } else if (name == "ToolTip") {
    w.variant("(sa(iiay)ss)", [&](DBusWriter& v) { writeToolTip(v); });
  } else if (name == "ItemIsMenu") {
    // False asks the host to call Activate on a click instead of opening the menu.
    w.variant("b", [](DBusWriter& v) { v.boolean(false); });
  } else if (name == "Menu") {
    w.variant("o", [](DBusWriter& v) { v.objectPath(kMenuPath); });
  }
}

// Each picture goes out as width, height and bytes: a square of 22 pixels gives 22, 22 and 22 * 22
// * 4 = 1936 bytes. Without pictures the array is empty but still there, as the signature needs
// it.
void Session::writePixmaps(DBusWriter& w) {
  w.array("(iiay)", [&](DBusWriter& a) {
    if (!look_.pictures) return;
    for (const TrayPicture& p : *look_.pictures) {
      a.structure([&](DBusWriter& s) { s.i32(p.size).i32(p.size).bytes(networkOrder(p)); });
    }
  });
}

void Session::writeToolTip(DBusWriter& w) {
  w.structure([&](DBusWriter& s) {
    // The tooltip has no picture of its own, yet all four fields of (sa(iiay)ss) have to be
    // written, the empty pixmap array included.
    s.str("").array("(iiay)", [](DBusWriter&) {}).str(look_.title).str(look_.tooltip);
  });
}

// Ids in the order shown, a separator being an item before its entry. Entries 1 and 2, the second
// with a separator, give 1, 1002, 2. Entry ids therefore have to stay from 1 to 999, or they would
// meet the separators'.
std::vector<int> Session::menuIds() const {
  std::vector<int> ids;
  for (const TrayMenuEntry& e : look_.menu) {
    if (e.separatorBefore) ids.push_back(kSeparatorIds + e.id);
    ids.push_back(e.id);
  }
  return ids;
}

bool Session::menuEntryExists(int id) const {
  // 0 is the root of the menu. It has no entry in look_.menu but always exists.
  if (id == 0) return true;
  const auto ids = menuIds();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::vector<MenuProperty> Session::menuItemProperties(int id) const {
  if (id == 0) return {{"children-display", "submenu"}};
  for (const TrayMenuEntry& e : look_.menu) {
    // The separator is found through the entry it precedes: 1002 belongs to entry 2. It carries
    // its type and nothing else.
    if (e.separatorBefore && id == kSeparatorIds + e.id) return {{"type", "separator"}};
    if (id != e.id) continue;
    std::vector<MenuProperty> props = {{"label", e.label}, {"enabled", true}, {"visible", true}};
    // Plain entries leave the toggle out altogether, since a toggle-state of 0 means an unchecked
    // box and not the lack of one.
    if (e.checkable) {
      props.push_back({"toggle-type", "checkmark"});
      props.push_back({"toggle-state", std::int32_t{e.checked ? 1 : 0}});
    }
    return props;
  }
  return {};
}

void writeMenuValue(DBusWriter& w, const MenuProperty& p) {
  if (const auto* s = std::get_if<std::string>(&p.value)) {
    w.variant("s", [&](DBusWriter& v) { v.str(*s); });
  } else if (const auto* b = std::get_if<bool>(&p.value)) {
    w.variant("b", [&](DBusWriter& v) { v.boolean(*b); });
  } else {
    w.variant("i", [&](DBusWriter& v) { v.i32(std::get<std::int32_t>(p.value)); });
  }
}

void Session::writeMenuItemProperties(DBusWriter& w, int id) {
  w.array("{sv}", [&](DBusWriter& props) {
    for (const MenuProperty& p : menuItemProperties(id)) {
      props.dictEntry([&](DBusWriter& e) {
        e.str(p.key);
        writeMenuValue(e, p);
      });
    }
  });
}

// Writes one item as id, properties and children. The menu is one level deep: only the root lists
// children, and the inner call passes false, which ends the recursion there. Each item still needs
// its array of children, even if empty.
void Session::writeMenuLayout(DBusWriter& w, int id, bool withChildren) {
  w.structure([&](DBusWriter& s) {
    s.i32(id);
    writeMenuItemProperties(s, id);
    s.array("v", [&](DBusWriter& children) {
      if (id != 0 || !withChildren) return;
      for (int child : menuIds()) {
        children.variant("(ia{sv}av)", [&](DBusWriter& v) { writeMenuLayout(v, child, false); });
      }
    });
  });
}

void Session::menuEvent(int id, std::string_view event) {
  // Hosts report other events as well, such as hovering, and only a click counts. The range keeps
  // out the root and the separators, so choose sees ids from 1 to 999.
  if (event != "clicked" || id <= 0 || id >= kSeparatorIds) return;
  if (icon_.h.choose) icon_.h.choose(id);
}

// The menu is about to open: its checks must be what they are now. True when they changed.
bool Session::refreshForMenu() {
  // apply raises the revision only when the menu differs, so comparing it before and after the
  // refresh tells whether anything changed.
  const std::uint32_t before = menuRevision_;
  refresh();
  return menuRevision_ != before;
}

void Session::menuCall(DBusMessage* m, std::string_view interface, std::string_view member) {
  DBusReader r(d_, m);
  if (interface == kProperties) {
    std::string iface, name;
    if (member == "Get" && r.str(iface) && r.str(name)) {
      return reply(m, [&](DBusWriter& w) { writeMenuProperty(w, name); });
    }
    if (member == "GetAll" && r.str(iface)) {
      return reply(m, [&](DBusWriter& w) {
        w.array("{sv}", [&](DBusWriter& all) {
          for (const char* each : {"Version", "TextDirection", "Status", "IconThemePath"}) {
            all.dictEntry([&](DBusWriter& e) {
              e.str(each);
              writeMenuProperty(e, each);
            });
          }
        });
      });
    }
    return replyError(m, DBUS_ERROR_INVALID_ARGS, "bad arguments");
  }
  std::int32_t id = 0;
  if (member == "GetLayout") {
    std::int32_t depth = -1;
    if (!r.i32(id) || !r.i32(depth)) return replyError(m, DBUS_ERROR_INVALID_ARGS, "GetLayout");
    if (!menuEntryExists(id)) return replyError(m, DBUS_ERROR_INVALID_ARGS, "unknown id");
    return reply(m, [&](DBusWriter& w) {
      w.u32(menuRevision_);
      // Depth 0 asks for the item alone. Every other depth, -1 for no limit included, gives the
      // same result, since the children of the root have none themselves.
      writeMenuLayout(w, id, depth != 0);
    });
  }
  if (member == "GetGroupProperties") {
    std::vector<int> ids;
    DBusReader list(d_);
    if (!r.enter(list)) return replyError(m, DBUS_ERROR_INVALID_ARGS, "GetGroupProperties");
    while (list.i32(id)) ids.push_back(id);
    // An empty list of ids asks for all items, so the root and everything below it are put in.
    if (ids.empty()) {
      ids = menuIds();
      ids.insert(ids.begin(), 0);
    }
    return reply(m, [&](DBusWriter& w) {
      w.array("(ia{sv})", [&](DBusWriter& a) {
        for (int each : ids) {
          // An id that has left the menu since the host last read it is passed over, and the
          // others are still answered.
          if (!menuEntryExists(each)) continue;
          a.structure([&](DBusWriter& s) {
            s.i32(each);
            writeMenuItemProperties(s, each);
          });
        }
      });
    });
  }
  if (member == "GetProperty") {
    std::string name;
    if (!r.i32(id) || !r.str(name) || !menuEntryExists(id))
      return replyError(m, DBUS_ERROR_INVALID_ARGS, "GetProperty");
    for (const MenuProperty& p : menuItemProperties(id)) {
      // reply runs the writer before it returns, so the reference to p still holds.
      if (p.key == name) return reply(m, [&](DBusWriter& w) { writeMenuValue(w, p); });
    }
    return replyError(m, DBUS_ERROR_INVALID_ARGS, cat("no property ", name));
  }
  if (member == "Event") {
    std::string event;
    if (!r.i32(id) || !r.str(event)) return replyError(m, DBUS_ERROR_INVALID_ARGS, "Event");
    // Answered first, so that the host does not wait while choose runs. The event's data and time
    // are not read.
    reply(m);
    return menuEvent(id, event);
  }
  if (member == "EventGroup") {
    DBusReader events(d_);
    if (!r.enter(events)) return replyError(m, DBUS_ERROR_INVALID_ARGS, "EventGroup");
    // Events are gathered before the reply, which has to name the unknown ids, and acted on after
    // it. With only entry 1 in the menu, clicks on 1 and 7 give a reply that lists 7 and then one
    // call of choose with 1.
    std::vector<std::pair<int, std::string>> chosen;
    std::vector<int> unknown;
    DBusReader one(d_);
    while (events.enter(one)) {
      std::string event;
      if (!one.i32(id) || !one.str(event)) continue;
      if (menuEntryExists(id)) {
        chosen.emplace_back(id, event);
      } else {
        unknown.push_back(id);
      }
    }
    reply(m, [&](DBusWriter& w) {
      w.array("i", [&](DBusWriter& a) {
        for (int each : unknown) a.i32(each);
      });
    });
    for (const auto& [each, event] : chosen) menuEvent(each, event);
    return;
  }
  if (member == "AboutToShow") {
    // The refresh comes before the answer, and a true answer tells the host to fetch the layout
    // again before it shows the menu.
    const bool changed = refreshForMenu();
    return reply(m, [&](DBusWriter& w) { w.boolean(changed); });
  }
  if (member == "AboutToShowGroup") {
    const bool changed = refreshForMenu();
    return reply(m, [&](DBusWriter& w) {
      w.array("i", [&](DBusWriter& a) {
        // A change anywhere in the menu is told as a change of the root, 0. The second array, for
        // ids not found, stays empty but has to be written.
        if (changed) a.i32(0);
      });
      w.array("i", [](DBusWriter&) {});
    });
  }
  replyError(m, DBUS_ERROR_UNKNOWN_METHOD, member);
}

void Session::writeMenuProperty(DBusWriter& w, std::string_view name) {
  if (name == "Version") {
    w.variant("u", [](DBusWriter& v) { v.u32(3); });
  } else if (name == "TextDirection") {
    w.variant("s", [](DBusWriter& v) { v.str("ltr"); });
  } else if (name == "Status") {
    w.variant("s", [](DBusWriter& v) { v.str("normal"); });
  } else if (name == "IconThemePath") {
    w.variant("as", [](DBusWriter& v) { v.strings({}); });
  } else {
    w.variant("s", [](DBusWriter& v) { v.str(""); });
  }
}

}  // namespace

// The life of the icon's thread: load the library, find the bus, connect, then leave the rest to a
// Session. A set-up step that fails says why through note and ends the thread; nothing is tried
// again.
void TrayIcon::Impl::run() {
  auto note = [this](std::string_view line) {
    if (h.note) h.note(line);
  };
  auto lib = loadDBusLibrary();
  if (!lib) return note(cat("No notification-area icon: ", lib.error().text(), "."));
  const DBusLibrary& d = **lib;
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    return note(
        "No notification-area icon: there is no session bus (DBUS_SESSION_BUS_ADDRESS "
        "is not set).");
  }
  DBusError err;
  d.dbus_error_init(&err);
  // A private connection belongs to this thread alone and may be closed at the end without
  // touching one that other code in the process shares. libdbus wants it closed before its last
  // reference is given back.
  DBusConnection* c = d.dbus_connection_open_private(address.c_str(), &err);
  if (c) {
    // With this switched on, libdbus ends the whole process when the bus goes away; here only the
    // icon may go.
    d.dbus_connection_set_exit_on_disconnect(c, FALSE);
    if (!d.dbus_bus_register(c, &err)) {
      d.dbus_connection_close(c);
      d.dbus_connection_unref(c);
      c = nullptr;
    }
  }
  if (!c) {
    // The text in err.message belongs to err, so the note has to be made before the error is
    // freed.
    note(cat("No notification-area icon: the session bus could not be reached (",
             d.dbus_error_is_set(&err) ? text(err.message) : "no reason given", ")."));
    d.dbus_error_free(&err);
    return;
  }
  d.dbus_error_free(&err);
  // The Session is gone at the end of this statement, before the connection it uses is closed.
  Session(d, c, *this).run();
  d.dbus_connection_close(c);
  d.dbus_connection_unref(c);
}

// The handlers and the descriptor have to be in place before the thread starts, since it uses
// both. Without a descriptor no thread is started, and changed() and stop() test for that.
TrayIcon::TrayIcon(TrayHandlers handlers) : impl_(std::make_unique<Impl>()) {
  impl_->h = std::move(handlers);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->wakeFd < 0) {
    if (impl_->h.note) impl_->h.note("No notification-area icon: no event descriptor was left.");
    return;
  }
  // Holds the Impl and not the TrayIcon. The destructor joins the thread before the Impl is freed,
  // so the pointer stays good as long as the thread runs.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

TrayIcon::~TrayIcon() {
  // The thread polls wakeFd until it ends, so it has to be joined before the descriptor is closed.
  stop();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Adds 1 to the eventfd's counter, which wakes poll() in Session::run. No handler is called from
// here, so the caller does not wait for a refresh.
void TrayIcon::changed() {
  if (impl_->wakeFd < 0 || impl_->stopping) return;
  const std::uint64_t one = 1;
  (void)::write(impl_->wakeFd, &one, sizeof one);
}

void TrayIcon::stop() {
  // Only the first call sets the flag and writes the wake-up. The flag comes first, so the thread
  // finds it set when it wakes and leaves without another refresh.
  if (!impl_->stopping.exchange(true) && impl_->wakeFd >= 0) {
    const std::uint64_t one = 1;
    (void)::write(impl_->wakeFd, &one, sizeof one);
  }
  // After the first join the thread is no longer joinable, so the destructor may call this again
  // after an explicit stop.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace grimtally
