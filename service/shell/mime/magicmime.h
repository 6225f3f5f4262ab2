// libmagic instances and the pool that hands them out, one detection at a
// time per instance.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "kit/result.h"

namespace magicmime::types {

// One libmagic handle.
class MagicMIME {
 public:
  virtual ~MagicMIME() = default;
  // Closes the handle once; waits for a detection in flight.
  virtual kit::Error Close() = 0;
  virtual kit::Result<std::string> FromBuffer(std::string_view buf) = 0;
  virtual kit::Error Init(const std::string& libPath, const std::string& dbPath, int flags) = 0;
};

class MagicMimePool {
 public:
  virtual ~MagicMimePool() = default;
  virtual void Close() = 0;
  // Waits until an instance is free.
  virtual std::shared_ptr<MagicMIME> GetMagicMime() = 0;
  virtual void ReleaseMagicMime(std::shared_ptr<MagicMIME> m) = 0;
};

}  // namespace magicmime::types

namespace magicmime {

// libmagic's flag for the bare MIME type.
inline constexpr int kMagicMimeType = 16;
inline constexpr const char* kMagicDBFile = "magic.mgc";

// One instance initialised with kMagicMimeType and "<dbPath>/magic.mgc".
kit::Result<std::shared_ptr<types::MagicMIME>> GetMagicMimeLib(const std::string& libPath, const std::string& dbPath);

// size instances; a pool nobody closes is closed when its last user lets go.
kit::Result<std::shared_ptr<types::MagicMimePool>> NewMagicPool(int size, const std::string& libPath,
                                                                 const std::string& dbPath);

}  // namespace magicmime
