// The backup session's synchronous side: the sync-method choice from a configuration
// installed through the store, the statistics record, the state record and the
// hash-cache slot. No server is involved.
#include <gtest/gtest.h>

#include "bkp_test_util.h"
#include "hc/nonehc/nonehc.h"
#include "infra/test_util.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/context/context.h"
#include "syncer/stats.h"

namespace syncer::bkp::backup {
namespace {

using Kind = observe::SyncerStat::Kind;
using Tag = error::ErrorKind::Tag;

struct Built {
  std::unique_ptr<bkptest::Session> s;
  std::shared_ptr<BackupInner> b;
};

Built build(bkptest::Options o = {}) {
  Built out{bkptest::make_session(std::move(o)), nullptr};
  out.s->start_pipeline();
  out.b = std::make_shared<BackupInner>(out.s->ctx, *out.s->pipe, out.s->backup_wg,
                                        std::make_shared<infra::sync::OnceCell<hc::SharedManager>>());
  return out;
}

// Rules for the table: a size bound, an extension rule stored in upper case (lowered by the
// store) beside one without its dot, a path pattern RE2 refuses before two good ones.
void rules(qnspec::cset::GetSyncConfigRsp& cfg) {
  auto& m = cfg.sync_method_map;
  m.default_rule.sync_method = "File1M";
  m.workloads = qnspec::cset::SyncRule{8388608, "File8M"};
  m.size = std::vector<qnspec::cset::SizeSyncRule>{{0, "FileBlob", 4096}};
  m.ext = std::vector<qnspec::cset::ExtSyncRule>{{4194304, "File4M", {".JPG", "png"}}};
  m.filepath = std::vector<qnspec::cset::FilePathSyncRule>{
      {65536, "File512K", "["}, {65536, "File64K", "^/var/log/.*\\.gz$"}, {65536, "File256K", "cache"}};
}

TEST(BackupSyncMethod, Table) {
  struct Case {
    const char* what;
    std::string workload;
    bool workload_rule;
    std::string path;
    uint64_t size;
    std::optional<std::string> prev;
    bool no_blob;
    std::string want;
  };
  const Case cases[] = {
      {"previous method kept", "fs", true, "/a/photo.jpg", 10, "File4M", false, "File4M"},
      {"empty previous decided anew", "fs", true, "/a/x", 10, "", false, "FileBlob"},
      {"previous FileBlob decided anew", "fs", true, "/a/x", 5000, "FileBlob", false, "File1M"},
      {"just under the bound", "fs", true, "/a/x", 4095, std::nullopt, false, "FileBlob"},
      {"at the bound", "fs", true, "/a/x", 4096, std::nullopt, false, "File1M"},
      {"no_blob skips size rules", "fs", true, "/a/x", 10, std::nullopt, true, "File1M"},
      {"stored upper case matches lower", "fs", true, "/a/photo.jpg", 5000, std::nullopt, false, "File4M"},
      {"file extension lowered", "fs", true, "/a/photo.JPG", 5000, std::nullopt, false, "File4M"},
      {"rule text without its dot", "fs", true, "/a/x.png", 5000, std::nullopt, false, "File1M"},
      {"no extension", "fs", true, "/a/.bashrc", 5000, std::nullopt, false, "File1M"},
      {"refused pattern skipped, next applies", "fs", true, "/var/log/a.gz", 5000, std::nullopt, false, "File64K"},
      {"unanchored search", "fs", true, "/home/u/.cache/x", 5000, std::nullopt, false, "File256K"},
      {"path not UTF-8", "fs", true, "/var/log/\xff.gz", 5000, std::nullopt, false, "File1M"},
      {"workload rule wins", "vmware", true, "/a/photo.jpg", 10, std::nullopt, false, "File8M"},
      {"workload without a rule", "vmware", false, "/a/photo.jpg", 10, std::nullopt, false, "FileBlob"},
      {"general workload never uses it", "sql", true, "/a/x", 5000, std::nullopt, false, "File1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    infra::testing::LogCapture log("info");
    bkptest::Options o;
    o.workload = c.workload;
    const bool keep = c.workload_rule;
    o.config = [keep](qnspec::cset::GetSyncConfigRsp& cfg) {
      rules(cfg);
      if (!keep) cfg.sync_method_map.workloads.reset();
    };
    auto s = build(std::move(o));
    FileStat st;
    st.size = c.size;
    EXPECT_EQ(s.b->get_sync_method(c.path, st, c.prev, c.no_blob), c.want);
    const std::string what = c.what;
    if (what.rfind("refused", 0) == 0 || what.rfind("path not", 0) == 0) {
      EXPECT_EQ(bkptest::count(log.lines(), "Failed to compile regex pattern=\"[\""), 1u);
    }
    if (what.rfind("path not", 0) == 0) {
      EXPECT_EQ(bkptest::count(log.lines(), "Failed to convert path="), 2u);  // each good rule skips it
    }
    s.s->shutdown();
  }
}

TEST(BackupSession, StatsInCOrder) {
  auto s = build();
  auto& ctx = *s.b->ctx();
  // A distinct value per counter behind each field.
  const Kind kinds[] = {Kind::comp_bytes_uploaded_cloud, Kind::comp_bytes_uploaded_cache, Kind::src_bytes_uploaded_cloud,
                        Kind::src_bytes_uploaded_cache, Kind::hc_deduped_size};
  uint64_t v = 101;
  for (Kind k : kinds) ctx.update_stat(observe::SyncerStat::simple(k, v++));
  ctx.update_stat(observe::SyncerStat::probe_deduped(106));
  const Kind more[] = {Kind::upload_deduped_size,   Kind::failed_blocks_on_cloud, Kind::failed_blocks_on_cache,
                       Kind::failed_blocks_on_quennar, Kind::bag_count,          Kind::blocks_bagged_count,
                       Kind::src_bytes_bagged,      Kind::comp_bytes_bagged};
  v = 107;
  for (Kind k : more) ctx.update_stat(observe::SyncerStat::simple(k, v++));
  const Kind rebuild[] = {Kind::hc_rebuild_block_bmaps_write_elapsed, Kind::hc_rebuild_blob_bmaps_write_elapsed,
                          Kind::hc_rebuild_block_bmaps_written,       Kind::hc_rebuild_blob_bmaps_written,
                          Kind::hc_rebuild_fetch_elapsed,             Kind::hc_rebuild_fetch_count,
                          Kind::hc_rebuild_objects_received,          Kind::hc_rebuild_bmaps_received,
                          Kind::smap_rebuild_objects_written,         Kind::smap_rebuild_objects_sent,
                          Kind::checkpoint_disk_write_elapsed};
  v = 125;
  for (Kind k : rebuild) ctx.update_stat(observe::SyncerStat::simple(k, v++));

  const Stats st = s.b->stats();
  const uint64_t got[] = {st.data_transferred_to_cloud, st.data_transferred_to_cache, st.src_data_transferred_to_cloud,
                          st.src_data_transferred_to_cache, st.hc_deduped_size, st.probe_deduped_size,
                          st.upload_deduped_size, st.failed_blocks_on_cloud, st.failed_blocks_on_cache,
                          st.failed_blocks_on_quennar, st.bag_count, st.blocks_bagged_count, st.src_bytes_bagged,
                          st.comp_bytes_bagged};
  for (size_t i = 0; i < std::size(got); ++i) EXPECT_EQ(got[i], 101 + i) << "field " << i + 5;
  const uint64_t tail[] = {st.hc_rebuild_block_bmaps_write_elapsed, st.hc_rebuild_blob_bmaps_write_elapsed,
                           st.hc_rebuild_block_bmaps_written, st.hc_rebuild_blob_bmaps_written,
                           st.hc_rebuild_fetch_elapsed, st.hc_rebuild_fetch_count, st.hc_rebuild_objects_received,
                           st.hc_rebuild_bmaps_received, st.smap_rebuild_objects_written, st.smap_rebuild_objects_sent,
                           st.checkpoint_disk_write_elapsed};
  for (size_t i = 0; i < std::size(tail); ++i) EXPECT_EQ(tail[i], 125 + i) << "field " << i + 25;
  // No network-retry record and clients without traffic figures.
  EXPECT_EQ(st.num_qnapi_nw_retry, 0u);
  EXPECT_EQ(st.qn_bytes_inbound, 0u);
  s.s->shutdown();
}

TEST(BackupSession, StateReportsTheBackupWindowAndAPause) {
  auto s = build();
  EXPECT_FALSE(s.b->state().window_expired);
  EXPECT_FALSE(s.b->state().is_paused);
  s.b->pause();
  EXPECT_TRUE(s.b->state().is_paused);
  s.b->resume();
  EXPECT_FALSE(s.b->state().is_paused);
  s.b->ctx()->set_err(error::Error(Tag::BackupWindowExpired));
  EXPECT_TRUE(s.b->state().window_expired);
  s.s->shutdown();

  // Another recorded error is not the window.
  auto t = build();
  t.b->ctx()->set_err(error::Error(Tag::JobAborted));
  EXPECT_FALSE(t.b->state().window_expired);
  t.s->shutdown();
}

TEST(BackupSession, SecondHashCacheManagerIsRefusedAndTheFirstStays) {
  infra::testing::LogCapture log("info");
  auto s = build();
  auto first = std::make_shared<hc::nonehc::nomanager::NoHCManager>();
  auto second = std::make_shared<hc::nonehc::nomanager::NoHCManager>();
  EXPECT_TRUE(s.b->set_hc_manager(first));
  auto r = s.b->set_hc_manager(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errcode(), 100073);
  ASSERT_TRUE(s.b->hc_manager());
  EXPECT_EQ(s.b->hc_manager()->get(), first.get());
  EXPECT_EQ(bkptest::count(log.lines(), "HCM set to Backup"), 1u);
  EXPECT_EQ(bkptest::count(log.lines(), "Failed to set HCM Backup"), 1u);
  s.s->shutdown();
}

TEST(BackupSession, MaxSmallAttrSizeOfTheBuiltInConfiguration) {
  bkptest::Options o;
  o.builtin_config = true;
  auto s = build(std::move(o));
  EXPECT_EQ(s.b->max_small_attr_size(), 4096u);
  s.s->shutdown();
}

}  // namespace
}  // namespace syncer::bkp::backup
