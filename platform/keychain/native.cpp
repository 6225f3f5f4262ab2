#include "keychain/native.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace keychain {
namespace {

std::string_view Text(const char* s) { return s == nullptr ? std::string_view{} : s; }

// Stand-in for resolving an application by path: the path must be absolute.
bool ResolveTrustedApplication(const char* path, std::string* app) {
  if (path == nullptr || path[0] != '/') return false;
  app->assign(path);
  return true;
}

// A malloc'd copy that is never null, so an empty value still reads as present.
char* CopyOut(std::string_view bytes) {
  char* buf = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (buf == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
  buf[bytes.size()] = '\0';
  return buf;
}

}  // namespace

Status create_access(const char* description, const std::vector<std::string>& trusted_apps,
                     Access* access) {
  if (description == nullptr || description[0] == '\0' || trusted_apps.empty()) {
    return kAccessCreateFailed;
  }
  for (const std::string& app : trusted_apps) {
    if (app.empty() || app[0] != '/') return kAccessCreateFailed;
  }
  access->description = description;
  access->trusted_apps = trusted_apps;
  return kSuccess;
}

Status cUpdateKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                           const char* password, std::uint32_t password_len) {
  std::string_view value = password == nullptr ? std::string_view{}
                                               : std::string_view(password, password_len);
  return ModifyGenericPassword(Text(keychainPath), Text(serviceName), Text(key), value);
}

Status cStoreKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                          const char* password, std::uint32_t password_len) {
  // Stop at the first application that does not resolve; the item is then
  // guarded by the first application alone.
  std::vector<std::string> apps;
  for (const char* path : kTrustedApplications) {
    std::string app;
    if (!ResolveTrustedApplication(path, &app)) break;
    apps.push_back(std::move(app));
  }
  if (apps.size() != kTrustedApplications.size() && !apps.empty()) apps.resize(1);
  Access access;
  if (create_access(kAccessDescription, apps, &access) != kSuccess) return kAccessCreateFailed;
  std::string_view value = password == nullptr ? std::string_view{}
                                               : std::string_view(password, password_len);
  return AddGenericPassword(Text(keychainPath), Text(serviceName), Text(key), value, access);
}

Status cGetKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                        char** password, std::uint32_t* len) {
  std::string value;
  Status s = FindGenericPassword(Text(keychainPath), Text(serviceName), Text(key), &value);
  if (s != kSuccess) return s;
  if (value.size() > std::numeric_limits<std::uint32_t>::max()) return kParamError;
  char* buf = CopyOut(value);
  if (buf == nullptr) return kAllocateFailed;
  *password = buf;
  *len = static_cast<std::uint32_t>(value.size());
  return kSuccess;
}

Status cRemoveKeychainItem(const char* keychainPath, const char* serviceName, const char* key) {
  return DeleteGenericPassword(Text(keychainPath), Text(serviceName), Text(key));
}

Status cGetErrorMessageString(Status statuscode, char** error_str, std::uint32_t* len) {
  std::string message = ErrorMessage(statuscode);
  char* buf = CopyOut(message);
  if (buf == nullptr) return kAllocateFailed;
  *error_str = buf;
  *len = static_cast<std::uint32_t>(message.size());
  return kSuccess;
}

}  // namespace keychain
