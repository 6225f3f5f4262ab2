// The native keychain functions shared by the `ambrel` extension module and
// the service. Path, service and account are zero-terminated texts; item
// values travel with an explicit length so that zero bytes survive.
// Buffers handed out are allocated with malloc and released by the caller
// with free.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keychain/keychain.h"

namespace keychain {

// The access object every item added through cStoreKeychainItem carries.
inline constexpr char kAccessDescription[] = "Halvo password";
inline constexpr std::array<const char*, 5> kTrustedApplications = {
    "/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoDecommission",
    "/Applications/Zorvik Halvo.app/Contents/MacOS/Halvo",
    "/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoUpgrade",
    "/Applications/Zorvik Halvo.app/Contents/MacOS/HalvoUpgradeDaemon",
    "/Applications/Zorvik Halvo.app/Contents/Resources/pramvel.app/Contents/MacOS/pramvel",
};

// Makes an access object; kSuccess, or kAccessCreateFailed when the
// description is missing or the list is empty or holds a non-absolute path.
Status create_access(const char* description, const std::vector<std::string>& trusted_apps,
                     Access* access);

// Replaces the value of an existing item (a null password stores an empty value).
Status cUpdateKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                           const char* password, std::uint32_t password_len);

// Adds a new item with the access list above to the keychain at keychainPath.
Status cStoreKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                          const char* password, std::uint32_t password_len);

// Reads an item's value into a new buffer of exactly *len bytes (never null
// on success, no terminator added). On failure the outputs are untouched.
Status cGetKeychainItem(const char* keychainPath, const char* serviceName, const char* key,
                        char** password, std::uint32_t* len);

// Deletes an item; a null or empty key looks for the empty account.
Status cRemoveKeychainItem(const char* keychainPath, const char* serviceName, const char* key);

// The message of a status as a new zero-terminated buffer; *len excludes the
// terminator. Always returns kSuccess (kAllocateFailed only when out of memory).
Status cGetErrorMessageString(Status statuscode, char** error_str, std::uint32_t* len);

}  // namespace keychain
