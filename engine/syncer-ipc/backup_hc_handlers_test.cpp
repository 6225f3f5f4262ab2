// The hash-cache set-up, rebuild-stream, listing, lookup and attribute commands through
// the header, against the storage-service double on 127.0.0.1 (TLS with the test CA), with
// real SQLite caches and map checkpoints in a temporary folder, a scripted listing in place
// of the rebuild's listing call and the test clock for the session's waits.

#include <velmar.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backup_listing.h"
#include "c_records.h"
#include "engtest/double_ctx.h"
#include "engtest/loopback_stages.h"
#include "hc/hc.h"
#include "syncer/bkp/backup_hcm.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/hcutils.h"
#include "syncer/bkp/map_ckpt.h"
#include "syncer/context/context.h"

namespace {

namespace fs = std::filesystem;

// SQLite drops a cache's -shm file when its last handle closes, which can still be under way
// just after the session closed: a file vanishing mid-walk is retried, not an error.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  for (int i = 0; i < 50 && (fs::remove_all(p, ec), ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ec) << p << ": " << ec.message();
}
using namespace std::chrono_literals;
using nlohmann::json;
using syncer::HCacheType;
using syncer::bkp::backup::BackupInner;
using syncer::rst::restore_lib::FetchObjectsArgs;
using syncer::rst::restore_lib::ListedMsg;
using syncer::rst::restore_lib::ListedObject;

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}

Vec_String* texts(std::initializer_list<const char*> items) {
  auto* v = new_str_vec();
  for (const char* t : items) add_str_to_vec(v, t);
  return v;
}

HashMap_String__Vec_u8* attr_map(const std::vector<std::pair<std::string, std::string>>& kv) {
  auto* m = new_string_vec_map();
  for (const auto& [k, v] : kv)
    add_vec_in_string_vec_map(m, k.c_str(), csyncer::buffer_from_bytes(v));  // the map takes the bytes
  return m;
}

// Built outside coroutines: GCC 12 destroys braced temporaries inside one twice.
ListedMsg listed_folder(std::string path, std::string cookie) {
  ListedObject o;
  o.item.path = std::move(path);
  o.item.stat.sync_method = "Folder";
  o.item.last = true;
  o.item.success = true;
  o.cookie = std::move(cookie);
  return ListedMsg(std::move(o));
}

// A listing of `n` folders "/d<i>", a page cookie per thousand.
syncer::bkp::hcutils::Lister folders(size_t n) {
  return [n](std::shared_ptr<syncer::context::Context>, FetchObjectsArgs, infra::sync::mpsc::Sender<ListedMsg> tx,
             std::shared_ptr<infra::sync::Semaphore>) -> boost::asio::awaitable<void> {
    for (size_t i = 0; i < n; ++i) {
      ListedMsg m = listed_folder("/d" + std::to_string(i), "c" + std::to_string(i / 1000));
      if (!co_await tx.send(std::move(m))) co_return;
    }
  };
}

// A listing whose first page fails.
syncer::bkp::hcutils::Lister failing() {
  return [](std::shared_ptr<syncer::context::Context>, FetchObjectsArgs, infra::sync::mpsc::Sender<ListedMsg> tx,
            std::shared_ptr<infra::sync::Semaphore>) -> boost::asio::awaitable<void> {
    ListedMsg m(infra::unexpected(syncer::error::Error::unknown("listing failed")));
    (void)co_await tx.send(std::move(m));
  };
}

// A snapshot of a folder tree: relative path -> (size, mtime).
std::map<std::string, std::pair<uintmax_t, int64_t>> tree(const fs::path& root) {
  std::map<std::string, std::pair<uintmax_t, int64_t>> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), root).string();
    const auto size = it->is_regular_file() ? it->file_size() : 0;
    out[rel] = {size, it->last_write_time().time_since_epoch().count()};
  }
  return out;
}

class HcHandlers : public engtest::DoubleCtx {
 protected:
  void SetUp() override {
    DoubleCtx::SetUp();
    syncer::bkp::backup::install_stage_table(
        std::make_shared<syncer::bkp::pipe::pipeline::StageTable>(engtest::loopback_stage_table(script_)));
    syncer::bkp::backup::install_rebuild_lister(folders(0));
    ASSERT_EQ(new_dispatcher(2, 2, 16, &d_, 1, "backup"), 0);
    char t[] = "/tmp/velmar-hch-XXXXXX";
    tmp_ = ::mkdtemp(t);
  }
  void TearDown() override {
    close_session();
    shutdown_dispatcher(d_);
    Value v{};
    while (get_response(d_, &v) == 0 && !v.dispatcher_shutdown) v = Value{};
    close_dispatcher(d_);
    syncer::bkp::backup::install_stage_table(nullptr);
    syncer::bkp::backup::install_rebuild_lister({});
    syncer_ipc::backup::install_listing_routines(nullptr);
    remove_tree(tmp_);
    DoubleCtx::TearDown();
  }

  // The next answer. While none comes the test clock moves 50 ms per 20 ms, so the map
  // checkpoint's timed look at its finished items goes on, yet no call in flight times out.
  Value next() {
    for (int i = 0;; ++i) {
      uint64_t len = 0;
      EXPECT_EQ(ipc_channel_len(d_, &len), 0);
      if (len > 0) break;
      if (i < 1000) {
        std::this_thread::yield();
        continue;
      }
      std::this_thread::sleep_for(5ms);
      if (i % 4 == 0) clock_.clk->advance(50ms);
    }
    Value v{};
    EXPECT_EQ(get_response(d_, &v), 0);
    return v;
  }
  // The answer's error code (0 for success) and message; releases the error record.
  static int64_t code_of(Value& v, std::string* msg = nullptr) {
    if (!v.err_ptr) return 0;
    const int64_t c = v.err_ptr->code;
    if (msg) *msg = text_of(v.err_ptr->msg);
    free_err_info(v.err_ptr);
    v.err_ptr = nullptr;
    return c;
  }

  // A session built (and started) through the header on the current change set.
  void open_session(bool start = true) {
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    const std::string sid = s["id"], rt = s["refreshToken"];
    auto* p = new_backup_params(dbl()->ServiceHost().c_str(), kStorage, cset_, new_session(sid.c_str(), rt.c_str()), "t",
                                42, "fs");
    new_backup(1, d_, p);
    Value v = next();
    ASSERT_EQ(code_of(v), 0);
    bkp_ = v.backup_ptr;
    free_backup_params(p);
    if (!start) return;
    start_backup(2, d_, bkp_);
    Value st = next();
    ASSERT_EQ(code_of(st), 0);
    free_start_snapshot_info(st.start_snap_ptr);
  }
  void close_session() {
    if (!bkp_) return;
    auto b = inner();
    std::weak_ptr<syncer::context::Context> ctx = b->ctx();
    ctx.lock()->session().set_session_ended();
    abort_backup(99, d_, bkp_);
    (void)next();
    b.reset();
    close_backup(bkp_);
    bkp_ = nullptr;
    for (int i = 0; i < 3; ++i) clock_.clk->advance(121s);
    infra::testing::eventually([&] { return ctx.expired(); });
    EXPECT_TRUE(ctx.expired());
  }
  std::shared_ptr<BackupInner> inner() const { return std::dynamic_pointer_cast<BackupInner>(bkp_->ref); }
  std::shared_ptr<syncer::context::Context> sctx() const { return inner()->ctx(); }

  fs::path root() const { return tmp_ / "hc"; }
  HCacheType hctype(int k) const {
    switch (k) {
      case 0: return HCacheType::sqlite(root().string());
      case 2: return HCacheType::cloud_sqlite((tmp_ / "work").string());
      default: return HCacheType::none();
    }
  }
  ::HCacheType* c_hctype(int k) const {
    switch (k) {
      case 0: return get_sqlitehcache(root().c_str());
      case 2: return get_cloud_sqlite_hc((tmp_ / "work").c_str());
      default: return get_nohcache();
    }
  }

  // Change-set attributes as the service keeps them.
  void set_attr(const std::string& name, const std::string& value) {
    std::vector<qnspec::cset::SetCsetAttrData> a{{name, {value.begin(), value.end()}}};
    auto r = drive(syncer::bkp::cset_attr::set_cset_attr(sctx(), std::move(a)));
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::optional<std::string> attr(const std::string& name) {
    auto r = drive(syncer::bkp::cset_attr::get_cset_attr(sctx(), {name}, std::string()));
    if (!r) throw std::runtime_error(r.error().debug());
    if (r->attributes.empty() || !r->attributes[0].value) return std::nullopt;
    return std::string(r->attributes[0].value->begin(), r->attributes[0].value->end());
  }
  // The on-disk generation a cache of that kind starts the session with.
  void plant_generation(int k, uint64_t gen) {
    auto m = syncer::bkp::hcutils::create_hc_manager(rt_, hctype(k), cset_, *sctx());
    ASSERT_TRUE(m) << m.error().debug();
    ASSERT_TRUE((*m)->set_generation(gen));
    ASSERT_TRUE((*m)->commit());
  }

  int64_t init_hcache_cmd(int k, std::string* msg = nullptr) {
    init_hcache(10, d_, bkp_, c_hctype(k));
    Value v = next();
    return code_of(v, msg);
  }
  struct MapAnswer {
    int64_t code = 0;
    std::string msg;
    ObjectReceiver* rx = nullptr;
    bool drop_map = false;
  };
  MapAnswer init_map_cmd(int k, bool force) {
    init_map(11, d_, bkp_, c_hctype(k), texts({}), force);
    Value v = next();
    MapAnswer a;
    a.code = code_of(v, &a.msg);
    a.rx = v.object_receiver_ptr;
    a.drop_map = v.drop_map;
    return a;
  }
  // Takes every entry of the stream, releasing each; the paths in order, then the end
  // answer `extra_ends` more times. Frees the receiver.
  std::vector<std::string> drain(ObjectReceiver* rx, int extra_ends = 0, std::string* err = nullptr) {
    std::vector<std::string> paths;
    for (;;) {
      get_next_list_obj(20, d_, rx);
      Value v = next();
      std::string m;
      if (code_of(v, &m)) {
        if (err) *err = m;
        continue;
      }
      if (v.qn_obj_ptr.done) {
        free_qn_object(v.qn_obj_ptr, false);
        break;
      }
      paths.push_back(text_of(v.qn_obj_ptr.path));
      free_qn_object(v.qn_obj_ptr, false);
    }
    for (int i = 0; i < extra_ends; ++i) {
      get_next_list_obj(21, d_, rx);
      Value v = next();
      EXPECT_EQ(code_of(v), 0);
      EXPECT_TRUE(v.qn_obj_ptr.done);
      free_qn_object(v.qn_obj_ptr, false);
    }
    free_object_receiver(rx);
    return paths;
  }

  // The value of `key` in the last log line holding `needle`.
  std::string last_field(const std::string& needle, const std::string& key) {
    auto lines = lines_with(needle);
    return lines.empty() ? std::string() : engtest::log_field(lines.back(), key);
  }

  fs::path tmp_;
  std::shared_ptr<engtest::LoopbackScript> script_ = std::make_shared<engtest::LoopbackScript>();
  Dispatcher* d_ = nullptr;
  Backup* bkp_ = nullptr;
};

// ---------------------------------------------------------------- manager creation

TEST_F(HcHandlers, GenerationDecision) {
  struct Row {
    const char* name;
    int kind;
    std::optional<uint64_t> server;  // the service's generation, none: absent
    bool map_resync;
    bool needed;
    uint64_t generation;
  };
  const std::vector<Row> rows = {
      {"equal", 0, 4, false, false, 4},
      {"unequal", 0, 9, false, true, 9},
      {"equal in map resync", 0, 4, true, true, 4},
      {"no server generation", 0, std::nullopt, false, true, 4},
      {"cloud equal", 2, 4, false, false, 4},
      {"cloud unequal", 2, 9, false, true, 9},
      {"cloud no server generation", 2, std::nullopt, false, true, 4},
      {"none unequal", 1, 9, false, false, 9},
      {"none no server generation", 1, std::nullopt, false, false, 10},  // the no-cache kind's own
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_cset();
    if (r.map_resync) profile({{"resyncMode", "On"}, {"resyncStage", "MapResync"}});
    ASSERT_NO_FATAL_FAILURE(open_session());
    if (r.kind != 1) {
      ASSERT_NO_FATAL_FAILURE(plant_generation(r.kind, 4));
    }
    if (r.server) {
      ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", std::to_string(*r.server)));
    }
    {
      auto got = drive(inner()->init_hc_manager(hctype(r.kind)));
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(got->resync_needed, r.needed);
      EXPECT_EQ(got->generation, r.generation);
      EXPECT_FALSE(inner()->hc_manager());  // nothing installed
    }
    close_session();
  }
}

TEST_F(HcHandlers, CorruptCacheIsRebuiltPlainErrorIs100073AndRetried) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  const fs::path dir = root() / std::to_string(cset_);
  fs::create_directories(dir);
  for (const char* db : {"prop.db", "sfr.db", "bfr.db"}) std::ofstream(dir / db) << "not a database at all, not at all";
  {
    auto got = drive(inner()->init_hc_manager(hctype(0)));
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(count("Attempting Cleanup and HCache Rebuild"), 1u);
    EXPECT_TRUE(got->hcm->generation());
  }

  // A root that cannot be made is not repaired by a rebuild.
  remove_tree(root());
  std::ofstream(root()) << "a file where the folder goes";
  const size_t failed = count("HCache creation failed");
  std::string msg;
  EXPECT_EQ(init_hcache_cmd(0, &msg), 100073);
  EXPECT_NE(msg.find("HCache is not initialized"), std::string::npos) << msg;
  EXPECT_EQ(count("HCache creation failed"), failed + 1);
  EXPECT_EQ(count("Rebuild not allowed for this error"), 1u);
  EXPECT_EQ(count("Attempting Cleanup and HCache Rebuild"), 1u);

  // The failed set-up left the session free for another.
  fs::remove(root());
  EXPECT_EQ(init_hcache_cmd(0), 0);
  auto hcm = inner()->hc_manager();
  ASSERT_TRUE(hcm);
  // The service and the cache agree on the raised generation.
  EXPECT_EQ(attr("hc-generation"), std::to_string((*hcm)->generation().value()));
}

// ---------------------------------------------------------------- init_hcache and the mend

TEST_F(HcHandlers, SecondSetUpIsRefusedAndTouchesNothing) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "7"));
  ASSERT_EQ(init_hcache_cmd(0), 0);
  EXPECT_EQ(attr("hc-generation"), "8");
  // A checkpoint file beside the cache, as an interrupted rebuild leaves it.
  const fs::path ck = root() / "mapckpt";
  ASSERT_TRUE(syncer::bkp::map_ckpt::MapCheckpoint::save(ck.string(), {{"p"}, 0, 8, true}));
  const auto before = tree(root());
  ASSERT_FALSE(before.empty());

  std::string msg;
  EXPECT_EQ(init_hcache_cmd(0, &msg), 100001);
  EXPECT_NE(msg.find("Unknown error HCM Already Set"), std::string::npos) << msg;
  // The job goes on with the installed manager: the refusal carries no abort hint.
  EXPECT_NE(msg.find("abort_hint: false"), std::string::npos) << msg;
  auto m = init_map_cmd(0, true);
  EXPECT_EQ(m.code, 100001);
  EXPECT_NE(m.msg.find("abort_hint: false"), std::string::npos) << m.msg;
  EXPECT_EQ(m.rx, nullptr);
  EXPECT_EQ(tree(root()), before);
  EXPECT_EQ(attr("hc-generation"), "8");
  EXPECT_EQ(count("Failed to set HCM Backup"), 0u);
}

TEST_F(HcHandlers, SetUpWhileInitMapStreamsIsRefused) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "3"));
  ASSERT_NO_FATAL_FAILURE(plant_generation(0, 3));
  syncer::bkp::backup::install_rebuild_lister(folders(5));
  // The forced state-map listing: its items wait in the stream, so the producer cannot end.
  auto m = init_map_cmd(0, true);
  ASSERT_EQ(m.code, 0) << m.msg;
  EXPECT_TRUE(m.drop_map);
  infra::testing::eventually([&] { return count("set_quennar_smap_rebuild_inprogress") >= 1; });
  const auto before = tree(root());

  std::string msg;
  EXPECT_EQ(init_hcache_cmd(0, &msg), 100001);
  EXPECT_NE(msg.find("HCM Already Set"), std::string::npos);
  EXPECT_EQ(tree(root()), before);
  EXPECT_EQ(attr("hc-generation"), "3");
  EXPECT_FALSE(inner()->hc_manager());

  EXPECT_EQ(drain(m.rx).size(), 5u);
  infra::testing::eventually([&] { return inner()->hc_manager().has_value(); });
  EXPECT_EQ(attr("hc-generation"), "4");
  EXPECT_EQ(attr("smap-rebuild-inprogress"), "false");
  // Once the producer has installed its manager, a set-up finds the slot filled.
  EXPECT_EQ(init_hcache_cmd(0), 100001);
}

TEST_F(HcHandlers, InitHcacheRefillsAStaleCacheFromTheListing) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(plant_generation(0, 2));
  ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "5"));
  syncer::bkp::backup::install_rebuild_lister(folders(3));
  ASSERT_EQ(init_hcache_cmd(0), 0);
  EXPECT_EQ(count("hc download needed, cleaning up hc and creating new hcm"), 1u);
  EXPECT_EQ(attr("hc-generation"), "6");
  auto hcm = inner()->hc_manager();
  ASSERT_TRUE(hcm);
  EXPECT_EQ((*hcm)->generation().value(), 6u);
}

// A set committed on the double and its stale local cache: both set-up commands refill the
// cache over the double's own listing of the session's open snapshot, and every block hits.
TEST_F(HcHandlers, StaleCacheIsRefilledOverTheRealListing) {
  struct Block {
    std::string path;
    uint64_t offset;
    std::string checksum, block_id;
  };
  for (const bool map : {false, true}) {
    SCOPED_TRACE(map ? "init_map" : "init_hcache");
    if (map) {
      close_session();
      fresh_cset();
      remove_tree(root());
    }
    ctl("PUT", profile_path(), {{"pageSize", 7}, {"chunkBudget", 3}});  // pages, files over items
    json files = json::array({{{"path", "/set"}, {"syncMethod", "Folder"}}});
    std::vector<Block> blocks;
    std::vector<std::string> objects{"/", "/set"};  // the service lists its root folder first
    for (int f = 0; f < 30; ++f) {
      const std::string path = "/set/f" + std::to_string(100 + f);
      json chunks = json::array();
      for (int j = 0; j <= f % 6; ++j) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "%04x%04x%08x", f, j, 0xa5a5a5a5u ^ unsigned(f * 31 + j));
        const std::string id = "b" + std::to_string(f) + "-" + std::to_string(j);
        chunks.push_back({{"offset", 4096 * j}, {"size", 4096}, {"blockId", id}, {"checksum", hex}});
        std::string bytes;
        for (int i = 0; i < 16; i += 2) bytes.push_back(char(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        blocks.push_back({path, uint64_t(4096 * j), bytes, id});
      }
      files.push_back({{"path", path}, {"syncMethod", "File64K"}, {"stat", {{"size", 4096 * chunks.size()}}},
                       {"chunks", std::move(chunks)}});
      objects.push_back(path);
    }
    ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}});
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(plant_generation(0, 2));
    ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "5"));
    syncer::bkp::backup::install_rebuild_lister({});  // the data service's listing
    const size_t listed_before = calls(21).size();
    if (map) {
      auto m = init_map_cmd(0, false);
      ASSERT_EQ(m.code, 0) << m.msg;
      EXPECT_TRUE(m.drop_map);
      std::string err;
      EXPECT_EQ(drain(m.rx, 0, &err), objects);
      EXPECT_EQ(err, "");
      // The checkpoint's end looks at its freed items on the test clock: move it while waiting.
      for (int i = 0; i < 4000 && !inner()->hc_manager(); ++i) {
        std::this_thread::sleep_for(5ms);
        clock_.clk->advance(50ms);
      }
    } else {
      std::string msg;
      ASSERT_EQ(init_hcache_cmd(0, &msg), 0) << msg;
    }
    EXPECT_EQ(attr("hc-generation"), "6");
    // 31 objects, files of up to 6 blocks split in items of 3: more than 6 pages of 7.
    EXPECT_GT(calls(21).size() - listed_before, 6u);
    auto hcm = inner()->hc_manager();
    ASSERT_TRUE(hcm);
    for (const auto& b : blocks) {
      auto cache = drive((*hcm)->open(b.path));
      ASSERT_TRUE(cache) << b.path;
      auto ans = drive((*cache)->check({{b.offset, b.checksum}}));
      ASSERT_TRUE(ans) << b.path;
      EXPECT_TRUE(ans->at(b.offset).hit) << b.path << "@" << b.offset;
      EXPECT_EQ(ans->at(b.offset).block_id, b.block_id);
    }
  }
}

TEST_F(HcHandlers, NoCacheKindStillRaisesTheGeneration) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  syncer::bkp::backup::install_rebuild_lister(failing());  // a listing would fail the set-up
  ASSERT_EQ(init_hcache_cmd(1), 0);
  EXPECT_EQ(count("hc download needed"), 0u);
  ASSERT_TRUE(inner()->hc_manager());
  // The no-cache kind's own generation, raised on the service.
  EXPECT_EQ(attr("hc-generation"), std::to_string((*inner()->hc_manager())->generation().value() + 1));
}

// ---------------------------------------------------------------- init_map

TEST_F(HcHandlers, InitMapDecisionTable) {
  struct Row {
    const char* name;
    bool force;
    bool stale;  // server and cache generations differ
    bool ckpt;   // a valid checkpoint planted
    int kind;
    std::optional<std::string> inprogress;  // "smap-rebuild-inprogress" on the service
    bool drop_map;
    bool smap;
    bool hc;
    const char* cookie;  // the resume cookie the producer gets
    std::string error;   // the set-up's failure text, when it fails
  };
  const std::vector<Row> rows = {
      {"forced", true, false, true, 0, "true", true, true, false, "", ""},
      {"forced cloud", true, false, false, 2, std::nullopt, true, true, true, "", ""},
      {"stale with a checkpoint resumes", false, true, true, 0, std::nullopt, false, false, true, "resume-here", ""},
      {"stale without a checkpoint", false, true, false, 0, "true", true, false, true, "", ""},
      {"stale cloud", false, true, false, 2, std::nullopt, true, false, true, "", ""},
      {"state map resumes", false, false, true, 0, std::nullopt, false, true, false, "resume-here", ""},
      {"state map marked", false, false, false, 0, "true", true, true, false, "", ""},
      {"state map done", false, false, false, 0, "false", false, false, false, "", ""},
      {"nothing to do", false, false, false, 0, std::nullopt, false, false, false, "", ""},
      {"mark True", false, false, false, 0, "True", false, false, false, "", " buf=\"True\""},
      {"mark 1", false, false, false, 0, "1", false, false, false, "", " buf=\"1\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fresh_cset();
    remove_tree(tmp_);
    fs::create_directories(tmp_);
    ASSERT_NO_FATAL_FAILURE(open_session());
    ASSERT_NO_FATAL_FAILURE(plant_generation(r.kind, 5));
    ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", r.stale ? "6" : "5"));
    if (r.inprogress) {
      ASSERT_NO_FATAL_FAILURE(set_attr("smap-rebuild-inprogress", *r.inprogress));
    }
    if (r.ckpt) {
      const uint64_t gen = r.stale ? 6 : 5;
      ASSERT_TRUE(syncer::bkp::map_ckpt::MapCheckpoint::save((root() / "mapckpt").string(),
                                                             {{"resume-here"}, 0, gen, r.stale}));
    }
    const size_t decisions = count("smap_download_needed=");
    auto m = init_map_cmd(r.kind, r.force);
    if (!r.error.empty()) {
      EXPECT_EQ(m.code, 100001);
      EXPECT_NE(m.msg.find("Attr value of smap rebuild inprogress is not bool"), std::string::npos) << m.msg;
      const std::string tail = r.error + ", abort_hint: true }";
      EXPECT_TRUE(m.msg.ends_with(tail)) << m.msg;
      close_session();
      continue;
    }
    ASSERT_EQ(m.code, 0) << m.msg;
    EXPECT_EQ(m.drop_map, r.drop_map);
    ASSERT_EQ(count("smap_download_needed="), decisions + 1);
    EXPECT_EQ(last_field("smap_download_needed=", "drop_map"), r.drop_map ? "true" : "false");
    EXPECT_EQ(last_field("smap_download_needed=", "smap_download_needed"), r.smap ? "true" : "false");
    EXPECT_EQ(last_field("smap_download_needed=", "hc_download_needed"), r.hc ? "true" : "false");
    EXPECT_EQ(last_field("smap_download_needed=", "resume_cookie"), r.cookie);
    EXPECT_EQ(drain(m.rx, 1).size(), 0u);
    infra::testing::eventually([&] { return inner()->hc_manager().has_value(); });
    EXPECT_EQ(attr("hc-generation"), r.stale ? "7" : "6");
    close_session();
  }
}

TEST_F(HcHandlers, FiftyThousandItemsDrainInOrderAndTheEndRepeats) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(plant_generation(0, 3));
  ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "3"));
  ASSERT_NO_FATAL_FAILURE(set_attr("smap-rebuild-inprogress", "true"));
  constexpr size_t kItems = 50000;
  syncer::bkp::backup::install_rebuild_lister(folders(kItems));
  auto m = init_map_cmd(0, false);
  ASSERT_EQ(m.code, 0) << m.msg;
  EXPECT_TRUE(m.drop_map);

  // Four takers queued at once get four different entries.
  for (uint64_t id = 30; id < 34; ++id) get_next_list_obj(id, d_, m.rx);
  std::set<std::string> four;
  for (int i = 0; i < 4; ++i) {
    Value v = next();
    ASSERT_EQ(code_of(v), 0);
    ASSERT_FALSE(v.qn_obj_ptr.done);
    four.insert(text_of(v.qn_obj_ptr.path));
    free_qn_object(v.qn_obj_ptr, false);
  }
  EXPECT_EQ(four, (std::set<std::string>{"/d0", "/d1", "/d2", "/d3"}));

  auto rest = drain(m.rx, 3);
  ASSERT_EQ(rest.size(), kItems - 4);
  for (size_t i = 0; i < rest.size(); i += 997) EXPECT_EQ(rest[i], "/d" + std::to_string(i + 4));
  infra::testing::eventually([&] { return inner()->hc_manager().has_value(); });
  EXPECT_EQ(attr("smap-rebuild-inprogress"), "false");
}

TEST_F(HcHandlers, ProducerFailureReachesTheStreamAndFreesTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  ASSERT_NO_FATAL_FAILURE(plant_generation(0, 3));
  ASSERT_NO_FATAL_FAILURE(set_attr("hc-generation", "3"));
  syncer::bkp::backup::install_rebuild_lister(failing());
  auto m = init_map_cmd(0, true);
  ASSERT_EQ(m.code, 0) << m.msg;
  std::string err;
  EXPECT_TRUE(drain(m.rx, 1, &err).empty());
  EXPECT_NE(err.find("listing failed"), std::string::npos) << err;
  EXPECT_FALSE(inner()->hc_manager());
  EXPECT_EQ(attr("hc-generation"), "3");
  EXPECT_EQ(attr("smap-rebuild-inprogress"), "true");  // the next set-up lists the state map again

  // The failed producer let the session go: a new set-up runs and installs its manager.
  syncer::bkp::backup::install_rebuild_lister(folders(0));
  EXPECT_EQ(init_hcache_cmd(0), 0);
  EXPECT_TRUE(inner()->hc_manager());
  EXPECT_EQ(attr("hc-generation"), "4");
}

// ---------------------------------------------------------------- per-file cache

TEST_F(HcHandlers, PerFileNameAndRebuildBeforeSetUp) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  rebuild_file_hc(40, d_, bkp_, "/a \"b\"");
  Value v = next();
  EXPECT_EQ(code_of(v), 100073);
  const auto lines = lines_with("op=\"rebuild_file_hc\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("path=\"/a \\\"b\\\"\". error="), std::string::npos) << lines[0];

  get_hcache_file_name(41, d_, bkp_, "/a \"b\"");
  Value n1 = next();
  ASSERT_EQ(code_of(n1), 0);
  const std::string name = text_of(n1.buf);
  free_buffer(n1.buf);
  EXPECT_EQ(name.size(), 67u);
  EXPECT_TRUE(name.ends_with(".db"));
  close_session();

  ASSERT_NO_FATAL_FAILURE(open_session());
  get_hcache_file_name(42, d_, bkp_, "/a \"b\"");
  Value n2 = next();
  ASSERT_EQ(code_of(n2), 0);
  EXPECT_EQ(text_of(n2.buf), name);
  free_buffer(n2.buf);
}

// ---------------------------------------------------------------- attributes

TEST_F(HcHandlers, RestrictedCsetAttrNames) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  const std::string secret = "value-bytes-never-logged";
  struct Row {
    std::vector<std::pair<std::string, std::string>> attrs;
    const char* named;  // the restricted name the refusal names; null: accepted
  };
  const std::vector<Row> rows = {
      {{{"skip-blob-hcache", secret}, {"hc-generation", secret}}, "hc-generation"},
      {{{"a", secret}, {"smap-rebuild-inprogress", secret}}, "smap-rebuild-inprogress"},
      {{{"skip-blob-hcache", secret}}, "skip-blob-hcache"},
      {{{"hc-generation-2", secret}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& r : rows) {
    const size_t sent = calls(8).size();
    set_cset_attr(50, d_, bkp_, attr_map(r.attrs));
    Value v = next();
    std::string msg;
    const int64_t code = code_of(v, &msg);
    if (!r.named) {
      EXPECT_EQ(code, 0) << msg;
      EXPECT_EQ(calls(8).size(), sent + 1);
      continue;
    }
    EXPECT_EQ(code, 100035);
    EXPECT_NE(msg.find("Attempt to modify Restricted Cset-Attrs"), std::string::npos) << msg;
    EXPECT_EQ(calls(8).size(), sent);
    EXPECT_TRUE(lines_with("contains internal cset-attr:").back().find(std::string("cset-attr:") + r.named) !=
                std::string::npos);
  }
  // The empty map went as an empty list.
  EXPECT_EQ(calls(8).back()["bodyHex"], "90");
  EXPECT_EQ(count(secret), 0u);
  EXPECT_EQ(attr("hc-generation-2"), secret);

  // The snapshot's attributes have no restricted names.
  set_snapshot_attr(51, d_, bkp_, attr_map({{"hc-generation", "x"}}));
  Value s = next();
  EXPECT_EQ(code_of(s), 0);
  get_snapshot_attr(52, d_, bkp_, texts({"hc-generation"}), "");
  Value g = next();
  ASSERT_EQ(code_of(g), 0);
  ASSERT_EQ(g.paginated_attr_vec.elements.len, 1u);
  EXPECT_EQ(text_of(g.paginated_attr_vec.elements.ptr[0].value), "x");
  backup_free_paginated_attr_vec(g.paginated_attr_vec);

  get_cset_attr(53, d_, bkp_, texts({"hc-generation-2"}), "");
  Value c = next();
  ASSERT_EQ(code_of(c), 0);
  ASSERT_EQ(c.paginated_attr_vec.elements.len, 1u);
  EXPECT_EQ(text_of(c.paginated_attr_vec.elements.ptr[0].name), "hc-generation-2");
  backup_free_paginated_attr_vec(c.paginated_attr_vec);
}

TEST_F(HcHandlers, BlockStoredSnapshotAttrFailsTheWholePage) {
  ASSERT_NO_FATAL_FAILURE(open_session());
  // A value kept in a block comes without its bytes.
  const json page = {{"attributes", {{{"name", "big"}, {"value", nullptr}, {"size", 9000}}}}, {"nextPageToken", "t2"}};
  fault(9, {{"status", 200}, {"body", page.dump()}, {"contentType", "application/json"}});
  get_snapshot_attr(60, d_, bkp_, texts({"big"}), "");
  Value v = next();
  std::string msg;
  EXPECT_EQ(code_of(v, &msg), 100070);
  EXPECT_NE(msg.find("Unexpected large attr found for path:\"\"."), std::string::npos) << msg;
  EXPECT_EQ(v.paginated_attr_vec.elements.ptr, nullptr);
}

// ---------------------------------------------------------------- listings and lookup

TEST_F(HcHandlers, ListingsThroughTheRoutines) {
  auto seen = std::make_shared<std::vector<std::pair<std::string, syncer::FetchQnObjectsArgs>>>();
  // The three listings below run at once, on any of the runtime's threads.
  auto seen_mu = std::make_shared<std::mutex>();
  auto page = [seen, seen_mu](const char* which) {
    return [seen, seen_mu, which](std::shared_ptr<syncer::context::Context>, syncer::FetchQnObjectsArgs a)
               -> boost::asio::awaitable<syncer_ipc::backup::ListingRoutines::Page> {
      {
        std::lock_guard lk(*seen_mu);
        seen->emplace_back(which, a);
      }
      qnspec::restore_spec::ListObjectsResponse rsp;
      rsp.paths.resize(1);
      rsp.paths[0].path = "/x";
      rsp.paths[0].stat.sync_method = "Folder";
      rsp.paths[0].success = true;
      co_return rsp;
    };
  };
  auto table = std::make_shared<syncer_ipc::backup::ListingRoutines>();
  table->fetch_qn_objects = page("plain");
  table->fetch_qn_objects_v2 = page("v2");
  table->fetch_qn_objects_with_attrs = page("attrs");
  table->lookup = syncer_ipc::backup::listing_routines()->lookup;
  syncer_ipc::backup::install_listing_routines(table);

  ASSERT_NO_FATAL_FAILURE(open_session(false));
  // Before the snapshot is started the with-attributes listing has nothing to list.
  backup_fetch_qn_objects_with_attrs(70, d_, bkp_, "other", "/", "", false, 0, texts({}), false, false);
  Value early = next();
  std::string msg;
  EXPECT_EQ(code_of(early, &msg), 100001);
  EXPECT_NE(msg.find("Unknown error Snap ID not set"), std::string::npos) << msg;
  EXPECT_TRUE(seen->empty());
  close_session();

  ASSERT_NO_FATAL_FAILURE(open_session());
  const std::string snap = *sctx()->snapshot_id();
  backup_fetch_qn_objects(71, d_, bkp_, "snap-a", "/p", "", true, 0, texts({"a"}), true, true, true);
  backup_fetch_qn_objects_v2(72, d_, bkp_, "snap-b", "/q", "ck", false, 25, texts({}), true, true, true, true);
  backup_fetch_qn_objects_with_attrs(73, d_, bkp_, "other", "/r", "", false, 0, texts({}), true, false);
  for (int i = 0; i < 3; ++i) {
    Value v = next();
    ASSERT_EQ(code_of(v), 0);
    ASSERT_NE(v.qn_obj_vec_ptr.elements.len, 0u);
    EXPECT_EQ(text_of(v.qn_obj_vec_ptr.elements.ptr[0].path), "/x");
    // The service's empty cookie reaches the caller as an empty Buffer.
    EXPECT_EQ(v.qn_obj_vec_ptr.cookie.ptr, nullptr);
    EXPECT_EQ(v.qn_obj_vec_ptr.cookie.len, 0u);
    free_qn_objects(v.qn_obj_vec_ptr);
  }
  ASSERT_EQ(seen->size(), 3u);
  std::map<std::string, syncer::FetchQnObjectsArgs> by;
  for (auto& [w, a] : *seen) by[w] = a;
  const auto& plain = by.at("plain");
  EXPECT_EQ(plain.snapshot_id, "snap-a");
  EXPECT_TRUE(plain.resync && plain.recurse && plain.fetch_uncommitted && plain.exclude_quarantined);
  EXPECT_EQ(plain.attrs, std::vector<std::string>{"a"});
  // A limit of 0 sends none.
  EXPECT_FALSE(syncer::fetch_qn_objects_request(plain, false).limit);
  const auto& v2 = by.at("v2");
  EXPECT_EQ(v2.snapshot_id, "snap-b");
  EXPECT_EQ(syncer::fetch_qn_objects_request(v2, true).limit, 25);
  EXPECT_TRUE(v2.fetch_uncommitted && v2.fetch_bmap && v2.include_components);
  EXPECT_FALSE(v2.recurse || v2.exclude_quarantined);
  const auto& wa = by.at("attrs");
  EXPECT_EQ(wa.snapshot_id, snap);  // the session's snapshot, not the command's
  EXPECT_EQ(wa.path, "/r");
  EXPECT_TRUE(wa.recurse);

  // The look-up answers for real: a path the snapshot lacks, then an object whose attribute
  // value is kept in a block.
  backup_multi_snapshots_lookup(74, d_, bkp_, snap.c_str(), "/x", texts({"a"}));
  Value lk = next();
  EXPECT_EQ(code_of(lk, &msg), 100044);
  EXPECT_NE(msg.find("No such path exist"), std::string::npos) << msg;
  const std::string seeded =
      ctl("POST", "/snapshots/7/" + std::to_string(cset_),
          {{"files", {{{"path", "/o"}, {"attrs", {{{"attrID", "a"}, {"value", "616263"}, {"compression", "ZStd"}}}}}}}})["id"];
  backup_multi_snapshots_lookup(75, d_, bkp_, seeded.c_str(), "/o", texts({"a"}));
  Value found = next();
  ASSERT_EQ(code_of(found), 0);
  ASSERT_EQ(found.qn_obj_ptr.attrs.len, 1u);
  EXPECT_EQ(text_of(found.qn_obj_ptr.attrs.ptr[0].attr_buf), "abc");
  free_qn_object(found.qn_obj_ptr, false);
  EXPECT_EQ(count("op=\"multi_snapshots_lookup\""), 2u);
}

TEST_F(HcHandlers, PlainListingAgainstTheDouble) {
  json files = json::array();
  for (const char* p : {"/s/a", "/s/b", "/s/c"})
    files.push_back({{"path", p}, {"stat", {{"size", 10}}}, {"chunks", {{{"offset", 0}, {"size", 10}, {"blockId", "b"}}}}});
  const std::string snap = ctl("POST", "/snapshots/7/" + std::to_string(cset_), {{"files", files}})["id"];
  ASSERT_NO_FATAL_FAILURE(open_session());
  std::vector<std::string> got;
  std::string cookie;
  do {
    backup_fetch_qn_objects(80, d_, bkp_, snap.c_str(), "/s", cookie.c_str(), false, 2, texts({}), true, false, false);
    Value v = next();
    std::string msg;
    ASSERT_EQ(code_of(v, &msg), 0) << msg;
    for (uint64_t i = 0; i < v.qn_obj_vec_ptr.elements.len; ++i) got.push_back(text_of(v.qn_obj_vec_ptr.elements.ptr[i].path));
    cookie = text_of(v.qn_obj_vec_ptr.cookie);
    free_qn_objects(v.qn_obj_vec_ptr);
  } while (!cookie.empty() && got.size() < 10);
  EXPECT_EQ(got, (std::vector<std::string>{"/s/a", "/s/b", "/s/c"}));
  EXPECT_EQ(calls(21).size(), 2u);
}

}  // namespace
