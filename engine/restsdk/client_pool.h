#pragma once
// The list of interface-bound HTTP clients that a REST client or an object-storage client
// hands out in rotation. The lock guards only list operations; no network work happens
// under it. The interface refresh replaces the list through the same lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "infra/expected.h"
#include "qnconnector/client/client.h"
#include "restsdk/error.h"
#include "restsdk/restclient_params.h"

namespace restsdk::restclient {

class ClientPool {
 public:
  using ClientPtr = std::shared_ptr<qnconnector::client::Client>;

  // Builds the unbound clients of `builder` (client_count of them). A count of 0 is refused
  // with Unknown: the rotation has no answer on an empty list. A filter needs the interface
  // refresh, which is not part of this build: refused with Unknown as well.
  static infra::Expected<std::unique_ptr<ClientPool>, error::Error> build(
      qnconnector::client::Builder builder, const RestClientParams& params, std::string_view label);

  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // The next client of the rotation (fetch-and-add, modulo the list's length).
  ClientPtr select_client() const;
  // The three traffic totals summed over the list.
  qnconnector::client::HttpStats http_stats() const;
  // Rotation position: how many clients were handed out so far.
  uint64_t rotation() const { return next_client_.load(std::memory_order_relaxed); }
  size_t size() const;
  // The builder the clients came from (and replacements will come from).
  const qnconnector::client::Builder& builder() const { return builder_; }

 private:
  ClientPool(qnconnector::client::Builder b, std::vector<ClientPtr> clients)
      : builder_(std::move(b)), clients_(std::move(clients)) {}

  qnconnector::client::Builder builder_;
  mutable std::atomic<uint64_t> next_client_{0};
  mutable std::mutex mu_;
  std::vector<ClientPtr> clients_;  // never empty
};

}  // namespace restsdk::restclient
