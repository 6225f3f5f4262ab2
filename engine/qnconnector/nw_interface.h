#pragma once
// One usable address of one network interface: the unit every engine connection is
// bound to. The address appears outside the process only as its SHA-1 digest.

#include <optional>
#include <string>

#include "infra/expected.h"
#include "infra/net_addr.h"
#include "qnconnector/error.h"

namespace qnconnector {

// SHA-1 of the address's standard text (RFC 5952 for IPv6), 40 lower-case hex digits.
std::string get_ip_hash(const infra::net::IpAddr& ip);

// An owned socket descriptor; closed on destruction unless released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A bound, unconnected, non-blocking TCP socket and its family (AF_INET / AF_INET6).
struct BoundSocket {
  OwnedFd fd;
  int family = 0;
};

struct NWInterface {
  std::string name;                  // BSD name, e.g. en0
  std::string connected_wifi_name;   // SSID; empty when none or unknown
  std::string if_type;               // kind from the interface list; Wi-Fi kinds hold "Wireless"
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  infra::net::SocketAddr addr;       // the address to bind to (port 0)

  // name_IPV4_<hash> / name_IPV6_<hash>; port, flow information and scope do not enter it.
  std::string get_unique_id() const;
  // if_type holds "Wireless" (case-sensitive).
  bool is_wireless() const;
  // A non-blocking TCP socket of addr's family with SO_REUSEADDR, bound to addr.
  // A failure closes whatever was created and returns Error::IO.
  infra::Expected<BoundSocket, error::Error> get_binded_socket() const;
  // NWInterface { ip_hash: .., port: .., name: .., friendly_name: .., description: ..,
  // connected_wifi_name: .., if_type: .. }; never the address itself.
  std::string debug() const;
};

}  // namespace qnconnector
