// A file-backed keychain of generic-password items, standing in for the
// macOS keychain services on systems that do not have them.
//
// An item is keyed by (service, account); its password is kept as raw bytes
// (zero bytes included). Each item also keeps its access object: a
// description and the list of trusted applications. The list is stored with
// the item and reported back, but not enforced.
//
// Keychain file location rules, checked by every operation:
//   - the folder holding the file must exist (else kNoSuchKeychain) and must
//     not be writable by other users (else kUnsafeLocation);
//   - an existing file must be a regular file, not a symbolic link (else
//     kInvalidKeychain), and not writable by group or others (else
//     kUnsafeLocation);
//   - a missing file is an empty keychain: look-ups answer kItemNotFound and
//     the first add creates the file with mode 0600.
//
// File format (all integers unsigned 32-bit little-endian, every byte
// string is a length followed by that many bytes):
//   magic   "VKCH"
//   version 1
//   count   number of items
//   count × item:
//     service, account, password, access description,
//     trusted application count, then that many application paths
// The file ends right after the last item; anything else is kInvalidKeychain.
//
// Writes go to a temporary file in the same folder, are flushed with fsync
// and renamed over the keychain, so readers see the old or the new file and
// never a partial one. Writers of one keychain are serialised within the
// process by a mutex and across processes by flock on "<path>.lock".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keychain/status.h"

namespace keychain {

// Who may read an item without asking: kept with the item.
struct Access {
  std::string description;                // shown to the user by the platform
  std::vector<std::string> trusted_apps;  // absolute application paths, in order
};

struct Item {
  std::string service;
  std::string account;
  std::string password;  // raw bytes
  Access access;
};

// Looks an item up. On kSuccess fills whichever of password/access is non-null.
Status FindGenericPassword(std::string_view keychain_path, std::string_view service,
                           std::string_view account, std::string* password,
                           Access* access = nullptr);

// Replaces the password of an existing item; kItemNotFound when there is none.
Status ModifyGenericPassword(std::string_view keychain_path, std::string_view service,
                             std::string_view account, std::string_view password);

// Adds a new item, creating the keychain file when it does not exist yet;
// kDuplicateItem when an item with that service and account is already there.
Status AddGenericPassword(std::string_view keychain_path, std::string_view service,
                          std::string_view account, std::string_view password,
                          const Access& access);

// Deletes an item; kItemNotFound when there is none.
Status DeleteGenericPassword(std::string_view keychain_path, std::string_view service,
                             std::string_view account);

// All items of a keychain, in file order (a missing file gives none).
Status ListItems(std::string_view keychain_path, std::vector<Item>* items);

// The byte form of a keychain and its parser; exposed for tests and tools.
std::string EncodeKeychain(const std::vector<Item>& items);
Status DecodeKeychain(std::string_view bytes, std::vector<Item>* items);

}  // namespace keychain
