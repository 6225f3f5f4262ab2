#pragma once
// The interface refresh of a client pool with a network filter: lists the system's
// interfaces, reads the Wi-Fi network of wireless ones, applies the filter, picks the
// first address that binds, builds the pool's clients on it, and moves the pool to
// another interface when a call shows the one in use to be unusable.
//
// The listing, the client builds and the bind tries run on the runtime's blocking pool;
// each SSID read runs on a detached thread of its own, awaited under its time-out. No
// runtime worker blocks. Without a runtime (a pool built off it) they run on the caller.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "infra/expected.h"
#include "qnconnector/client/client.h"
#include "qnconnector/nw_interface.h"
#include "restsdk/error.h"
#include "restsdk/network_filter.h"
#include "restsdk/nwrefresh_utils.h"

namespace restsdk::nwrefresh_utils {

using ClientPtr = std::shared_ptr<qnconnector::client::Client>;

// A pool's client list with its lock. Held by shared ownership so that a report still
// running keeps it alive after its pool is gone.
struct ClientList {
  std::mutex mu;
  std::vector<ClientPtr> clients;  // never empty once the pool is built
};

// Process-wide: set by the first SSID read that times out, never reset (tests aside).
extern std::atomic<bool> SSID_DETECTION_DISABLED;
// Process-wide: the first listing of the process logs at INFO, later ones at DEBUG.
extern std::atomic<bool> NETDEV_DUMPED_AT_INFO;

struct MacosVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  bool operator==(const MacosVersion&) const = default;
};
// "14.6.1" -> 14.6; each part an unsigned decimal (leading "+" allowed) fitting 32 bits,
// otherwise 0; the patch level ignored.
MacosVersion parse_product_version(std::string_view text);
// MACOS_VERSION: read once from the version source; concurrent first callers wait for
// that one read. A failed read gives 0.0.
MacosVersion macos_version();

// The INFO/DEBUG dump of one listed interface; addresses only as digests.
std::string netdev_dump(const engine_platform::netif::InterfaceInfo& i);

// The type name holds "Wireless" or "802.11" (case-sensitive).
bool is_wifi_interface(const engine_platform::netif::InterfaceInfo& i);

class NWRefreshInterfaces {
 public:
  // The filter's empty entries are handled as take_over_filter says.
  NWRefreshInterfaces(NetworkFilterParams filter, qnconnector::client::Builder builder);
  NWRefreshInterfaces(const NWRefreshInterfaces&) = delete;
  NWRefreshInterfaces& operator=(const NWRefreshInterfaces&) = delete;

  // The first bindable candidate admitted by the filter and not in the tried list.
  boost::asio::awaitable<infra::Expected<qnconnector::NWInterface, error::Error>> fetch_new_interface(
      uint64_t seq_id) const;
  // client_count clients bound to a freshly chosen interface.
  boost::asio::awaitable<infra::Expected<std::vector<ClientPtr>, error::Error>> get_client_pool(uint64_t seq_id) const;
  // get_client_pool for a pool built outside the runtime: runs it to its end on this
  // thread. REQUIRES: not called on a runtime worker.
  infra::Expected<std::vector<ClientPtr>, error::Error> get_client_pool_blocking(uint64_t seq_id) const;
  // New clients in place of the list's; the old ones' byte totals go to the first new one.
  // A failure leaves the list as it was.
  boost::asio::awaitable<infra::Expected<infra::Unit, error::Error>> replace_clients(ClientList& list,
                                                                                    uint64_t seq_id) const;
  // Moves the pool off `uniq_id` when `err` shows that interface unusable; of several
  // reports for one interface only the first replaces. Never fails: outcomes are logged.
  boost::asio::awaitable<void> report_error_for_interface(error::Error err, std::string uniq_id,
                                                          std::shared_ptr<ClientList> list, std::string label,
                                                          uint64_t seq_id) const;

  // The SSID of `name`, empty when none or unknown. Waits at most `timeout_ms` (0: 30000)
  // for a reader thread; a time-out switches detection off for the process.
  static boost::asio::awaitable<std::string> get_connected_wifi_name_with_timeout(std::string name,
                                                                                  uint32_t timeout_ms,
                                                                                  uint64_t seq_id);
  // The reader itself (runs on the reader thread): networksetup up to version 14, the
  // Wi-Fi client from 15 on. Never fails; SSID bytes decode as UTF-8 with U+FFFD.
  static std::string get_connected_wifi_name(std::string name);

  const NetworkFilterParams& filter() const { return filter_; }
  // A copy of the tried list.
  std::set<std::string> tried_list() const;

 private:
  NetworkFilterParams filter_;
  qnconnector::client::Builder builder_;
  mutable std::mutex tried_mu_;
  mutable std::set<std::string> tried_list_;
};

// For a pool whose report_error is a plain call: runs the report as a task of the
// process's runtime and returns at once (the task keeps the refresh and the list alive);
// without a runtime, runs it to its end on this thread. The next selection after a report
// may still get a client of the failed interface; its own failure then finds the interface
// in the tried list and changes nothing.
void start_report_error_for_interface(std::shared_ptr<const NWRefreshInterfaces> refresh, error::Error err,
                                      std::string uniq_id, std::shared_ptr<ClientList> list, std::string label,
                                      uint64_t seq_id);

namespace testing_ {
// Puts the process-wide values back to their start (SSID detection on, version unread,
// no listing dumped yet). For tests only.
void reset_process_state();
}  // namespace testing_

}  // namespace restsdk::nwrefresh_utils
