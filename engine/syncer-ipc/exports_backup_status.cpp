// Synchronous calls on a backup session: the sync method of a file, the session's
// figures, state, cache-server status and network interfaces, and the switches.
// Every record returned is a copy that outlives the session until its release call.

#include <velmar.h>

#include <cstring>
#include <string>

#include "arg_objects.h"
#include "c_records.h"
#include "export_guard.h"
#include "infra/logger.h"
#include "panic.h"
#include "syncer/bkp/backup.h"
#include "text_args.h"

namespace csyncer::types {

// Five empty texts and both flags false when there is no interface.
NWInterfaceInfo from_connector_interface(const std::optional<qnconnector::NWInterface>& i) {
  if (!i) {
    Buffer e{nullptr, 0, 0, 1};
    return NWInterfaceInfo{e, e, e, e, e, false, false};
  }
  return NWInterfaceInfo{buffer_from_bytes(i->addr.to_string()),
                         buffer_from_bytes(i->name),
                         buffer_from_bytes(i->friendly_name.value_or("")),
                         buffer_from_bytes(i->description.value_or("")),
                         buffer_from_bytes(i->connected_wifi_name),
                         i->is_wireless(),
                         i->addr.ip().is_v6()};
}

}  // namespace csyncer::types

namespace {

syncer::bkp::backup::Backup& session(Backup* b) { return *b->ref; }

template <class T>
T* new_array(size_t n) {
  return n ? new T[n] : nullptr;
}

}  // namespace

extern "C" {

Buffer get_sync_method(Backup* bkp_ptr, const char* path, FileStatInput* stat_ptr, const char* prev_sync_method,
                       bool no_blob) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  VELMAR_CHECK_NOT_NULL(path, "path");
  VELMAR_CHECK_NOT_NULL(stat_ptr, "stat_ptr");
  VELMAR_CHECK_NOT_NULL(prev_sync_method, "prev_sync_method");
  syncer::bkp::FileStat st;
  st.size = stat_ptr->size;
  st.dusize = stat_ptr->dusize;
  st.mtime = stat_ptr->mtime;
  st.prev_size = stat_ptr->prev_size;
  st.prev_dusize = stat_ptr->prev_dusize;
  st.prev_mtime = stat_ptr->prev_mtime;
  if (stat_ptr->stat_attr.len != 0)
    st.stat_attr = infra::mem::Buffer::to_vec(csyncer::from_c(stat_ptr->stat_attr));
  else
    csyncer::buffer_free(stat_ptr->stat_attr);
  delete stat_ptr;
  // A previous method that is not text is an unknown one, not a stop.
  auto prev = csyncer::text_arg(prev_sync_method);
  auto name = session(bkp_ptr).get_sync_method(std::string(path, std::strlen(path)), std::move(st), prev, no_blob);
  return csyncer::buffer_from_bytes(name);
  VELMAR_EXPORT_CATCH
}

BackupStats* get_backup_stats(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  auto s = session(bkp_ptr).stats();
  return new BackupStats{s.num_qnapi_nw_retry,
                         s.qnapi_nw_retry_duration,
                         s.num_s3api_nw_retry,
                         s.s3api_nw_retry_duration,
                         s.data_transferred_to_cloud,
                         s.data_transferred_to_cache,
                         s.src_data_transferred_to_cloud,
                         s.src_data_transferred_to_cache,
                         s.hc_deduped_size,
                         s.probe_deduped_size,
                         s.upload_deduped_size,
                         s.failed_blocks_on_cloud,
                         s.failed_blocks_on_cache,
                         s.failed_blocks_on_quennar,
                         s.bag_count,
                         s.blocks_bagged_count,
                         s.src_bytes_bagged,
                         s.comp_bytes_bagged,
                         s.qn_bytes_inbound,
                         s.s3_bytes_inbound,
                         s.kw_bytes_inbound,
                         s.qn_bytes_outbound,
                         s.s3_bytes_outbound,
                         s.kw_bytes_outbound,
                         s.hc_rebuild_block_bmaps_write_elapsed,
                         s.hc_rebuild_blob_bmaps_write_elapsed,
                         s.hc_rebuild_block_bmaps_written,
                         s.hc_rebuild_blob_bmaps_written,
                         s.hc_rebuild_fetch_elapsed,
                         s.hc_rebuild_fetch_count,
                         s.hc_rebuild_objects_received,
                         s.hc_rebuild_bmaps_received,
                         s.smap_rebuild_objects_written,
                         s.smap_rebuild_objects_sent,
                         s.checkpoint_disk_write_elapsed};
  VELMAR_EXPORT_CATCH
}

void free_backup_stats(BackupStats* bstats) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bstats, "bstats");
  delete bstats;
  VELMAR_EXPORT_CATCH
}

BackupState* get_backup_state(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  auto s = session(bkp_ptr).state();
  return new BackupState{s.window_expired, s.is_paused};
  VELMAR_EXPORT_CATCH
}

void free_backup_state(BackupState* bstate) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bstate, "bstate");
  delete bstate;
  VELMAR_EXPORT_CATCH
}

CacheStatus* bkp_get_cache_status(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  auto s = session(bkp_ptr).cache_status();
  VLOG_INFO("csyncer").message(s.debug());
  return csyncer::new_cache_status(s);
  VELMAR_EXPORT_CATCH
}

ObjVec_CProbeDedupedSyncMethodEntry* backup_get_probe_deduped_sync_method_map(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  auto m = session(bkp_ptr).get_probe_deduped_sync_method_map();
  auto* out = new ObjVec_CProbeDedupedSyncMethodEntry{new_array<CProbeDedupedSyncMethodEntry>(m.size()), m.size(),
                                                      m.size()};
  size_t i = 0;
  for (const auto& [name, size] : m) out->ptr[i++] = CProbeDedupedSyncMethodEntry{csyncer::buffer_from_bytes(name), size};
  return out;
  VELMAR_EXPORT_CATCH
}

void free_probe_deduped_sync_method_map(ObjVec_CProbeDedupedSyncMethodEntry* map_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(map_ptr, "map_ptr");
  for (uint64_t i = 0; i < map_ptr->len; ++i) csyncer::buffer_free(map_ptr->ptr[i].sync_method);
  delete[] map_ptr->ptr;
  delete map_ptr;
  VELMAR_EXPORT_CATCH
}

ObjVec_Buffer* get_inuse_interfaces_stats(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  auto names = session(bkp_ptr).get_inuse_nwinterfaces();
  auto* out = new ObjVec_Buffer{new_array<Buffer>(names.size()), names.size(), names.size()};
  for (size_t i = 0; i < names.size(); ++i) out->ptr[i] = csyncer::buffer_from_bytes(names[i]);
  return out;
  VELMAR_EXPORT_CATCH
}

void free_inuse_interfaces_stats(ObjVec_Buffer* nwstats) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(nwstats, "nwstats");
  for (uint64_t i = 0; i < nwstats->len; ++i) csyncer::buffer_free(nwstats->ptr[i]);
  delete[] nwstats->ptr;
  delete nwstats;
  VELMAR_EXPORT_CATCH
}

NWInterfaceInfo* get_data_network_interface(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  return new NWInterfaceInfo(csyncer::types::from_connector_interface(session(bkp_ptr).get_data_network_interface()));
  VELMAR_EXPORT_CATCH
}

NWInterfaceInfo* get_meta_network_interface(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  return new NWInterfaceInfo(csyncer::types::from_connector_interface(session(bkp_ptr).get_meta_network_interface()));
  VELMAR_EXPORT_CATCH
}

void free_nw_interface_info(NWInterfaceInfo* nw_info) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(nw_info, "nw_info");
  csyncer::buffer_free(nw_info->ip);
  csyncer::buffer_free(nw_info->name);
  csyncer::buffer_free(nw_info->friendly_name);
  csyncer::buffer_free(nw_info->description);
  csyncer::buffer_free(nw_info->connected_wifi_name);
  delete nw_info;
  VELMAR_EXPORT_CATCH
}

uint64_t get_max_small_attr_size(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VLOG_DEBUG("csyncer").field("api", std::string("get_max_small_attr_size"));
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  return session(bkp_ptr).max_small_attr_size();
  VELMAR_EXPORT_CATCH
}

void backup_pause(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  session(bkp_ptr).pause();
  VELMAR_EXPORT_CATCH
}

void backup_resume(Backup* bkp_ptr) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  session(bkp_ptr).resume();
  VELMAR_EXPORT_CATCH
}

void refresh_bwlimit(Backup* bkp_ptr, uint64_t bwlimit) {
  VELMAR_EXPORT_TRY
  VELMAR_CHECK_NOT_NULL(bkp_ptr, "bkp_ptr");
  session(bkp_ptr).refresh_bwlimit(bwlimit);
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
