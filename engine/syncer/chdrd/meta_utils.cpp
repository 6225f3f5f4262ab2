#include "syncer/chdrd/meta_utils.h"

#include "infra/debugfmt.h"
#include "infra/logger.h"

namespace syncer::chdrd::meta_utils {
namespace {

using qnspec::restore_spec::FetchChunkObject;
using Tag = error::ErrorKind::Tag;

error::Error response_error(std::string text) { return error::Error(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }

error::Error not_covered(const std::string& path, uint64_t offset) {
  std::string text = "Chunk list does not cover offset " + std::to_string(offset) + " of path ";
  infra::debugfmt::append_quoted(text, path);
  return response_error(std::move(text));
}

}  // namespace

std::vector<std::pair<types::MetaCacheKey, uint64_t>> get_meta_cache_keys(std::string snapshot_id, std::string path,
                                                                          const types::ReqBlockInfo& range,
                                                                          uint64_t page_span, uint64_t file_size) {
  std::vector<std::pair<types::MetaCacheKey, uint64_t>> out;
  if (page_span == 0 || range.size == 0 || range.offset >= file_size) return out;
  const uint64_t last_byte = range.size - 1 > file_size - 1 - range.offset ? file_size - 1 : range.offset + range.size - 1;
  const uint64_t first = range.offset / page_span;
  const uint64_t last = last_byte / page_span;
  for (uint64_t i = first; i <= last; ++i) {
    const uint64_t start = i * page_span;  // <= last_byte, so no wrap
    const uint64_t count = file_size - start < page_span ? file_size - start : page_span;
    out.emplace_back(types::MetaCacheKey{snapshot_id, path, start}, count);
  }
  return out;
}

infra::Expected<std::vector<FetchChunkObject>, error::Error> filter_metadata(std::vector<FetchChunkObject> chunks,
                                                                            const types::ReqBlockInfo& range,
                                                                            uint64_t block_size,
                                                                            const std::string& path) {
  if (block_size == 0 || range.size == 0) return std::vector<FetchChunkObject>{};
  if (chunks.empty() || chunks.front().offset > range.offset) return infra::unexpected(not_covered(path, range.offset));
  const uint64_t o0 = chunks.front().offset;
  const uint64_t s = (range.offset - o0) / block_size;
  // (offset + size - o0 - 1) / B + 1, with offset - o0 taken first so nothing wraps
  const uint64_t rel = range.offset - o0;
  const uint64_t t = (range.size - 1 > UINT64_MAX - rel ? UINT64_MAX : rel + range.size - 1) / block_size + 1;
  std::vector<FetchChunkObject> out;
  for (uint64_t i = s; i < t; ++i) {
    const uint64_t want = o0 + i * block_size;
    if (i >= chunks.size()) return infra::unexpected(not_covered(path, want));
    if (chunks[i].offset != want) return infra::unexpected(not_covered(path, want));
    out.push_back(std::move(chunks[i]));
  }
  for (const FetchChunkObject& c : out) {
    if (c.block.success) continue;
    if (!c.block.error) return infra::unexpected(response_error("Unknown block_info quennar error"));
    const auto& e = *c.block.error;
    if (e.retry) continue;
    VLOG_ERROR("syncer::chdrd::meta_utils")
        .message("fetch_chunks got quennar error")
        .field("cached_read_op", "read_file")
        .field("msg", e.msg)
        .field("code", e.code);
    return infra::unexpected(
        response_error("fetch_chunks got quennar error. Error : " + e.msg + ", code: " + e.code + ", retry: false"));
  }
  return out;
}

}  // namespace syncer::chdrd::meta_utils
