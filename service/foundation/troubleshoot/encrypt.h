// Encryption of profile files in place. The format is the profile reader's:
//   u64 LE plaintext length | u64 LE 65536 | 16-byte IV |
//   AES-256-CBC(key = SHA-256(password)) of the plaintext padded with blanks
//   to a multiple of 16.
// It keeps profiles from casual reading and nothing more: the password is
// built from a fixed word and values the desktop client knows.
#pragma once

#include <string>

#include "kit/error.h"

namespace utils {

inline constexpr size_t kProfilePieceSize = 65536;

// Streams the file piece by piece into a temporary sibling (created
// exclusively, never through a link) and renames it over the file; on
// failure the original stays as it was. A link at `path` is not followed.
kit::Error EncryptFileInPlace(const std::string& path, const std::string& password);

// Opens (creating or truncating) a profile file for writing without
// following a link at its name; mode 0666 before the umask. -1 and errno on
// failure.
int CreateProfileFile(const std::string& path);

}  // namespace utils
