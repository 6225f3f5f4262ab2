// Reads the service secret: the password is the keychain item the desktop
// client stored for this user, the secret arrives sealed under it.
#pragma once

#include <string>
#include <string_view>

#include "kit/result.h"

namespace security {

// The keychain holding the item.
inline constexpr char kSystemKeychainPath[] = "/Library/Keychains/System.keychain";
// Account key word; the account is "DATAPLANE_SECRET (<USER_NAME>)".
inline constexpr char kSecretKey[] = "DATAPLANE_SECRET";

// Opens `encrypted_secret` (a GCM token) with the keychain item of the user
// named by USER_NAME. `first_line` is accepted and not used.
kit::Result<std::string> DecryptSecret(std::string_view first_line,
                                       std::string_view encrypted_secret,
                                       const std::string& keychain_path = kSystemKeychainPath);

}  // namespace security
