#include "qnspec/bag_header_entry.h"

#include "qnspec/record_codec.h"

namespace qnspec::bag_header_entry {

QNSPEC_DEFINE_READERS(BagHeaderEntry)
QNSPEC_DEFINE_WRITERS(BagHeaderEntry)

}  // namespace qnspec::bag_header_entry
