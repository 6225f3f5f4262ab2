#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "hc/cloudsqlitehc/manager.h"
#include "hc/nonehc/nonehc.h"
#include "hc/skipblobhc/manager.h"
#include "hc/sqlitehc/blobregistry.h"
#include "hc/sqlitehc/blockregistry.h"
#include "hc/sqlitehc/manager.h"
#include "infra/test_util.h"
#include "engtest/recording_clients.h"
#include "qnspec/session.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/params.h"
#include "syncer/context/context.h"
#include "syncer/context/task_params.h"
#include "syncer/rd/params.h"
#include "syncer/error.h"

namespace fs = std::filesystem;
using namespace hc;

namespace {

struct TempDir {
  fs::path p;
  // in_memory: on tmpfs where there is one, for tests about concurrency rather than durability,
  // whose thousands of commits would otherwise wait on the disk's flushes.
  explicit TempDir(bool in_memory = false) {
    std::string t = in_memory && fs::is_directory("/dev/shm") ? "/dev/shm/hcm_testXXXXXX" : "/tmp/hcm_testXXXXXX";
    p = mkdtemp(t.data());
  }
  // A store's last connection may close on a pool thread just after the test, removing its side
  // files while the folder goes: never throw, and sweep again.
  ~TempDir() {
    std::error_code ec;
    for (int k = 0; k < 5 && fs::exists(p, ec); ++k) {
      fs::remove_all(p, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::string operator/(const std::string& s) const { return (p / s).string(); }
};

const infra::runtime::SpannedRuntime& srt() {
  static auto r = infra::testing::test_runtime();
  return r;
}
RuntimeRef rt() {
  static auto r = std::make_shared<const infra::runtime::SpannedRuntime>(srt());
  return r;
}
template <class T>
T run(boost::asio::awaitable<T> aw) {
  return infra::testing::block_on(*rt(), std::move(aw));
}
void sql(const std::string& db, const char* text) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
  sqlite3_close(h);
}
unsigned mode_of(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

TEST(BlobFileRegistry, CheckTableRepeatedPathsAndLargeBatches) {
  TempDir d;
  auto r = sqlitehc::blobregistry::BlobFileRegistry::open(d / "sfr.db", true);
  ASSERT_TRUE(r);
  auto& reg = **r;
  ASSERT_TRUE(reg.add({{"/same", "c1", "b1"}, {"/diff", "c2", "b2"}}, false));
  // A plain insert of a registered path rolls the whole batch back.
  ASSERT_FALSE(reg.add({{"/new", "c", "x"}, {"/same", "c", "x"}}, false));
  auto a = reg.check({{"/same", "c1", ""}, {"/diff", "zz", ""}, {"/none", "c", ""}, {"/new", "c", ""}, {"/same", "c1", ""}});
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->size(), 4u);
  EXPECT_EQ(a->at("/same"), std::make_pair(true, std::string("b1")));
  EXPECT_EQ(a->at("/diff"), std::make_pair(false, std::string("b2")));
  EXPECT_EQ(a->at("/none"), std::make_pair(false, std::string()));
  EXPECT_EQ(a->at("/new"), std::make_pair(false, std::string()));
  EXPECT_EQ(reg.check({{"/diff", "c2", ""}})->at("/diff").second, "");  // stale row gone
  // Replace updates; above SQLite's host-parameter limit still one answer per path.
  ASSERT_TRUE(reg.add({{"/same", "c9", "b9"}}, true));
  std::vector<FileEntry> many;
  for (int i = 0; i < 40000; ++i) many.push_back({"/f" + std::to_string(i), "c", ""});
  many.push_back({"/same", "c9", ""});
  auto big = reg.check(std::move(many));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(big->size(), 40001u);
  EXPECT_EQ(big->at("/same"), std::make_pair(true, std::string("b9")));
  ASSERT_TRUE(reg.remove({"/same", "/unknown"}));
  ASSERT_TRUE(reg.cleanup());
  ASSERT_TRUE(reg.checkpoint());
  EXPECT_EQ(fs::file_size(d / "sfr.db-wal"), 0u);
  EXPECT_EQ(mode_of(d / "sfr.db"), 0600u);
}

TEST(BlockFileRegistry, MakeHcPathTable) {
  struct {
    int64_t id;
    const char* want;
  } rows[] = {{1, "h/0/1.db"}, {99, "h/0/99.db"}, {100, "h/100/100.db"}, {199, "h/100/199.db"}, {200, "h/200/200.db"}, {12345, "h/12300/12345.db"}};
  for (auto r : rows) EXPECT_EQ(sqlitehc::blockregistry::BlockFileRegistry::make_hc_path("h", r.id), r.want);
}

TEST(BlockFileRegistry, ConcurrentOpensOfOneNewPathShareTheId) {
  TempDir d;
  auto r = sqlitehc::blockregistry::BlockFileRegistry::create(d / "bfr.db", d / "hc", rt(), true);
  ASSERT_TRUE(r);
  auto& reg = **r;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (reg.open_hc("/big", false)) ok++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_TRUE(fs::exists(d / "hc/0/1.db"));
  EXPECT_FALSE(fs::exists(d / "hc/0/2.db"));
  EXPECT_EQ(mode_of(d / "hc/0"), 0700u);
  // Remove without rows keeps the id; cleanup starts over at 1.
  ASSERT_TRUE(reg.remove({"/big", "/never"}, false));
  EXPECT_FALSE(fs::exists(d / "hc/0/1.db"));
  auto missing = reg.open_hc("/big", false);  // same id, its file gone: rebuild-worthy
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_corruption_error());
  ASSERT_TRUE(reg.open_hc("/big", true));
  EXPECT_TRUE(fs::exists(d / "hc/0/1.db"));
  EXPECT_FALSE(fs::exists(d / "hc/0/2.db"));
  ASSERT_TRUE(reg.cleanup());
  ASSERT_TRUE(reg.open_hc("/other", false));
  EXPECT_TRUE(fs::exists(d / "hc/0/1.db"));
}

TEST(SqliteHCManager, CreateOnEmptyPartialAndVersionOneRoots) {
  TempDir d;
  std::string root = d / "r";
  {
    auto m = sqlitehc::manager::SqliteHCManager::create(root, rt());
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ((*m)->generation().value(), 10u);
    ASSERT_TRUE((*m)->set_generation(57));
    for (const char* f : {"prop.db", "sfr.db", "bfr.db", "hc"}) EXPECT_TRUE(fs::exists(root + "/" + f)) << f;
    EXPECT_EQ(mode_of(root), 0700u);
    auto h = run((*m)->create("/big"));
    ASSERT_TRUE(h);
    ASSERT_TRUE(run((*h)->add({{0, "c", "b"}}, false)));
    ASSERT_TRUE(run((*m)->add_blob({{"/s", "c", "b"}}, false)));
  }
  {  // complete cache: contents kept
    auto m = sqlitehc::manager::SqliteHCManager::create(root, rt());
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->generation().value(), 57u);
    EXPECT_TRUE(run((*m)->check({{"/s", "c", ""}}))->at("/s").first);
    auto h = run((*m)->open("/big"));
    EXPECT_TRUE(run((*h)->check({{0, "c"}}))->at(0).hit);
  }
  // Only prop.db left: the whole root starts again.
  fs::remove(root + "/sfr.db");
  {
    auto m = sqlitehc::manager::SqliteHCManager::create(root, rt());
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->generation().value(), 10u);
  }
  // A version-1 layout: registries and per-file caches gain block_id.
  TempDir v1;
  std::string r1 = v1 / "r";
  fs::create_directories(r1 + "/hc/0");
  sql(r1 + "/prop.db", "create table kv (key text primary key, intval integer); insert into kv values('version',1),('gen',33)");
  sql(r1 + "/sfr.db", "create table registry (path blob primary key, cksum blob); insert into registry values(x'2f61', x'01')");
  sql(r1 + "/bfr.db", "create table registry(path blob primary key); insert into registry values(x'2f62')");
  sql(r1 + "/hc/0/1.db", "create table bmap (off integer primary key, cksum blob); insert into bmap values(0, x'02')");
  auto m = sqlitehc::manager::SqliteHCManager::create(r1, rt());
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ((*m)->version().value(), 2u);
  EXPECT_EQ((*m)->generation().value(), 33u);
  EXPECT_EQ(run((*m)->check({{"/a", std::string("\x01", 1), ""}}))->at("/a"), std::make_pair(true, std::string()));
  auto h = run((*m)->open("/b"));
  ASSERT_TRUE(h);
  EXPECT_TRUE(run((*h)->check({{0, std::string("\x02", 1)}}))->at(0).hit);
}

TEST(SqliteHCManager, RefusedCheckpointDeletesRootAndSucceeds) {
  TempDir d;
  std::string root = d / "r";
  auto m = sqlitehc::manager::SqliteHCManager::create(root, rt());
  ASSERT_TRUE(m);
  ASSERT_TRUE(run((*m)->add_blob({{"/s", "c", "b"}}, false)));
  ASSERT_TRUE((*m)->commit());
  EXPECT_EQ(fs::file_size(root + "/sfr.db-wal"), 0u);
  ASSERT_TRUE(run((*m)->add_blob({{"/t", "c", "b"}}, false)));
  // A reader holding a snapshot keeps the log from being truncated.
  sqlite3* rd = nullptr;
  ASSERT_EQ(sqlite3_open((root + "/sfr.db").c_str(), &rd), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(rd, "begin; select count(*) from registry;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(run((*m)->add_blob({{"/u", "c", "b"}}, false)));
  EXPECT_TRUE((*m)->commit());
  EXPECT_FALSE(fs::exists(root));
  sqlite3_exec(rd, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(rd);
  auto again = sqlitehc::manager::SqliteHCManager::create(root, rt());
  ASSERT_TRUE(again);
  EXPECT_FALSE(run((*again)->check({{"/s", "c", ""}}))->at("/s").first);
}

TEST(SqliteHCManager, SixteenTasksOpenAddAndCheck) {
  TempDir d(true);
  auto m = sqlitehc::manager::SqliteHCManager::create(d / "r", rt());
  ASSERT_TRUE(m);
  SharedManager mgr(std::move(*m));
  std::vector<infra::runtime::JoinHandle<bool>> hs;
  for (int t = 0; t < 16; ++t) {
    hs.push_back(srt().spawn([](SharedManager mgr, int t) -> boost::asio::awaitable<bool> {
      for (int f = 0; f < 64; ++f) {
        std::string path = "/t" + std::to_string(t) + "/f" + std::to_string(f);
        auto h = co_await mgr->create(path);
        if (!h) co_return false;
        std::vector<OffsetEntry> es(1, OffsetEntry{0, path, "b", false});
        auto added = co_await (*h)->add(std::move(es), false);
        if (!added) co_return false;
        BlockCheckRequest req;
        req[0] = path;
        auto a = co_await (*h)->check(req);
        if (!a || a->at(0).hit) co_return false;  // a cache created new answers misses
        auto h2 = co_await mgr->open(path);
        if (!h2) co_return false;
        auto a2 = co_await (*h2)->check(req);
        if (!a2 || !a2->at(0).hit) co_return false;
        std::vector<FileEntry> fe(1, FileEntry{path, "c", "b", false});
        auto ab = co_await mgr->add_blob(fe, true);
        if (!ab) co_return false;
        auto b = co_await mgr->check(fe);
        if (!b || !b->at(path).first) co_return false;
      }
      co_return true;
    }(mgr, t)));
  }
  for (auto& h : hs) {
    auto r = infra::testing::block_on(srt(), h.join());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

TEST(OtherManagers, NoneSkipBlobAndCloud) {
  auto none = nonehc::nomanager::NoHCManager::create();
  EXPECT_EQ(none->generation().value(), 10u);
  EXPECT_EQ(none->version().value(), 0u);
  EXPECT_EQ(none->code_version(), 0u);
  EXPECT_FALSE(none->is_resync_supported());
  EXPECT_EQ(run(none->check({{"/a", "c", ""}, {"/a", "d", ""}}))->size(), 1u);
  auto nh = run(none->create("/x"));
  ASSERT_TRUE(nh);
  EXPECT_FALSE(run((*nh)->check({{3, "c"}}))->at(3).hit);

  TempDir d;
  auto inner = sqlitehc::manager::SqliteHCManager::create(d / "r", rt());
  ASSERT_TRUE(inner);
  SharedManager in(std::move(*inner));
  skipblobhc::manager::SkipBlobHCManager skip(in);
  ASSERT_TRUE(run(skip.add_blob({{"/s", "c", "b"}}, false)));
  EXPECT_FALSE(run(skip.check({{"/s", "c", ""}}))->at("/s").first);
  ASSERT_TRUE(run(in->add_blob({{"/s", "c", "b"}}, false)));
  EXPECT_FALSE(run(skip.check({{"/s", "c", ""}}))->at("/s").first);  // never asks the inner registry
  EXPECT_EQ(skip.generation().value(), 10u);
  EXPECT_TRUE(run(skip.open("/big")));
  EXPECT_TRUE(skip.commit());

  auto cpu = infra::runtime::get_cpu_task_executor(2);
  ASSERT_TRUE(cpu);
  auto cloud = cloudsqlitehc::manager::CloudSQLiteHCManager::create(d / "w", rt(), *cpu);
  ASSERT_TRUE(cloud) << cloud.error().to_string();
  EXPECT_EQ((*cloud)->generation().value(), 10u);
  ASSERT_TRUE(run((*cloud)->create("/a")));
  EXPECT_TRUE(fs::exists(d / "w/6a50dc8584134c7de537c0052ff6d236bf874355e050c90523e0c5ff2a543a28.db"));
  EXPECT_EQ(mode_of(d / "w/6a50dc8584134c7de537c0052ff6d236bf874355e050c90523e0c5ff2a543a28.db"), 0600u);
}

TEST(Hcutils, CleanupTableForAllChoices) {
  TempDir d;
  using syncer::HCacheType;
  using namespace syncer::bkp::hcutils;
  // SQLite: set directory and map checkpoint go, nothing else.
  fs::create_directories(d / "s/7/hc");
  std::ofstream(d / "s/mapckpt") << "x";
  std::ofstream(d / "s/8") << "x";
  auto s = HCacheType::sqlite(d / "s");
  EXPECT_EQ(get_map_ckpt_path(s), d / "s/mapckpt");
  ASSERT_TRUE(cleanup_hcache(s, 7));
  EXPECT_FALSE(fs::exists(d / "s/7"));
  EXPECT_FALSE(fs::exists(d / "s/mapckpt"));
  EXPECT_TRUE(fs::exists(d / "s/8"));
  ASSERT_TRUE(cleanup_hcache(s, 7));  // nothing there: still success
  // Cloud: a corrupt cache in the work directory is removed, a foreign file kept.
  std::string name = "6a50dc8584134c7de537c0052ff6d236bf874355e050c90523e0c5ff2a543a28.db";
  fs::create_directories(d / "w");
  for (const std::string& f : std::vector<std::string>{"prop.db", name, name + "-wal", "notes.txt", "abc.db"}) std::ofstream(d / ("w/" + f)) << "garbage";
  auto c = HCacheType::cloud_sqlite(d / "w");
  EXPECT_EQ(get_map_ckpt_path(c), "");
  ASSERT_TRUE(cleanup_hcache(c, 7));
  EXPECT_FALSE(fs::exists(d / "w/prop.db"));
  EXPECT_FALSE(fs::exists(d / ("w/" + name)));
  EXPECT_FALSE(fs::exists(d / ("w/" + name + "-wal")));
  EXPECT_TRUE(fs::exists(d / "w/notes.txt"));
  EXPECT_TRUE(fs::exists(d / "w/abc.db"));
  auto cpu = infra::runtime::get_cpu_task_executor(2);
  auto m = create_hc_manager(srt(), c, 7, std::nullopt, *cpu);
  ASSERT_TRUE(m) << m.error().to_string();  // rebuilt after the clean-up
  EXPECT_TRUE(cleanup_hcache(HCacheType::none(), 7));
}

TEST(Hcutils, ChoiceBuildsPerSetDirectoryAndSkipBlobWrapper) {
  TempDir d;
  using namespace syncer::bkp::hcutils;
  auto cpu = infra::runtime::get_cpu_task_executor(2);
  auto m = create_hc_manager(srt(), syncer::HCacheType::sqlite(d / "root"), 42, true, *cpu);
  ASSERT_TRUE(m);
  EXPECT_TRUE(fs::exists(d / "root/42/prop.db"));
  ASSERT_TRUE(run((*m)->add_blob({{"/s", "c", "b"}}, false)));
  EXPECT_FALSE(run((*m)->check({{"/s", "c", ""}}))->at("/s").first);
  auto n = create_hc_manager(srt(), syncer::HCacheType::none(), 42, false, *cpu);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->generation().value(), 10u);
  // A damaged file: the rebuild-worthy error reaches the caller.
  std::ofstream(d / "root/42/prop.db", std::ios::trunc) << std::string(4096, 'z');
  auto bad = create_hc_manager(srt(), syncer::HCacheType::sqlite(d / "root"), 42, false, *cpu);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is_corruption_error());
  EXPECT_EQ(bad.error().to_syncer().errcode(), 100105);
}

namespace {

std::shared_ptr<syncer::context::Context> context_of(syncer::context::TaskParams p) {
  auto r = syncer::context::ContextBuilder::new_(std::move(p))
               .with_runtime(infra::testing::test_runtime())
               .with_client_factory(std::make_shared<engtest::RecordingFactory>())
               .build();
  EXPECT_TRUE(r) << (r ? "" : r.error().debug());
  return r ? *r : nullptr;
}

qnspec::session::Session a_session() {
  qnspec::session::Session s;
  s.session_id = "sid";
  s.access_token = qnspec::SecretString("token");
  s.token_type = qnspec::session::TokenType::Access;
  return s;
}

}  // namespace

// The operation's context decides: a backup with skip-blob set gets the wrapper, a read never does;
// the cloud kind runs on the context's CPU pool.
TEST(Hcutils, ChoiceFromTheOperationContext) {
  TempDir d;
  using namespace syncer::bkp::hcutils;
  auto backup = syncer::bkp::BackupParams::new_("qn.example:443", 7, 9, a_session(), "t", 42, "fs");
  ASSERT_TRUE(backup);
  backup->skip_blob_hcache = true;
  auto read = syncer::rd::ReadParams::new_("qn.example:443", 7, 9, "snap", a_session(), "t", 42, "fs");
  ASSERT_TRUE(read);
  struct Row {
    const char* name;
    std::shared_ptr<syncer::context::Context> ctx;
    bool wrapped;  // in the skip-blob wrapper
  };
  const Row rows[] = {
      {"backup, skip-blob", context_of(syncer::context::TaskParams{std::move(*backup)}), true},
      {"read", context_of(syncer::context::TaskParams{std::move(*read)}), false},
  };
  int n = 0;
  for (const auto& r : rows) {
    ASSERT_TRUE(r.ctx) << r.name;
    for (const auto& choice : {syncer::HCacheType::sqlite(d / ("s" + std::to_string(n))),
                               syncer::HCacheType::cloud_sqlite(d / ("c" + std::to_string(n)))}) {
      auto m = create_hc_manager(srt(), choice, 5, *r.ctx);
      ASSERT_TRUE(m) << r.name << ": " << m.error().to_string();
      EXPECT_EQ(dynamic_cast<skipblobhc::manager::SkipBlobHCManager*>(m->get()) != nullptr, r.wrapped) << r.name;
      ASSERT_TRUE(run((*m)->add_blob({{"/s", "c", "b"}}, false))) << r.name;
      if (choice.kind == syncer::HCacheType::Kind::SQLite) {
        EXPECT_EQ(run((*m)->check({{"/s", "c", ""}}))->at("/s").first, !r.wrapped) << r.name;
      }
    }
    ++n;
  }
  EXPECT_NE(rows[0].ctx->cpu_pool().value(), nullptr);
}
