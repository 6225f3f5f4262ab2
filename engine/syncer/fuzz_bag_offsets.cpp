// Bag header reading on arbitrary bytes: never a crash; a found range lies inside the bag.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "syncer/bag_extract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte's length of handle id, taken from the end of the input.
  const size_t id_len = std::min<size_t>(data[0] % 8, size - 1);
  const std::string_view id(reinterpret_cast<const char*>(data + size - id_len), id_len);
  const std::span<const std::uint8_t> bag(data + 1, size - 1 - id_len);
  auto r = syncer::bag_extract::get_block_offsets_in_bag(bag, id);
  if (r && (r->first > r->second || r->second > bag.size())) std::abort();
  return 0;
}
