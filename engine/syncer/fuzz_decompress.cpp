// Block decoding on arbitrary stored bytes: never a crash, never a write past the destination.
// The first byte picks the compression name, the next two the destination size.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "syncer/blockio_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* const kNames[] = {"ZStd", "ZLib", "None", "LZ4"};
  const char* name = kNames[data[0] % 4];
  const size_t dest_len = (size_t{data[1]} << 8 | data[2]) * 4;
  std::vector<std::uint8_t> dest(dest_len);
  const std::span<const std::uint8_t> stored(data + 3, size - 3);
  (void)syncer::blockio::decompress_inner(stored, name, std::span<std::uint8_t>(dest));
  return 0;
}
