// File bytes into the restore checkpoint loader: never a crash, never an allocation beyond
// the input, and whatever loads saves back to bytes that load to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "syncer/rst/restore_ckpt_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace syncer::rst::restore_ckpt;
  auto c = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!c) return 0;
  auto again = decode(encode(*c));
  if (!again || !(*again == *c)) std::abort();
  return 0;
}
