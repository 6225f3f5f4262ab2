#include "syncer/bkp/types.h"

#include "qnspec/sync_config.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/objstart_feed.h"
#include "syncer/context/context.h"

namespace syncer::bkp {

namespace {

uint32_t weighting_factor(const context::Context& ctx) {
  auto cfg = ctx.get_sync_config();
  return cfg ? (*cfg)->weighting_factor : 0;
}

}  // namespace

namespace types {

LargeAttr LargeAttr::new_(std::string attr_id, std::vector<uint8_t> value, std::optional<std::string> encrypt,
                          file::FilePtr file, waitg::waitgroup::WaitGuard guard, bool skip_batch_wait) {
  uint64_t len = value.size();
  uint64_t w = weight_of(len, weighting_factor(*file->ctx()));
  auto path = file->shared_path();
  return LargeAttr{std::move(attr_id),
                   std::move(path),
                   std::make_shared<const std::vector<uint8_t>>(std::move(value)),
                   len,
                   w,
                   std::move(encrypt),
                   std::move(file),
                   std::move(guard),
                   skip_batch_wait,
                   0,
                   1,
                   {},
                   true,
                   {},
                   {},
                   0};
}

uint64_t SrcComponent::weight() const { return weight_of(size, weighting_factor(*container->ctx())); }

uint64_t SrcChunkSpecial::weight() const {
  const uint64_t bs = file ? file->blocksz() : 0;
  return bs == 0 ? 0 : chunk.size / bs;
}

}  // namespace types

namespace pipe::objstart {

uint64_t StartFeed::weight() const {
  return std::visit(
      [](const auto& it) -> uint64_t {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, ChunkGroup>) {
          uint64_t w = 0;
          for (const auto& c : it.chunks) w += c.file->block_weightage();
          return w;
        } else if constexpr (std::is_same_v<T, NewFile>) {
          return 1;
        } else if constexpr (std::is_same_v<T, Blob>) {
          return 1 + (it.chunk ? it.file->block_weightage() : 0);
        } else if constexpr (std::is_same_v<T, Component>) {
          return it.comp.weight() + 1;
        } else if constexpr (std::is_same_v<T, LargeAttr>) {
          return it.attr.weight();
        } else {
          return 0;
        }
      },
      v);
}

bool StartFeed::skip_batch_wait() const {
  auto* a = std::get_if<LargeAttr>(&v);
  return a && a->attr.skip_wait;
}

}  // namespace pipe::objstart

}  // namespace syncer::bkp
