// The service's side of the keychain read: the item holding the password of
// the service secret.
#pragma once

#include <cstdint>
#include <string>

#include "kit/result.h"

namespace ambrel {

// Service name of every item the desktop client stores for the service.
inline constexpr char kServiceName[] = "com.zorvik.Halvo";

// The data of the generic-password item of account "<key> (<user>)".
kit::Result<std::string> GetKeychainItem(const std::string& keychain_path, const std::string& user,
                                         const std::string& key);

// The keychain's message text for a status code.
kit::Result<std::string> GetErrorMessage(std::int32_t status);

}  // namespace ambrel
