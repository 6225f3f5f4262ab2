#include "syncer/stats.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "infra/test_util.h"

namespace syncer::observe {
namespace {

using Kind = SyncerStat::Kind;

// Every counter by name, read back from the debug form.
std::map<std::string, uint64_t> read_all(const SyncerStatValues& v) {
  std::map<std::string, uint64_t> out;
  std::string d = v.debug();
  std::regex field(R"(([a-z0-9_]+): ([0-9]+))");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), field); it != std::sregex_iterator(); ++it)
    out[(*it)[1]] = std::stoull((*it)[2]);
  return out;
}

// The counters that differ between two readings, with their increase.
std::map<std::string, uint64_t> raised(const std::map<std::string, uint64_t>& before,
                                       const std::map<std::string, uint64_t>& after) {
  std::map<std::string, uint64_t> out;
  for (const auto& [k, v] : after)
    if (v != before.at(k)) out[k] = v - before.at(k);
  return out;
}

TEST(SyncerStatValues, DebugFormListsEveryCounterInOrder) {
  static_assert(SyncerStat::kSimpleKinds == 142);
  static_assert(SyncerStat::kKinds == 145);
  SyncerStatValues v;
  const std::string golden =
      "SyncerStatValues { "
      "qnapi_start: 0, qnapi_success: 0, qnapi_retry: 0, qnapi_failure: 0, s3api_start: 0, "
      "s3api_success: 0, s3api_retry: 0, s3api_failure: 0, chunk_count: 0, file_count: 0, blob_count: 0, "
      "folder_count: 0, container_count: 0, container_commit_count: 0, component_blob_count: 0, "
      "src_bytes: 0, src_bytes_uploaded_cloud: 0, src_bytes_uploaded_cache: 0, src_special_bytes: 0, "
      "src_special_bytes_uploaded: 0, comp_bytes_uploaded_cloud: 0, comp_bytes_uploaded_cache: 0, "
      "failed_blocks_on_cloud: 0, failed_blocks_on_cache: 0, failed_blocks_on_quennar: 0, "
      "hc_match_count: 0, hc_deduped_size: 0, hc_commit_count: 0, obj_start_match_count: 0, "
      "obj_start_chunk_count: 0, obj_commit_chunk_count: 0, fetch_url_chunk_count: 0, "
      "kw_resync_upload_info_batch_count: 0, kw_resync_upload_info_chunk_count: 0, "
      "kw_resync_upload_info_byte_size: 0, kw_resync_upload_info_missing_count: 0, "
      "kw_resync_comp_bytes_uploaded: 0, kw_resync_comp_chunks_uploaded: 0, "
      "kw_resync_commit_batch_count: 0, kw_resync_commit_chunk_count: 0, kw_resync_commit_byte_size: 0, "
      "kw_resync_bag_count: 0, kw_resync_blocks_bagged_count: 0, kw_resync_src_bytes_bagged: 0, "
      "kw_resync_comp_bytes_bagged: 0, probe_deduped_size: 0, probe_deduped_file_blob: 0, "
      "probe_deduped_file_64k: 0, probe_deduped_file_256k: 0, probe_deduped_file_512k: 0, "
      "probe_deduped_file_1m: 0, probe_deduped_file_4m: 0, probe_deduped_file_8m: 0, "
      "upload_deduped_size: 0, comp_bytes_restored_cloud: 0, comp_bytes_restored_cache: 0, "
      "restore_meta_cache_hit_count: 0, expunge_path_count: 0, bag_count: 0, blocks_bagged_count: 0, "
      "src_bytes_bagged: 0, comp_bytes_bagged: 0, blocks_restored_from_bag: 0, restored_bag_comp_bytes: 0, "
      "blocks_restored_regular: 0, blocks_restored_sparse: 0, blocks_restored_zero: 0, c_alloc_mem: 0, "
      "c_start_file: 0, c_file_write: 0, c_file_write_attributes: 0, c_file_write_special: 0, "
      "c_commit_file: 0, c_delete_file: 0, c_backup_blob: 0, c_create_folder: 0, c_delete_folder: 0, "
      "next_object_in: 0, next_block_in: 0, next_attr_in: 0, free_block_mem: 0, free_block_mem_size: 0, "
      "ordered_block_sent: 0, stage_hc_in_count: 0, stage_hc_out_count: 0, stage_obj_start_in_count: 0, "
      "stage_obj_start_out_count: 0, stage_compression_in_count: 0, stage_compression_out_count: 0, "
      "stage_upload_in_count: 0, stage_upload_out_count: 0, stage_fallback_upload_in_count: 0, "
      "stage_fallback_upload_out_count: 0, stage_obj_commit_in_count: 0, stage_obj_commit_out_count: 0, "
      "stage_hc_commit_in_count: 0, stage_hc_commit_out_count: 0, stage_hc_delete_in_count: 0, "
      "stage_hc_delete_out_count: 0, stage_kw_compression_in_count: 0, stage_kw_compression_out_count: 0, "
      "stage_fetch_url_in_count: 0, stage_fetch_url_out_count: 0, stage_kw_upload_in_count: 0, "
      "stage_kw_upload_out_count: 0, stage_kw_upload_info_in_count: 0, stage_kw_upload_info_out_count: 0, "
      "stage_kw_commit_in_count: 0, stage_kw_commit_out_count: 0, stage_hc_special_in_count: 0, "
      "stage_hc_special_out_count: 0, stage_upload_special_in_count: 0, stage_upload_special_out_count: 0, "
      "stage_expunge_start_in_count: 0, stage_expunge_start_out_count: 0, "
      "stage_expunge_commit_in_count: 0, stage_expunge_commit_out_count: 0, restore_done_file: 0, "
      "restore_done_file_as_error: 0, restore_done_folder: 0, restore_done_folder_as_error: 0, "
      "restore_done_block: 0, restore_done_block_as_error: 0, stage_listing_fetch_in: 0, "
      "stage_listing_fetch_out: 0, stage_listing_chunk_in: 0, stage_listing_large_attr_in: 0, "
      "stage_listing_small_attr_in: 0, stage_listing_file_in: 0, stage_listing_folder_in: 0, "
      "stage_listing_container_in: 0, stage_listing_component_in: 0, stage_blockmeta_item_in: 0, "
      "stage_blockmeta_in: 0, stage_blockmeta_out: 0, stage_downloader_item_in: 0, stage_downloader_in: 0, "
      "stage_downloader_out: 0, stage_decompressor_item_in: 0, stage_decompressor_chunk_out: 0, "
      "stage_decompressor_attr_out: 0, read_file_in: 0, read_file_out: 0, read_file_ahead_in: 0, "
      "read_file_ahead_out: 0, hc_rebuild_block_bmaps_write_elapsed: 0, "
      "hc_rebuild_blob_bmaps_write_elapsed: 0, hc_rebuild_block_bmaps_written: 0, "
      "hc_rebuild_blob_bmaps_written: 0, hc_rebuild_fetch_elapsed: 0, hc_rebuild_fetch_count: 0, "
      "hc_rebuild_objects_received: 0, hc_rebuild_bmaps_received: 0, smap_rebuild_objects_written: 0, "
      "smap_rebuild_objects_sent: 0, checkpoint_disk_write_elapsed: 0 }";
  EXPECT_EQ(v.debug(), golden);
  EXPECT_EQ(read_all(v).size(), 156u);
}

TEST(SyncerStatValues, EverySimpleKindRaisesOnlyItsCounter) {
  static const char* const kNames[] = {
#define S(n) #n,
#define N(n)
      SYNCER_STAT_COUNTERS(S, N)
#undef S
#undef N
  };
  SyncerStatValues v;
  for (size_t k = 0; k < SyncerStat::kSimpleKinds; ++k) {
    auto before = read_all(v);
    v.update(SyncerStat::simple(static_cast<Kind>(k), k + 3));
    EXPECT_EQ(raised(before, read_all(v)), (std::map<std::string, uint64_t>{{kNames[k], k + 3}})) << kNames[k];
  }
  // Additions wrap.
  v.qnapi_start.store(UINT64_MAX);
  v.update(SyncerStat::simple(Kind::qnapi_start, 2));
  EXPECT_EQ(v.qnapi_start.load(), 1u);
}

TEST(SyncerStatValues, RoutedKindsRaiseTheirCounters) {
  struct Case {
    const char* what;
    SyncerStat stat;
    std::map<std::string, uint64_t> raised;
    std::vector<std::string> warnings;
  };
  const std::string folder_warn =
      "Probe deduplication attempted for folder sync method - folders have no data content";
  Case cases[] = {
      {"probe File1M", SyncerStat::probe_deduped(4096, "File1M"),
       {{"probe_deduped_file_1m", 4096}, {"probe_deduped_size", 4096}}, {}},
      {"probe FileBlob", SyncerStat::probe_deduped(7, "FileBlob"),
       {{"probe_deduped_file_blob", 7}, {"probe_deduped_size", 7}}, {}},
      {"probe File8M", SyncerStat::probe_deduped(9, "File8M"),
       {{"probe_deduped_file_8m", 9}, {"probe_deduped_size", 9}}, {}},
      {"probe Folder", SyncerStat::probe_deduped(4096, "Folder"), {{"probe_deduped_size", 4096}}, {folder_warn}},
      {"probe file1m", SyncerStat::probe_deduped(4096, "file1m"),
       {{"probe_deduped_size", 4096}},
       {"Unknown sync method for probe dedup stat: file1m"}},
      {"probe no name", SyncerStat::probe_deduped(5), {{"probe_deduped_size", 5}}, {}},
      {"file done", SyncerStat::restore_item_done(1, false, false), {{"restore_done_file", 1}}, {}},
      {"file as error", SyncerStat::restore_item_done(2, false, true), {{"restore_done_file_as_error", 2}}, {}},
      {"folder done", SyncerStat::restore_item_done(3, true, false), {{"restore_done_folder", 3}}, {}},
      {"folder as error", SyncerStat::restore_item_done(4, true, true), {{"restore_done_folder_as_error", 4}}, {}},
      {"block done", SyncerStat::restore_block_done(5, false), {{"restore_done_block", 5}}, {}},
      {"block as error", SyncerStat::restore_block_done(6, true), {{"restore_done_block_as_error", 6}}, {}},
  };
  for (auto& c : cases) {
    infra::testing::LogCapture cap("debug");
    SyncerStatValues v;
    auto before = read_all(v);
    v.update(std::move(c.stat));
    EXPECT_EQ(raised(before, read_all(v)), c.raised) << c.what;
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), c.warnings.size()) << c.what;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" WARN syncer::observe: " + c.warnings[i] + "\n"), std::string::npos) << lines[i];
    }
  }
}

TEST(SyncerStatValues, PerMethodMapAndField) {
  SyncerStatValues v;
  EXPECT_TRUE(v.get_probe_deduped_sync_method_map().empty());
  EXPECT_EQ(v.get_probe_deduped_field("File4M"), std::optional<uint64_t>(0));
  EXPECT_EQ(v.get_probe_deduped_field("Folder"), std::nullopt);
  EXPECT_EQ(v.get_probe_deduped_field("file4m"), std::nullopt);
  v.update(SyncerStat::probe_deduped(8192, "File4M"));
  EXPECT_EQ(v.get_probe_deduped_sync_method_map(), (std::unordered_map<std::string, uint64_t>{{"File4M", 8192}}));
  EXPECT_EQ(v.get_probe_deduped_field("File4M"), std::optional<uint64_t>(8192));
  v.update(SyncerStat::probe_deduped(1, "File64K"));
  EXPECT_EQ(v.get_probe_deduped_sync_method_map(),
            (std::unordered_map<std::string, uint64_t>{{"File4M", 8192}, {"File64K", 1}}));
}

TEST(GenericCacheStats, CopyAndDebugForm) {
  GenericCacheStats s{3, 2, 1};
  EXPECT_EQ(s.clone(), s);
  EXPECT_EQ(s.debug(), "GenericCacheStats { hits: 3, misses: 2, inflight_hits: 1 }");
}

}  // namespace
}  // namespace syncer::observe
