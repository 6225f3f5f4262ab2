#pragma once
// SOCKS5 messages (RFC 1928, 1929, 1961) as bytes: builders for what the client sends
// and checks for what the proxy answers. No I/O here; the client reads exactly the
// lengths these functions name, so nothing past a message is consumed.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "infra/expected.h"
#include "socks/error.h"
#include "socks/target_addr.h"

namespace socks::wire {

using Bytes = std::vector<uint8_t>;

enum class AuthKind { None, Password, Gssapi, GssapiOrPassword };

inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodGssapi = 0x01;
inline constexpr uint8_t kMethodPassword = 0x02;
inline constexpr uint8_t kMethodNoAcceptable = 0xFF;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr size_t kMaxGssapiToken = 65534;

// 05 01 00 / 05 02 00 02 / 05 02 00 01 / 05 03 00 01 02.
Bytes greeting(AuthKind kind);
// The selected method of a 2-byte choice; InvalidResponseVersion unless byte 0 is 5.
infra::Expected<uint8_t, Error> method_choice(std::span<const uint8_t, 2> reply);
// Both lengths must be 1..255 (checked by the caller first).
Bytes password_request(std::string_view user, std::string_view password);
// 2-byte reply: version 1, status 0.
infra::Status<Error> password_reply(std::span<const uint8_t, 2> reply);
// 05 cmd 00 atyp addr port.
Bytes connect_request(uint8_t cmd, const TargetAddr& target);

// What follows the 4-byte reply header: the address type, checked in the order
// version, reserved byte, reply code, address type.
infra::Expected<uint8_t, Error> reply_header(std::span<const uint8_t, 4> header);
// Bytes still to read for an address type: IPv4 6, IPv6 18; for a name the caller
// first reads its 1-byte length n, then n + 2.
size_t reply_tail_len(uint8_t atyp, uint8_t name_len = 0);
// The bound address from the bytes after the header (for a name: the length byte,
// the name and the port). A name that is not UTF-8 is InvalidTargetAddress.
infra::Expected<TargetAddr, Error> bound_addr(uint8_t atyp, std::span<const uint8_t> tail);

// 01 type len token; InvalidAuthValues(too_large_text) above 65534 bytes.
infra::Expected<Bytes, Error> gssapi_message(uint8_t type, std::span<const uint8_t> token,
                                             std::string_view too_large_text);
inline uint16_t be16(std::span<const uint8_t, 2> b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

}  // namespace socks::wire
