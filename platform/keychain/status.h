// Status codes of the keychain layer: the Security framework's signed 32-bit
// status values, so callers and scripts see the numbers they would on macOS.
#pragma once

#include <cstdint>
#include <string>

namespace keychain {

using Status = std::int32_t;

// X(name, value, message): the one table of codes and their messages.
#define KEYCHAIN_STATUS_TABLE(X)                                                         \
  X(kSuccess, 0, "No error.")                                                            \
  X(kAccessCreateFailed, 1, "The access object for the item could not be created.")     \
  X(kIOError, -36, "An I/O error occurred while reading or writing the keychain file.") \
  X(kParamError, -50, "One or more parameters passed to a function were not valid.")    \
  X(kUnsafeLocation, -61,                                                                \
    "The keychain file or its folder can be written by other users.")                   \
  X(kAllocateFailed, -108, "Failed to allocate memory.")                                 \
  X(kNoSuchKeychain, -25294, "The specified keychain could not be found.")               \
  X(kInvalidKeychain, -25295, "The specified keychain is not a valid keychain file.")    \
  X(kDuplicateItem, -25299, "The specified item already exists in the keychain.")        \
  X(kItemNotFound, -25300, "The specified item could not be found in the keychain.")

#define KEYCHAIN_STATUS_CONSTANT(name, value, message) inline constexpr Status name = value;
KEYCHAIN_STATUS_TABLE(KEYCHAIN_STATUS_CONSTANT)
#undef KEYCHAIN_STATUS_CONSTANT

// The message of a status; a status outside the table gets
// "Unknown keychain status <n>." so that every code has some text.
std::string ErrorMessage(Status status);

}  // namespace keychain
