// A whole backup through libvelmar as the service drives it (only velmar.h and the shared
// library, every production stage), against the storage-service double on 127.0.0.1 (TLS
// with the test CA, the double checking each committed block against its decompressed
// bytes): a small tree is backed up and committed, the double's record and the per-file
// SQLite hash caches are read back, a second backup of the unchanged tree finds every
// block and blob in the hash cache and uploads nothing, and a third in a cache-server
// resync copies the known blocks to the cache server.

#include <openssl/evp.h>
#include <sqlite3.h>
#include <velmar.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engtest/header_driver.h"
#include "storage_double.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using engtest::outcome;

constexpr uint32_t kStorage = 7;
constexpr uint64_t kBlock = 65536;  // "File64K"

std::string text_of(const Buffer& b) {
  return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.len) : std::string();
}
std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}
// The digest the snapshot's checksum algorithm names ("SHA-256", else SHA-1).
std::string digest(const std::string& algo, const uint8_t* p, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(p, n, md, &len, algo == "SHA-256" ? EVP_sha256() : EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

// The bytes of entry `seed`: distinct for every entry and every block of it.
std::vector<uint8_t> content(uint64_t seed, size_t len) {
  std::vector<uint8_t> v(len);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

FileStatInput* stat_of(uint64_t size) { return new_file_stat(size, 1700000000, size, 0, 0, 0, alloc_buf(0)); }
HashMap_String__AttrValue* no_attrs() { return new_attribute_map(); }

// The tree: folders, a folder-and-link pair with a target that is not UTF-8, blobs,
// files of three 64 KiB blocks, a file with an attribute too large to send inline and an
// empty file.
struct Tree {
  static constexpr int kFolders = 20;
  static constexpr int kBlobs = 60;
  static constexpr int kFiles = 40;
  static std::string folder(int i) { return "/e2e/d" + std::to_string(i); }
  static std::string blob(int i) { return folder(i % kFolders) + "/blob" + std::to_string(i); }
  static std::string file(int i) { return folder(i % kFolders) + "/file" + std::to_string(i); }
  static size_t blob_len(int i) { return 1000 + 37 * i; }
  static constexpr size_t kFileLen = 3 * kBlock;
  static constexpr size_t kAttrLen = 20000;
};

class BackupEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/velmar-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    dbl_ = new doubles::StorageDouble((dir_ / "d").string(), 0, {"--ca-dir", (dir_ / "ca").string()});
    ::setenv("LU_SSL_CERT_FILE", dbl_->CaFile().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dbl_;
    fs::remove_all(dir_);
  }
  void SetUp() override {
    ctl("POST", "/reset");
    cset_ = next_cset_++;
    ctl("PUT", "/profiles/7/" + std::to_string(cset_), {{"verifyOnCommit", true}});
    hc_dir_ = dir_ / ("hc" + std::to_string(cset_));
    fs::create_directories(hc_dir_);
    ASSERT_EQ(new_dispatcher(4, 8, 256, &d_, 1, "backup"), 0);
    drv_ = std::make_unique<engtest::HeaderDriver>(d_);
  }
  void TearDown() override {
    drv_.reset();
    close_dispatcher(d_);
    EXPECT_EQ(ctl("GET", "/violations"), json::array());
  }

  static json ctl(const std::string& method, const std::string& path, const json& body = json()) {
    auto r = dbl_->Control(method, path, body.is_null() ? "" : body.dump());
    if (r.status != 200) throw std::runtime_error(path + ": " + r.body);
    return json::parse(r.body);
  }
  Value call(std::function<void(uint64_t)> f) { return drv_->call(std::move(f), std::chrono::seconds(120)); }
  // Runs the call and expects success.
  Value ok(std::function<void(uint64_t)> f, const std::string& what) {
    Value v = call(std::move(f));
    auto o = outcome(v);
    EXPECT_EQ(o.code, 0) << what << ": " << o.text;
    return v;
  }
  Buffer alloc(size_t len, const std::vector<uint8_t>& bytes) {
    Value v = ok([&](uint64_t r) { alloc_mem(r, d_, bkp_, static_cast<uint32_t>(len)); }, "alloc_mem");
    if (len) std::copy(bytes.begin(), bytes.end(), v.buf.ptr);
    return v.buf;
  }

  // One file: start, one write of its bytes, attributes, commit, close.
  void back_up_file(const std::string& path, const std::vector<uint8_t>& bytes, size_t attr_len = 0) {
    Value s = ok([&](uint64_t r) { start_file(r, d_, bkp_, path.c_str(), stat_of(0), "File64K"); }, path);
    BackupFile* f = s.file_ptr;
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
      ErrInfo* w = file_write(d_, f, 0, alloc(bytes.size(), bytes), false);
      EXPECT_EQ(w, nullptr) << path;
      if (w) free_err_info(w);
    }
    if (attr_len) {
      auto* m = new_attribute_map();
      Buffer b = alloc_buf(attr_len);
      auto v = data(1000003, attr_len);
      std::copy(v.begin(), v.end(), b.ptr);
      add_attribute_in_map(m, "big", b, "");
      ErrInfo* w = file_write_attributes(d_, f, m);
      EXPECT_EQ(w, nullptr) << path;
      if (w) free_err_info(w);
    }
    ok([&](uint64_t r) { commit_file(r, d_, f, stat_of(bytes.size())); }, "commit " + path);
    ok([&](uint64_t r) { close_backup_file(r, d_, f); }, "close " + path);
  }

  // A container of two component blobs.
  void back_up_container() {
    Value c = ok([&](uint64_t r) { start_container(r, d_, bkp_, "/e2e/box"); }, "start_container");
    BackupContainer* box = c.container_ptr;
    ASSERT_NE(box, nullptr);
    auto* st = new_container_stat();
    set_container_stat_filestat(st, stat_of(0));
    for (int i = 0; i < 2; ++i) {
      const std::string id = "c" + std::to_string(i);
      const auto bytes = data(5000 + i, 3000 + 2000 * i);
      ErrInfo* w = container_write_component_blob(0, d_, box, id.c_str(), stat_of(bytes.size()), no_attrs(),
                                                  alloc(bytes.size(), bytes), new_string_vec_map(), "FileBlob");
      EXPECT_EQ(w, nullptr) << id;
      if (w) free_err_info(w);
      add_container_stat_component(st, id.c_str(), stat_of(bytes.size()), "FileBlob");
    }
    ok([&](uint64_t r) { container_commit(r, d_, box, st); }, "container_commit");
    ok([&](uint64_t r) { close_container(r, d_, box); }, "close_container");
    free_container(box);
  }

  struct Run {
    std::string snap_id;
    std::string checksum_algo;
    BackupStats stats{};
    json log;  // the double's request log of the run
  };
  // A whole backup of the tree in a session of its own.
  // A session made, started and given its hash cache; the snapshot's checksum algorithm.
  std::string open_backup() {
    std::string algo;
    const json s = ctl("POST", "/sessions", {{"type", 1}, {"storageId", kStorage}, {"csetId", cset_}, {"tenantId", "t"}});
    const std::string sid = s["id"], rt = s["refreshToken"];
    BackupParams* p =
        new_backup_params(dbl_->ServiceHost().c_str(), kStorage, cset_, new_session(sid.c_str(), rt.c_str()), "t", 42, "fs");
    set_mem_limit(p, 128);
    set_cpu_threads(p, 2);
    Value nb = ok([&](uint64_t r) { new_backup(r, d_, p); }, "new_backup");
    free_backup_params(p);
    bkp_ = nb.backup_ptr;
    if (!bkp_) return algo;
    Value sb = ok([&](uint64_t r) { start_backup(r, d_, bkp_); }, "start_backup");
    if (sb.start_snap_ptr) {
      algo = text_of(sb.start_snap_ptr->checksum_algo);
      free_start_snapshot_info(sb.start_snap_ptr);
    }
    ok([&](uint64_t r) { init_hcache(r, d_, bkp_, get_sqlitehcache(hc_dir_.c_str())); }, "init_hcache");
    return algo;
  }

  Run back_up_tree() {
    Run out;
    ctl("DELETE", "/log");
    out.checksum_algo = open_backup();
    if (!bkp_) return out;

    // Entries go in at once, as the service's walkers send them.
    std::vector<std::future<void>> work;
    auto in_parallel = [&](std::function<void()> f) { work.push_back(std::async(std::launch::async, std::move(f))); };
    ok([&](uint64_t r) { create_folder(r, d_, bkp_, "/e2e", stat_of(0), no_attrs(), false); }, "/e2e");
    for (int i = 0; i < Tree::kFolders; ++i)
      in_parallel([this, i] {
        ok([&](uint64_t r) { create_folder(r, d_, bkp_, Tree::folder(i).c_str(), stat_of(0), no_attrs(), false); },
           Tree::folder(i));
      });
    in_parallel([this] {
      ok([&](uint64_t r) {
        create_folder_with_symlink(r, d_, bkp_, "/e2e/linkdir", stat_of(0), no_attrs(), "/e2e/link",
                                   "\xff\xfe-target", stat_of(0), no_attrs());
      }, "pair");
    });
    for (int i = 0; i < Tree::kBlobs; ++i)
      in_parallel([this, i] {
        const auto bytes = data(10000 + i, Tree::blob_len(i));
        Buffer b = alloc(bytes.size(), bytes);
        ok([&](uint64_t r) {
          backup_blob(r, d_, bkp_, Tree::blob(i).c_str(), stat_of(bytes.size()), b, no_attrs(), new_string_vec_map());
        }, Tree::blob(i));
      });
    // Files in a few lanes, each file's commands in order.
    constexpr int kLanes = 8;
    for (int lane = 0; lane < kLanes; ++lane)
      in_parallel([this, lane] {
        for (int i = lane; i < Tree::kFiles; i += kLanes) back_up_file(Tree::file(i), data(i, Tree::kFileLen));
      });
    in_parallel([this] { back_up_file("/e2e/attrs", data(777, kBlock), Tree::kAttrLen); });
    in_parallel([this] { back_up_file("/e2e/empty", {}); });
    in_parallel([this] { back_up_container(); });
    for (auto& w : work) w.get();

    auto* tags = new_str_vec();
    Value c = ok([&](uint64_t r) { commit_backup(5, 60, tags, new_string_vec_map(), r, d_, bkp_); }, "commit_backup");
    if (c.commit_snap_ptr) {
      out.snap_id = text_of(c.commit_snap_ptr->snap_id);
      free_commit_snapshot_info(c.commit_snap_ptr);
    }
    if (BackupStats* st = get_backup_stats(bkp_)) {
      out.stats = *st;
      free_backup_stats(st);
    }
    ok([&](uint64_t r) { end_session(r, d_, bkp_, 2); }, "end_session");
    close_backup(bkp_);
    bkp_ = nullptr;
    out.log = ctl("GET", "/log");
    return out;
  }

  // The committed snapshot's files by path.
  std::map<std::string, json> snapshot_files(const std::string& snap_id) {
    std::map<std::string, json> out;
    for (auto& s : ctl("GET", "/snapshots/7/" + std::to_string(cset_)))
      if (s["id"] == snap_id)
        for (auto& f : s["files"]) out[unhex(f["path"]["hex"])] = f;
    return out;
  }
  static size_t store_puts(const json& log) {
    size_t n = 0;
    for (auto& e : log)
      if (e["listener"] != "service" && e["method"] == "PUT") ++n;
    return n;
  }

  // The committed tree: every entry in the run's snapshot, each file's blocks carrying the
  // digest of their bytes; `block_of` gets each block's id by checksum.
  void expect_tree(const Run& run, std::map<std::string, std::string>* block_of) {
    auto files = snapshot_files(run.snap_id);
    EXPECT_TRUE(files.count("/e2e"));
    for (int i = 0; i < Tree::kFolders; ++i) EXPECT_TRUE(files.count(Tree::folder(i))) << Tree::folder(i);
    ASSERT_TRUE(files.count("/e2e/linkdir") && files.count("/e2e/link"));
    EXPECT_EQ(unhex(files["/e2e/link"]["targetPath"]["hex"]), "\xff\xfe-target");
    for (int i = 0; i < Tree::kBlobs; ++i) EXPECT_TRUE(files.count(Tree::blob(i))) << Tree::blob(i);
    for (int i = 0; i < Tree::kFiles; ++i) {
      SCOPED_TRACE(Tree::file(i));
      ASSERT_TRUE(files.count(Tree::file(i)));
      const json& f = files[Tree::file(i)];
      ASSERT_EQ(f["chunks"].size(), 3u) << f.dump();
      const auto bytes = data(i, Tree::kFileLen);
      std::set<uint64_t> offs;
      for (auto& c : f["chunks"]) {
        const uint64_t off = c["offset"];
        offs.insert(off);
        EXPECT_EQ(c["size"], kBlock);
        EXPECT_EQ(c["checksum"], hex(digest(run.checksum_algo, bytes.data() + off, kBlock))) << c.dump();
        (*block_of)[c["checksum"]] = c["blockId"];
      }
      EXPECT_EQ(offs, (std::set<uint64_t>{0, kBlock, 2 * kBlock}));
    }
    ASSERT_TRUE(files.count("/e2e/attrs"));
    EXPECT_FALSE(files["/e2e/attrs"]["attrs"].empty()) << files["/e2e/attrs"].dump();
    EXPECT_TRUE(files.count("/e2e/empty"));
    ASSERT_TRUE(files.count("/e2e/box"));
    EXPECT_EQ(files["/e2e/box"]["components"].size(), 2u) << files["/e2e/box"].dump();
  }

  // The tree's bytes; a test that must not find its blocks already stored by another
  // test on the same double sets its own salt.
  std::vector<uint8_t> data(uint64_t seed, size_t len) const { return content(seed + salt_, len); }
  uint64_t salt_ = 0;

  static inline fs::path dir_;
  static inline doubles::StorageDouble* dbl_ = nullptr;
  static inline uint32_t next_cset_ = 300;
  uint32_t cset_ = 0;
  fs::path hc_dir_;
  ::Dispatcher* d_ = nullptr;
  Backup* bkp_ = nullptr;
  std::unique_ptr<engtest::HeaderDriver> drv_;
};

// The per-file SQLite cache rows (offset -> checksum, block id) of the caches in `dir`.
std::vector<std::map<uint64_t, std::pair<std::string, std::string>>> cache_rows(const fs::path& dir) {
  std::vector<std::map<uint64_t, std::pair<std::string, std::string>>> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".db") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      continue;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select off, cksum, block_id from bmap", -1, &st, nullptr) == SQLITE_OK) {
      std::map<uint64_t, std::pair<std::string, std::string>> rows;
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string ck(static_cast<const char*>(sqlite3_column_blob(st, 1)), sqlite3_column_bytes(st, 1));
        const unsigned char* bid = sqlite3_column_text(st, 2);
        rows[sqlite3_column_int64(st, 0)] = {ck, bid ? reinterpret_cast<const char*>(bid) : ""};
      }
      out.push_back(std::move(rows));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  return out;
}

TEST_F(BackupEndToEnd, CommittedTreeThenUnchangedRunFromTheHashCacheThenCacheServerResync) {
  const Run first = back_up_tree();
  ASSERT_FALSE(first.snap_id.empty());
  std::map<std::string, std::string> block_of;  // checksum hex -> the double's block id
  expect_tree(first, &block_of);
  EXPECT_GT(store_puts(first.log), 0u);

  // The hash-cache commit wrote each file's committed blocks (offset, checksum and the
  // service's block id) into the file's own SQLite cache.
  size_t caches = 0;
  for (const auto& rows : cache_rows(hc_dir_)) {
    if (rows.empty() || !block_of.count(hex(rows.begin()->second.first))) continue;
    ++caches;
    std::set<uint64_t> offs;
    for (const auto& [off, v] : rows) {
      ASSERT_TRUE(block_of.count(hex(v.first))) << off;
      EXPECT_EQ(v.second, block_of[hex(v.first)]) << off;
      offs.insert(off);
    }
    EXPECT_EQ(offs, (std::set<uint64_t>{0, kBlock, 2 * kBlock}));
  }
  EXPECT_EQ(caches, size_t(Tree::kFiles));

  // The unchanged tree again: every block and blob is found in the hash cache, nothing is
  // uploaded, and the snapshot holds the same blocks.
  const Run second = back_up_tree();
  ASSERT_FALSE(second.snap_id.empty());
  EXPECT_EQ(store_puts(second.log), 0u);
  uint64_t blob_bytes = 0;
  for (int i = 0; i < Tree::kBlobs; ++i) blob_bytes += Tree::blob_len(i);
  EXPECT_EQ(second.stats.hc_deduped_size, Tree::kFiles * Tree::kFileLen + kBlock + blob_bytes);
  EXPECT_EQ(second.stats.data_transferred_to_cloud, 0u);
  auto again = snapshot_files(second.snap_id);
  for (int i = 0; i < Tree::kFiles; ++i) {
    ASSERT_TRUE(again.count(Tree::file(i)));
    for (auto& c : again[Tree::file(i)]["chunks"]) EXPECT_EQ(block_of[c["checksum"]], c["blockId"]);
  }

  // A third run in a cache-server resync copies the known blocks to the cache server.
  ctl("PUT", "/profiles/7/" + std::to_string(cset_), {{"cacheAttached", true}, {"cacheResync", true}});
  const Run third = back_up_tree();
  ASSERT_FALSE(third.snap_id.empty());
  std::set<std::string> cached;
  for (auto& id : ctl("GET", "/cache-blocks")) cached.insert(id.get<std::string>());
  size_t copied = 0;
  for (const auto& [sum, id] : block_of) copied += cached.count(id);
  EXPECT_EQ(copied, block_of.size());
}

// With the cache server attached but failing every upload (HTTP 500) and the fallback to
// the cloud allowed, the whole tree still commits: the failed batches go through the
// fallback's own URLs to the cloud, later batches go to the cloud at once, and the double
// checks every committed block against its stored bytes.
TEST_F(BackupEndToEnd, CacheServerFailureFallsBackToTheCloud) {
  salt_ = 1u << 20;  // blocks no other test stored
  ctl("PUT", "/profiles/7/" + std::to_string(cset_), {{"cacheAttached", true}, {"cacheFallback", true}});
  ctl("POST", "/faults", {{"match", {{"listener", "cache"}, {"method", "PUT"}}}, {"after", 0}, {"times", 1000000},
                          {"action", {{"status", 500}}}});
  const Run run = back_up_tree();
  ASSERT_FALSE(run.snap_id.empty());
  std::map<std::string, std::string> block_of;
  expect_tree(run, &block_of);
  EXPECT_EQ(block_of.size(), size_t(Tree::kFiles) * 3);

  size_t fallback_fetches = 0;
  for (auto& e : run.log)
    if (e["listener"] == "service" && e["call"] == 14) ++fallback_fetches;
  EXPECT_GT(fallback_fetches, 0u);
  size_t on_cache = 0;  // the double keeps other tests' cache blocks: look for this run's
  for (auto& id : ctl("GET", "/cache-blocks"))
    for (const auto& [sum, bid] : block_of) on_cache += bid == id.get<std::string>();
  EXPECT_EQ(on_cache, 0u);
  EXPECT_GT(run.stats.failed_blocks_on_cache, 0u);
  EXPECT_GT(run.stats.data_transferred_to_cloud, 0u);
  EXPECT_GT(store_puts(run.log), 0u);
}

// A large attribute value the service already holds is not uploaded again, and every file
// that carries it still lists it in the snapshot, naming the stored block.
TEST_F(BackupEndToEnd, AnAlreadyStoredLargeAttributeStaysWithItsFile) {
  salt_ = 2u << 20;  // an attribute value no other test stored
  auto one_backup = [&](const std::vector<std::string>& paths) {
    Run run;
    ctl("DELETE", "/log");
    open_backup();
    if (!bkp_) return run;
    for (const auto& p : paths) back_up_file(p, {}, Tree::kAttrLen);
    auto* tags = new_str_vec();
    Value c = ok([&](uint64_t r) { commit_backup(5, 60, tags, new_string_vec_map(), r, d_, bkp_); }, "commit_backup");
    if (c.commit_snap_ptr) {
      run.snap_id = text_of(c.commit_snap_ptr->snap_id);
      free_commit_snapshot_info(c.commit_snap_ptr);
    }
    ok([&](uint64_t r) { end_session(r, d_, bkp_, 2); }, "end_session");
    close_backup(bkp_);
    bkp_ = nullptr;
    run.log = ctl("GET", "/log");
    return run;
  };
  auto big_attr = [&](const Run& run, const std::string& path) {
    auto files = snapshot_files(run.snap_id);
    if (!files.count(path)) return json();
    for (auto& a : files[path]["attrs"])
      if (a["attrID"] == "big") return a;
    return json();
  };

  const Run first = one_backup({"/la/a"});
  ASSERT_FALSE(first.snap_id.empty());
  const json stored = big_attr(first, "/la/a");
  ASSERT_FALSE(stored.is_null()) << snapshot_files(first.snap_id)["/la/a"].dump();
  EXPECT_TRUE(stored.contains("blockId")) << stored.dump();
  EXPECT_EQ(store_puts(first.log), 1u);

  // The second run finds the value stored and uploads nothing, yet both files keep it.
  const Run second = one_backup({"/la/b", "/la/c"});
  ASSERT_FALSE(second.snap_id.empty());
  EXPECT_EQ(store_puts(second.log), 0u);
  for (const std::string path : {"/la/b", "/la/c"}) {
    const json a = big_attr(second, path);
    ASSERT_FALSE(a.is_null()) << path << ": " << snapshot_files(second.snap_id)[path].dump();
    EXPECT_EQ(a["checksum"], stored["checksum"]) << a.dump();
    EXPECT_EQ(a["blockId"], stored["blockId"]) << a.dump();
  }
}

// An abort while files are open and blocks in flight: every command still answers, the
// open files' commits fail instead of hanging, and the session ends.
TEST_F(BackupEndToEnd, AnAbortMidwayLeavesNothingWaiting) {
  open_backup();
  ASSERT_NE(bkp_, nullptr);
  std::vector<BackupFile*> open_files;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/abort/f" + std::to_string(i);
    Value s = ok([&](uint64_t r) { start_file(r, d_, bkp_, path.c_str(), stat_of(0), "File64K"); }, path);
    ASSERT_NE(s.file_ptr, nullptr);
    const auto bytes = content(900 + i, Tree::kFileLen);
    ErrInfo* w = file_write(d_, s.file_ptr, 0, alloc(bytes.size(), bytes), false);
    EXPECT_EQ(w, nullptr);
    if (w) free_err_info(w);
    open_files.push_back(s.file_ptr);
  }
  Value a = call([&](uint64_t r) { abort_backup(r, d_, bkp_); });
  (void)outcome(a);
  for (BackupFile* f : open_files) {
    Value c = call([&](uint64_t r) { commit_file(r, d_, f, stat_of(Tree::kFileLen)); });
    EXPECT_NE(outcome(c).code, 0);
    Value cl = call([&](uint64_t r) { close_backup_file(r, d_, f); });
    (void)outcome(cl);
  }
  auto* tags = new_str_vec();
  Value c = call([&](uint64_t r) { commit_backup(5, 60, tags, new_string_vec_map(), r, d_, bkp_); });
  EXPECT_NE(outcome(c).code, 0);
  if (c.commit_snap_ptr) free_commit_snapshot_info(c.commit_snap_ptr);
  Value e = call([&](uint64_t r) { end_session(r, d_, bkp_, 1); });
  (void)outcome(e);
  close_backup(bkp_);
  bkp_ = nullptr;
}

}  // namespace
