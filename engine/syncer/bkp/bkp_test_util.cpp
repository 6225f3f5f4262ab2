#include "syncer/bkp/bkp_test_util.h"

#include <fstream>
#include <iterator>

#include "infra/mem.h"
#include "syncer/context/session.h"
#include "syncer/context/task_params.h"
#include "syncer/observe.h"

namespace bkptest {

hc::Async<infra::Unit> ScriptedHcm::remove_blob(std::vector<std::string> paths) {
  {
    std::lock_guard lk(mu);
    removed_.insert(removed_.end(), paths.begin(), paths.end());
  }
  if (fail) co_return infra::unexpected(*fail);
  co_return infra::Unit{};
}

qnspec::cset::GetSyncConfigRsp fixture_config() {
  std::ifstream in(std::string(VELMAR_TESTING_DIR) + "/fixtures/sync-config/full.json", std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto d = qnspec::cset::GetSyncConfigRsp::read_json(body);
  EXPECT_TRUE(d.ok());
  return d.value();
}

std::unique_ptr<Session> make_session(Options o) {
  auto s = std::make_unique<Session>();
  qnspec::session::Session rec;
  rec.session_id = "sid-eb";
  auto p = syncer::bkp::BackupParams::new_("qn.example:443", 1, 2, rec, "t", 3, o.workload);
  EXPECT_TRUE(p.has_value());
  p->mem_limit = o.mem_limit_mib;
  p->buffer_alignment = o.buffer_alignment;
  p->cpu_threads = o.cpu_threads;
  s->ctx = *syncer::context::ContextBuilder::new_(syncer::context::TaskParams{std::move(*p)})
                .with_runtime(infra::testing::test_runtime())
                .with_client_factory(s->factory)
                .build();
  auto cfg = o.builtin_config ? qnspec::cset::GetSyncConfigRsp::default_config() : fixture_config();
  if (o.config) o.config(cfg);
  EXPECT_TRUE(s->ctx->set_sync_config(std::move(cfg)).has_value());
  if (o.observer) s->ctx->session().set_observer(syncer::observe::spawn_observer(s->ctx->runtime()));
  return s;
}

infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error> Session::new_pipeline(
    std::shared_ptr<syncer::context::Context> c, const syncer::bkp::pipe::pipeline::StageTable& table) {
  using R = infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error>;
  auto r = run([](std::shared_ptr<syncer::context::Context> c,
                  const syncer::bkp::pipe::pipeline::StageTable* t) -> boost::asio::awaitable<std::optional<R>> {
    auto p = co_await syncer::bkp::pipe::pipeline::Pipeline::new_(std::move(c), *t);
    co_return std::optional<R>(std::move(p));
  }(std::move(c), &table));
  return std::move(*r);
}

infra::Expected<syncer::bkp::pipe::pipeline::Pipeline, syncer::error::Error> Session::new_pipeline(
    const syncer::bkp::pipe::pipeline::StageTable& table) {
  return new_pipeline(ctx, table);
}

void Session::start_pipeline() {
  auto table = engtest::loopback_stage_table(script);
  auto r = new_pipeline(table);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  pipe.emplace(std::move(*r));
}

syncer::bkp::file::FilePtr Session::start(const std::string& path, const std::string& method, uint64_t size) {
  auto r = run(syncer::bkp::file::FileInner::start_file(*pipe, backup_wg, nullptr,
                                                        std::make_shared<const std::string>(path), ctx, hcm,
                                                        args(method, size)));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  if (!r) return nullptr;
  backup_wg.add();
  return *r;
}

syncer::bkp::container::ContainerPtr Session::start_container(const std::string& path) {
  auto f = start(path, "Container");
  if (!f) return nullptr;
  return syncer::bkp::container::ContainerInner::with_file(std::make_shared<const std::string>(path), ctx, *pipe,
                                                           backup_wg, f);
}

infra::mem::Buffer Session::buffer(uint64_t len, uint8_t fill) {
  auto alloc = ctx->allocator();
  auto b = run([](infra::mem::Allocator a, uint64_t n) -> boost::asio::awaitable<infra::mem::Buffer> {
    auto r = co_await a.alloc(n);
    co_return r ? *r : infra::mem::Buffer::empty();
  }(alloc, len));
  for (uint64_t i = 0; i < b.len; ++i) b.ptr[i] = fill;
  return b;
}

infra::mem::Block Session::block(uint64_t len, uint8_t fill) { return ctx->allocator().to_block(buffer(len, fill)); }

void Session::shutdown() {
  if (pipe) run(pipe->shutdown());
}

syncer::bkp::FileArgs args(const std::string& method, uint64_t size) {
  syncer::bkp::FileStat st;
  st.size = size;
  st.mtime = 1700000000;
  return syncer::bkp::FileArgs(st, method);
}

syncer::AttrValue attr(size_t len, std::optional<std::string> encrypt) {
  return syncer::AttrValue{std::vector<uint8_t>(len, 'a'), std::move(encrypt)};
}

size_t count(const std::vector<std::string>& lines, std::string_view needle) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(needle) != std::string::npos;
  return n;
}

}  // namespace bkptest
