#include "qnspec/bag_header_entry.h"

#include "qnspec/record_codec.h"

namespace qnspec::bag_header_entry {

QNSPEC_DEFINE_READERS(BagHeaderEntry)
QNSPEC_DEFINE_WRITERS(BagHeaderEntry)

Decoded<std::vector<BagHeaderEntry>> BagHeaderEntry::read_list_msgpack(std::string_view body) {
  return wire::read_msgpack_value<std::vector<BagHeaderEntry>>(body);
}

}  // namespace qnspec::bag_header_entry
