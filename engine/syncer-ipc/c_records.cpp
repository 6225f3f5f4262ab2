#include "c_records.h"

#include "infra/mem.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace csyncer {

namespace {

void* checked_malloc(size_t n) {
  void* p = std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

template <class T>
T* new_record() {
  return new T{};
}

ObjectInfo* object_info(syncer_ipc::rsp::ObjectView& v) {
  auto* info = new_record<ObjectInfo>();
  info->path = buffer_from_bytes(v.path);
  info->resume = v.resume;
  info->dummy = v.dummy;
  if (v.stat.has_value()) {
    info->qn_obj_stat = v.stat.release();
  } else {
    info->qn_obj_stat.sync_method = Buffer{nullptr, 0, 0, 1};
    info->qn_obj_stat.stat_attr = Buffer{nullptr, 0, 0, 1};
  }
  info->err_obj = err_obj_from_error(v.err);
  return info;
}

}  // namespace

// The C Buffer and the engine's Buffer are one record seen from two sides.
static_assert(sizeof(Buffer) == sizeof(infra::mem::Buffer));
static_assert(offsetof(Buffer, alignment) == offsetof(infra::mem::Buffer, alignment));

Buffer to_c(infra::mem::Buffer b) { return Buffer{b.ptr, b.len, b.cap, b.alignment}; }
infra::mem::Buffer from_c(Buffer b) { return infra::mem::Buffer{b.ptr, b.len, b.cap, b.alignment}; }

Buffer buffer_from_bytes(std::string_view bytes) {
  return to_c(infra::mem::Buffer::from_string(std::string(bytes)));
}

void buffer_free(Buffer b) { infra::mem::Buffer::free(from_c(b)); }

ErrObj err_obj_from_error(const std::optional<syncer::error::Error>& e) {
  if (!e) return ErrObj{Buffer{nullptr, 0, 0, 1}, Buffer{nullptr, 0, 0, 1}};
  std::string text = e->to_string();
  return ErrObj{buffer_from_bytes(text), buffer_from_bytes(text)};
}

void err_obj_free(ErrObj o) {
  buffer_free(o.err_code);
  buffer_free(o.err_msg);
}

void qn_obj_stat_free(QnObjStat s) {
  buffer_free(s.sync_method);
  buffer_free(s.stat_attr);
}

namespace types {

ErrInfo err_info_from(const syncer::error::Error& e) {
  return ErrInfo{e.errcode(), buffer_from_bytes(e.debug()), e.abort_hint()};
}

ErrInfo* new_err_info(const syncer::error::Error& e) {
  auto* p = new_record<ErrInfo>();
  *p = err_info_from(e);
  return p;
}

void free_err_info(ErrInfo* e) {
  if (!e) return;
  buffer_free(e->msg);
  delete e;
}

}  // namespace types

void map_value(syncer_ipc::IpcResponse response, Value& value) {
  namespace rsp = syncer_ipc::rsp;
  value.reqid = response.reqid;
  std::visit(
      [&value](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rsp::NewBackup>) {
          value.backup_ptr = new Backup{std::move(r.bkp)};
        } else if constexpr (std::is_same_v<T, rsp::StartBackup>) {
          value.start_snap_ptr = new StartSnapInfo{
              buffer_from_bytes(r.snap_id), buffer_from_bytes(r.checksum_algo),
              buffer_from_bytes(r.resync_mode), buffer_from_bytes(r.resync_stage),
              r.cache_resync};
        } else if constexpr (std::is_same_v<T, rsp::GetCSetAttr> ||
                             std::is_same_v<T, rsp::GetSnapshotAttr>) {
          value.paginated_attr_vec = r.attrs.release();
        } else if constexpr (std::is_same_v<T, rsp::AllocMem>) {
          value.buf = r.buf.release();
        } else if constexpr (std::is_same_v<T, rsp::StartFile>) {
          value.file_ptr = new BackupFile{std::move(r.file)};
        } else if constexpr (std::is_same_v<T, rsp::UpdateCheksum>) {
          value.updated_cksumbuf_len = r.len;
        } else if constexpr (std::is_same_v<T, rsp::FinishChecksum>) {
          value.buf = r.digest.release();
        } else if constexpr (std::is_same_v<T, rsp::CommitBackup>) {
          value.commit_snap_ptr =
              new CommitSnapInfo{buffer_from_bytes(r.snap_id), buffer_from_bytes(r.name)};
        } else if constexpr (std::is_same_v<T, rsp::NewRead>) {
          value.read_ptr = new Read{std::move(r.rd)};
        } else if constexpr (std::is_same_v<T, rsp::InitRestore>) {
          value.restore_ptr = new Restore{std::move(r.rst)};
        } else if constexpr (std::is_same_v<T, rsp::StartRestore>) {
          value.obj_ptr = new ObjCtx{std::move(r.root)};
          rsp::ObjectView root;
          root.resume = r.resume;
          value.oinfo_ptr = object_info(root);
        } else if constexpr (std::is_same_v<T, rsp::RestoreEstimate>) {
          value.est_ptr = r.est.release();
        } else if constexpr (std::is_same_v<T, rsp::NextObject>) {
          if (r.next) {
            value.oinfo_ptr = object_info(*r.next);
            value.obj_ptr = new ObjCtx{std::move(r.next->obj)};
          }
        } else if constexpr (std::is_same_v<T, rsp::NextBlock>) {
          if (r.next) {
            value.binfo_ptr = new BlockInfo{r.next->offset, r.next->len,
                                            buffer_from_bytes(r.next->checksum),
                                            buffer_from_bytes(r.next->path),
                                            buffer_from_bytes(r.next->block_type)};
            value.buf = r.next->data.release();
          }
        } else if constexpr (std::is_same_v<T, rsp::NextComponent>) {
          if (r.next) {
            value.component_ptr = new ComponentCtx{std::move(r.next->component)};
            auto* ci = new ComponentInfo{};
            ci->component_id = buffer_from_bytes(r.next->component_id);
            if (r.next->stat.has_value()) {
              ci->qn_obj_stat = r.next->stat.release();
            } else {
              ci->qn_obj_stat.sync_method = Buffer{nullptr, 0, 0, 1};
              ci->qn_obj_stat.stat_attr = Buffer{nullptr, 0, 0, 1};
            }
            value.cinfo_ptr = ci;
          }
        } else if constexpr (std::is_same_v<T, rsp::NextAttribute>) {
          if (r.next) {
            value.attrinfo_ptr = new AttributesInfo{buffer_from_bytes(r.next->path),
                                                    buffer_from_bytes(r.next->attr_id),
                                                    r.next->attr_buf.release()};
          }
        } else if constexpr (std::is_same_v<T, rsp::FetchQnObjects> ||
                             std::is_same_v<T, rsp::ReadDir>) {
          value.qn_obj_vec_ptr = r.objs.release();
        } else if constexpr (std::is_same_v<T, rsp::FetchChunks>) {
          value.qn_obj_fetch_chunks_ptr = r.chunks.release();
        } else if constexpr (std::is_same_v<T, rsp::GetCheckpointFileName>) {
          value.buf = buffer_from_bytes(r.name);
        } else if constexpr (std::is_same_v<T, rsp::ReadFetch>) {
          value.fetch_rsp = r.rsp.release();
        } else if constexpr (std::is_same_v<T, rsp::ReadFetchDownloadInfo>) {
          value.fetch_download_info_rsp = r.rsp.release();
        } else if constexpr (std::is_same_v<T, rsp::MSFetch>) {
          value.multi_snap_fetch_ptr = r.objs.release();
        } else if constexpr (std::is_same_v<T, rsp::Lookup> ||
                             std::is_same_v<T, rsp::MultiSnapshotsLookup> ||
                             std::is_same_v<T, rsp::CachedLookup> ||
                             std::is_same_v<T, rsp::CachedMultiSnapshotsLookup> ||
                             std::is_same_v<T, rsp::NextListObject>) {
          value.qn_obj_ptr = r.obj.release();
        } else if constexpr (std::is_same_v<T, rsp::ReadBlocks>) {
          value.block_type_info_vec_ptr = r.blocks.release();
        } else if constexpr (std::is_same_v<T, rsp::InitCache>) {
          value.cached_read_ptr = new CachedRead{std::move(r.cr)};
        } else if constexpr (std::is_same_v<T, rsp::Error>) {
          value.err_ptr = types::new_err_info(r.err);
        } else if constexpr (std::is_same_v<T, rsp::InitMap>) {
          value.object_receiver_ptr = new ObjectReceiver{std::move(r.receiver)};
          value.drop_map = r.drop_map;
        } else if constexpr (std::is_same_v<T, rsp::NewExpunge>) {
          value.expunge_ptr = new Expunge{std::move(r.exp)};
        } else if constexpr (std::is_same_v<T, rsp::GetCachedReadStats>) {
          value.cached_read_stats_ptr = new CachedReadStats(r.stats);
        } else if constexpr (std::is_same_v<T, rsp::GetProxyAuthToken>) {
          value.proxy_auth_token = new CProxyAuthToken{
              buffer_from_bytes(r.tokentype), buffer_from_bytes(r.challenge),
              buffer_from_bytes(r.cookie), buffer_from_bytes(r.address),
              new ProxyAuthToken{std::move(r.token)}};
        } else if constexpr (std::is_same_v<T, rsp::GetAccessToken>) {
          value.buf = buffer_from_bytes(r.token);
        } else if constexpr (std::is_same_v<T, rsp::GetHCacheFileName> ||
                             std::is_same_v<T, rsp::RebuildFileHC>) {
          value.buf = r.name.release();
        } else if constexpr (std::is_same_v<T, rsp::StartContainer>) {
          value.container_ptr = new BackupContainer{std::move(r.container)};
        } else if constexpr (std::is_same_v<T, rsp::NewNetworkCheck>) {
          value.network_check_ptr = new NetworkCheck{std::move(r.nc)};
        } else if constexpr (std::is_same_v<T, rsp::NetworkCheckMeta>) {
          value.connectivity_ptr =
              new ConnectivityInfo{r.err ? types::new_err_info(*r.err) : nullptr};
        } else if constexpr (std::is_same_v<T, rsp::NetworkCheckData>) {
          if (r.targets.empty()) {
            value.target_store_results.items = {nullptr, 0, 0};
          } else {
            auto n = r.targets.size();
            auto* arr = static_cast<TargetStoreConnectivityInfo*>(
                checked_malloc(n * sizeof(TargetStoreConnectivityInfo)));
            for (size_t i = 0; i < n; ++i) {
              auto& t = r.targets[i];
              arr[i] = TargetStoreConnectivityInfo{
                  buffer_from_bytes(t.url), buffer_from_bytes(t.store_type),
                  t.err ? types::new_err_info(*t.err) : nullptr};
            }
            value.target_store_results.items = {arr, n, n};
          }
        } else if constexpr (std::is_same_v<T, rsp::DispatcherShutdown>) {
          value.dispatcher_shutdown = true;
        } else {
          // Results without a payload confirm completion only.
          static_assert(std::is_empty_v<T>, "every result with a payload is mapped");
        }
      },
      response.rsp);
}

}  // namespace csyncer
