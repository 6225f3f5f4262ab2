#pragma once
// A running whole-object checksum that the service feeds through the engine. The
// hashing state arrives with the checksum handlers; until then the object only
// knows its algorithm.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace syncer::checksum {

enum class Algorithm : uint8_t { Sha1, Sha256 };

// Exactly "SHA-1" or "SHA-256"; anything else is no algorithm.
inline std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  if (name == "SHA-1") return Algorithm::Sha1;
  if (name == "SHA-256") return Algorithm::Sha256;
  return std::nullopt;
}

class ChecksumObj {
 public:
  // An object for an unknown name still exists, so that the caller gets a handle,
  // but every command on it is refused.
  static std::shared_ptr<ChecksumObj> new_(std::string_view name) {
    return std::shared_ptr<ChecksumObj>(new ChecksumObj(algorithm_from_name(name)));
  }
  const std::optional<Algorithm>& algorithm() const { return algo_; }

 private:
  explicit ChecksumObj(std::optional<Algorithm> a) : algo_(a) {}
  std::optional<Algorithm> algo_;
};

}  // namespace syncer::checksum
