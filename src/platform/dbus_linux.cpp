/*
 * Opens libdbus at run time, fills a table of its function pointers, and builds the message writer
 * and reader on that table. loadDBusLibrary() has to succeed first, since both classes call
 * libdbus only through the table it returns. Writer calls chain and append in call order; reader
 * calls move a cursor forward over the arguments.
 */
#include "platform/dbus_linux.h"

#include <dlfcn.h>

#include "base/strings.h"
#include "base/text.h"

namespace grimtally {

namespace {

struct Loaded {
  DBusLibrary lib;
  std::string error;  // empty once loaded
};

Loaded load() {
  Loaded out;
  // The versioned name: the unversioned one comes only with the development package.
  void* handle = dlopen("libdbus-1.so.3", RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    // dlerror() may return null, and cat() needs real text.
    const char* why = dlerror();
    out.error = cat("libdbus-1.so.3 could not be loaded (", why ? why : "not found", ")");
    return out;
  }
#define GRIMTALLY_DBUS_LOOKUP(name)                                         \
  out.lib.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name)); \
  if (!out.lib.name) {                                                      \
    out.error = cat("libdbus-1.so.3 has no ", #name);                       \
    return out;                                                             \
  }
  GRIMTALLY_DBUS_FUNCTIONS(GRIMTALLY_DBUS_LOOKUP)
#undef GRIMTALLY_DBUS_LOOKUP
  // The handle stays open: the library is used until the process ends.
  return out;
}

}  // namespace

Result<const DBusLibrary*> loadDBusLibrary() {
  // Runs once, even with several threads calling. A failure is kept too, so later calls give the
  // same error without trying again.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return fail(loaded.error);
  return &loaded.lib;
}

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // decodeRune moves `i` on. The result can outgrow the reserve: "a" plus one bad byte is 2 bytes
  // in and 4 out, as U+FFFD takes three.
  for (std::size_t i = 0; i < s.size();) appendRune(out, decodeRune(s, i));
  return out;
}

DBusWriter::DBusWriter(const DBusLibrary& d, DBusMessage* m) : d_(d) {
  d_.dbus_message_iter_init_append(m, &it_);
}

DBusWriter& DBusWriter::basic(int type, const void* value) {
  d_.dbus_message_iter_append_basic(&it_, type, value);
  return *this;
}

DBusWriter& DBusWriter::str(std::string_view s) {
  const std::string text = validUtf8(s);
  // libdbus takes the address of the char pointer and copies the text, so a local is enough.
  const char* p = text.c_str();
  return basic(DBUS_TYPE_STRING, &p);
}

DBusWriter& DBusWriter::objectPath(std::string_view s) {
  // The copy supplies the ending NUL that a string_view may lack.
  const std::string text(s);
  const char* p = text.c_str();
  return basic(DBUS_TYPE_OBJECT_PATH, &p);
}

DBusWriter& DBusWriter::u32(std::uint32_t v) {
  dbus_uint32_t x = v;
  return basic(DBUS_TYPE_UINT32, &x);
}

DBusWriter& DBusWriter::i32(std::int32_t v) {
  dbus_int32_t x = v;
  return basic(DBUS_TYPE_INT32, &x);
}

DBusWriter& DBusWriter::boolean(bool v) {
  // A D-Bus boolean is 32 bits wide; the address of a C++ bool would have libdbus read past it.
  dbus_bool_t x = v ? TRUE : FALSE;
  return basic(DBUS_TYPE_BOOLEAN, &x);
}

DBusWriter& DBusWriter::byte(std::uint8_t v) { return basic(DBUS_TYPE_BYTE, &v); }

DBusWriter& DBusWriter::bytes(const std::vector<std::uint8_t>& v) {
  return array(DBUS_TYPE_BYTE_AS_STRING, [&](DBusWriter& a) {
    // Appended as one block, through the inner iterator that is open for the elements.
    const std::uint8_t* p = v.data();
    d_.dbus_message_iter_append_fixed_array(&a.it_, DBUS_TYPE_BYTE, &p, static_cast<int>(v.size()));
  });
}

DBusWriter& DBusWriter::strings(const std::vector<std::string>& v) {
  return array(DBUS_TYPE_STRING_AS_STRING, [&](DBusWriter& a) {
    for (const auto& s : v) a.str(s);
  });
}

DBusReader::DBusReader(const DBusLibrary& d, DBusMessage* m) : d_(d) {
  // FALSE means the message has no arguments; type() then reports the end without touching the
  // iterator.
  valid_ = d_.dbus_message_iter_init(m, &it_) != FALSE;
}

int DBusReader::type() {
  return valid_ ? d_.dbus_message_iter_get_arg_type(&it_) : DBUS_TYPE_INVALID;
}

bool DBusReader::atEnd() { return type() == DBUS_TYPE_INVALID; }

template <typename T>
bool DBusReader::basic(int want, T& out) {
  // A mismatch leaves the cursor in place, so the caller can try another type.
  if (type() != want) return false;
  d_.dbus_message_iter_get_basic(&it_, &out);
  d_.dbus_message_iter_next(&it_);
  return true;
}

bool DBusReader::str(std::string& out) {
  const char* p = nullptr;
  if (!basic(DBUS_TYPE_STRING, p)) return false;
  out = p ? p : "";
  return true;
}

bool DBusReader::i32(std::int32_t& out) {
  dbus_int32_t v = 0;
  if (!basic(DBUS_TYPE_INT32, v)) return false;
  out = v;
  return true;
}

bool DBusReader::u32(std::uint32_t& out) {
  dbus_uint32_t v = 0;
  if (!basic(DBUS_TYPE_UINT32, v)) return false;
  out = v;
  return true;
}

bool DBusReader::enter(DBusReader& inner) {
  const int t = type();
  if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_STRUCT && t != DBUS_TYPE_VARIANT &&
      t != DBUS_TYPE_DICT_ENTRY)
    return false;
  // Recurse comes before next, while the cursor is still on the container. An empty array succeeds
  // here, and `inner` is at its end at once.
  d_.dbus_message_iter_recurse(&it_, &inner.it_);
  inner.valid_ = true;
  d_.dbus_message_iter_next(&it_);
  return true;
}

}  // namespace grimtally
