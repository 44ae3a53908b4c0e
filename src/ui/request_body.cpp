#include "ui/request_body.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace grimtally {
namespace {

// The first JSON value within the first `limit` bytes; what follows it is not read.
// Absent members leave the defaults; null reads as an empty object.
std::optional<nlohmann::json> decodeBody(std::string_view body, std::size_t limit) {
  std::istringstream in(std::string(body.substr(0, limit)));
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

// A boolean or string member: unset when absent or null, an error for another kind.
template <typename T>
bool readMember(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
}

template <typename T>
std::optional<T> decodeMember(std::string_view body, std::size_t limit, const char* key) {
  T value{};
  auto j = decodeBody(body, limit);
  if (!j || !readMember(*j, key, value)) return std::nullopt;
  return value;
}

}  // namespace

bool decodeSyncNowBody(std::string_view body) {
  return decodeMember<bool>(body, 4096, "force").value_or(false);
}

std::optional<bool> decodeAutoStartBody(std::string_view body) {
  return decodeMember<bool>(body, 4096, "enabled");
}

std::optional<std::string> decodeWoWPathBody(std::string_view body) {
  return decodeMember<std::string>(body, 8192, "path");
}

std::optional<std::string> decodeAPIKeyBody(std::string_view body) {
  return decodeMember<std::string>(body, 4096, "key");
}

bool isOwnPingAnswer(std::string_view body) {
  auto j = decodeBody(body, body.size());
  if (!j) return false;
  bool ok = false;
  std::string service;
  if (!readMember(*j, "ok", ok) || !readMember(*j, "service", service)) return false;
  return ok && service == "grimtally-autosync";
}

}  // namespace grimtally
