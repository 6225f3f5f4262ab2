#include <gtest/gtest.h>

// GCC 12 flags the move of a reply holding a DeleteObjRsp out of its std::variant as
// maybe uninitialized; every member has an initializer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <future>
#include <thread>

#include "syncer/bkp/bkp_test_util.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"

namespace syncer::bkp::pipe::pipeline {
namespace {

using namespace std::chrono_literals;
using bkptest::count;
using bkptest::make_session;
using bkptest::Options;
using error::Error;
using file::FileInner;

Options with_observer(std::function<void(qnspec::cset::GetSyncConfigRsp&)> change = {}, bool builtin = false) {
  Options o;
  o.observer = true;
  o.config = std::move(change);
  o.builtin_config = builtin;
  return o;
}

const std::vector<std::string> kStageOrder = {
    "KWCommitStage", "KWUploadStage", "KWCompStage", "KWUploadInfoStage", "HCCommitStage",
    "ObjCommitStage", "FallbackUploadStage", "UploadStage", "FetchUrlStage", "CompStage",
    "ObjStartStage", "HCStage", "HCDeleteStage", "UploadSpecialStage", "HCSpecialStage"};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Pipeline, StartsEveryStageInOrderAndShutsDown) {
  auto s = make_session();
  s->start_pipeline();
  EXPECT_EQ(s->script->started, kStageOrder);
  EXPECT_EQ(s->pipe->running_stages(), 15);
  s->shutdown();
  EXPECT_EQ(s->pipe->running_stages(), 0);
  EXPECT_EQ(s->script->running.load(), 0);
  EXPECT_TRUE(s->pipe->is_closed());
}

TEST(Pipeline, ProbesAndLimitsRegisteredWithTheObserver) {
  auto s = make_session(with_observer());
  s->start_pipeline();
  auto obs = s->ctx->session().observer();
  auto probes = s->run(obs->request_channel_capacity_snapshot());
  std::vector<std::string> names;
  for (const auto& [name, cap] : probes) names.push_back(name);
  EXPECT_EQ(sorted(names), sorted({"kw_commit", "kw_upload", "kw_compression", "kw_resync", "hc_commit", "commit",
                                   "commit_file", "upload", "fetch_url", "comp", "obj_start", "new_file", "hc",
                                   "hc_delete", "special_upload", "special_chunk", "observer"}));
  EXPECT_EQ(probes["comp"], std::optional<uint64_t>(10));
  EXPECT_EQ(probes["hc_commit"], std::optional<uint64_t>(20));
  EXPECT_EQ(probes["hc"], std::optional<uint64_t>(40));
  auto limits = s->run(obs->request_data_limit_snapshot());
  EXPECT_EQ(limits.size(), 2u);
  EXPECT_EQ(limits["upload"], 256ull << 20);
  EXPECT_EQ(limits["upload_special"], 1000u);
  s->shutdown();
}

TEST(Pipeline, Limits) {
  struct Case {
    const char* what;
    Options o;
    uint64_t main, special;
  };
  Case cases[] = {
      {"built-in configuration", with_observer({}, true), 0, 81920},
      {"maxDataSize 4096", with_observer([](auto& c) { c.concurrent_boundaries.data_limit = 4096; }), 4294967296ull,
       1000},
      {"special count 0: five special batches", with_observer([](auto& c) {
         c.concurrent_boundaries.special_chunk_count = 0;
         c.batching_boundaries.max_special_chunks_batch = 7;
       }),
       256ull << 20, 35},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = make_session(c.o);
    s->start_pipeline();
    auto limits = s->run(s->ctx->session().observer()->request_data_limit_snapshot());
    EXPECT_EQ(limits["upload"], c.main);
    EXPECT_EQ(limits["upload_special"], c.special);
    EXPECT_EQ(s->pipe->special_limit().limit(), c.special);
    s->shutdown();
  }
}

TEST(Pipeline, WithoutObserverNothingIsRegistered) {
  infra::testing::LogCapture cap("info");
  auto s = make_session();
  s->start_pipeline();
  EXPECT_EQ(s->ctx->session().observer(), nullptr);
  EXPECT_EQ(count(cap.lines(), "Failed to register"), 0u);
  s->shutdown();
}

TEST(Pipeline, TwoShutdownsSendTheMarkersOnce) {
  infra::testing::LogCapture cap("info");
  auto s = make_session();
  s->start_pipeline();
  auto copy = *s->pipe;
  auto a = std::async(std::launch::async, [&] { s->run(s->pipe->shutdown()); });
  auto b = std::async(std::launch::async, [&] { s->run(copy.shutdown()); });
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(sorted(s->script->markers_seen()), sorted({"chunk", "new_file", "commit_file", "special", "hc_delete"}));
  EXPECT_EQ(s->script->running.load(), 0);
  auto lines = cap.lines();
  EXPECT_EQ(count(lines, "pipe_op=\"close\""), 2u);  // the start and the "ok" of one close
  EXPECT_EQ(count(lines, "ok pipe_op=\"shutdown\""), 2u);
}

TEST(Pipeline, MarkerToAGoneStageIsLoggedAndTheRestStillGo) {
  infra::testing::LogCapture cap("info");
  auto s = make_session();
  s->script->end_at_once = {Stage::HCache};
  s->start_pipeline();
  s->shutdown();
  EXPECT_EQ(sorted(s->script->markers_seen()), sorted({"new_file", "commit_file", "special", "hc_delete"}));
  auto lines = cap.lines();
  EXPECT_EQ(count(lines, "ERROR syncer::bkp::pipe::pipeline: unable to send shutdown to pipeline: \"channel closed\""),
            1u);
  EXPECT_EQ(count(lines, "unable to send shutdown"), 1u);
  EXPECT_EQ(s->pipe->running_stages(), 0);
}

TEST(Pipeline, UnheardReplyLogsOneLine) {
  infra::testing::LogCapture cap("info");
  auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
  { auto gone = std::move(rx); }
  Error e = Error::unknown("boom");
  e.set_abort_hint();
  Pipeline::propogate_error(std::move(tx), e);
  auto lines = cap.lines();
  EXPECT_EQ(count(lines, "Unable to write error to oneshot channel. Error: "), 1u);
  EXPECT_EQ(count(lines, "ERROR"), 1u);
}

TEST(Pipeline, PropagatedErrorKeepsKindMessageAndHint) {
  auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
  Error e = Error::unknown("boom");
  e.set_abort_hint();
  Pipeline::propogate_error(std::move(tx), e);
  auto r = rx.try_recv();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().errcode(), 100001);
  EXPECT_EQ(r->error().to_string(), "Unknown error boom");
  EXPECT_TRUE(r->error().abort_hint());
}

// Handles keep Pipeline copies and their files stay open: shutdown still returns,
// because every stage ends on its marker.
TEST(Pipeline, ShutdownReturnsWhileHandlesHoldCopies) {
  auto s = make_session();
  s->start_pipeline();
  auto f1 = s->start("a/one", "File64K");
  auto f2 = s->start("a/two", "File1M");
  ASSERT_TRUE(f1 && f2);
  auto kept = *s->pipe;
  auto done = std::async(std::launch::async, [&] { s->shutdown(); });
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(kept.running_stages(), 0);
  EXPECT_EQ(s->backup_wg.get_count(), 2);
  // After shutdown a submit meets a gone stage and the file records it.
  ASSERT_TRUE(f1->write_block(0, s->block(65536), false));
  infra::testing::eventually([&] { return f1->inner_error().has_value(); });
  EXPECT_EQ(f1->inner_error()->errcode(), 100028);
}

TEST(Pipeline, FailingStartFailsNewAndStartedStagesEnd) {
  auto s = make_session();
  s->script->fail_start = Stage::ObjStart;
  auto table = engtest::loopback_stage_table(s->script);
  auto r = s->new_pipeline(table);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Unknown error scripted start failure");
  EXPECT_EQ(s->script->started.size(), 10u);
  infra::testing::eventually([&] { return s->script->running.load() == 0; });
}

TEST(Pipeline, ProductionTableStartsEveryStageAndShutsDown) {
  auto s = make_session();
  auto r = s->new_pipeline(production_stage_table());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->running_stages(), 15);
  s->run(r->shutdown());
  EXPECT_EQ(r->running_stages(), 0);
  EXPECT_TRUE(r->is_closed());
}

TEST(Pipeline, NoSyncConfigNoStage) {
  auto s = make_session();
  qnspec::session::Session rec;
  auto p = BackupParams::new_("qn.example:443", 1, 2, rec, "t", 3, "fs");
  auto ctx = *context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                  .with_runtime(infra::testing::test_runtime())
                  .with_client_factory(s->factory)
                  .build();
  auto table = engtest::loopback_stage_table(s->script);
  auto r = s->new_pipeline(ctx, table);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().errcode(), 100068);
  EXPECT_TRUE(s->script->started.empty());
}

// Submits with a reply: a fatal error answers at once; a gone stage answers 100028 with
// the queue's text and records it on the file.
TEST(Pipeline, SubmitsWithAReply) {
  auto s = make_session();
  s->script->end_at_once = {Stage::ObjCommit, Stage::HcDelete};
  s->start_pipeline();
  auto f = s->start("d/x", "Folder");
  ASSERT_TRUE(f);

  {  // commit-file queue gone
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    batch::commit::CommitFile cf{batch::pathinfo::op::FileCommit{std::move(tx)}, "", FileStat{}, std::nullopt, f, false, std::nullopt};
    s->run(s->pipe->submit_create_folder(std::move(cf)));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().to_string(),
              "Failed to send on asio channel. Error Unable to write to CommitFeed channel from submit to Pipeline of "
              "backup. Send Error Reason:channel closed");
    ASSERT_TRUE(f->inner_error());
    EXPECT_EQ(f->inner_error()->errcode(), 100028);
  }
  {  // commit-file queue gone, a pair: both handles keep 100028, both replies close unanswered
    using batch::commit::FolderSymlinkCommitFile;
    namespace op = batch::pathinfo::op;
    auto folder = s->start("d/pf", "Folder");
    auto link = s->start("d/pl", "Symlink");
    auto [ftx, frx] = infra::sync::oneshot::channel<UnitResult>();
    auto [ltx, lrx] = infra::sync::oneshot::channel<UnitResult>();
    batch::commit::CommitFile fcf{op::FileCommit{std::move(ftx)}, "", FileStat{}, std::nullopt, folder, false, std::nullopt};
    batch::commit::CommitFile lcf{op::FileCommit{std::move(ltx)}, "", FileStat{}, std::string("t"), link, false, std::nullopt};
    s->run(s->pipe->submit_folder_symlink_create(FolderSymlinkCommitFile::new_(std::move(fcf), std::move(lcf))));
    for (auto* rx : {&frx, &lrx}) {
      auto r = rx->try_recv();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), infra::sync::oneshot::RecvError::Closed);
    }
    ASSERT_TRUE(folder->inner_error() && link->inner_error());
    EXPECT_EQ(folder->inner_error()->errcode(), 100028);
    EXPECT_EQ(link->inner_error()->errcode(), 100028);

    auto [dftx, dfrx] = infra::sync::oneshot::channel<DeleteResult>();
    auto [dltx, dlrx] = infra::sync::oneshot::channel<DeleteResult>();
    batch::commit::CommitFile dfcf{op::FileDelete{std::move(dftx)}, "", FileStat{}, std::nullopt, folder, false, std::nullopt};
    batch::commit::CommitFile dlcf{op::FileDelete{std::move(dltx)}, "", FileStat{}, std::nullopt, link, false, std::nullopt};
    s->run(s->pipe->submit_folder_symlink_delete(FolderSymlinkCommitFile{std::move(dfcf), std::move(dlcf)}));
    for (auto* rx : {&dfrx, &dlrx}) {
      auto r = rx->try_recv();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), infra::sync::oneshot::RecvError::Closed);
    }
  }
  {  // delete queue gone
    auto g = s->start("d/y", "File64K");
    auto [tx, rx] = infra::sync::oneshot::channel<DeleteResult>();
    s->run(s->pipe->submit_delete_file(FileStat{}, g, std::move(tx)));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_NE(r->error().to_string().find("Unable to write to DeleteFeed channel from submit to Pipeline of backup."),
              std::string::npos);
  }
  {  // fatal error: answered, nothing sent
    s->ctx->set_err(Error::unknown("fatal one"));
    uint64_t before = s->script->new_files.load();
    auto g = FileInner::new_(std::make_shared<const std::string>("d/z"), s->ctx, s->backup_wg, *s->pipe,
                             bkptest::args("File64K"), nullptr, s->hcm);
    auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
    s->run(s->pipe->submit_newfile(*g, std::move(tx)));
    auto r = rx.try_recv();
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().to_string(), "Unknown error fatal one");
    EXPECT_EQ(s->script->new_files.load(), before);
    EXPECT_FALSE((*g)->inner_error());
  }
  s->shutdown();
}

// Waits for a reply on the test thread and hands it to `f`; false when it never came.
template <class T, class F>
bool on_reply(infra::sync::oneshot::Receiver<T>& rx, F f) {
  for (int i = 0; i < 100000; ++i) {
    auto r = rx.try_recv();
    if (r) {
      f(*r);
      return true;
    }
    if (r.error() != infra::sync::oneshot::RecvError::Empty) return false;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

// Every item of the commit-file and delete queues reaches its stage and is answered.
TEST(Pipeline, CommitAndDeleteSubmitsAreAnswered) {
  using batch::commit::CommitFile;
  using batch::commit::FolderSymlinkCommitFile;
  namespace op = batch::pathinfo::op;
  auto s = make_session();
  s->script->commit_answer = [](const std::string& path) {
    return path == "q/refused" ? engtest::LoopbackAnswer::fail(Error::unknown("refused"))
                               : engtest::LoopbackAnswer::delayed(5ms);
  };
  s->start_pipeline();
  auto folder = s->start("q/folder", "Folder");
  auto link = s->start("q/link", "Symlink");
  auto refused = s->start("q/refused", "File64K");
  ASSERT_TRUE(folder && link && refused);
  auto commit = [&](const file::FilePtr& f) {
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    return std::pair(CommitFile{op::FileCommit{std::move(tx)}, "", FileStat{}, std::nullopt, f, false, std::nullopt}, std::move(rx));
  };
  auto del = [&](const file::FilePtr& f) {
    auto [tx, rx] = infra::sync::oneshot::channel<DeleteResult>();
    return std::pair(CommitFile{op::FileDelete{std::move(tx)}, "", FileStat{}, std::nullopt, f, false, std::nullopt}, std::move(rx));
  };
  auto ok = [&](auto& rx) {
    bool good = false;
    return on_reply(rx, [&](const auto& r) { good = r.has_value(); }) && good;
  };
  {
    auto [cf, rx] = commit(folder);
    s->run(s->pipe->submit_commitfile(std::move(cf)));
    EXPECT_TRUE(ok(rx));
  }
  {
    auto [cf, rx] = commit(folder);
    s->run(s->pipe->submit_create_folder(std::move(cf)));
    EXPECT_TRUE(ok(rx));
  }
  {
    auto [a, arx] = commit(folder);
    auto [b, brx] = commit(link);
    b.target_path = "target";
    s->run(s->pipe->submit_folder_symlink_create(FolderSymlinkCommitFile{std::move(a), std::move(b)}));
    EXPECT_TRUE(ok(arx));
    EXPECT_TRUE(ok(brx));
  }
  {
    auto [a, arx] = del(folder);
    auto [b, brx] = del(link);
    s->run(s->pipe->submit_folder_symlink_delete(FolderSymlinkCommitFile{std::move(a), std::move(b)}));
    std::string path;
    EXPECT_TRUE(on_reply(brx, [&](const DeleteResult& r) { path = r ? r->path : "error"; }));
    EXPECT_EQ(path, "q/link");
    EXPECT_TRUE(ok(arx));
  }
  {
    auto [tx, rx] = infra::sync::oneshot::channel<DeleteResult>();
    s->run(s->pipe->submit_delete_folder(FileStat{}, folder, std::move(tx)));
    EXPECT_TRUE(ok(rx));
  }
  {
    auto [tx, rx] = infra::sync::oneshot::channel<DeleteResult>();
    s->run(s->pipe->submit_delete_file(FileStat{}, refused, std::move(tx)));
    std::string text;
    EXPECT_TRUE(on_reply(rx, [&](const DeleteResult& r) { text = r ? "ok" : r.error().to_string(); }));
    EXPECT_EQ(text, "Unknown error refused");
  }
  EXPECT_EQ(s->script->commits.load(), 7u);
  EXPECT_EQ(s->script->deletes.load(), 1u);
  s->shutdown();
}

}  // namespace
}  // namespace syncer::bkp::pipe::pipeline
