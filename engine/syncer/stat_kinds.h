#pragma once
// The engine statistics counters, written once, in the order of their debug form.
// S(name): a counter with a simple update kind of the same name (adds its amount).
// N(name): a counter reached only through a routed kind (probe deduplication,
// restore item or block done).

// clang-format off
#define SYNCER_STAT_COUNTERS(S, N) \
  /* storage-service calls */ \
  S(qnapi_start) S(qnapi_success) S(qnapi_retry) S(qnapi_failure) \
  /* object-storage calls */ \
  S(s3api_start) S(s3api_success) S(s3api_retry) S(s3api_failure) \
  /* backup intake and upload */ \
  S(chunk_count) S(file_count) S(blob_count) S(folder_count) S(container_count) \
  S(container_commit_count) S(component_blob_count) S(src_bytes) S(src_bytes_uploaded_cloud) \
  S(src_bytes_uploaded_cache) S(src_special_bytes) S(src_special_bytes_uploaded) \
  S(comp_bytes_uploaded_cloud) S(comp_bytes_uploaded_cache) S(failed_blocks_on_cloud) \
  S(failed_blocks_on_cache) S(failed_blocks_on_quennar) \
  /* deduplication and commit */ \
  S(hc_match_count) S(hc_deduped_size) S(hc_commit_count) S(obj_start_match_count) \
  S(obj_start_chunk_count) S(obj_commit_chunk_count) S(fetch_url_chunk_count) \
  /* cache-server resync */ \
  S(kw_resync_upload_info_batch_count) S(kw_resync_upload_info_chunk_count) \
  S(kw_resync_upload_info_byte_size) S(kw_resync_upload_info_missing_count) \
  S(kw_resync_comp_bytes_uploaded) S(kw_resync_comp_chunks_uploaded) \
  S(kw_resync_commit_batch_count) S(kw_resync_commit_chunk_count) S(kw_resync_commit_byte_size) \
  S(kw_resync_bag_count) S(kw_resync_blocks_bagged_count) S(kw_resync_src_bytes_bagged) \
  S(kw_resync_comp_bytes_bagged) \
  /* deduplication by probe */ \
  N(probe_deduped_size) N(probe_deduped_file_blob) N(probe_deduped_file_64k) \
  N(probe_deduped_file_256k) N(probe_deduped_file_512k) N(probe_deduped_file_1m) \
  N(probe_deduped_file_4m) N(probe_deduped_file_8m) \
  /* other data totals */ \
  S(upload_deduped_size) S(comp_bytes_restored_cloud) S(comp_bytes_restored_cache) \
  S(restore_meta_cache_hit_count) S(expunge_path_count) \
  /* bags */ \
  S(bag_count) S(blocks_bagged_count) S(src_bytes_bagged) S(comp_bytes_bagged) \
  S(blocks_restored_from_bag) S(restored_bag_comp_bytes) \
  /* restored block kinds */ \
  S(blocks_restored_regular) S(blocks_restored_sparse) S(blocks_restored_zero) \
  /* calls through the C interface */ \
  S(c_alloc_mem) S(c_start_file) S(c_file_write) S(c_file_write_attributes) \
  S(c_file_write_special) S(c_commit_file) S(c_delete_file) S(c_backup_blob) \
  S(c_create_folder) S(c_delete_folder) \
  /* restore hand-over to the service */ \
  S(next_object_in) S(next_block_in) S(next_attr_in) S(free_block_mem) \
  S(free_block_mem_size) S(ordered_block_sent) \
  /* backup and expunge pipeline stages */ \
  S(stage_hc_in_count) S(stage_hc_out_count) S(stage_obj_start_in_count) \
  S(stage_obj_start_out_count) S(stage_compression_in_count) S(stage_compression_out_count) \
  S(stage_upload_in_count) S(stage_upload_out_count) S(stage_fallback_upload_in_count) \
  S(stage_fallback_upload_out_count) S(stage_obj_commit_in_count) S(stage_obj_commit_out_count) \
  S(stage_hc_commit_in_count) S(stage_hc_commit_out_count) S(stage_hc_delete_in_count) \
  S(stage_hc_delete_out_count) S(stage_kw_compression_in_count) S(stage_kw_compression_out_count) \
  S(stage_fetch_url_in_count) S(stage_fetch_url_out_count) S(stage_kw_upload_in_count) \
  S(stage_kw_upload_out_count) S(stage_kw_upload_info_in_count) S(stage_kw_upload_info_out_count) \
  S(stage_kw_commit_in_count) S(stage_kw_commit_out_count) S(stage_hc_special_in_count) \
  S(stage_hc_special_out_count) S(stage_upload_special_in_count) S(stage_upload_special_out_count) \
  S(stage_expunge_start_in_count) S(stage_expunge_start_out_count) \
  S(stage_expunge_commit_in_count) S(stage_expunge_commit_out_count) \
  /* restore completion */ \
  N(restore_done_file) N(restore_done_file_as_error) N(restore_done_folder) \
  N(restore_done_folder_as_error) N(restore_done_block) N(restore_done_block_as_error) \
  /* restore pipeline stages */ \
  S(stage_listing_fetch_in) S(stage_listing_fetch_out) S(stage_listing_chunk_in) \
  S(stage_listing_large_attr_in) S(stage_listing_small_attr_in) S(stage_listing_file_in) \
  S(stage_listing_folder_in) S(stage_listing_container_in) S(stage_listing_component_in) \
  S(stage_blockmeta_item_in) S(stage_blockmeta_in) S(stage_blockmeta_out) \
  S(stage_downloader_item_in) S(stage_downloader_in) S(stage_downloader_out) \
  S(stage_decompressor_item_in) S(stage_decompressor_chunk_out) S(stage_decompressor_attr_out) \
  /* direct and cached read */ \
  S(read_file_in) S(read_file_out) S(read_file_ahead_in) S(read_file_ahead_out) \
  /* hash-cache and state-map rebuild, checkpoints */ \
  S(hc_rebuild_block_bmaps_write_elapsed) S(hc_rebuild_blob_bmaps_write_elapsed) \
  S(hc_rebuild_block_bmaps_written) S(hc_rebuild_blob_bmaps_written) \
  S(hc_rebuild_fetch_elapsed) S(hc_rebuild_fetch_count) S(hc_rebuild_objects_received) \
  S(hc_rebuild_bmaps_received) S(smap_rebuild_objects_written) S(smap_rebuild_objects_sent) \
  S(checkpoint_disk_write_elapsed)
// clang-format on
