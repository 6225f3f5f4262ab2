// SOCKS target conversion on arbitrary text: never a crash; failures carry one of the
// fixed texts; names stay within 255 bytes.
#include <cstdint>
#include <cstdlib>

#include "socks/target_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = socks::into_target_addr(text);
  if (!t) {
    const auto& e = t.error();
    if (e.kind() != socks::Error::Kind::InvalidTargetAddress ||
        (e.text() != socks::text::kInvalidAddressFormat && e.text() != socks::text::kOverlongDomain))
      std::abort();
    return 0;
  }
  if (!t->is_ip() && t->domain().name.size() > 255) std::abort();
  (void)t->debug();
  return 0;
}
