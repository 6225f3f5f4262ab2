// The object-start call and stage against the local storage-service double on 127.0.0.1
// (TLS with the test CA, h2 and HTTP/1.1, both codecs), with test queues in place of
// compression, hash-cache commit and commit, on the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "engtest/double_session.h"
#include "infra/test_util.h"
#include "engtest/double_pair.h"
#include "storage_double.h"
#include "syncer/bkp/batch/batch_test_util.h"
#include "syncer/bkp/pipe/objstart.h"
#include "syncer/context/context.h"
#include "syncer/context/rest_client.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/stats.h"

namespace syncer::bkp::pipe::objstart {
namespace {

namespace fs = std::filesystem;
using engtest::log_field;
using namespace std::chrono_literals;
using batchtest::Fx;
using batchtest::outcome;
using nlohmann::json;
using Cfg = qnspec::cset::GetSyncConfigRsp;


class ObjStartDouble : public engtest::DoublePair {
 protected:
  void SetUp() override {
    reset_all();
  }
  void TearDown() override {
    fx_.reset();
    expect_no_violations();
  }

  void fault(json action, int times = 1) {
    ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", 12}}}, {"after", 0}, {"times", times},
                            {"action", std::move(action)}});
  }
  json calls12() const {
    json out = json::array();
    for (auto& e : ctl("GET", "/log"))
      if (e["listener"] == "service" && e["call"] == 12) out.push_back(e);
    return out;
  }

  // A backup context on the double with an open snapshot and the fixture configuration
  // (changed by `tweak`) installed, and files through a loopback pipeline.
  Fx& session(bool json_codec = false, std::function<void(Cfg&)> tweak = nullptr) {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", 7}, {"csetId", 12}, {"tenantId", "tenant-a"}});
    auto rec = engtest::to_session(s);
    auto snap = dbl()->Request("POST", "https://" + dbl()->ServiceHost() + "/control/v1/storages/7/csets/12/snapshots",
                               {"Content-Type: application/json", "Accept: application/json",
                                "X-Kzt-Accesstoken-Jwt: " + s["accessToken"].get<std::string>(),
                                "X-Kzt-Sessionid: " + s["id"].get<std::string>()},
                               R"({"storage_id":7,"cset_id":12})");
    if (snap.status != 200) throw std::runtime_error("snapshot start: " + snap.body);
    auto p = bkp::BackupParams::new_(dbl()->ServiceHost(), 7, 12, rec, "tenant-a", 42, "endpoint");
    if (!p) throw std::runtime_error(p.error().debug());
    p->codec = json_codec ? 1 : 0;
    p->mem_limit = 64;
    auto ctx = context::ContextBuilder::new_(context::TaskParams{std::move(*p)})
                   .with_runtime(rt_)
                   .with_client_factory(std::make_shared<context::RestClientFactory>())
                   .build();
    if (!ctx) throw std::runtime_error(ctx.error().debug());
    Cfg cfg = bkptest::fixture_config();
    cfg.tarn_hold_configured = false;
    if (tweak) tweak(cfg);
    EXPECT_TRUE((*ctx)->set_sync_config(std::move(cfg)));
    auto sess = std::make_unique<bkptest::Session>();
    sess->ctx = *ctx;
    fx_.reset();
    fx_ = std::make_unique<Fx>(std::move(sess));
    return *fx_;
  }

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    boost::asio::co_spawn(rt_.executor(), std::move(aw), [p](std::exception_ptr e, T v) {
      if (e) p->set_exception(e);
      else p->set_value(std::move(v));
    });
    return f;
  }
  // Moves the test clock over each retry wait the loop announces until `done`; with
  // `tick` also a second at a time, so the hold time of gatherings passes.
  void drive_until(const std::function<bool()>& done, bool tick = false) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (tick) clock_.clk->advance(1s);
      auto lines = log_.lines();
      size_t n = 0;
      for (auto& l : lines) {
        if (l.find("status=\"retry\"") == std::string::npos) continue;
        if (n++ < retries_seen_) continue;
        ++retries_seen_;
        clock_.clk->advance(std::chrono::milliseconds(std::stoull(log_field(l, "retry_after"))));
      }
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(done());
  }
  template <class T>
  T drive(boost::asio::awaitable<T> aw) {
    auto f = spawn(std::move(aw));
    drive_until([&] { return f.wait_for(0s) == std::future_status::ready; });
    return f.get();
  }
  std::vector<std::string> lines_with(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : log_.lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

  infra::testing::ClockGuard clock_;
  infra::testing::LogCapture log_{"debug"};
  infra::runtime::SpannedRuntime rt_ = infra::testing::test_runtime();
  std::unique_ptr<Fx> fx_;
  size_t retries_seen_ = 0;
};

struct Waiters {
  std::map<std::string, infra::sync::oneshot::Receiver<CookieResult>> cookies;
  std::map<std::string, infra::sync::oneshot::Receiver<UnitResult>> done;
  CookieReply cookie(const std::string& n) {
    auto [tx, rx] = infra::sync::oneshot::channel<CookieResult>();
    cookies.emplace(n, std::move(rx));
    return std::move(tx);
  }
  DoneReply reply(const std::string& n) {
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    done.emplace(n, std::move(rx));
    return std::move(tx);
  }
  // A waiter's outcome; taking the answer once, then remembering it.
  std::string of(const std::string& n) {
    if (auto it = seen.find(n); it != seen.end()) return it->second;
    std::string o = cookies.contains(n) ? outcome(cookies.at(n)) : outcome(done.at(n));
    if (o != "pending") seen[n] = o;
    return o;
  }
  std::map<std::string, std::string> seen;
};

// ------------------------------------------------------------------ the call

TEST_F(ObjStartDouble, NewFilesAndNewBlocksOverBothProtocolsAndCodecs) {
  for (const bool h1 : {false, true}) {
    for (const bool json_codec : {false, true}) {
      SCOPED_TRACE(std::string(h1 ? "http/1.1" : "h2") + (json_codec ? " json" : " msgpack"));
      h1_mode_ = h1;
      ctl("POST", "/reset");
      auto& fx = session(json_codec);
      Waiters w;
      auto b = batch::Batch::new_(4);
      b.add_newfile(fx.file("/d/new"), w.cookie("new"));
      auto blob = fx.file("/d/blob");
      b.add_blob(blob, fx.chunk(blob, 0, 100), FileStat{}, w.reply("blob"));
      auto f = fx.file("/d/f");
      b.add_chunk(fx.chunk(f, 0, 4096));
      b.add_chunk(fx.chunk(f, 65536, 4096));
      auto r = drive(ObjStartStage::object_start(fx.s->ctx, b, 4));
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(w.of("new").rfind("ok:oc-", 0), 0u);
      EXPECT_EQ(w.of("blob"), "pending");  // travels with its block
      EXPECT_TRUE(r->hc_items.empty());
      EXPECT_TRUE(r->commits.empty());
      EXPECT_FALSE(b.put_infos.empty());
      auto ub = b.split_by_upload_id();
      ASSERT_TRUE(ub) << ub.error().debug();
      size_t blocks = 0;
      for (auto& u : *ub) {
        ASSERT_TRUE(u.put_info.put_url);
        EXPECT_TRUE(u.put_info.put_url->succeeded());
        EXPECT_FALSE(u.put_info.put_url->url.expose().empty());
        for (auto& c : u.blocks) {
          ++blocks;
          EXPECT_TRUE(c.chunk.missing);
          EXPECT_EQ(c.chunk.handle_id.rfind("h-", 0), 0u);
          EXPECT_FALSE(c.chunk.cookie.empty());
        }
      }
      EXPECT_EQ(blocks, 3u);
      auto log = calls12();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["proto"], h1 ? "h1" : "h2");
      EXPECT_EQ(log[0]["headers"]["content-type"], json_codec ? "application/json" : "application/msgpack");
      EXPECT_EQ(log[0]["body"]["startObjs"].size(), 3u);
      EXPECT_EQ(log[0]["body"]["cacheSync"], false);
    }
  }
}

TEST_F(ObjStartDouble, RetriedAfter503WithTheBatchIdInEveryEvent) {
  auto& fx = session();
  fault({{"status", 503}}, 1);
  Waiters w;
  auto b = batch::Batch::new_(0);
  b.add_newfile(fx.file("/r/new"), w.cookie("new"));
  auto r = drive(ObjStartStage::object_start(fx.s->ctx, b, 1));
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(w.of("new").rfind("ok:", 0), 0u);
  auto events = lines_with("api=\"restsdk::QnApi::object_start\"");
  size_t retry = 0, ok = 0;
  const std::string map_id = "map_id=" + std::to_string(b.bid) + " seq_id=";
  for (auto& l : events) {
    EXPECT_NE(l.find(map_id), std::string::npos) << l;
    EXPECT_LT(l.find("status="), l.find("map_id=")) << l;
    retry += log_field(l, "status") == "retry";
    ok += log_field(l, "status") == "ok";
  }
  EXPECT_EQ(retry, 1u);
  EXPECT_EQ(ok, 1u);
  EXPECT_EQ(calls12().size(), 1u);  // the double logs the request it answered itself
}

// The answer the double is told to give, for the paths of the case.
json answer_body(json start_info, json upload_info) {
  return {{"startInfo", std::move(start_info)}, {"uploadInfo", std::move(upload_info)}};
}
json put_url() {
  return {{"error", nullptr}, {"header", nullptr}, {"url", "https://127.0.0.1:1/u"}, {"success", true},
          {"uploadType", "Block"}, {"urlType", "S3"}, {"needUploadSize", false}};
}
json path_entry(const std::string& path, json chunks) {
  return {{"objCookie", "oc-" + path}, {"path", path}, {"probeAttrs", nullptr}, {"probeChunks", std::move(chunks)},
          {"probeComponents", nullptr}};
}
json chunk_entry(uint64_t off, std::string handle = "h1", std::string upload = "u1", bool success = true) {
  return {{"blockID", "b1"}, {"handleID", std::move(handle)}, {"chunkProbeCookie", "c1"}, {"compressionAlgo", "ZStd"},
          {"error", success ? json(nullptr) : json({{"code", "E1"}, {"data", nullptr}, {"msg", "refused"}, {"retry", false}})},
          {"missing", true}, {"offset", off}, {"success", success}, {"uploadID", std::move(upload)}};
}

TEST_F(ObjStartDouble, ScriptedAnswers) {
  struct Case {
    const char* what;
    json body;
    int64_t code;      // the call's error; 0 for success
    std::string newf;  // the new file's waiter
    int64_t file_code; // the block file's recorded error; 0 for none
  };
  const Case cases[] = {
      {"an empty handle id", answer_body({path_entry("/s/n", nullptr), path_entry("/s/f", {chunk_entry(0, "")})}, {{"u1", put_url()}}),
       100029, "ok:oc-/s/n", 100029},
      {"an unknown upload id", answer_body({path_entry("/s/n", nullptr), path_entry("/s/f", {chunk_entry(0, "h1", "u9")})}, {{"u1", put_url()}}),
       100012, "ok:oc-/s/n", 100012},
      {"a dropped path", answer_body({path_entry("/s/n", nullptr)}, {{"u1", put_url()}}), 0, "ok:oc-/s/n", 100029},
      {"an item with success false",
       answer_body({path_entry("/s/n", nullptr), path_entry("/s/f", {chunk_entry(0, "h1", "u1", false)})}, {{"u1", put_url()}}), 0,
       "ok:oc-/s/n", 100029},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctl("POST", "/reset");
    auto& fx = session();
    fault({{"status", 200}, {"contentType", "application/json"}, {"body", c.body.dump()}}, 1);
    Waiters w;
    auto f = fx.file("/s/f");
    {
      auto b = batch::Batch::new_(0);
      b.add_newfile(fx.file("/s/n"), w.cookie("new"));
      b.add_chunk(fx.chunk(f, 0));
      auto r = drive(ObjStartStage::object_start(fx.s->ctx, b, 1));
      if (c.code) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errcode(), c.code) << r.error().debug();
        batch::Batch::set_error(std::move(b), r.error());
      } else {
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(b.chunk_count(), 0u);  // the failed path left the batch
      }
    }
    EXPECT_EQ(w.of("new"), c.newf);
    ASSERT_TRUE(f->inner_error());
    EXPECT_EQ(f->inner_error()->errcode(), c.file_code);
    infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
  }
}

// ------------------------------------------------------------------ the stage

struct Queues {
  explicit Queues(Fx& fx) {
    auto [b, brx] = infra::sync::mpsc::channel<batch::Batch>(10);
    auto [h, hrx] = infra::sync::mpsc::channel<batch::hc::HCCommitList>(20);
    auto [c, crx] = infra::sync::mpsc::channel<batch::commit::CommitFeed>(40);
    comp.emplace(std::move(brx));
    hc.emplace(std::move(hrx));
    commit.emplace(std::move(crx));
    in.emplace(ObjStartStage::start(fx.s->ctx, wg.add_work(), std::move(b), std::move(h), std::move(c)));
  }
  waitg::waitgroup::WaitGroup wg;
  std::optional<infra::sync::mpsc::Receiver<batch::Batch>> comp;
  std::optional<infra::sync::mpsc::Receiver<batch::hc::HCCommitList>> hc;
  std::optional<infra::sync::mpsc::Receiver<batch::commit::CommitFeed>> commit;
  std::optional<ObjStartStage::Inputs> in;
};

template <class T>
std::optional<T> take(Fx& fx, infra::sync::mpsc::Receiver<T>& rx) {
  return fx.s->run([](infra::sync::mpsc::Receiver<T>* r) -> boost::asio::awaitable<std::optional<T>> {
    std::optional<T> out;
    auto st = co_await r->recv_until(out, infra::clock::now() + std::chrono::hours(24));
    (void)st;
    co_return out;
  }(&rx));
}

void send(Fx& fx, infra::sync::mpsc::Sender<StartFeed>& tx, StartFeed item) {
  auto r = fx.s->run(tx.send(std::move(item)));
  ASSERT_TRUE(r.has_value());
}

StartFeed one(types::SrcChunk c) {
  std::vector<types::SrcChunk> v;
  v.push_back(std::move(c));
  return StartFeed{StartFeed::ChunkGroup{std::move(v)}};
}

// Ends the stage as the pipeline does: Done on the new-file queue, the main sender dropped.
void end_stage(Fx& fx, Queues& q) {
  send(fx, q.in->new_file, StartFeed{StartFeed::Done{}});
  q.in.reset();
}

qnspec::cset::BatchingBoundaries* bounds(Cfg& c) { return &c.batching_boundaries; }

TEST_F(ObjStartDouble, GatheringEndsWhenTheWeightIsReached) {
  struct Case {
    uint32_t factor;  // File64K blocks weigh 4, then 3
    size_t first;
  };
  for (const Case c : {Case{16384, 50}, Case{21846, 67}}) {
    SCOPED_TRACE(c.first);
    ctl("POST", "/reset");
    auto& fx = session(false, [&](Cfg& cfg) {
      cfg.weighting_factor = c.factor;
      bounds(cfg)->max_objstart_batch = 200;
      bounds(cfg)->max_objstart_wait = 800;
    });
    Queues q(fx);
    auto f = fx.file("/w/f");
    for (size_t i = 0; i < c.first + 10; ++i) send(fx, q.in->main, one(fx.chunk(f, i * 65536, 16)));
    auto first = take(fx, *q.comp);  // no clock move: the weight ended the gathering
    ASSERT_TRUE(first);
    EXPECT_EQ(first->chunk_count(), c.first);
    auto next = spawn([](infra::sync::mpsc::Receiver<batch::Batch>* r) -> boost::asio::awaitable<std::optional<batch::Batch>> {
      co_return co_await r->recv();
    }(&*q.comp));
    drive_until([&] { return next.wait_for(0s) == std::future_status::ready; }, true);
    auto second = next.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chunk_count(), 10u);
    end_stage(fx, q);
    infra::testing::eventually([&] { return q.wg.get_count() == 0; });
  }
}

TEST_F(ObjStartDouble, SkipBatchWaitCloudOnlyAndIdleHold) {
  auto& fx = session();
  Queues q(fx);
  auto f = fx.file("/k/f");
  // A large attribute that skips the wait ends its gathering at once.
  send(fx, q.in->main, one(fx.chunk(f, 0, 16)));
  send(fx, q.in->main, StartFeed{StartFeed::LargeAttr{fx.attr(f, "big", 5000, true)}});
  auto b1 = take(fx, *q.comp);
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->chunk_count(), 1u);
  EXPECT_EQ(b1->attr_count(), 1u);
  // All cloud-only: one batch per gathering, ids advancing by two.
  std::vector<uint64_t> bids;
  for (int i = 0; i < 2; ++i) {
    send(fx, q.in->main, one(fx.chunk(f, (i + 1) * 65536, 16, true)));
    auto next = spawn([](infra::sync::mpsc::Receiver<batch::Batch>* r) -> boost::asio::awaitable<std::optional<batch::Batch>> {
      co_return co_await r->recv();
    }(&*q.comp));
    drive_until([&] { return next.wait_for(0s) == std::future_status::ready; }, true);
    auto b = next.get();
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->cloud_only);
    bids.push_back(b->bid);
  }
  EXPECT_EQ(bids[1], bids[0] + 2);
  // An idle hold makes no call.
  const size_t calls = calls12().size();
  EXPECT_EQ(calls, 3u);
  for (int i = 0; i < 3; ++i) {
    clock_.clk->advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls12().size(), calls);
  end_stage(fx, q);
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

// The end of a backup closes the inputs: the light gathering held by then goes to the
// service at once, not after the hold time (the test clock stands still here).
TEST_F(ObjStartDouble, GatheringHandsOnWhatItHoldsWhenTheInputsClose) {
  auto& fx = session(false, [](Cfg& cfg) {
    bounds(cfg)->max_objstart_batch = 200;
    bounds(cfg)->max_objstart_wait = 800;
  });
  Queues q(fx);
  auto f = fx.file("/h/f");
  for (uint64_t i = 0; i < 3; ++i) send(fx, q.in->main, one(fx.chunk(f, i * 65536, 16)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls12().size(), 0u);  // still gathering: weight 3 of 200, no hold time passed
  EXPECT_FALSE(q.comp->try_recv());
  auto next = spawn([](infra::sync::mpsc::Receiver<batch::Batch>* r) -> boost::asio::awaitable<std::optional<batch::Batch>> {
    co_return co_await r->recv();
  }(&*q.comp));
  end_stage(fx, q);
  drive_until([&] { return next.wait_for(0s) == std::future_status::ready; });
  auto b = next.get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->chunk_count(), 3u);
  EXPECT_EQ(calls12().size(), 1u);
  b.reset();
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

TEST_F(ObjStartDouble, FatalErrorEndsBatchesWithoutACall) {
  auto& fx = session();
  Queues q(fx);
  Waiters w;
  auto n = fx.file("/x/n");
  fx.s->ctx->set_job_aborted();
  send(fx, q.in->new_file, StartFeed{NewFile{n, w.cookie("new")}});
  drive_until([&] { return w.of("new") != "pending"; }, true);
  EXPECT_EQ(w.of("new").rfind("err:", 0), 0u);
  EXPECT_EQ(calls12().size(), 0u);
  end_stage(fx, q);
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

TEST_F(ObjStartDouble, ClosedCompressionQueueStillSendsCommitsAndHashCacheRecords) {
  auto& fx = session();
  Queues q(fx);
  q.comp.reset();
  Waiters w;
  auto f = fx.file("/c/f");
  send(fx, q.in->new_file, StartFeed{NewFile{fx.file("/c/n"), w.cookie("new")}});
  send(fx, q.in->main, StartFeed{StartFeed::Blob{fx.file("/c/b"), std::nullopt, FileStat{}, w.reply("blob")}});
  send(fx, q.in->main, one(fx.chunk(f, 0, 16)));
  drive_until([&] { return f->inner_error().has_value() && w.of("new") != "pending"; }, true);
  auto hc = take(fx, *q.hc);
  ASSERT_TRUE(hc);
  EXPECT_TRUE(hc->empty());  // sent although empty
  auto commit = take(fx, *q.commit);
  ASSERT_TRUE(commit);
  auto* item = std::get_if<batch::commit::CommitFeed::CommitFileItem>(&commit->v);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->file.file->path(), "/c/b");
  infra::testing::eventually([&] { return f->inner_error().has_value(); });
  EXPECT_EQ(f->inner_error()->errcode(), 100028);
  EXPECT_EQ(w.of("new").rfind("ok:", 0), 0u);
  end_stage(fx, q);
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

TEST_F(ObjStartDouble, CutBodyFailsTheBatchAndEveryWaiterHearsIt) {
  auto& fx = session();
  fx.s->run(fx.s->ctx->set_qn_retry_duration(1));
  const json body = answer_body({path_entry("/u/n", nullptr)}, {{"u1", put_url()}});
  fault({{"status", 200}, {"contentType", "application/json"}, {"body", body.dump()}, {"cutAfter", 5}}, 100);
  Queues q(fx);
  Waiters w;
  auto f = fx.file("/u/f");
  send(fx, q.in->new_file, StartFeed{NewFile{fx.file("/u/n"), w.cookie("new")}});
  auto blob = fx.file("/u/b");
  send(fx, q.in->main, StartFeed{StartFeed::Blob{blob, fx.chunk(blob, 0, 100), FileStat{}, w.reply("blob")}});
  send(fx, q.in->main, one(fx.chunk(f, 0, 16)));
  const uint64_t failed = fx.s->ctx->stats().failed_blocks_on_quennar.load();
  drive_until([&] { return w.of("blob") != "pending" && w.of("new") != "pending"; }, true);
  const std::string blob_out = w.of("blob");
  EXPECT_EQ(blob_out.rfind("err:", 0), 0u) << blob_out;
  EXPECT_EQ(w.of("new"), blob_out);
  EXPECT_TRUE(calls12().empty());  // every answer was cut
  infra::testing::eventually([&] { return f->inner_error().has_value(); });
  EXPECT_EQ("err:" + std::to_string(f->inner_error()->errcode()), blob_out);
  EXPECT_EQ(fx.s->ctx->stats().failed_blocks_on_quennar.load() - failed, 2u);
  end_stage(fx, q);
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
  infra::testing::eventually([&] { return fx.free_bytes() == fx.limit(); });
}

TEST_F(ObjStartDouble, DoneOnTheNewFileQueueEndsTheStage) {
  auto& fx = session();
  Queues q(fx);
  Waiters w;
  // A file sent before Done is still forwarded and answered.
  send(fx, q.in->new_file, StartFeed{NewFile{fx.file("/e/n"), w.cookie("new")}});
  send(fx, q.in->new_file, StartFeed{StartFeed::Done{}});
  drive_until([&] { return w.of("new") != "pending"; }, true);
  EXPECT_EQ(w.of("new").rfind("ok:", 0), 0u);
  // The new-file sender stays alive, as the pipeline's copies do; the main sender goes.
  auto keep = q.in->new_file;
  q.in.reset();
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
  EXPECT_EQ(lines_with("status=\"close\"").size(), 2u);
}

}  // namespace
}  // namespace syncer::bkp::pipe::objstart

// ------------------------------------------------------------ the object-commit stage

#include "syncer/bkp/pipe/objcommit.h"

namespace syncer::bkp::pipe::objstart {
namespace {

size_t commit_calls(doubles::StorageDouble* d) {
  auto r = d->Control("GET", "/log", "");
  size_t n = 0;
  for (auto& e : json::parse(r.body))
    if (e["listener"] == "service" && e["call"] == 15) ++n;
  return n;
}

struct CommitQueues {
  explicit CommitQueues(Fx& fx) {
    auto [h, hrx] = infra::sync::mpsc::channel<batch::hc::HCCommitList>(20);
    hc.emplace(std::move(hrx));
    in.emplace(objcommit::ObjCommitStage::start(fx.s->ctx, wg.add_work(), std::move(h)));
  }
  waitg::waitgroup::WaitGroup wg;
  std::optional<infra::sync::mpsc::Receiver<batch::hc::HCCommitList>> hc;
  std::optional<objcommit::ObjCommitStage::Inputs> in;
};

// Folder commits of weight 1 on the file-commit queue: `n` callers.
std::vector<DoneReplyRx> send_folders(Fx& fx, CommitQueues& q, size_t n, const std::string& prefix) {
  std::vector<DoneReplyRx> rxs;
  for (size_t i = 0; i < n; ++i) {
    auto [tx, rx] = infra::sync::oneshot::channel<UnitResult>();
    auto f = fx.file(prefix + std::to_string(i), "Folder");
    batch::commit::CommitFile cf{batch::pathinfo::op::FileCommit{std::move(tx)}, "", FileStat{0, 0, 5, {}, 0, 0, 0},
                                 std::nullopt, f, false, std::nullopt};
    auto r = fx.s->run(q.in->commit_file.send(batch::commit::CommitFeed{batch::commit::CommitFeed::CreateFolder{std::move(cf)}}));
    EXPECT_TRUE(r.has_value());
    rxs.push_back(std::move(rx));
  }
  return rxs;
}

TEST_F(ObjStartDouble, ObjectCommitAnswersEveryCallerInBatchesOf200) {
  for (bool h1 : {false, true}) {
    SCOPED_TRACE(h1 ? "HTTP/1.1" : "h2");
    h1_mode_ = h1;
    ctl("POST", "/reset");
    auto& fx = session(h1, [](Cfg& cfg) {
      bounds(cfg)->max_objcommit_batch = 200;
      bounds(cfg)->max_objcommit_wait = 800;
    });
    CommitQueues q(fx);
    // The hash-cache side drains what it gets: one (empty) list per committed batch.
    auto lists = std::make_shared<std::atomic<size_t>>(0);
    auto drain = spawn([](infra::sync::mpsc::Receiver<batch::hc::HCCommitList>* r,
                          std::shared_ptr<std::atomic<size_t>> n) -> boost::asio::awaitable<size_t> {
      while (auto l = co_await r->recv()) n->fetch_add(1);
      co_return n->load();
    }(&*q.hc, lists));
    auto fut = std::async(std::launch::async, [&] { return send_folders(fx, q, 1000, "/c/d"); });
    // 200 items of weight 1 end each gathering; no hold time has to pass.
    drive_until([&] { return fut.wait_for(0s) == std::future_status::ready && lists->load() == 5; });
    auto rxs = fut.get();
    for (auto& rx : rxs) EXPECT_EQ(outcome(rx), "ok");
    EXPECT_EQ(commit_calls(dbl()), 5u);
    EXPECT_EQ(lists->load(), 5u);
    q.in.reset();  // every input gone: the stage ends, then the hash-cache queue closes
    infra::testing::eventually([&] { return q.wg.get_count() == 0; });
    drive_until([&] { return drain.wait_for(0s) == std::future_status::ready; });
    EXPECT_EQ(drain.get(), 5u);
  }
  h1_mode_ = false;
}

// The end of a backup closes the inputs: the light batch gathered by then is committed at
// once, not after the hold time (the test clock stands still here).
TEST_F(ObjStartDouble, ObjectCommitSendsTheLastLightBatchWhenTheInputsClose) {
  auto& fx = session(false, [](Cfg& cfg) {
    bounds(cfg)->max_objcommit_batch = 200;
    bounds(cfg)->max_objcommit_wait = 800;
  });
  CommitQueues q(fx);
  auto rxs = send_folders(fx, q, 3, "/e/d");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(commit_calls(dbl()), 0u);  // still gathering: weight 3 of 200, no hold time passed
  for (auto& rx : rxs) EXPECT_EQ(outcome(rx), "pending");
  q.in.reset();
  std::vector<std::string> got(rxs.size(), "pending");
  drive_until([&] {
    bool all = true;
    for (size_t i = 0; i < rxs.size(); ++i) {
      if (got[i] == "pending") got[i] = outcome(rxs[i]);
      all = all && got[i] != "pending";
    }
    return all;
  });
  for (auto& o : got) EXPECT_EQ(o, "ok");
  EXPECT_EQ(commit_calls(dbl()), 1u);
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

TEST_F(ObjStartDouble, ObjectCommitRetriesA503AndFailsEveryCallerOnA400) {
  auto& fx = session();
  CommitQueues q(fx);
  ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", 15}}}, {"after", 0}, {"times", 2},
                          {"action", {{"status", 503}}}});
  // Every waiter's answer, taken as it comes: the log line that ends a batch can come
  // before the waiters hear of it.
  auto answers = [&](auto& rxs) {
    std::vector<std::string> got(rxs.size(), "pending");
    drive_until(
        [&] {
          bool all = true;
          for (size_t i = 0; i < rxs.size(); ++i) {
            if (got[i] == "pending") got[i] = outcome(rxs[i]);
            all = all && got[i] != "pending";
          }
          return all;
        },
        true);
    return got;
  };
  auto rxs = send_folders(fx, q, 3, "/r/d");
  for (auto& o : answers(rxs)) EXPECT_EQ(o, "ok");
  EXPECT_EQ(lines_with("status=\"retry\"").size(), 2u);

  // The two folders usually share a batch; on a loaded core the batcher may close the first
  // alone, so both possible calls are refused. A 400 is never retried.
  ctl("POST", "/faults", {{"match", {{"listener", "service"}, {"call", 15}}}, {"after", 0}, {"times", 2},
                          {"action", {{"status", 400}}}});
  auto bad = send_folders(fx, q, 2, "/r/e");
  for (auto& o : answers(bad)) EXPECT_EQ(o, "err:100003");
  const size_t refused = lines_with("fail:non-retryable").size();
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, 2u);
  EXPECT_EQ(lines_with("status=\"retry\"").size(), 2u);
  q.in.reset();
  infra::testing::eventually([&] { return q.wg.get_count() == 0; });
}

}  // namespace
}  // namespace syncer::bkp::pipe::objstart
