#include "block_records.h"

#include "export_guard.h"
#include "infra/logger.h"
#include "list_records.h"
#include "records_util.h"

namespace syncer_ipc::types {

using namespace detail;

namespace {

constexpr std::string_view kTarget = "syncer_ipc::types";

BlockInfoObj block_info_obj_from(qnspec::restore_spec::BlockInfo b) {
  return BlockInfoObj{b.block_offset, b.block_size, bytes(std::move(b.checksum)), text(std::move(b.checksum_algo)),
                      text(std::move(b.compression_algo)), text(std::move(b.download_id))};
}

DownloadInfoObj download_info_obj_from(qnspec::restore_spec::DownloadInfo d) {
  std::vector<DownloadInfoHeaderObj> header;
  if (d.header) {
    header.reserve(d.header->size());
    for (auto& [k, v] : *d.header) header.push_back({text(k), text(v.expose())});
  }
  return DownloadInfoObj{text(std::move(d.download_type)), objvec_from<ObjVec_DownloadInfoHeaderObj>(std::move(header)),
                         text(d.url.expose()), text(std::move(d.url_type))};
}

void download_info_map_free(DownloadInfoMapObj m) {
  csyncer::buffer_free(m.download_id);
  csyncer::buffer_free(m.download_info.download_type);
  objvec_free(m.download_info.header, [](DownloadInfoHeaderObj h) {
    csyncer::buffer_free(h.key);
    csyncer::buffer_free(h.value);
  });
  csyncer::buffer_free(m.download_info.url);
  csyncer::buffer_free(m.download_info.url_type);
}

void block_info_map_free(BlockInfoMapObj m) {
  csyncer::buffer_free(m.block_id);
  csyncer::buffer_free(m.block_info.checksum);
  csyncer::buffer_free(m.block_info.checksum_algo);
  csyncer::buffer_free(m.block_info.compression_algo);
  csyncer::buffer_free(m.block_info.download_id);
}

QnObjBlock qn_obj_block_from(qnspec::restore_spec::BlockInfo b) {
  return QnObjBlock{text(std::move(b.block_id)),         b.block_offset,
                    b.block_size,                         bytes(std::move(b.checksum)),
                    text(std::move(b.checksum_algo)),     text(std::move(b.download_id)),
                    err_obj_from(std::move(b.error))};
}

ObjVec_QnObjChunk chunks_from(std::optional<std::vector<qnspec::restore_spec::FetchChunkObject>> cs) {
  std::vector<QnObjChunk> out;
  if (cs) {
    out.reserve(cs->size());
    for (auto& c : *cs) out.push_back({qn_obj_block_from(std::move(c.block)), c.offset, c.size});
  }
  return objvec_from<ObjVec_QnObjChunk>(std::move(out));
}

void qn_obj_chunk_free(QnObjChunk c) {
  csyncer::buffer_free(c.block.block_id);
  csyncer::buffer_free(c.block.checksum);
  csyncer::buffer_free(c.block.checksum_algo);
  csyncer::buffer_free(c.block.download_id);
  csyncer::err_obj_free(c.block.err_obj);
}

void qn_obj_bmap_free(QnObjBMap m) {
  csyncer::buffer_free(m.object_path);
  csyncer::buffer_free(m.snapshot_id);
  csyncer::err_obj_free(m.err_obj);
  objvec_free(m.chunks, qn_obj_chunk_free);
  objvec_free(m.components, [](QnObjComponent c) {
    csyncer::buffer_free(c.id);
    objvec_free(c.chunks, qn_obj_chunk_free);
    csyncer::err_obj_free(c.err_obj);
  });
}

}  // namespace

FetchDownloadInfoRsp fetch_download_info_rsp_from(qnspec::restore_spec::DownloadInfoResponse rsp) {
  std::vector<BlockInfoMapObj> blocks;
  blocks.reserve(rsp.block_info_response.size());
  for (auto& [id, b] : rsp.block_info_response) blocks.push_back({text(id), block_info_obj_from(std::move(b))});
  std::vector<DownloadInfoMapObj> downloads;
  downloads.reserve(rsp.download_info.size());
  for (auto& [id, d] : rsp.download_info) downloads.push_back({text(id), download_info_obj_from(std::move(d))});
  return FetchDownloadInfoRsp{objvec_from<ObjVec_BlockInfoMapObj>(std::move(blocks)),
                              objvec_from<ObjVec_DownloadInfoMapObj>(std::move(downloads))};
}

void fetch_download_info_rsp_free(FetchDownloadInfoRsp r) {
  objvec_free(r.block_info_map, block_info_map_free);
  objvec_free(r.download_info_map, download_info_map_free);
}

QnObjFetchChunksRsp from_list_chunk_rsp(qnspec::restore_spec::ListChunksResponseV3 rsp) {
  std::vector<QnObjBMap> out;
  out.reserve(rsp.paths.size());
  for (auto& item : rsp.paths) {
    std::vector<QnObjComponent> comps;
    if (item.components) {
      comps.reserve(item.components->size());
      for (auto& c : *item.components)
        comps.push_back({text(std::move(c.id)), chunks_from(std::move(c.chunks)), c.last, err_obj_from(std::move(c.error))});
    }
    QnObjBMap m{};
    m.chunks = chunks_from(std::move(item.chunks));
    m.object_path = path_buffer(item.path);
    m.err_obj = err_obj_from(std::move(item.error));
    m.snapshot_id = text(std::move(item.snapshot_id));
    m.last = item.last;
    m.components = objvec_from<ObjVec_QnObjComponent>(std::move(comps));
    out.push_back(m);
  }
  return QnObjFetchChunksRsp{text(std::move(rsp.next_cookie)), objvec_from<ObjVec_QnObjBMap>(std::move(out))};
}

void fetch_chunks_rsp_free(QnObjFetchChunksRsp r) {
  objvec_free(r.paths, qn_obj_bmap_free);
  csyncer::buffer_free(r.cookie);
}

BlockTypeInfoVec block_type_info_from_hashmap(std::map<std::string, std::string> types) {
  std::vector<BlockTypeInfo> out;
  out.reserve(types.size());
  for (auto& [id, type] : types) out.push_back({text(id), text(type)});
  return BlockTypeInfoVec{objvec_from<ObjVec_BlockTypeInfo>(std::move(out))};
}

void block_type_info_free(BlockTypeInfoVec v) {
  VLOG_DEBUG(kTarget).message("BlockTypeInfoVec FREE");
  objvec_free(v.blocks, [](BlockTypeInfo b) {
    csyncer::buffer_free(b.block_id);
    csyncer::buffer_free(b.block_type);
  });
}

}  // namespace syncer_ipc::types

extern "C" {

void free_read_fetch_download_info_rsp(FetchDownloadInfoRsp rsp) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::fetch_download_info_rsp_free(rsp);
  VELMAR_EXPORT_CATCH
}

void free_qn_fetch_chunks_objects(QnObjFetchChunksRsp rsp) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::fetch_chunks_rsp_free(rsp);
  VELMAR_EXPORT_CATCH
}

void free_block_type_info_ptr(BlockTypeInfoVec blocks) {
  VELMAR_EXPORT_TRY
  syncer_ipc::types::block_type_info_free(blocks);
  VELMAR_EXPORT_CATCH
}

}  // extern "C"
