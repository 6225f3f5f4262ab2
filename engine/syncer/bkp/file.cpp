#include "syncer/bkp/file_inner.h"

#include <algorithm>

#include "definitions/defs.h"
#include "infra/debugfmt.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnspec/sync_config.h"
#include "syncer/bkp/lib.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"
#include "unicode/unicode.h"

namespace syncer::bkp::file {

namespace {

using error::Error;
using error::ErrorKind;
using infra::unexpected;
using infra::debugfmt::quoted;
using Kind = observe::SyncerStat::Kind;
constexpr const char* kTarget = "syncer::bkp::file";

bool has_workload_rule(WorkloadType w) {
  switch (w) {
    case WorkloadType::VMWare:
    case WorkloadType::Oracle:
    case WorkloadType::OracleSBT:
    case WorkloadType::HyperV:
    case WorkloadType::AHV:
    case WorkloadType::EC2:
    case WorkloadType::SAPHana:
    case WorkloadType::AzureVM:
    case WorkloadType::AzureSQL:
    case WorkloadType::Proxmox:
    case WorkloadType::AWSEBS:
    case WorkloadType::OpenStack:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::pair<std::string, int32_t> choose_compression(const qnspec::cset::GetSyncConfigRsp& cfg, WorkloadType workload,
                                                   std::string_view sync_method, std::string_view path) {
  if (sync_method.empty()) return {"", 0};
  const auto& map = cfg.compression_map;
  if (has_workload_rule(workload) && map.workloads)
    return {map.workloads->compression_algo, map.workloads->compression_level};
  if (map.ext) {
    auto ext = unicode::to_lower(lib::get_file_extension(path));
    for (const auto& rule : *map.ext)
      if (std::find(rule.value.begin(), rule.value.end(), ext) != rule.value.end())
        return {rule.compression_algo, rule.compression_level};
  }
  return {map.default_rule.compression_algo, map.default_rule.compression_level};
}

struct FileInner::Private {};

FileInner::FileInner(Private, uint64_t file_id, SharedPath path, std::string sync_method, uint64_t blocksz,
                     uint64_t block_weightage, std::string comp_algo, int32_t comp_level,
                     std::shared_ptr<context::Context> ctx, FileStat stat, pipe::pipeline::Pipeline pipeline,
                     std::shared_ptr<hc::HCache> hc, hc::SharedManager hcm, waitg::waitgroup::WaitGroup backup_wg,
                     AttrMap attrs, std::string args_debug)
    : file_id_(file_id), path_(std::move(path)), sync_method_(std::move(sync_method)), blocksz_(blocksz),
      block_weightage_(block_weightage), comp_algo_(std::move(comp_algo)), comp_level_(comp_level),
      ctx_(std::move(ctx)), stat_(std::make_shared<infra::sync::RwLock<FileStat>>(std::move(stat))),
      pipeline_(std::move(pipeline)), hc_(std::move(hc)), hcm_(std::move(hcm)), backup_wg_(std::move(backup_wg)),
      attrs_(std::move(attrs)), args_debug_(std::move(args_debug)) {}

infra::Expected<FilePtr, Error> FileInner::new_(SharedPath path, std::shared_ptr<context::Context> ctx,
                                                waitg::waitgroup::WaitGroup backup_wg,
                                                pipe::pipeline::Pipeline pipeline, FileArgs args,
                                                std::shared_ptr<hc::HCache> hc, hc::SharedManager hcm,
                                                AttrMap attrs) {
  auto cfg = ctx->get_sync_config();
  if (!cfg) return unexpected(cfg.error());
  auto params = ctx->backup_params();
  if (!params) return unexpected(params.error());
  uint64_t blocksz =
      args.sync_method == "FileBlob" ? args.stat.size : defs::qn::sync_method_to_blocksz(args.sync_method);
  uint64_t weightage = weight_of(blocksz, (*cfg)->weighting_factor);
  auto [algo, level] = choose_compression(**cfg, (*params)->workload_type, args.sync_method, *path);
  uint64_t id = FILE_ID_COUNTER.fetch_add(1, std::memory_order_relaxed);
  auto debug = args.debug();
  return std::make_shared<FileInner>(Private{}, id, std::move(path), std::move(args.sync_method), blocksz, weightage,
                                     std::move(algo), level, std::move(ctx), std::move(args.stat),
                                     std::move(pipeline), std::move(hc), std::move(hcm), std::move(backup_wg),
                                     std::move(attrs), std::move(debug));
}

boost::asio::awaitable<infra::Expected<FilePtr, Error>> FileInner::start_file(
    pipe::pipeline::Pipeline pipeline, waitg::waitgroup::WaitGroup backup_wg, std::shared_ptr<hc::HCache> hc,
    SharedPath path, std::shared_ptr<context::Context> ctx, hc::SharedManager hcm, FileArgs args) {
  uint64_t size = args.stat.size;
  auto made = new_(std::move(path), std::move(ctx), std::move(backup_wg), pipeline, std::move(args), std::move(hc),
                   std::move(hcm));
  if (!made) co_return unexpected(made.error());
  FilePtr f = std::move(*made);
  VLOG_INFO(kTarget)
      .message("path=" + quoted(*f->path_))
      .field("op", "start_file")
      .field("file_id", f->file_id_)
      .field("size", size)
      .field("comp_algo", f->comp_algo_)
      .field("comp_level", f->comp_level_)
      .field("sync_method", f->sync_method_);
  auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
  co_await pipeline.submit_newfile(f, std::move(tx));
  auto r = co_await rx.recv();
  if (!r) co_return unexpected(Error::reply_dropped());
  if (!*r) co_return unexpected(r->error());
  f->set_obj_cookie(std::move(**r));
  VLOG_DEBUG(kTarget).field("op", "start_file").field("file_id", f->file_id_).field("status", "ok");
  co_return f;
}

std::optional<Error> FileInner::no_block_size(std::string_view op) const {
  if (blocksz_ != 0) return std::nullopt;
  Error e(ErrorKind(Error::Tag::UnexpectedInput, "sync method " + quoted(sync_method_) + " has no block size"));
  VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", op).field("file_id", file_id_);
  return e;
}

infra::Expected<infra::Unit, Error> FileInner::write(uint64_t offset, infra::mem::Buffer buf, bool cloud_only) {
  return write_block(offset, ctx_->allocator().to_block(buf), cloud_only);
}

UnitResult FileInner::write_block(uint64_t off, infra::mem::Block block, bool cloud_only) {
  uint64_t chunk_id = new_chunk_id();
  uint64_t len = block.len();
  VLOG_DEBUG(kTarget)
      .field("op", "write")
      .field("file_id", file_id_)
      .field("id", chunk_id)
      .field("off", off)
      .field("len", len);
  if (auto e = fatal_or_file_error()) {
    VLOG_ERROR(kTarget)
        .message("error=" + e->debug())
        .field("op", "write")
        .field("file_id", file_id_)
        .field("id", chunk_id)
        .field("off", off)
        .field("len", len)
        .field("status", "fatal_or_file_error");
    return unexpected(*e);
  }
  if (auto e = no_block_size("write")) return unexpected(*e);
  if (auto r = validate_write_offset(off); !r) return r;
  if (len % blocksz_ != 0 && !short_block_written_.set(true)) {
    Error e(Error::Tag::ShortBlockRepeated);
    VLOG_ERROR(kTarget)
        .message("error=" + e.debug())
        .field("op", "validate_write_size")
        .field("file_id", file_id_)
        .field("len", len);
    return unexpected(e);
  }
  types::SrcChunk chunk{{}, {}, std::move(block), shared_from_this(), wg_.add_work(), chunk_id, off, cloud_only};
  // The task holds its own copy of the pipeline: the chunk may be the file's last
  // reference once it is queued.
  auto task = [](pipe::pipeline::Pipeline p, types::SrcChunk c) -> boost::asio::awaitable<void> {
    co_await p.submit(std::move(c));
  };
  (void)ctx_->runtime().spawn(task(pipeline_, std::move(chunk)));
  ctx_->update_stat(observe::SyncerStat::simple(Kind::src_bytes, len));
  return infra::Unit{};
}

UnitResult FileInner::validate_write_offset(uint64_t off) const {
  if (blocksz_ != 0 && off % blocksz_ == 0) return infra::Unit{};
  Error e(ErrorKind(Error::Tag::InvalidWriteOffset).counts(off));
  VLOG_ERROR(kTarget)
      .message("error=" + e.debug())
      .field("op", "validate_write_offset")
      .field("file_id", file_id_)
      .field("off", off);
  return unexpected(e);
}

infra::Expected<infra::Unit, Error> FileInner::write_attributes(AttrMap attrs) {
  return write_attributes(std::move(attrs), false, true);
}

UnitResult FileInner::write_attributes(AttrMap attrs, bool skip_batch_wait, bool allow_large) {
  if (auto e = fatal_or_file_error()) {
    VLOG_ERROR(kTarget).message("error=" + e->debug()).field("op", "write_attributes").field("file_id", file_id_);
    return unexpected(*e);
  }
  if (attrs.empty()) return infra::Unit{};
  auto cfg = ctx_->get_sync_config();
  if (!cfg) return unexpected(cfg.error());
  uint64_t limit = (*cfg)->batching_boundaries.max_small_attr_size;
  std::vector<types::LargeAttr> large;
  {
    std::lock_guard lk(attrs_mu_);
    for (auto& [id, v] : attrs) {
      if (auto r = v.validate(id); !r) return r;
      uint64_t len = v.value.size();
      if (len > limit) {
        if (!allow_large) {
          auto e = Error::unknown("Large attributes not allowed");
          VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "write_attributes").field("file_id", file_id_);
          return unexpected(e);
        }
        VLOG_DEBUG(kTarget)
            .field("op", "write_attributes")
            .field("file_id", file_id_)
            .field("attr_type", "large")
            .field("id", id)
            .field("len", len)
            .field("encrypt", v.encrypt.value_or(""))
            .field("skip_batch_wait", skip_batch_wait);
        large.push_back(types::LargeAttr::new_(id, std::move(v.value), std::move(v.encrypt), shared_from_this(),
                                               wg_.add_work(), skip_batch_wait));
      } else {
        VLOG_DEBUG(kTarget)
            .field("op", "write_attributes")
            .field("file_id", file_id_)
            .field("attr_type", "small")
            .field("id", id)
            .field("len", len)
            .field("encrypt", v.encrypt.value_or(""));
        attrs_[id] = std::move(v);
      }
    }
  }
  if (!large.empty()) {
    auto task = [](pipe::pipeline::Pipeline p, std::vector<types::LargeAttr> a,
                   FilePtr f) -> boost::asio::awaitable<void> { co_await p.submit_large_attrs(std::move(a), f); };
    (void)ctx_->runtime().spawn(task(pipeline_, std::move(large), shared_from_this()));
  }
  return infra::Unit{};
}

AttrMap FileInner::get_attributes_to_commit() const {
  std::lock_guard lk(attrs_mu_);
  return attrs_;
}

size_t FileInner::get_attributes_count() const {
  std::lock_guard lk(attrs_mu_);
  return attrs_.size();
}

void FileInner::update_stat(observe::SyncerStat s) { ctx_->update_stat(std::move(s)); }

Error FileInner::set_error(Error e) {
  auto reported = ctx_->report_error(std::move(e));
  (void)error_.set(reported);
  return reported;
}

std::optional<Error> FileInner::fatal_or_file_error() const {
  if (auto e = ctx_->fatal_err()) return e;
  return error_.cloned();
}

boost::asio::awaitable<void> FileInner::close() {
  auto self = shared_from_this();
  VLOG_DEBUG(kTarget).field("op", "close").field("file_id", file_id_).field("status", "waiting-chunks");
  auto wg = wg_;
  co_await wg.wait();
  auto commits = commits_;
  co_await commits.wait();
  bool released = set_committed();
  if (released) backup_wg_.done();
  VLOG_DEBUG(kTarget)
      .field("op", "close")
      .field("file_id", file_id_)
      .field("status", "done")
      .field("was_committed", !released);
}

// ---------------------------------------------------------------- blobs

boost::asio::awaitable<UnitResult> FileInner::backup_blob(pipe::pipeline::Pipeline pipeline,
                                                          waitg::waitgroup::WaitGroup backup_wg, SharedPath path,
                                                          std::shared_ptr<context::Context> ctx,
                                                          hc::SharedManager hcm, FileArgs args,
                                                          std::optional<infra::mem::Block> data, AttrMap attrs,
                                                          ChecksumMap cksum) {
  if (args.sync_method != "FileBlob") {
    Error e(ErrorKind(Error::Tag::UnexpectedInput, "backup_blob needs sync method \"FileBlob\", got " +
                                                       quoted(args.sync_method)));
    VLOG_ERROR(kTarget).message("error=" + e.debug()).field("op", "backup_blob");
    co_return unexpected(e);
  }
  FileStat stat = args.stat;
  auto made = new_(path, ctx, backup_wg, pipeline, std::move(args), nullptr, hcm);
  if (!made) co_return unexpected(made.error());
  FilePtr f = std::move(*made);
  auto fail = [&](const Error& e, const char* status) {
    VLOG_ERROR(kTarget)
        .message("args=" + f->args_debug_ + ", error=" + e.to_string())
        .field("op", "backup_blob")
        .field("file_id", f->file_id_)
        .field("status", status);
  };
  VLOG_INFO(kTarget)
      .message("path=" + quoted(*path))
      .field("op", "backup_blob")
      .field("file_id", f->file_id_)
      .field("size", stat.size)
      .field("comp_algo", f->comp_algo_)
      .field("comp_level", f->comp_level_);
  if (auto r = f->write_attributes(std::move(attrs), false, true); !r) co_return r;
  {
    auto wg = f->wg_;
    co_await wg.wait();
  }
  if (auto e = f->inner_error()) {
    fail(*e, "inner_error");
    co_return unexpected(*e);
  }
  std::optional<types::SrcChunk> chunk;
  if (!data) {
    if (stat.size == 0) {
      std::vector<std::string> paths{*path};
      auto removed = co_await hcm->remove_blob(std::move(paths));
      if (!removed) {
        auto e = removed.error().to_syncer();
        fail(e, "remove_blob");
        co_return unexpected(e);
      }
    }
    VLOG_DEBUG(kTarget).message("empty-block").field("op", "backup_blob").field("file_id", f->file_id_);
  } else {
    if (data->len() < stat.size) {
      auto e = Error::unknown("Blob buffer smaller than file size.");
      fail(e, "short_buffer");
      co_return unexpected(e);
    }
    if (data->len() > stat.size) data->trim(stat.size);
    uint64_t chunk_id = new_chunk_id();
    uint64_t len = data->len();
    VLOG_DEBUG(kTarget)
        .field("op", "backup_blob")
        .field("file_id", f->file_id_)
        .field("chunk_id", chunk_id)
        .field("block_len", len);
    chunk.emplace(types::SrcChunk{{}, {}, std::move(*data), f, f->wg_.add_work(), chunk_id, 0, false});
    ctx->update_stat(observe::SyncerStat::simple(Kind::src_bytes, len));
  }
  backup_wg.add();
  auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
  {
    batch::ChunkFeed::Blob item{std::move(chunk), stat, f, std::move(cksum), std::move(tx)};
    co_await pipeline.submit_blob(std::move(item));
  }
  {
    auto wg = f->wg_;
    co_await wg.wait();
  }
  auto r = co_await rx.recv();
  backup_wg.done();
  if (auto e = f->inner_error()) {
    fail(*e, "inner_error");
    co_return unexpected(*e);
  }
  if (!r) {
    auto e = Error::reply_dropped();
    fail(e, "reply_dropped");
    co_return unexpected(e);
  }
  co_return std::move(*r);
}

// ---------------------------------------------------------------- special ranges

UnitResult FileInner::validate_write_special_size(uint64_t size) const {
  if (size != 0 && blocksz_ != 0 && size % blocksz_ == 0) return infra::Unit{};
  auto e = Error::unknown("Size of special blocks must be multiple of blocksz");
  VLOG_ERROR(kTarget)
      .message("error=" + e.debug())
      .field("op", "validate_write_special_size")
      .field("file_id", file_id_)
      .field("size", size);
  return unexpected(e);
}

boost::asio::awaitable<UnitResult> FileInner::write_special(qnspec::special_chunk::SpecialChunk chunk) {
  auto self = shared_from_this();
  uint64_t id = new_chunk_id();
  VLOG_DEBUG(kTarget).message("chunk=" + chunk.debug()).field("op", "write_special").field("file_id", file_id_).field(
      "id", id);
  if (auto e = fatal_or_file_error()) {
    VLOG_ERROR(kTarget)
        .message("error=" + e->debug())
        .field("op", "write_special")
        .field("file_id", file_id_)
        .field("id", id)
        .field("status", "fatal_or_file_error");
    co_return unexpected(*e);
  }
  if (auto e = no_block_size("write_special")) co_return unexpected(*e);
  if (auto r = validate_write_offset(chunk.start_offset); !r) co_return r;
  if (auto r = validate_write_special_size(chunk.size); !r) co_return r;
  uint64_t n = chunk.size / blocksz_;
  uint64_t limit = pipeline_.special_limit().limit();
  if (limit == 0 || n <= limit) co_return co_await write_special_internal(std::move(chunk));
  uint64_t per = std::max<uint64_t>(1, limit / 2);
  uint64_t piece = per * blocksz_;
  VLOG_INFO(kTarget)
      .message("Splitting large special chunk before pipeline submission")
      .field("file_id", file_id_)
      .field("chunk_id", id)
      .field("total_blocks", n)
      .field("max_permits", limit)
      .field("blocks_per_subchunk", per)
      .field("num_subchunks", n / per + (n % per != 0));
  uint64_t end = chunk.start_offset + chunk.size;
  for (uint64_t start = chunk.start_offset; start < end; start += piece) {
    qnspec::special_chunk::SpecialChunk part{start, std::min(piece, end - start), chunk.chunk_type};
    auto r = co_await write_special_internal(std::move(part));
    if (!r) co_return r;
  }
  co_return infra::Unit{};
}

boost::asio::awaitable<UnitResult> FileInner::write_special_internal(qnspec::special_chunk::SpecialChunk chunk) {
  auto self = shared_from_this();
  uint64_t id = new_chunk_id();
  VLOG_DEBUG(kTarget).message("chunk=" + chunk.debug()).field("op", "write_special").field("file_id", file_id_).field(
      "id", id);
  if (auto e = no_block_size("write_special")) co_return unexpected(*e);
  auto guard = wg_.add_work();
  uint64_t n = chunk.size / blocksz_;
  const auto& limit = pipeline_.special_limit();
  std::optional<DataLimit::Permit> permits;
  if (limit.limit() != 0) {
    if (n > limit.limit()) {
      co_return unexpected(Error::unknown("Error: Attempted to acquire " + std::to_string(n) +
                                          " permits but limit is " + std::to_string(limit.limit())));
    }
    permits.emplace(co_await limit.limited_acquire(n));
  }
  uint64_t size = chunk.size;
  types::SrcChunkSpecial item{std::move(chunk), self, std::move(guard), id, std::move(permits)};
  co_await pipeline_.submit(std::move(item));
  ctx_->update_stat(observe::SyncerStat::simple(Kind::src_special_bytes, size));
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::file
