#pragma once
// libdbus, loaded when the icon first needs it rather than linked: the program then starts
// where it is missing, and a process without an icon (--once, --no-tray, a headless
// machine) carries none of it or the libraries it pulls in. Beside it, small writers and
// readers over its message iterators.
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace grimtally {

// The functions used, each looked up by name.
// clang-format off
#define GRIMTALLY_DBUS_FUNCTIONS(X) \
  X(dbus_error_init) \
  X(dbus_error_free) \
  X(dbus_error_is_set) \
  X(dbus_connection_open_private) \
  X(dbus_bus_register) \
  X(dbus_bus_get_unique_name) \
  X(dbus_bus_request_name) \
  X(dbus_bus_add_match) \
  X(dbus_connection_close) \
  X(dbus_connection_unref) \
  X(dbus_connection_set_exit_on_disconnect) \
  X(dbus_connection_get_unix_fd) \
  X(dbus_connection_read_write) \
  X(dbus_connection_pop_message) \
  X(dbus_connection_send) \
  X(dbus_connection_flush) \
  X(dbus_connection_get_is_connected) \
  X(dbus_message_new_method_call) \
  X(dbus_message_new_method_return) \
  X(dbus_message_new_error) \
  X(dbus_message_new_signal) \
  X(dbus_message_unref) \
  X(dbus_message_get_type) \
  X(dbus_message_get_interface) \
  X(dbus_message_get_member) \
  X(dbus_message_get_path) \
  X(dbus_message_get_sender) \
  X(dbus_message_get_error_name) \
  X(dbus_message_get_reply_serial) \
  X(dbus_message_get_no_reply) \
  X(dbus_message_iter_init) \
  X(dbus_message_iter_init_append) \
  X(dbus_message_iter_append_basic) \
  X(dbus_message_iter_append_fixed_array) \
  X(dbus_message_iter_open_container) \
  X(dbus_message_iter_close_container) \
  X(dbus_message_iter_get_arg_type) \
  X(dbus_message_iter_get_basic) \
  X(dbus_message_iter_next) \
  X(dbus_message_iter_recurse)
// clang-format on

struct DBusLibrary {
#define GRIMTALLY_DBUS_POINTER(name) decltype(&::name) name = nullptr;
  GRIMTALLY_DBUS_FUNCTIONS(GRIMTALLY_DBUS_POINTER)
#undef GRIMTALLY_DBUS_POINTER
};

// The library with every function found, loaded once; an error saying why when it is not
// there.
Result<const DBusLibrary*> loadDBusLibrary();

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD: libdbus refuses
// such strings, and file names need not be UTF-8.
std::string validUtf8(std::string_view s);

// Appends values to a message, or to a container inside one.
class DBusWriter {
 public:
  DBusWriter(const DBusLibrary& d, DBusMessage* m);

  DBusWriter& str(std::string_view s);
  DBusWriter& objectPath(std::string_view s);
  DBusWriter& u32(std::uint32_t v);
  DBusWriter& i32(std::int32_t v);
  DBusWriter& boolean(bool v);
  DBusWriter& byte(std::uint8_t v);
  DBusWriter& bytes(const std::vector<std::uint8_t>& v);   // "ay"
  DBusWriter& strings(const std::vector<std::string>& v);  // "as"

  // Containers: `fill` writes the contents into the writer it is given.
  template <typename F>
  DBusWriter& array(const char* elementSignature, F&& fill) {
    return container(DBUS_TYPE_ARRAY, elementSignature, fill);
  }
  template <typename F>
  DBusWriter& structure(F&& fill) {
    return container(DBUS_TYPE_STRUCT, nullptr, fill);
  }
  template <typename F>
  DBusWriter& dictEntry(F&& fill) {
    return container(DBUS_TYPE_DICT_ENTRY, nullptr, fill);
  }
  template <typename F>
  DBusWriter& variant(const char* signature, F&& fill) {
    return container(DBUS_TYPE_VARIANT, signature, fill);
  }

 private:
  DBusWriter(const DBusLibrary& d) : d_(d) {}
  template <typename F>
  DBusWriter& container(int type, const char* signature, F& fill) {
    DBusWriter inner(d_);
    d_.dbus_message_iter_open_container(&it_, type, signature, &inner.it_);
    fill(inner);
    d_.dbus_message_iter_close_container(&it_, &inner.it_);
    return *this;
  }
  DBusWriter& basic(int type, const void* value);

  const DBusLibrary& d_;
  DBusMessageIter it_{};
};

// Reads the arguments of a message in order; every read of the wrong type gives false.
class DBusReader {
 public:
  DBusReader(const DBusLibrary& d, DBusMessage* m);
  // A reader of nothing yet, for enter() to fill.
  explicit DBusReader(const DBusLibrary& d) : d_(d) {}

  bool str(std::string& out);
  bool i32(std::int32_t& out);
  bool u32(std::uint32_t& out);
  // Steps into the container (array, struct, variant) at the cursor, and past it.
  bool enter(DBusReader& inner);
  bool atEnd();
  int type();

 private:
  template <typename T>
  bool basic(int type, T& out);

  const DBusLibrary& d_;
  DBusMessageIter it_{};
  bool valid_ = false;
};

}  // namespace grimtally
