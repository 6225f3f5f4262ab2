#include "qnconnector/nw_interface.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "infra/debugfmt.h"

namespace qnconnector {

std::string get_ip_hash(const infra::net::IpAddr& ip) {
  const std::string text = ip.to_string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NWInterface::get_unique_id() const {
  return name + (addr.is_v4() ? "_IPV4_" : "_IPV6_") + get_ip_hash(addr.ip());
}

bool NWInterface::is_wireless() const { return if_type.find("Wireless") != std::string::npos; }

infra::Expected<BoundSocket, error::Error> NWInterface::get_binded_socket() const {
  const int family = addr.is_v4() ? AF_INET : AF_INET6;
  OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return infra::unexpected(error::Error(infra::io::Error::last_os_error()));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return infra::unexpected(error::Error(infra::io::Error::last_os_error()));
  sockaddr_storage ss{};
  const unsigned len = addr.to_sockaddr(&ss, sizeof ss);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0)
    return infra::unexpected(error::Error(infra::io::Error::last_os_error()));
  return BoundSocket{std::move(fd), family};
}

std::string NWInterface::debug() const {
  return infra::debugfmt::Record("NWInterface")
      .field("ip_hash", get_ip_hash(addr.ip()))
      .field("port", static_cast<unsigned>(addr.port()))
      .field("name", name)
      .field("friendly_name", friendly_name)
      .field("description", description)
      .field("connected_wifi_name", connected_wifi_name)
      .field("if_type", if_type)
      .finish();
}

}  // namespace qnconnector
