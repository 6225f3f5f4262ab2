// libFuzzer target: listing and token answers from the network must be
// refused cleanly, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "azuredl/blobclient.h"
#include "azuredl/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)azuredl::ParseListPage(in, "p/");
  (void)azuredl::ParseTokenAnswer(in);
  return 0;
}
