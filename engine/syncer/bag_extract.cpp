#include "syncer/bag_extract.h"

#include <string>

#include "infra/logger.h"
#include "qnspec/bag_header_entry.h"

namespace syncer::bag_extract {
namespace {
constexpr std::string_view kTarget = "syncer::bag_extract";
constexpr uint64_t kPrefix = 9;
}  // namespace

infra::Expected<std::pair<uint64_t, uint64_t>, error::Error> get_block_offsets_in_bag(std::span<const uint8_t> bag,
                                                                                      std::string_view handle_id) {
  const uint64_t buflen = bag.size();
  if (buflen < kPrefix) {
    const char* msg = "Bag buffer too short to contain a valid bag header prefix.";
    VLOG_ERROR(kTarget).field("op", "parse_bag_header").field("buflen", buflen).field("msg", msg);
    return infra::unexpected(error::Error::unknown(msg));
  }
  uint64_t h = 0;
  for (size_t i = 1; i < kPrefix; ++i) h = (h << 8) | bag[i];
  // Compared without adding, so no H wraps the test.
  if (h > buflen - kPrefix) {
    const char* msg = "Bag buffer too short to contain the marshalled header body.";
    VLOG_ERROR(kTarget)
        .field("op", "parse_bag_header")
        .field("buflen", buflen)
        .field("header_body_len", h)
        .field("msg", msg);
    return infra::unexpected(error::Error::unknown(msg));
  }
  const uint64_t body_end = kPrefix + h;
  const std::string_view header(reinterpret_cast<const char*>(bag.data() + kPrefix), static_cast<size_t>(h));
  auto entries = qnspec::bag_header_entry::BagHeaderEntry::read_list_msgpack(header);
  if (!entries) {
    const std::string msg = "Failed to unmarshall bag header: " + entries.error().message;
    VLOG_ERROR(kTarget).field("op", "parse_bag_header").field("msg", msg);
    return infra::unexpected(error::Error::unknown(msg));
  }
  for (const auto& e : entries.value()) {
    if (e.block_id != handle_id) continue;
    // offset and csize are 32-bit and body_end is at most the buffer's length: no wrap.
    const uint64_t start = body_end + e.offset;
    const uint64_t end = start + e.csize;
    if (end > buflen) {
      const char* msg = "Bag header entry offset/size exceeds bag buffer length.";
      VLOG_ERROR(kTarget)
          .field("op", "get_block_offsets_in_bag")
          .field("handle_id", handle_id)
          .field("start", start)
          .field("end", end)
          .field("buflen", buflen)
          .field("msg", msg);
      return infra::unexpected(error::Error::unknown(msg));
    }
    return std::pair{start, end};
  }
  const char* msg = "Given handle_id doesn't exist in bag header.";
  VLOG_ERROR(kTarget).field("op", "get_block_offsets_in_bag").field("handle_id", handle_id).field("msg", msg);
  return infra::unexpected(error::Error::unknown(msg));
}

}  // namespace syncer::bag_extract
