#pragma once
// A running whole-object checksum that the service feeds through the engine: SHA-1 or
// SHA-256 by name, each buffer hashed on the CPU pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/digest.h"
#include "infra/expected.h"
#include "infra/sync/semaphore.h"
#include "syncer/error.h"

namespace syncer::context {
class Context;
}

namespace syncer::checksum {

enum class Algorithm : uint8_t { Sha1, Sha256 };

// Exactly "SHA-1" or "SHA-256"; anything else is no algorithm.
inline std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  if (name == "SHA-1") return Algorithm::Sha1;
  if (name == "SHA-256") return Algorithm::Sha256;
  return std::nullopt;
}

// The digest state of one algorithm.
class HashObj {
 public:
  explicit HashObj(Algorithm a)
      : stream_(a == Algorithm::Sha256 ? infra::digest::Algo::Sha256 : infra::digest::Algo::Sha1) {}
  // A null address is no data.
  void update_buf(const uint8_t* p, uint64_t len) { stream_.update(p, p ? len : 0); }
  // From a copy of the state; the state stays.
  std::vector<uint8_t> finish() const { return stream_.finish(); }

 private:
  infra::digest::Stream stream_;
};

class ChecksumObj {
 public:
  // An object for an unknown name still exists, so that the caller gets a handle,
  // but every command on it is refused.
  static std::shared_ptr<ChecksumObj> new_(std::string_view name) {
    return std::shared_ptr<ChecksumObj>(new ChecksumObj(algorithm_from_name(name)));
  }
  const std::optional<Algorithm>& algorithm() const { return algo_; }

  // Adds len bytes at p (read in place, on the CPU pool). The lock is held from taking
  // the state out until it is stored back, so overlapping updates wait for each other
  // instead of one dropping the other's data. A job that never answers leaves the
  // state as it was and fails the update. REQUIRES: an algorithm.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> write(const context::Context& ctx, const uint8_t* p, uint64_t len);
  // The digest of what was fed. REQUIRES: an algorithm.
  boost::asio::awaitable<std::vector<uint8_t>> finish();

 private:
  explicit ChecksumObj(std::optional<Algorithm> a) : algo_(a) {
    if (a) state_.emplace(*a);
  }
  std::optional<Algorithm> algo_;
  infra::sync::Semaphore lock_{1};
  std::optional<HashObj> state_;
};

}  // namespace syncer::checksum
