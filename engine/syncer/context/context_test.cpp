#include "syncer/context/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "definitions/defs.h"
#include "engtest/recording_clients.h"
#include "infra/cpu_pool.h"
#include "infra/mem.h"
#include "infra/test_util.h"
#include "qnspec/snapshot.h"
#include "syncer/context/cpu_task.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"
#include "syncer/retry.h"
#include "syncer/rst/fileio.h"
#include "syncer/stats.h"

namespace syncer::context {
namespace {

using namespace std::chrono_literals;
using engtest::RecordingFactory;
using error::Error;
using error::ErrorKind;
using Tag = ErrorKind::Tag;
using qnspec::SecretString;

qnspec::session::Session access_session() {
  qnspec::session::Session s;
  s.session_id = "sid-1";
  s.refresh_token = SecretString("refresh-secret");
  s.access_token = SecretString("access-secret");
  s.token_type = qnspec::session::TokenType::Access;
  return s;
}

bkp::BackupParams backup_params() {
  auto p = bkp::BackupParams::new_("qn.example:443", 7, 9, access_session(), "tenant-1", 42, "fs");
  EXPECT_TRUE(p);
  p->proxy.add_proxyinfo({"http", "10.0.0.1:3128", SecretString("proxy-user"), SecretString("proxy-pass"), true});
  return std::move(*p);
}
rd::ReadParams read_params() {
  auto p = rd::ReadParams::new_("qn.example:443", 7, 9, "snap-1", access_session(), "tenant-1", 42, "vmware");
  EXPECT_TRUE(p);
  return std::move(*p);
}
expunge::ExpungeParams expunge_params() {
  auto p = expunge::ExpungeParams::new_("qn.example:443", 7, 9, "snap-1", access_session(), "tenant-1", 42, "sql");
  EXPECT_TRUE(p);
  return std::move(*p);
}
network_check::NetworkCheckParams nc_params() { return network_check::NetworkCheckParams::new_("qn.example:443", 42); }

struct Built {
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>();
  std::shared_ptr<Context> ctx;
};

Built build(TaskParams p) {
  Built b;
  auto r = ContextBuilder::new_(std::move(p)).with_runtime(infra::testing::test_runtime()).with_client_factory(b.factory).build();
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  if (r) b.ctx = std::move(*r);
  return b;
}

bool contains(const std::vector<std::string>& lines, std::string_view needle) {
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// ------------------------------------------------------------------ builder

TEST(ContextBuilder, ParamsAllocatorAndClients) {
  struct Case {
    const char* what;
    std::function<TaskParams()> params;
    uint64_t alloc_mib;  // UINT64_MAX: saturated bytes
    uint64_t alignment;
    bool shares_limiter;
    uint64_t qn_rate, kw_rate;
    bool kw_insecure;
    bool json;
    bool has_filter;
    bool has_file_allocator;
  };
  const uint64_t max = UINT64_MAX;
  const Case cases[] = {
      {"backup 100 MiB",
       [] {
         auto p = backup_params();
         p.mem_limit = 100;
         p.bw_limit = 5000;
         p.kw_bw_limit = 7000;
         p.kw_ssl_insecure = true;
         p.buffer_alignment = 4096;
         p.codec = 1;
         p.set_nwfilter_params({"eth9"}, {}, true, 3);
         return TaskParams{std::move(p)};
       },
       66, 4096, true, 5000, 7000, true, true, true, false},
      {"backup 1 MiB keeps a limit",
       [] {
         auto p = backup_params();
         p.mem_limit = 1;
         return TaskParams{std::move(p)};
       },
       1, 1, true, 0, 0, false, false, false, false},
      {"backup 0 is unlimited", [] { return TaskParams{backup_params()}; }, 0, 1, true, 0, 0, false, false, false, false},
      {"backup maximum saturates",
       [] {
         auto p = backup_params();
         p.mem_limit = UINT64_MAX;
         return TaskParams{std::move(p)};
       },
       max, 1, true, 0, 0, false, false, false, false},
      {"read gets the whole limit and a file pool",
       [] {
         auto p = read_params();
         p.mem_limit = 100;
         p.bw_limit = 900;
         p.file_limit = 4;
         p.buffer_alignment = 512;
         return TaskParams{std::move(p)};
       },
       100, 512, true, 900, 0, false, false, false, true},
      {"read without a file limit", [] { return TaskParams{read_params()}; }, 0, 1, true, 0, 0, false, false, false, false},
      {"expunge",
       [] {
         auto p = expunge_params();
         p.mem_limit = 100;
         p.bwlimit = 300;
         return TaskParams{std::move(p)};
       },
       0, 1, true, 300, 0, false, false, false, false},
      {"network check",
       [] {
         auto p = nc_params();
         p.kw_ssl_insecure = true;
         p.nwfilter_params = restsdk::nwrefresh_utils::NetworkFilterParams{{}, {"wlan0"}, false, 5};
         return TaskParams{std::move(p)};
       },
       0, 1, true, 0, 0, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = build(c.params());
    ASSERT_TRUE(b.ctx);
    const auto& a = b.ctx->allocator();
    EXPECT_EQ(a.limit(), c.alloc_mib == max ? max : c.alloc_mib << 20);
    EXPECT_EQ(a.alignment(), c.alignment);
    ASSERT_EQ(b.factory->made.size(), 3u);
    const auto& qn = b.factory->made[0].params;
    const auto& s3 = b.factory->made[1].params;
    const auto& kw = b.factory->made[2].params;
    EXPECT_EQ(b.factory->made[0].host, "qn.example:443");
    EXPECT_TRUE(qn.limiter.same_budget(s3.limiter));
    EXPECT_TRUE(qn.limiter.same_budget(b.ctx->session().limiter()));
    EXPECT_FALSE(kw.limiter.same_budget(qn.limiter));
    EXPECT_EQ(qn.limiter.rate(), c.qn_rate);
    EXPECT_EQ(kw.limiter.rate(), c.kw_rate);
    ASSERT_EQ(kw.proxies.size(), 1u);
    EXPECT_TRUE(kw.proxies[0].is_none());
    EXPECT_EQ(kw.ssl_insecure, c.kw_insecure);
    EXPECT_EQ(qn.codec == defs::lumarc::Codec::Json, c.json);
    EXPECT_EQ(kw.codec == defs::lumarc::Codec::Json, c.json);
    EXPECT_EQ(qn.nw_filter.has_value(), c.has_filter);
    auto fa = b.ctx->file_allocator();
    EXPECT_EQ(fa != nullptr, c.has_file_allocator);
    if (fa) {
      EXPECT_EQ(fa->total(), 4u);
    }
  }
}

TEST(ContextBuilder, ProxiesAndSessionRecord) {
  auto b = build(TaskParams{backup_params()});
  const auto& qn = b.factory->made[0].params;
  ASSERT_EQ(qn.proxies.size(), 1u);
  EXPECT_TRUE(qn.proxies[0].http());
  auto rt = infra::testing::test_runtime();
  auto rec = infra::testing::block_on(rt, b.ctx->session().session());
  EXPECT_EQ(rec.session_id, "sid-1");
  EXPECT_EQ(b.ctx->session().session_id(), "sid-1");
  EXPECT_EQ(b.ctx->session().tenant_id(), "tenant-1");

  auto n = build(TaskParams{nc_params()});
  auto empty = infra::testing::block_on(rt, n.ctx->session().session());
  EXPECT_EQ(empty.session_id, "");
  EXPECT_EQ(empty.token_type, qnspec::session::TokenType::None);
  EXPECT_EQ(empty.refresh_token.expose(), "");
}

TEST(ContextBuilder, InfoEventMasksSecrets) {
  infra::testing::LogCapture cap("info");
  auto b = build(TaskParams{backup_params()});
  auto lines = cap.lines();
  ASSERT_TRUE(contains(lines, "op=\"build_with_runtime\" build_type=\"backup\""));
  EXPECT_TRUE(contains(lines, "src_alloc_limit=0"));
  for (const auto& l : lines)
    for (const char* secret : {"refresh-secret", "access-secret", "proxy-user", "proxy-pass"})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST(ContextBuilder, BadProxyListFailsBeforeAnyClient) {
  auto p = backup_params();
  p.proxy = Proxy();
  p.proxy.add_proxyinfo({"gopher", "10.0.0.1:70", SecretString(), SecretString(), false});
  auto f = std::make_shared<RecordingFactory>();
  auto r = ContextBuilder::new_(TaskParams{std::move(p)})
               .with_runtime(infra::testing::test_runtime())
               .with_client_factory(f)
               .build();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100039);
  EXPECT_TRUE(f->made.empty());
}

TEST(ContextBuilder, ClientFailureLeavesNothingAlive) {
  for (const char* kind : {"s3", "kw"}) {
    auto f = std::make_shared<RecordingFactory>();
    f->fail_kind = kind;
    auto r = ContextBuilder::new_(TaskParams{backup_params()})
                 .with_runtime(infra::testing::test_runtime())
                 .with_client_factory(f)
                 .build();
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error().errcode(), 100095);
    EXPECT_TRUE(f->qn.expired()) << kind;
    EXPECT_TRUE(f->s3.expired()) << kind;
  }
}

TEST(ContextBuilder, NoRuntimeNoFactory) {
  auto r = ContextBuilder::new_(TaskParams{backup_params()}).with_client_factory(std::make_shared<RecordingFactory>()).build();
  EXPECT_FALSE(r);
  auto r2 = ContextBuilder::new_(TaskParams{backup_params()}).with_runtime(infra::testing::test_runtime()).build();
  EXPECT_FALSE(r2);
}

// In a fresh process: an early network check must not size the CPU pool.
TEST(ContextBuilderProcess, NetworkCheckLeavesCpuPoolToTheBackup) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto n = build(TaskParams{nc_params()});
        if (infra::runtime::existing_cpu_task_executor()) std::exit(2);
        auto p = backup_params();
        p.cpu_threads = 4;
        auto b = build(TaskParams{std::move(p)});
        auto pool = b.ctx->cpu_pool();
        std::exit(pool && (*pool)->threads() == 4 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ContextBuilderProcess, SequenceIdsStartAtOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = retry::get_seq_id() == 1 && retry::get_seq_id() == 2 && retry::get_seq_id() == 3;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ------------------------------------------------------------------ operations

TEST(Context, ParameterViewsAndWorkload) {
  struct Case {
    std::function<TaskParams()> params;
    const char* backup_err;
    const char* read_err;
    const char* expunge_err;
    bool workload_ok;
  };
  const Case cases[] = {
      {[] { return TaskParams{backup_params()}; }, nullptr, "Could not fetch restore param in backup context",
       "Could not fetch expunge param in backup context", true},
      {[] { return TaskParams{read_params()}; }, "Could not fetch backup param in restore context", nullptr,
       "Could not fetch expunge param in read context", true},
      {[] { return TaskParams{expunge_params()}; }, "Could not fetch backup param in expunge context",
       "Could not fetch restore param in expunge context", nullptr, true},
      {[] { return TaskParams{nc_params()}; }, "Could not fetch backup param in network check context",
       "Could not fetch restore param in network check context",
       "Could not fetch expunge param in network check context", false},
      {[] {
         auto p = backup_params();
         p.workload_type = WorkloadType::Invalid;
         return TaskParams{std::move(p)};
       },
       nullptr, "Could not fetch restore param in backup context", "Could not fetch expunge param in backup context",
       false},
  };
  for (const auto& c : cases) {
    auto b = build(c.params());
    auto check = [](const auto& r, const char* err) {
      if (!err) {
        EXPECT_TRUE(r);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().errcode(), 100001);
        EXPECT_EQ(r.error().to_string(), std::string("Unknown error ") + err);
      }
    };
    check(b.ctx->backup_params(), c.backup_err);
    check(b.ctx->read_params(), c.read_err);
    check(b.ctx->expunge_params(), c.expunge_err);
    infra::testing::LogCapture cap("error");
    auto w = b.ctx->get_workload_type();
    EXPECT_EQ(w.has_value(), c.workload_ok);
    if (!w) {
      EXPECT_EQ(w.error().errcode(), 100064);
      EXPECT_TRUE(contains(cap.lines(), "get_workload_type: Invalid Workload Type provided."));
    }
    EXPECT_FALSE(b.ctx->skip_blob_hcache());
  }
}

TEST(Context, OnceSetFactsAndResyncInfo) {
  auto b = build(TaskParams{backup_params()});
  auto& ctx = *b.ctx;
  EXPECT_FALSE(ctx.snapshot_id());
  ctx.set_snapshot_id("s1");
  ctx.set_snapshot_id("s2");
  EXPECT_EQ(ctx.snapshot_id(), "s1");
  ctx.set_checksum_algo("sha256");
  ctx.set_checksum_algo("sha1");
  EXPECT_EQ(ctx.checksum_algo(), "sha256");
  {
    infra::testing::LogCapture cap("error");
    EXPECT_FALSE(ctx.cache_resync());
    EXPECT_FALSE(ctx.get_mode());
    EXPECT_FALSE(ctx.get_stage());
    EXPECT_FALSE(ctx.get_resync_id());
    auto lines = cap.lines();
    EXPECT_TRUE(contains(lines, "Resync Info not set in context, failed in cache_resync"));
    EXPECT_TRUE(contains(lines, "Resync Info not set in context, failed in get_mode"));
    EXPECT_TRUE(contains(lines, "Resync Info not set in context, , failed in get_stage"));
    EXPECT_EQ(lines.size(), 4u);
  }
  ctx.set_resyncinfo({"Full", "MapResync", true, 77});
  ctx.set_resyncinfo({"Off", "None", false, 1});
  EXPECT_TRUE(ctx.cache_resync());
  EXPECT_EQ(*ctx.get_mode(), "Full");
  EXPECT_EQ(*ctx.get_stage(), "MapResync");
  EXPECT_EQ(*ctx.get_resync_id(), 77u);
  EXPECT_TRUE(ctx.set_hc_gen_incremented());
  EXPECT_FALSE(ctx.set_hc_gen_incremented());
  ctx.clear_hc_gen_incremented();
  EXPECT_TRUE(ctx.set_hc_gen_incremented());
  EXPECT_FALSE(ctx.set_hc_gen_incremented());
}

TEST(Context, ReportErrorPolicy) {
  struct Case {
    const char* what;
    bool backup;
    Error err;
    bool hint;
    bool kept;
    bool reported;
  };
  const Case cases[] = {
      {"file not found passes through", true, Error(Tag::FileNotFound), false, false, false},
      {"no such path", true, Error(ErrorKind(Tag::NoSuchPath).path("/a")), false, false, false},
      {"session ended is kept", false, Error(ErrorKind(Tag::SessionAlreadyEnded, "x")), true, true, true},
      {"session corrupted is kept", true, Error(ErrorKind(Tag::SessionCorrupted, "x")), true, true, true},
      {"channel send aborts", false, Error::channel_send("full"), true, false, true},
      {"window in a backup", true, Error(Tag::BackupWindowExpired), true, true, true},
      {"window in a read", false, Error(Tag::BackupWindowExpired), false, false, true},
      {"equation in a backup", true, Error(ErrorKind(Tag::BackupEquation, "x")), true, false, true},
      {"equation in a read", false, Error(ErrorKind(Tag::BackupEquation, "x")), false, false, true},
      {"network", true, Error(ErrorKind(Tag::Network, "x")), false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = build(c.backup ? TaskParams{backup_params()} : TaskParams{read_params()});
    auto out = b.ctx->report_error(c.err);
    EXPECT_EQ(out.errcode(), c.err.errcode());
    EXPECT_EQ(out.abort_hint(), c.hint);
    EXPECT_EQ(b.ctx->err_reported(), c.reported);
    auto f = b.ctx->fatal_err();
    EXPECT_EQ(f.has_value(), c.kept);
    if (f) {
      EXPECT_EQ(f->errcode(), c.err.errcode());
      EXPECT_TRUE(f->abort_hint());
    }
  }
}

TEST(Context, FatalErrorOrderAndSessionCells) {
  auto b = build(TaskParams{backup_params()});
  auto& ctx = *b.ctx;
  auto& s = ctx.session();
  EXPECT_FALSE(ctx.fatal_err());
  s.set_session_error(Error(ErrorKind(Tag::Network, "refresh failed")));
  s.set_session_ended();
  ASSERT_TRUE(ctx.fatal_err());
  EXPECT_EQ(ctx.fatal_err()->errcode(), 100095);
  EXPECT_TRUE(ctx.fatal_err()->abort_hint());
  EXPECT_TRUE(s.session_ended());
  ctx.set_err(Error(ErrorKind(Tag::Unknown, "first")));
  ctx.set_err(Error(ErrorKind(Tag::Unknown, "second")));
  EXPECT_EQ(ctx.fatal_err()->to_string(), "Unknown error first");
  ctx.set_job_aborted();
  EXPECT_EQ(ctx.fatal_err()->errcode(), 100033);
  EXPECT_FALSE(ctx.fatal_err()->abort_hint());

  EXPECT_FALSE(s.kw_disconnected());
  EXPECT_TRUE(s.set_kw_disconnected_error(Error(ErrorKind(Tag::Network, "kw"))));
  EXPECT_FALSE(s.set_kw_disconnected_error(Error(Tag::Unknown)));
  EXPECT_EQ(s.kw_disconnected_error()->errcode(), 100095);
}

TEST(Context, PauseResumeAndAbort) {
  infra::testing::LogCapture cap("info");
  auto b = build(TaskParams{backup_params()});
  auto& ctx = *b.ctx;
  ctx.pause();
  EXPECT_TRUE(ctx.is_paused());
  ctx.set_job_aborted();  // resumes
  EXPECT_FALSE(ctx.is_paused());
  ctx.pause();
  EXPECT_FALSE(ctx.is_paused());
  auto lines = cap.lines();
  EXPECT_TRUE(contains(lines, "abort called during pause, resuming pause."));
  EXPECT_TRUE(contains(lines, "Denied Pause: job-aborted"));

  auto e = build(TaskParams{read_params()});
  e.ctx->session().set_session_ended();
  e.ctx->pause();
  EXPECT_FALSE(e.ctx->is_paused());
  EXPECT_TRUE(contains(cap.lines(), "Denied Pause: session-ended"));
}

TEST(Context, BandwidthAndInterfaces) {
  auto p = backup_params();
  p.bw_limit = 1000;
  auto b = build(TaskParams{std::move(p)});
  auto& qn = b.factory->made[0].params;
  b.ctx->refresh_bwlimit(4000);
  EXPECT_EQ(qn.limiter.rate(), 4000u);
  EXPECT_EQ(b.factory->made[1].params.limiter.rate(), 4000u);
  EXPECT_EQ(b.factory->made[2].params.limiter.rate(), 0u);
  b.ctx->refresh_bwlimit(0);
  EXPECT_EQ(qn.limiter.rate(), 0u);

  auto qc = b.factory->qn.lock();
  auto s3 = b.factory->s3.lock();
  auto kw = b.factory->kw.lock();
  EXPECT_TRUE(b.ctx->get_inuse_nwinterfaces().empty());
  qc->set_interface("eth0", "u0");
  s3->set_interface("wlan0", "u1");
  EXPECT_EQ(b.ctx->get_inuse_nwinterfaces(), (std::vector<std::string>{"wlan0", "eth0"}));
  s3->set_interface("eth0", "u0");
  kw->set_interface("eth0", "u0");
  EXPECT_EQ(b.ctx->get_inuse_nwinterfaces(), (std::vector<std::string>{"eth0", "eth0", "eth0"}));
}

TEST(Context, FileLimit) {
  auto r = build(TaskParams{read_params()});
  auto zero = r.ctx->set_file_limit(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "Invalid Read params. Error : file limit must be greater than zero");
  EXPECT_TRUE(r.ctx->set_file_limit(8));
  EXPECT_EQ(r.ctx->file_allocator()->total(), 8u);
  auto again = r.ctx->set_file_limit(9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Invalid Read params. Error : file limit is already set");

  auto p = read_params();
  p.file_limit = 4;
  auto r4 = build(TaskParams{std::move(p)});
  EXPECT_EQ(r4.ctx->set_file_limit(8).error().to_string(), "Invalid Read params. Error : file limit is already set");
  EXPECT_EQ(r4.ctx->file_allocator()->total(), 4u);

  auto p5 = read_params();
  p5.file_limit = UINT64_MAX;
  EXPECT_EQ(build(TaskParams{std::move(p5)}).ctx->file_allocator()->total(), 4294967295u);

  auto bk = build(TaskParams{backup_params()});
  EXPECT_EQ(bk.ctx->set_file_limit(8).error().to_string(), "Unknown error Could not fetch restore param in backup context");
}

TEST(Context, ReportsCountAndReachTheObserver) {
  auto b = build(TaskParams{backup_params()});
  auto& ctx = *b.ctx;
  auto [obs, rx] = observe::Observer::new_();
  ctx.session().set_observer(obs);
  ctx.report_qnapi_start();
  ctx.report_qnapi_success_with_latency("restsdk::QnApi::x", 5);
  ctx.report_qnapi_retry();
  ctx.report_qnapi_failure(Error(ErrorKind(Tag::Network, "connection reset")));
  ctx.report_s3api_start();
  ctx.report_s3api_failure(Error(ErrorKind(Tag::Network, std::string(defs::qn::kIncompleteMessageMarker))));
  EXPECT_EQ(ctx.stats().qnapi_start.load(), 1u);
  EXPECT_EQ(ctx.stats().qnapi_success.load(), 1u);
  EXPECT_EQ(ctx.stats().qnapi_retry.load(), 1u);
  EXPECT_EQ(ctx.stats().qnapi_failure.load(), 1u);
  EXPECT_EQ(ctx.stats().s3api_start.load(), 1u);
  EXPECT_EQ(ctx.stats().s3api_failure.load(), 1u);
  auto o1 = rx.try_recv();
  ASSERT_TRUE(o1);
  EXPECT_TRUE(std::holds_alternative<observe::QnApiSuccess>(*o1));
  auto o2 = rx.try_recv();
  ASSERT_TRUE(o2 && std::holds_alternative<observe::QnApiFailure>(*o2));
  EXPECT_TRUE(std::get<observe::QnApiFailure>(*o2).network_disconnect);
  auto o3 = rx.try_recv();
  ASSERT_TRUE(o3 && std::holds_alternative<observe::S3ApiFailure>(*o3));
  EXPECT_FALSE(std::get<observe::S3ApiFailure>(*o3).network_disconnect);
}

TEST(Context, NetworkDisconnect) {
  EXPECT_TRUE(network_disconnect(Error(ErrorKind(Tag::Network, "connection refused"))));
  EXPECT_FALSE(network_disconnect(Error(ErrorKind(Tag::Network, std::string(defs::qn::kIncompleteMessageMarker)))));
  EXPECT_FALSE(network_disconnect(Error(ErrorKind(Tag::Network, "stream error: REFUSED_STREAM"))));
  EXPECT_FALSE(network_disconnect(Error(ErrorKind(Tag::Unknown, "connection refused"))));
}

TEST(Context, CpuTask) {
  auto b = build(TaskParams{backup_params()});
  auto rt = infra::testing::test_runtime();
  auto v = infra::testing::block_on(rt, cpu_task(*b.ctx, [] { return 6 * 7; }));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);
  auto thrown = infra::testing::block_on(rt, cpu_task(*b.ctx, []() -> int { throw std::runtime_error("boom"); }));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().errcode(), 100015);

  // A caller that left: its value is dropped on the pool, nothing waits for it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto value = std::make_shared<int>(5);
  std::weak_ptr<int> weak = value;
  {
    auto pool = b.ctx->cpu_pool();
    ASSERT_TRUE(pool);
    auto rx = (*pool)->spawn([value = std::move(value), done] {
      std::this_thread::sleep_for(5ms);
      done->store(true);
      return value;
    });
  }
  infra::testing::eventually([&] { return done->load() && weak.expired(); });
}

// ------------------------------------------------------------------ window watch

struct WindowRun {
  infra::testing::ClockGuard clock;
  infra::testing::LogCapture cap{"info"};
  Built b;
  std::optional<infra::runtime::JoinHandle<void>> task;
  std::weak_ptr<Context> weak;

  void start(std::optional<uint64_t> expiry_from_now, uint64_t absolute = 0) {
    auto p = backup_params();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(infra::clock::system_now().time_since_epoch());
    p.window_expiry = expiry_from_now ? static_cast<uint64_t>(now.count()) + *expiry_from_now : absolute;
    b = build(TaskParams{std::move(p)});
    weak = b.ctx;
    task = b.ctx->runtime().spawn(Context::abort_on_window_expiry(b.ctx));
  }
};

TEST(WindowWatch, Outcomes) {
  {
    WindowRun w;
    w.start(std::nullopt, 0);
    infra::testing::eventually([&] { return w.task->is_finished(); });
    EXPECT_TRUE(contains(w.cap.lines(), "Unlimited backup window!"));
    EXPECT_FALSE(w.b.ctx->fatal_err());
  }
  {
    WindowRun w;
    w.start(0);
    infra::testing::eventually([&] { return w.task->is_finished(); });
    EXPECT_TRUE(contains(w.cap.lines(), "Backup Window already expired!"));
    ASSERT_TRUE(w.b.ctx->fatal_err());
    EXPECT_EQ(w.b.ctx->fatal_err()->errcode(), 100031);
    EXPECT_TRUE(w.b.ctx->fatal_err()->abort_hint());
  }
  {
    WindowRun w;
    w.start(7200);
    infra::testing::eventually([&] { return w.clock.clk->pending() == 1; });
    EXPECT_TRUE(contains(w.cap.lines(), "Sleeping for 7200 secs to wait for backup window expiration ..."));
    w.clock.clk->advance(7199s);
    EXPECT_FALSE(w.b.ctx->err_reported());
    w.clock.clk->advance(1s);
    infra::testing::eventually([&] { return w.task->is_finished(); });
    ASSERT_TRUE(w.b.ctx->fatal_err());
    EXPECT_EQ(w.b.ctx->fatal_err()->errcode(), 100031);
    EXPECT_TRUE(w.b.ctx->fatal_err()->abort_hint());
    EXPECT_TRUE(contains(w.cap.lines(), "ERROR syncer::context: Backup window expired err=\"Backup Window expired!\""));
  }
  {
    WindowRun w;
    w.clock.clk->set_system(std::chrono::system_clock::time_point(-std::chrono::seconds(10)));
    w.start(std::nullopt, 100);
    infra::testing::eventually([&] { return w.task->is_finished(); });
    EXPECT_TRUE(w.b.ctx->err_reported());
    EXPECT_FALSE(w.b.ctx->fatal_err());
    EXPECT_TRUE(contains(w.cap.lines(), "error in abort on window expire err=\"Unknown error Unix epoch time is not valid"));
  }
}

TEST(WindowWatch, FarExpirySaturatesAndLastHolderEndsIt) {
  for (uint64_t far : {uint64_t{1} << 63, UINT64_MAX}) {
    WindowRun w;
    w.start(std::nullopt, far);
    infra::testing::eventually([&] { return w.clock.clk->pending() == 1; });
    w.clock.clk->advance(std::chrono::hours(24 * 365 * 100));
    EXPECT_FALSE(w.b.ctx->err_reported());
    EXPECT_FALSE(w.task->is_finished());
    w.b.ctx.reset();  // every other holder leaves
    infra::testing::eventually([&] { return w.task->is_finished() && w.weak.expired(); });
    EXPECT_FALSE(contains(w.cap.lines(), "Backup window expired"));
  }
}

}  // namespace
}  // namespace syncer::context

namespace syncer::context {
namespace {

TEST(TaskParams, ConstructorsRefuseInvalidAndDebugFormsHideSecrets) {
  auto s = access_session();
  EXPECT_EQ(rd::ReadParams::new_("h", 1, 2, "", s, "t", 3, "FS").error().errcode(), 100064);
  EXPECT_EQ(expunge::ExpungeParams::new_("h", 1, 2, "x", s, "t", 3, "invalid").error().errcode(), 100064);
  auto r = read_params();
  r.proxy.add_proxyinfo({"socks5", "10.0.0.2:1080", SecretString("proxy-user"), SecretString("proxy-pass"), true});
  auto n = nc_params();
  n.proxy = r.proxy;
  n.target_store_urls.push_back({"https://b.example/x", network_check::TargetStoreType::AwsS3});
  for (const auto& d : {r.debug(), expunge_params().debug(), n.debug(), TaskParams{r.clone()}.debug()})
    for (const char* secret : {"refresh-secret", "access-secret", "proxy-user", "proxy-pass"})
      EXPECT_EQ(d.find(secret), std::string::npos) << d;
  EXPECT_NE(n.debug().find("target_store_urls: 1"), std::string::npos) << n.debug();
  EXPECT_EQ(r.debug().rfind("ReadParams { quennar_url: \"qn.example:443\", sid: 7, cid: 9, snapshot_id: \"snap-1\"", 0), 0u);
}

}  // namespace
}  // namespace syncer::context

namespace syncer::context {
namespace {

TEST(Context, RacingOnceSetStoresKeepOneValue) {
  auto b = build(TaskParams{backup_params()});
  auto& ctx = *b.ctx;
  std::vector<std::thread> threads;
  std::atomic<int> hc_winners{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "snap-" + std::to_string(t);
      ctx.set_snapshot_id(id);
      ctx.set_err(Error(ErrorKind(Tag::Unknown, id)));
      (void)ctx.report_error(Error(ErrorKind(Tag::SessionCorrupted, id)));
      ctx.set_kw_disconnected(Error(ErrorKind(Tag::Network, id)));
      if (ctx.set_hc_gen_incremented()) hc_winners.fetch_add(1);
      for (int i = 0; i < 100; ++i) {
        auto f = ctx.fatal_err();
        if (f) (void)f->to_string();
        (void)ctx.snapshot_id();
        ctx.update_stat(observe::SyncerStat::simple(observe::SyncerStat::Kind::chunk_count, 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hc_winners.load(), 1);
  ASSERT_TRUE(ctx.snapshot_id());
  const auto err = ctx.fatal_err()->to_string();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ctx.fatal_err()->to_string(), err);
  EXPECT_EQ(ctx.stats().chunk_count.load(), 800u);
  EXPECT_TRUE(ctx.kw_disconnected());
}

}  // namespace
}  // namespace syncer::context
