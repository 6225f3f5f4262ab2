#pragma once
// The system's network-interface list behind one interface: a Linux implementation
// (getifaddrs, if_nametoindex, sysfs and the kernel's route tables) and a table-driven
// fake for tests. Flags use the BSD values the interface filter reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infra/expected.h"
#include "infra/io_error.h"
#include "infra/net_addr.h"

namespace engine_platform::netif {

// BSD interface flags; only these six are reported.
inline constexpr uint32_t kFlagUp = 0x1;
inline constexpr uint32_t kFlagBroadcast = 0x2;
inline constexpr uint32_t kFlagLoopback = 0x8;
inline constexpr uint32_t kFlagPointToPoint = 0x10;
inline constexpr uint32_t kFlagRunning = 0x40;
inline constexpr uint32_t kFlagMulticast = 0x8000;

// Linux ifa_flags to the BSD values above, bit by bit by name (IFF_MULTICAST 0x1000
// becomes 0x8000; Linux's own 0x8000, IFF_DYNAMIC, is dropped).
uint32_t bsd_flags_from_linux(unsigned linux_flags);

struct IfAddr {
  infra::net::IpAddr ip;
  uint8_t prefix_len = 0;
  bool operator==(const IfAddr&) const = default;
};

struct InterfaceInfo {
  uint32_t index = 0;
  std::string name;
  std::optional<std::string> friendly_name;  // none on Linux
  std::optional<std::string> description;    // none on Linux
  std::string type_name;                     // "Wireless 802.11", "Ethernet", "Loopback", ...
  uint32_t flags = 0;                        // BSD values
  std::vector<IfAddr> ipv4;
  std::vector<IfAddr> ipv6;
  bool is_default = false;   // carries a default route
  bool is_physical = false;  // backed by a device
};

class InterfaceEnumerator {
 public:
  virtual ~InterfaceEnumerator() = default;
  // Interfaces in index order.
  virtual infra::Expected<std::vector<InterfaceInfo>, infra::io::Error> list() = 0;
};

// Reads the calling thread's network namespace.
class LinuxInterfaceEnumerator : public InterfaceEnumerator {
 public:
  explicit LinuxInterfaceEnumerator(std::string sysfs_net = "/sys/class/net", std::string proc_net = "/proc/net")
      : sysfs_net_(std::move(sysfs_net)), proc_net_(std::move(proc_net)) {}
  infra::Expected<std::vector<InterfaceInfo>, infra::io::Error> list() override;

 private:
  std::string sysfs_net_;
  std::string proc_net_;
};

// Returns the rows it was given (or the error).
class FakeInterfaceEnumerator : public InterfaceEnumerator {
 public:
  explicit FakeInterfaceEnumerator(std::vector<InterfaceInfo> rows) : rows_(std::move(rows)) {}
  void set_rows(std::vector<InterfaceInfo> rows) { rows_ = std::move(rows); }
  void fail_with(std::optional<infra::io::Error> e) { error_ = std::move(e); }
  infra::Expected<std::vector<InterfaceInfo>, infra::io::Error> list() override {
    if (error_) return infra::unexpected(*error_);
    return rows_;
  }

 private:
  std::vector<InterfaceInfo> rows_;
  std::optional<infra::io::Error> error_;
};

// The process's enumerator: Linux unless a test replaced it.
std::shared_ptr<InterfaceEnumerator> enumerator();
void set_enumerator(std::shared_ptr<InterfaceEnumerator> e);

}  // namespace engine_platform::netif
