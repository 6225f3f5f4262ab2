// One entry of a bag header: where one block's compressed bytes lie in the bag. The bag builder
// writes entries positionally; the block download reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnspec/record.h"

namespace qnspec::bag_header_entry {

struct BagHeaderEntry {
  std::string block_id;     // also the block's handle id inside the bag
  std::uint32_t offset = 0; // from the first byte after the header
  std::uint32_t csize = 0;  // compressed bytes

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BagHeaderEntry", required<&BagHeaderEntry::block_id>("blockID", "block_id"),
                  required<&BagHeaderEntry::offset>("offset", "offset"),
                  required<&BagHeaderEntry::csize>("csize", "csize"));
  }
  QNSPEC_WIRE_READERS(BagHeaderEntry);
  QNSPEC_WIRE_WRITERS(BagHeaderEntry);
  // A bag header body: an array of entries; bytes after the array are not read.
  static ::qnspec::Decoded<std::vector<BagHeaderEntry>> read_list_msgpack(std::string_view body);

  std::string get_handle_id() const { return block_id; }

  bool operator==(const BagHeaderEntry&) const = default;
};

}  // namespace qnspec::bag_header_entry
