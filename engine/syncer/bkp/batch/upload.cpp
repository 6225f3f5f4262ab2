#include "syncer/bkp/batch/upload.h"

#include <utility>

#include "infra/logger.h"
#include "syncer/bkp/batch/compress.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/pipe/pipeline.h"
#include "syncer/context/context.h"
#include "syncer/context/cpu_task.h"

namespace syncer::bkp::batch::upload {

namespace {

constexpr const char* kTarget = "syncer::bkp::batch::upload";
using error::Error;
using Tag = error::ErrorKind::Tag;

Error response_error(std::string text) { return Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(text))); }

// A "Block" upload stores one unit's bytes for all its units: they must be the same data.
bool same_data(const UploadBatch& b) {
  const std::vector<uint8_t>* first = nullptr;
  auto same = [&](const std::vector<uint8_t>& sum) {
    if (!first) first = &sum;
    return *first == sum;
  };
  for (const auto& c : b.blocks)
    if (!same(c.chunk.checksum)) return false;
  for (const auto& a : b.attrs)
    if (!same(a.attr.checksum)) return false;
  for (const auto& c : b.components)
    if (!same(c.component.comp.checksum)) return false;
  return true;
}

}  // namespace

void UploadBatch::set_error(UploadBatch b, const Error& e) {
  for (auto& c : b.blocks) {
    if (c.commit) commit::CommitFile::set_error(std::move(*c.commit), e);
    else if (c.file) (void)c.file->set_error(e);
  }
  for (auto& a : b.attrs)
    if (a.file) (void)a.file->set_error(e);
  for (auto& c : b.components) {
    if (c.container) (void)c.container->set_error(e);
    if (c.component.reply) pipe::pipeline::Pipeline::propogate_error(std::move(*c.component.reply), e);
  }
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> UploadBatch::compress_block(const context::Context& ctx) {
  if (!same_data(*this)) {
    // Storing one unit for units of different data would commit the others without theirs.
    const std::string msg = "Units of one Block upload carry different data.";
    VLOG_ERROR(kTarget).message(msg).field("bid", bid).field("upload_id", upload_id);
    co_return infra::unexpected(response_error(msg));
  }
  {
    auto op = compress::compress_block_util(ctx, blocks, bid, false, upload_block, size);
    auto r = co_await std::move(op);
    if (!r) co_return infra::unexpected(std::move(r).error());
  }
  for (auto& a : attrs) {
    if (!upload_block) {
      const auto& v = a.attr.value;
      std::span<const uint8_t> data = v ? std::span<const uint8_t>(*v) : std::span<const uint8_t>();
      std::string algo = a.attr.compression_algo;
      const int32_t level = a.attr.compression_level;
      auto job = [algo = std::move(algo), level, data]() { return compress::compress_buf(algo, level, data); };
      auto r = co_await context::cpu_task(ctx, std::move(job));
      if (!r) co_return infra::unexpected(std::move(r).error());
      if (!*r) co_return infra::unexpected(std::move(*r).error());
      auto out = std::move(**r);
      VLOG_DEBUG(kTarget)
          .field("op", "batch_comp")
          .field("bid", bid)
          .field("attr_id", a.attr.attr_id)
          .field("comp_len", out.size())
          .field("comp_cap", out.capacity());
      size = out.size();
      upload_block.emplace(infra::mem::UploadBlock::with_credits(std::make_shared<const std::vector<uint8_t>>(std::move(out)),
                                                                 0, infra::memtrack::MemTrack(ctx.allocator())));
    }
    a.attr.value.reset();
    a.attr.compressed_size = size;
  }
  for (auto& c : components) {
    auto& block = c.component.comp.block;
    if (!upload_block) {
      std::string algo = c.component.compression_algo;
      const int32_t level = c.component.compression_level;
      auto data = block.bytes();
      auto job = [algo = std::move(algo), level, data]() { return compress::compress_buf(algo, level, data); };
      auto r = co_await context::cpu_task(ctx, std::move(job));
      if (!r) co_return infra::unexpected(std::move(r).error());
      if (!*r) co_return infra::unexpected(std::move(*r).error());
      auto out = std::move(**r);
      VLOG_DEBUG(kTarget)
          .field("op", "batch_comp")
          .field("bid", bid)
          .field("component_id", c.component.component_id)
          .field("comp_len", out.size())
          .field("comp_cap", out.capacity());
      size = out.size();
      const uint64_t credits = block.take_credits();
      upload_block.emplace(infra::mem::UploadBlock::with_credits(std::make_shared<const std::vector<uint8_t>>(std::move(out)),
                                                                 credits, block.mem_tracker()));
    }
    block = ctx.allocator().empty_block();
    c.component.compressed_size = size;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> UploadBatch::compress_bag(const context::Context& ctx) {
  if (!attrs.empty()) {
    const std::string msg = "Attributes in bags are not supported.";
    VLOG_ERROR(kTarget).message(msg).field("bid", bid);
    co_return infra::unexpected(response_error(msg));
  }
  auto op = compress::compress_bag_util(ctx, blocks, bid, &components, false, upload_block, size);
  co_return co_await std::move(op);
}

}  // namespace syncer::bkp::batch::upload
