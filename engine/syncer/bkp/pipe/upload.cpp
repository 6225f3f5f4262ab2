#include "syncer/bkp/pipe/upload.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "infra/clock.h"
#include "infra/logger.h"
#include "infra/runtime.h"
#include "qnconnector/client/message.h"
#include "qnspec/endpoints.h"
#include "qnspec/sync_config.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/bkp/lib_upload.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/retry_loop.h"
#include "syncer/context/session.h"
#include "syncer/observe.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::upload {

namespace {

constexpr const char* kTarget = "syncer::bkp::pipe::upload";
using batch::commit::CommitFeed;
using batch::upload::UploadBatch;
using error::Error;
using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;

Error unexpected_input(std::string text) { return Error::new_(error::ErrorKind(Tag::UnexpectedInput, std::move(text))); }

// The error that sends a batch to the fallback stage, holding the cache server's error.
Error fallback_error(const Error& cause) {
  return Error::new_(error::ErrorKind(Tag::KwFallbackNeeded)
                         .inner(error::Wrapped::of(cause, cause.to_string(), cause.debug())));
}

bool is_fallback(const Error& e) { return e.tag() == Tag::KwFallbackNeeded; }

boost::asio::awaitable<void> worker(std::shared_ptr<context::Context> ctx, infra::sync::mpsc::Receiver<UploadBatch> rx,
                                    UploadStage::CommitSender commit_tx, UploadStage::Sender fallback_tx,
                                    DataLimit limit, waitg::waitgroup::WaitGuard guard) {
  VLOG_DEBUG(kTarget).field("op", "worker").field("status", "start");
  const uint64_t n = limit.limit();
  while (auto got = co_await rx.recv()) {
    UploadBatch b = std::move(*got);
    VLOG_DEBUG(kTarget).message("Begin handle request.").field("bid", b.bid).field("chunk_count", b.blocks.size());
    ctx->update_stat(observe::SyncerStat::simple(Kind::stage_upload_in_count, 1));
    const uint64_t want = b.payload_len();
    if (n != 0 && want > n) {
      VLOG_ERROR(kTarget)
          .message("Unexpected buflen: " + std::to_string(want) + " greater then data_limit: " + std::to_string(n) +
                   ". chunk_list_size: " + std::to_string(b.blocks.size()) +
                   ", attr_list_size: " + std::to_string(b.attrs.size()))
          .field("bid", b.bid)
          .field("op", "UploadStage data_limit");
    }
    auto permit = co_await limit.limited_acquire(want);
    (void)ctx->runtime().spawn(UploadStage::upload(ctx, commit_tx, fallback_tx, std::move(permit), std::move(b)));
  }
  VLOG_INFO(kTarget).field("op", "worker").field("status", "close");
  (void)guard;
}

// Answers the waiters of a commit item that could not be sent.
void fail_item(CommitFeed& item, const Error& e) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CommitFeed::CommitFileItem>) {
          batch::commit::CommitFile::set_error(std::move(v.file), e);
        } else if constexpr (std::is_same_v<V, CommitFeed::Chunks> || std::is_same_v<V, CommitFeed::LargeAttr>) {
          if (v.file) (void)v.file->set_error(e);
        } else if constexpr (std::is_same_v<V, CommitFeed::ComponentCommit>) {
          if (v.entry.container) (void)v.entry.container->set_error(e);
          if (v.entry.component.reply) pipeline::Pipeline::propogate_error(std::move(*v.entry.component.reply), e);
        }
      },
      item.v);
}

uint64_t src_bytes_of(const UploadBatch& b) {
  uint64_t n = 0;
  for (const auto& c : b.blocks) n += c.chunk.size;
  return n;
}

}  // namespace

UploadStage::Sender UploadStage::start(std::shared_ptr<context::Context> ctx, waitg::waitgroup::WaitGuard guard,
                                       CommitSender commit_tx, Sender fallback_tx, DataLimit limit) {
  auto [tx, rx] = infra::sync::mpsc::channel<UploadBatch>(kQueueCapacity);
  (void)ctx->runtime().spawn(
      worker(ctx, std::move(rx), std::move(commit_tx), std::move(fallback_tx), std::move(limit), std::move(guard)));
  return std::move(tx);
}

infra::Expected<infra::Unit, Error> UploadStage::start_stage(pipeline::StageStart a) {
  auto& w = a.wiring;
  if (!w.commit || !w.fallback_upload)
    return infra::unexpected(Error::unknown("UploadStage needs the commit and fallback queues"));
  w.upload = start(a.ctx, std::move(a.guard), *w.commit, *w.fallback_upload, a.limit);
  return infra::Unit{};
}

boost::asio::awaitable<void> UploadStage::upload(std::shared_ptr<context::Context> ctx, CommitSender commit_tx,
                                                 Sender fallback_tx, DataLimit::Permit permit, UploadBatch b) {
  auto op = upload_batch(ctx, commit_tx, std::move(permit), b);
  auto done = co_await std::move(op);
  if (!done && is_fallback(done.error())) {
    VLOG_INFO(kTarget)
        .field("op", "upload")
        .field("status", "sending to fallback stage")
        .field("bid", b.bid)
        .field("err", done.error().debug());
    auto sent = co_await fallback_tx.send(std::move(b));
    if (!sent) {
      std::string text = "Unable to send to FallbackUpload stage. error: ";
      text += pipeline::kChannelClosed;
      Error e = Error::channel_send(std::move(text));
      UploadBatch back = std::move(sent.error().value);
      VLOG_ERROR(kTarget).field("op", "upload").field("bid", back.bid).field("error", e.debug());
      UploadBatch::set_error(std::move(back), e);
    }
  } else if (!done) {
    const Error& e = done.error();
    VLOG_ERROR(kTarget)
        .message("Error encountered while processing Upload batch. Setting batch error. Error Reason: " + e.debug())
        .field("op", "upload")
        .field("bid", b.bid);
    UploadBatch::set_error(std::move(b), e);
  }
  ctx->update_stat(observe::SyncerStat::simple(Kind::stage_upload_out_count, 1));
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> UploadStage::upload_batch(
    std::shared_ptr<context::Context> ctx, CommitSender commit_tx, DataLimit::Permit permit, UploadBatch& b) {
  std::optional<DataLimit::Permit> held(std::move(permit));
  if (!b.upload_block || !b.put_info.put_url) {
    // Nothing to store: answer the waiters rather than leave them open.
    co_return infra::unexpected(unexpected_input("upload batch reached the upload stage without payload (bid=" +
                                                 std::to_string(b.bid) + ")"));
  }
  int32_t refreshes = kUrlRefreshes;
  const std::string api(qnspec::endpoints::labels::kDataPut);
  std::string etag;
  bool kw = false;
  for (;;) {
    const qnspec::objstart::SharedPutUrl put = b.put_info.put_url;
    kw = put->is_url_type_kw();
    const uint64_t src_bytes = src_bytes_of(b);
    const uint64_t buflen = b.payload_len();
    VLOG_DEBUG(kTarget)
        .message("Starting REST call.")
        .field("bid", b.bid)
        .field("chunk_count", b.blocks.size())
        .field("buflen", buflen)
        .field("src_bytes", src_bytes)
        .field("cache_sync", kw)
        .field("url_type", put->url_type)
        .field("upload_type", put->upload_type);

    infra::Expected<qnspec::cset::RetryInfo, Error> policy = infra::unexpected(Error::unknown("no policy"));
    if (kw) {
      policy = ctx->get_kw_retry_info();
    } else {
      auto pop = ctx->get_cloud_retry_info();
      policy = co_await std::move(pop);
    }
    if (!policy) co_return infra::unexpected(std::move(policy).error());
    auto client = context::rest_data_api(kw ? ctx->session().kw_api() : ctx->session().s3_api());
    if (!client) co_return infra::unexpected(std::move(client).error());
    const restsdk::api::DataApi* rest = *client;
    context::DataSide side{*rest};

    const std::string hostname = put->host_name().value_or("unknown");
    const char* label = kw ? "Tarnhold" : "Cloud";
    context::Context* raw = ctx.get();
    retry::LoopHooks hooks;
    hooks.op = "put-retry";
    hooks.stop_status = "fail:KW-disconnected";
    if (kw) {
      hooks.before_attempt = [raw]() -> std::optional<Error> {
        if (!raw->kw_disconnected()) return std::nullopt;
        return raw->kw_disconnected_error();
      };
    }
    hooks.fields = [label, buflen, &hostname](infra::logger::Event& ev) {
      ev.field("url_type", label).field("buflen", buflen).field("hostname", hostname);
    };
    const auto& ub = *b.upload_block;
    const auto span = ub.span();
    auto body = qnconnector::client::Body::view(ub.bytes, span.data(), span.size());
    auto op = retry::run<std::string>(
        ctx, api, retry::CallFamily::DataUrl, *policy, side, [raw] { return raw->fatal_err(); },
        [rest, put, body](const retry::Attempt&) { return rest->put(*put, body); }, b.bid, &hooks);
    auto r = co_await std::move(op);
    if (r) {
      etag = std::move(*r);
      break;
    }
    Error e = std::move(r).error();
    retry::abort_on_api_error(ctx, e);
    if (e.tag() == Tag::S3DownloadUrlExpired) {
      if (refreshes > 0) {
        VLOG_ERROR(kTarget).message("URL expired. Refreshing upload URL.").field("bid", b.bid).field("upload_id", b.upload_id);
        --refreshes;
        auto fop = lib::fetch_upload_info(ctx, b.upload_id, b.size, b.bid, !kw);
        auto fresh = co_await std::move(fop);
        if (!fresh) co_return infra::unexpected(std::move(fresh).error());
        const auto& rec = *fresh;
        if (!rec->succeeded() || rec->url.expose().empty()) {
          // A refreshed record the service itself refuses has nothing to PUT to.
          std::string why = "Refreshed upload URL unusable for upload_id=" + b.upload_id;
          if (rec->error) why += " error=" + rec->error->debug();
          co_return infra::unexpected(Error::new_(error::ErrorKind(Tag::QuennarResponseError, std::move(why))));
        }
        VLOG_INFO(kTarget).message("Refreshed upload URL.").field("bid", b.bid).field("upload_id", b.upload_id);
        b.put_info.put_url = *fresh;
        continue;
      }
      ctx->update_stat(observe::SyncerStat::simple(kw ? Kind::failed_blocks_on_cache : Kind::failed_blocks_on_cloud, 1));
      VLOG_ERROR(kTarget).message("URL expired. Exhausted retry counter.").field("bid", b.bid);
      co_return infra::unexpected(std::move(e));
    }
    if (kw) {
      Error mapped = e.map_err_kw_specific();
      ctx->set_kw_disconnected(mapped);  // the first error stays
      ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_cache, 1));
      VLOG_ERROR(kTarget).message("KW not reachable. Attempting to fall back to cloud.").field("bid", b.bid);
      co_return infra::unexpected(fallback_error(mapped));
    }
    ctx->update_stat(observe::SyncerStat::simple(Kind::failed_blocks_on_cloud, 1));
    co_return infra::unexpected(std::move(e));
  }

  held.reset();  // bytes are stored; the next batch may go
  const uint64_t comp = b.payload_len();
  const uint64_t src = src_bytes_of(b);
  const bool block_upload = b.put_url().upload_type == "Block";
  uint64_t deduped = 0;
  if (block_upload)
    for (size_t i = 1; i < b.blocks.size(); ++i) deduped += b.blocks[i].chunk.size;
  auto sop = send_to_batch_commit(commit_tx, b, etag, kw);
  auto sent = co_await std::move(sop);
  if (!sent) co_return sent;
  ctx->update_stat(observe::SyncerStat::simple(kw ? Kind::comp_bytes_uploaded_cache : Kind::comp_bytes_uploaded_cloud, comp));
  ctx->update_stat(observe::SyncerStat::simple(kw ? Kind::src_bytes_uploaded_cache : Kind::src_bytes_uploaded_cloud, src));
  if (deduped) ctx->update_stat(observe::SyncerStat::simple(Kind::upload_deduped_size, deduped));
  co_return infra::Unit{};
}

boost::asio::awaitable<infra::Expected<infra::Unit, Error>> UploadStage::send_to_batch_commit(
    CommitSender& commit_tx, UploadBatch& b, const std::string& etag, bool kw) {
  VLOG_DEBUG(kTarget)
      .message("Sending blocks, blobs and attrs to Object Commit stage.")
      .field("op", "send_to_batch_commit")
      .field("bid", b.bid)
      .field("chunk_count", b.blocks.size());
  const Error gone = Error::channel_send("Unable to write to CommitFeed channel");
  // Once the commit stage has gone, the item that came back and everything not yet sent
  // hear the error; what was sent is the commit stage's.
  std::vector<file::FilePtr> unsent_files;
  auto fail_rest = [&](CommitFeed back) {
    fail_item(back, gone);
    for (auto& f : unsent_files) (void)f->set_error(gone);
    return infra::unexpected(gone);
  };
  const std::vector<uint8_t> tag(etag.begin(), etag.end());
  struct PerFile {
    file::FilePtr file;
    std::vector<batch::chunk::BatchChunk> chunks;
  };
  std::map<std::string, PerFile> per_file;
  auto blocks = std::move(b.blocks);
  b.blocks.clear();
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto& en = blocks[i];
    auto& c = en.chunk;
    c.upload_etag = tag;
    c.cache_sync = kw;
    VLOG_DEBUG(kTarget)
        .message("Sending blocks and blobs to Object Commit stage.")
        .field("op", "send_to_batch_commit")
        .field("bid", b.bid)
        .field("chunk_id", c.write_args.chunk_id);
    if (en.commit) {
      auto cf = std::move(*en.commit);
      cf.chunk.emplace(std::move(c));
      CommitFeed item{CommitFeed::CommitFileItem{std::move(cf)}};
      auto r = co_await commit_tx.send(std::move(item));
      if (!r) {
        for (size_t j = i + 1; j < blocks.size(); ++j) b.blocks.push_back(std::move(blocks[j]));
        for (auto& [path, pf] : per_file) unsent_files.push_back(pf.file);
        co_return fail_rest(std::move(r.error().value));
      }
      continue;
    }
    auto& slot = per_file[en.file->path()];
    if (!slot.file) slot.file = en.file;
    slot.chunks.push_back(std::move(c));
  }
  for (auto it = per_file.begin(); it != per_file.end(); ++it) {
    auto& pf = it->second;
    CommitFeed item{CommitFeed::Chunks{std::move(pf.chunks), pf.file->shared_path(), pf.file}};
    auto r = co_await commit_tx.send(std::move(item));
    if (!r) {
      for (auto rest = std::next(it); rest != per_file.end(); ++rest) unsent_files.push_back(rest->second.file);
      co_return fail_rest(std::move(r.error().value));
    }
  }
  auto attrs = std::move(b.attrs);
  b.attrs.clear();
  for (size_t i = 0; i < attrs.size(); ++i) {
    auto& a = attrs[i];
    a.attr.upload_etag = etag;
    a.attr.cache_sync = kw;
    VLOG_DEBUG(kTarget)
        .message("Sending attrs to Object Commit stage.")
        .field("op", "send_to_batch_commit")
        .field("bid", b.bid)
        .field("attr_id", a.attr.attr_id);
    auto path = a.file->shared_path();
    CommitFeed item{CommitFeed::LargeAttr{std::move(a.attr), std::move(path), a.file}};
    auto r = co_await commit_tx.send(std::move(item));
    if (!r) {
      for (size_t j = i + 1; j < attrs.size(); ++j) b.attrs.push_back(std::move(attrs[j]));
      co_return fail_rest(std::move(r.error().value));
    }
  }
  auto comps = std::move(b.components);
  b.components.clear();
  for (size_t i = 0; i < comps.size(); ++i) {
    auto& c = comps[i];
    c.component.upload_etag = etag;
    c.component.uploaded = true;
    VLOG_DEBUG(kTarget)
        .message("Sending component to Object Commit stage.")
        .field("op", "send_to_batch_commit")
        .field("bid", b.bid)
        .field("component_id", c.component.component_id);
    auto path = c.container->shared_path();
    CommitFeed item{CommitFeed::ComponentCommit{
        batch::commit::CommitComponentEntry{c.container, std::move(path), std::move(c.component)}}};
    auto r = co_await commit_tx.send(std::move(item));
    if (!r) {
      for (size_t j = i + 1; j < comps.size(); ++j) b.components.push_back(std::move(comps[j]));
      co_return fail_rest(std::move(r.error().value));
    }
  }
  co_return infra::Unit{};
}

}  // namespace syncer::bkp::pipe::upload
