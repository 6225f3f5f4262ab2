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

namespace restsdk::nwrefresh_utils {
struct ClientList;
class NWRefreshInterfaces;
}  // namespace restsdk::nwrefresh_utils

namespace restsdk::restclient {

class ClientPool {
 public:
  using ClientPtr = std::shared_ptr<qnconnector::client::Client>;

  // Builds the clients of `builder` (client_count of them): unbound without a network
  // filter, else on the interface the refresh chooses (its error returned unchanged). A
  // count of 0 is refused with Unknown: the rotation has no answer on an empty list.
  // REQUIRES: not called on a runtime worker when params carry a filter.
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
  // With a network filter: hands the failure to the interface refresh (label "meta" or
  // "data"), which may move the pool to another interface. Without one: nothing.
  void report_error(const error::Error& err, std::string uniq_id, std::string_view label, uint64_t seq_id) const;
  // The refresh, when the pool has a network filter.
  const nwrefresh_utils::NWRefreshInterfaces* nw_refresh() const { return refresh_.get(); }

 private:
  ClientPool(qnconnector::client::Builder b, std::vector<ClientPtr> clients,
             std::shared_ptr<const nwrefresh_utils::NWRefreshInterfaces> refresh);

  qnconnector::client::Builder builder_;
  mutable std::atomic<uint64_t> next_client_{0};
  std::shared_ptr<nwrefresh_utils::ClientList> list_;  // never empty; shared with running reports
  std::shared_ptr<const nwrefresh_utils::NWRefreshInterfaces> refresh_;  // null without a filter
};

}  // namespace restsdk::restclient
