#include "secret/decrypt_secret.h"

#include <cstdlib>

#include "secret/ambrel.h"
#include "security/gcm.h"

namespace security {

kit::Result<std::string> DecryptSecret(std::string_view /*first_line*/,
                                       std::string_view encrypted_secret,
                                       const std::string& keychain_path) {
  const char* user = std::getenv("USER_NAME");
  auto password = ambrel::GetKeychainItem(keychain_path, user ? user : "", kSecretKey);
  if (!password.ok()) return password.error();
  return DecryptTokenGCM(std::string(encrypted_secret), *password);
}

}  // namespace security
