// SOCKS5 replies and GSSAPI frames from an arbitrary proxy: never a crash. The input
// is read the way the client reads it: fixed-size parts, then the lengths they name.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "socks/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace socks::wire;
  std::span<const uint8_t> in(data, size);
  if (in.size() >= 2) {
    (void)method_choice(in.first<2>());
    (void)password_reply(in.first<2>());
    (void)be16(in.first<2>());
  }
  if (in.size() >= 4) {
    auto atyp = reply_header(in.first<4>());
    auto rest = in.subspan(4);
    if (atyp) {
      size_t need = *atyp == 0x03 ? (rest.empty() ? 1 : 1 + reply_tail_len(0x03, rest[0])) : reply_tail_len(*atyp);
      if (rest.size() >= need) {
        auto bound = bound_addr(*atyp, rest.first(need));
        if (bound) (void)bound->debug();
      }
    }
    // Also any address type with any tail.
    (void)bound_addr(in[3], rest);
  }
  auto msg = gssapi_message(0x01, in, "GSSAPI token too large");
  if (msg && msg->size() != in.size() + 4) std::abort();
  if (!msg && in.size() <= kMaxGssapiToken) std::abort();
  return 0;
}
