#pragma once
// The C records that describe blocks: download information, chunk-fetch block maps
// and block types. Lists from maps keep the maps' iteration order.

#include <map>
#include <string>

#include <velmar.h>

#include "qnspec/list_records.h"

namespace syncer_ipc::types {

FetchDownloadInfoRsp fetch_download_info_rsp_from(qnspec::restore_spec::DownloadInfoResponse rsp);
void fetch_download_info_rsp_free(FetchDownloadInfoRsp r);
QnObjFetchChunksRsp from_list_chunk_rsp(qnspec::restore_spec::ListChunksResponseV3 rsp);
void fetch_chunks_rsp_free(QnObjFetchChunksRsp r);
BlockTypeInfoVec block_type_info_from_hashmap(std::map<std::string, std::string> types);
void block_type_info_free(BlockTypeInfoVec v);

}  // namespace syncer_ipc::types
