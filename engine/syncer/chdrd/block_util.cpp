#include "syncer/chdrd/block_util.h"

#include <string>

namespace syncer::chdrd::block_util {
namespace {

using Tag = error::ErrorKind::Tag;

error::Error bad_block(size_t index, const std::string& why) {
  return error::Error(
      error::ErrorKind(Tag::QuennarResponseError, "block " + std::to_string(index) + " of the range " + why));
}

struct Span {
  uint64_t from;
  uint64_t len;
};

}  // namespace

infra::Expected<infra::Unit, error::Error> get_data_chunk(std::vector<types::SharedBytes> blocks,
                                                          const types::ReqBlockInfo& range, uint64_t block_size,
                                                          infra::mem::CallerBuffer& dest, const std::string& path) {
  if (block_size == 0)
    return infra::unexpected(error::Error(error::ErrorKind(Tag::ReadSyncMethodNotSupported, "").path(path)));
  if (dest.remaining < range.size)
    return infra::unexpected(error::Error(error::ErrorKind(Tag::InvalidReadSize).counts(range.size).path(path)));
  if (range.size == 0) return infra::Unit{};
  // Each block's part: from the range's offset within the first block to the range's end
  // within the last; whole blocks between.
  const uint64_t head = range.offset % block_size;
  const uint64_t tail_mod = (range.offset % block_size + range.size % block_size) % block_size;
  const uint64_t tail = tail_mod == 0 ? block_size : tail_mod;
  std::vector<Span> spans;
  spans.reserve(blocks.size());
  uint64_t total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t from = i == 0 ? head : 0;
    const uint64_t to = i + 1 == blocks.size() ? tail : block_size;
    if (to <= from) return infra::unexpected(bad_block(i, "is empty"));
    if (!blocks[i]) return infra::unexpected(bad_block(i, "has no bytes"));
    if (blocks[i]->size() < to)
      return infra::unexpected(bad_block(i, "holds " + std::to_string(blocks[i]->size()) + " bytes, fewer than " +
                                                std::to_string(to)));
    spans.push_back({from, to - from});
    total += to - from;
  }
  if (total != range.size)
    return infra::unexpected(error::Error(error::ErrorKind(
        Tag::QuennarResponseError, "blocks hold " + std::to_string(total) + " bytes of a range of " +
                                       std::to_string(range.size))));
  for (size_t i = 0; i < blocks.size(); ++i) dest = dest.incr_cpy(blocks[i]->data() + spans[i].from, spans[i].len);
  return infra::Unit{};
}

}  // namespace syncer::chdrd::block_util
