// Proxy target parsing on arbitrary text: never a crash; a parsed target prints to a
// text that parses again.
#include <cstdint>
#include <cstdlib>

#include "qnproxy/target_addr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = qnproxy::TargetAddr::from_str(text);
  if (!t) {
    if (t.error().kind() != qnproxy::error::Error::Kind::InvalidTarget || *t.error().text() != text) std::abort();
    return 0;
  }
  (void)t->debug();
  (void)t->host_port();
  auto again = qnproxy::TargetAddr::from_str(t->to_string());
  if (!again) std::abort();
  return 0;
}
