// Process-wide settings the service takes from its host at start.
#pragma once

#include <string>

namespace platform {

// How many processor threads may run the service's work at once; worker
// pools size themselves by it. Starts at the processor count.
int MaxProcs();
// A number below 1 leaves the limit unchanged.
void SetMaxProcs(int n);

// Environment variable naming the keychain file that holds the password of
// the service secret.
inline constexpr char kKeychainPathEnv[] = "HALVO_KEYCHAIN_PATH";

// The keychain file holding the service secret's password item: the
// variable's value when set and not empty, else "System.keychain" in the
// folder ".halvo" of the home folder of the user running the service.
std::string SystemKeychainPath();

}  // namespace platform
