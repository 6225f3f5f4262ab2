#include "engtest/loopback_stages.h"

#include "infra/runtime.h"
#include "infra/sync/sleep.h"
#include "syncer/bkp/container_inner.h"
#include "syncer/bkp/file_inner.h"
#include "syncer/context/context.h"

namespace engtest {

namespace {

namespace pl = syncer::bkp::pipe::pipeline;
namespace bkp = syncer::bkp;
using infra::sync::mpsc::Receiver;
using pl::Stage;
using Script = std::shared_ptr<LoopbackScript>;
using Keep = std::vector<std::shared_ptr<void>>;
using Guard = std::shared_ptr<waitg::waitgroup::WaitGuard>;

template <class T>
std::shared_ptr<void> hold(const std::optional<pl::Sender<T>>& tx) {
  if (!tx) return nullptr;
  return std::make_shared<pl::Sender<T>>(*tx);
}

// Counts the task as running for its whole life.
struct Running {
  explicit Running(Script s) : s(std::move(s)) { this->s->running.fetch_add(1); }
  ~Running() { s->running.fetch_sub(1); }
  Script s;
};

void marker(const Script& s, const char* queue) {
  std::lock_guard lk(s->mu);
  s->markers.emplace_back(queue);
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() > 0) co_await infra::sync::sleep_for(d);
}

// Answers a reply as the script says.
template <class T>
boost::asio::awaitable<void> answer(infra::sync::oneshot::Sender<infra::Expected<T, syncer::error::Error>> reply,
                                    LoopbackAnswer a, T ok) {
  co_await pause(a.delay);
  if (a.kind == LoopbackAnswer::Drop) co_return;
  if (a.kind == LoopbackAnswer::Fail) {
    pl::Pipeline::propogate_error(std::move(reply), *a.error);
    co_return;
  }
  (void)reply.send(std::move(ok));
}

LoopbackAnswer pick(const std::function<LoopbackAnswer(const std::string&)>& f, const std::string& path) {
  return f ? f(path) : LoopbackAnswer::ok();
}

// A stage that takes whatever comes until every sender is gone.
template <class T>
boost::asio::awaitable<void> drain(Script s, Receiver<T> rx, [[maybe_unused]] Guard g, [[maybe_unused]] Keep keep) {
  Running r(s);
  while (auto it = co_await rx.recv()) {
  }
}

boost::asio::awaitable<void> chunk_stage(Script s, Receiver<bkp::batch::ChunkFeed> rx, [[maybe_unused]] Guard g, [[maybe_unused]] Keep keep) {
  Running run(s);
  using CF = bkp::batch::ChunkFeed;
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<CF::Done>(it->v)) {
      marker(s, "chunk");
      break;
    }
    if (auto* c = std::get_if<CF::Chunk>(&it->v)) {
      s->chunks.fetch_add(1);
      s->chunk_bytes.fetch_add(c->chunk.block.len());
      if (s->on_chunk) s->on_chunk(c->chunk);
    } else if (auto* a = std::get_if<CF::LargeAttr>(&it->v)) {
      s->large_attrs.fetch_add(1);
      if (s->on_large_attr) s->on_large_attr(a->attr);
    } else if (auto* b = std::get_if<CF::Blob>(&it->v)) {
      s->blobs.fetch_add(1);
      if (b->chunk) s->blob_bytes.fetch_add(b->chunk->block.len());
      auto a = pick(s->blob_answer, b->file->path());
      b->chunk.reset();  // the data leaves the pipeline before the answer
      co_await answer<infra::Unit>(std::move(b->reply), std::move(a), infra::Unit{});
    } else if (auto* c = std::get_if<CF::Component>(&it->v)) {
      s->components.fetch_add(1);
      auto a = pick(s->blob_answer, c->comp.container->path());
      { auto gone = std::move(c->comp); }
      co_await answer<infra::Unit>(std::move(c->reply), std::move(a), infra::Unit{});
    }
  }
}

boost::asio::awaitable<void> new_file_stage(Script s, Receiver<bkp::pipe::objstart::StartFeed> rx, [[maybe_unused]] Guard g,
                                            [[maybe_unused]] Keep keep) {
  Running run(s);
  using SF = bkp::pipe::objstart::StartFeed;
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<SF::Done>(it->v)) {
      marker(s, "new_file");
      break;
    }
    auto* nf = std::get_if<SF::NewFile>(&it->v);
    if (!nf || !nf->reply) continue;
    s->new_files.fetch_add(1);
    std::optional<syncer::error::Error> e;
    if (s->new_file_error) e = s->new_file_error(*nf->file);
    if (e) pl::Pipeline::propogate_error(std::move(*nf->reply), *e);
    else (void)nf->reply->send("cookie-" + std::to_string(nf->file->file_id()));
  }
}

boost::asio::awaitable<void> answer_commit_file(Script s, bkp::batch::commit::CommitFile& cf) {
  namespace op = bkp::batch::pathinfo::op;
  s->commits.fetch_add(1);
  if (s->on_commit) s->on_commit(cf);
  auto path = cf.file ? cf.file->path() : std::string();
  auto a = pick(s->commit_answer, path);
  const bool refused = a.kind == LoopbackAnswer::Refused;
  if (refused) a.kind = LoopbackAnswer::Ok;
  if (auto* c = std::get_if<op::FileCommit>(&cf.op)) {
    co_await answer<infra::Unit>(std::move(c->reply), std::move(a), infra::Unit{});
  } else if (auto* d = std::get_if<op::FileDelete>(&cf.op)) {
    qnspec::obj::DeleteObjRsp rsp;
    rsp.path = path;
    rsp.success = !refused;
    co_await answer<qnspec::obj::DeleteObjRsp>(std::move(d->reply), std::move(a), std::move(rsp));
  }
}

boost::asio::awaitable<void> commit_file_stage(Script s, Receiver<bkp::batch::commit::CommitFeed> rx, [[maybe_unused]] Guard g,
                                               [[maybe_unused]] Keep keep) {
  Running run(s);
  using CF = bkp::batch::commit::CommitFeed;
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<CF::Done>(it->v)) {
      marker(s, "commit_file");
      break;
    }
    if (auto* f = std::get_if<CF::CommitFileItem>(&it->v)) co_await answer_commit_file(s, f->file);
    else if (auto* f = std::get_if<CF::CreateFolder>(&it->v)) co_await answer_commit_file(s, f->file);
    else if (auto* f = std::get_if<CF::Delete>(&it->v)) co_await answer_commit_file(s, f->file);
    else if (auto* p = std::get_if<CF::FolderSymlinkCreate>(&it->v)) {
      co_await answer_commit_file(s, p->pair.folder);
      co_await answer_commit_file(s, p->pair.link);
    } else if (auto* p = std::get_if<CF::FolderSymlinkDelete>(&it->v)) {
      co_await answer_commit_file(s, p->pair.folder);
      co_await answer_commit_file(s, p->pair.link);
    } else if (auto* c = std::get_if<CF::ContainerCommit>(&it->v)) {
      s->commits.fetch_add(1);
      auto a = pick(s->commit_answer, c->container->path());
      co_await answer<infra::Unit>(std::move(c->reply), std::move(a), infra::Unit{});
    }
  }
}

boost::asio::awaitable<void> delete_stage(Script s, Receiver<bkp::batch::hc_delete::DeleteFeed> rx, [[maybe_unused]] Guard g,
                                          [[maybe_unused]] Keep keep) {
  Running run(s);
  using DF = bkp::batch::hc_delete::DeleteFeed;
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<DF::Done>(it->v)) {
      marker(s, "hc_delete");
      break;
    }
    auto& d = std::get<bkp::batch::hc_delete::DeleteFeedStruct>(it->v);
    s->deletes.fetch_add(1);
    if (s->on_hc_delete) s->on_hc_delete(d);
    auto path = d.file->path();
    auto a = pick(s->commit_answer, path);
    const bool refused = a.kind == LoopbackAnswer::Refused;
    if (refused) a.kind = LoopbackAnswer::Ok;
    qnspec::obj::DeleteObjRsp rsp;
    rsp.path = path;
    rsp.success = !refused;
    co_await answer<qnspec::obj::DeleteObjRsp>(std::move(d.reply), std::move(a), std::move(rsp));
  }
}

boost::asio::awaitable<void> special_stage(Script s, Receiver<bkp::batch::SpecialChunkFeed> rx, [[maybe_unused]] Guard g, [[maybe_unused]] Keep keep) {
  Running run(s);
  using SF = bkp::batch::SpecialChunkFeed;
  while (auto it = co_await rx.recv()) {
    if (std::holds_alternative<SF::Done>(it->v)) {
      marker(s, "special");
      break;
    }
    auto& sp = std::get<SF::Special>(it->v).special;
    {
      std::lock_guard lk(s->mu);
      s->special_sizes.push_back(sp.chunk.size);
    }
    co_await pause(s->special_hold);
  }
}

// Starts a task of the stage; for a stage that ends at once the task is dropped
// unstarted, which drops its receiver and guard.
void go(const Script& s, Stage st, const pl::StageStart& a, boost::asio::awaitable<void> task) {
  if (s->end_at_once.count(st)) return;
  (void)a.ctx->runtime().spawn(std::move(task));
}

}  // namespace

pl::StageTable loopback_stage_table(std::shared_ptr<LoopbackScript> script) {
  pl::StageTable t;
  for (size_t i = 0; i < pl::kStageCount; ++i) {
    auto st = static_cast<Stage>(i);
    t.start[i] = [script, st](pl::StageStart a) -> infra::Expected<infra::Unit, syncer::error::Error> {
      if (script->fail_start == st) return infra::unexpected(syncer::error::Error::unknown("scripted start failure"));
      {
        std::lock_guard lk(script->mu);
        script->started.emplace_back(pl::stage_name(st));
      }
      auto g = std::make_shared<waitg::waitgroup::WaitGuard>(std::move(a.guard));
      auto& w = a.wiring;
      using infra::sync::mpsc::channel;
      switch (st) {
        case Stage::KwCommit: {
          auto [tx, rx] = channel<bkp::kw_commit::kw_commit_batch::KWCommitFeed>(40);
          w.kw_commit = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, {}));
          break;
        }
        case Stage::KwUpload: {
          auto [tx, rx] = channel<bkp::kw_upload::kw_upload_batch::KWUploadBatch>(40);
          Keep k{hold(w.kw_commit)};
          w.kw_upload = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::KwCompression: {
          auto [tx, rx] = channel<bkp::kw_upload::kw_upload_batch::KWUploadBatch>(10);
          Keep k{hold(w.kw_upload)};
          w.kw_compression = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::KwUploadInfo: {
          auto [tx, rx] = channel<bkp::kw_upload_info::kw_upload_info_batch::KWUploadInfoFeed>(40);
          Keep k{hold(w.kw_compression)};
          w.kw_resync = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::HcCommit: {
          auto [tx, rx] = channel<bkp::batch::hc::HCCommitList>(20);
          w.hc_commit = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, {}));
          break;
        }
        case Stage::ObjCommit: {
          auto [ctx_, crx] = channel<bkp::batch::commit::CommitFeed>(40);
          auto [ftx, frx] = channel<bkp::batch::commit::CommitFeed>(40);
          Keep k{hold(w.hc_commit)};
          w.commit = std::move(ctx_);
          w.commit_file = std::move(ftx);
          go(script, st, a, drain(script, std::move(crx), g, k));
          go(script, st, a, commit_file_stage(script, std::move(frx), g, std::move(k)));
          break;
        }
        case Stage::FallbackUpload: {
          auto [tx, rx] = channel<bkp::batch::upload::UploadBatch>(40);
          Keep k{hold(w.hc_commit), hold(w.commit)};
          w.fallback_upload = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::Upload: {
          auto [tx, rx] = channel<bkp::batch::upload::UploadBatch>(40);
          Keep k{hold(w.commit), hold(w.fallback_upload)};
          w.upload = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::FetchUrl: {
          auto [tx, rx] = channel<bkp::batch::upload::UploadBatch>(40);
          Keep k{hold(w.upload)};
          w.fetch_url = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::Comp: {
          auto [tx, rx] = channel<bkp::batch::Batch>(10);
          Keep k{hold(w.upload), hold(w.fetch_url)};
          w.comp = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::ObjStart: {
          auto [mtx, mrx] = channel<bkp::pipe::objstart::StartFeed>(40);
          auto [ntx, nrx] = channel<bkp::pipe::objstart::StartFeed>(40);
          Keep k{hold(w.comp), hold(w.hc_commit), hold(w.commit)};
          Keep kn{std::make_shared<pl::Sender<bkp::pipe::objstart::StartFeed>>(mtx)};
          w.obj_start = std::move(mtx);
          w.new_file = std::move(ntx);
          go(script, st, a, drain(script, std::move(mrx), g, std::move(k)));
          go(script, st, a, new_file_stage(script, std::move(nrx), g, std::move(kn)));
          break;
        }
        case Stage::HCache: {
          auto [tx, rx] = channel<bkp::batch::ChunkFeed>(40);
          Keep k{hold(w.obj_start), hold(w.kw_resync)};
          w.chunk = std::move(tx);
          go(script, st, a, chunk_stage(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::HcDelete: {
          auto [tx, rx] = channel<bkp::batch::hc_delete::DeleteFeed>(40);
          Keep k{hold(w.commit_file)};
          w.hc_delete = std::move(tx);
          go(script, st, a, delete_stage(script, std::move(rx), g, std::move(k)));
          break;
        }
        case Stage::UploadSpecial: {
          auto [tx, rx] = channel<bkp::types::SrcChunkSpecial>(40);
          w.special_upload = std::move(tx);
          go(script, st, a, drain(script, std::move(rx), g, {}));
          break;
        }
        case Stage::HcSpecial: {
          auto [tx, rx] = channel<bkp::batch::SpecialChunkFeed>(40);
          Keep k{hold(w.special_upload)};
          w.special = std::move(tx);
          go(script, st, a, special_stage(script, std::move(rx), g, std::move(k)));
          break;
        }
      }
      return infra::Unit{};
    };
  }
  return t;
}

}  // namespace engtest
