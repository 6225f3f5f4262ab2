// Object-commit records (POST /data/v2/qnobjs/commits). Every request key is always written,
// absent values as nil (null). The request writes "postputChunks" and "dusize" where the answer
// and the listed stat read "postPutChunks" and "duSize".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/obj.h"
#include "qnspec/path_handling.h"
#include "qnspec/record.h"

namespace qnspec::objcommit {

using Bytes = std::vector<std::uint8_t>;

// Stat of a committed object or component, as the caller of the engine gives it.
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t dusize = 0;
  std::int64_t mtime = 0;
  std::optional<Bytes> stat_attr;
  std::uint64_t prev_size = 0;
  std::uint64_t prev_dusize = 0;
  std::int64_t prev_mtime = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("FileStat", required<&FileStat::size>("size", "size"),
                  required<&FileStat::dusize>("dusize", "dusize"), required<&FileStat::mtime>("mtime", "mtime"),
                  optional<&FileStat::stat_attr>("statAttr", "stat_attr"),
                  required<&FileStat::prev_size>("previousSize", "prev_size"),
                  required<&FileStat::prev_dusize>("previousDUSize", "prev_dusize"),
                  required<&FileStat::prev_mtime>("previousMtime", "prev_mtime"));
  }
  QNSPEC_WIRE_WRITERS(FileStat);
  // FileStat { size: 1, dusize: 0, mtime: -5, stat_attr: Some([1, 2]), prev_size: 0, ... }
  std::string debug() const;
};

struct PostputChunk {
  std::string appliance_object_id;  // always empty
  std::uint64_t block_offset = 0;   // offset of the compressed bytes in their bag
  bool cache_sync = false;          // uploaded through a cache-server URL
  Bytes checksum;
  std::string chunk_probe_cookie;
  std::uint64_t compressed_size = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string upload_etag;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = PostputChunk;
    return record("PostputChunk", required<&P::appliance_object_id>("applianceObjectID", "appliance_object_id"),
                  required<&P::block_offset>("blockOffset", "block_offset"),
                  required<&P::cache_sync>("cacheSync", "cache_sync"), required<&P::checksum>("checksum", "checksum"),
                  required<&P::chunk_probe_cookie>("chunkProbeCookie", "chunk_probe_cookie"),
                  required<&P::compressed_size>("compressedSize", "compressed_size"),
                  required<&P::offset>("offset", "offset"), required<&P::size>("size", "size"),
                  required<&P::upload_etag>("uploadETag", "upload_etag"));
  }
  QNSPEC_WIRE_WRITERS(PostputChunk);
};

// A small attribute carries attr_buf; a large one the cookie, checksum and compressed size.
struct PostputAttr {
  std::string attr_id;
  std::optional<Bytes> attr_buf;
  std::optional<std::string> attr_probe_cookie;
  std::optional<Bytes> checksum;
  std::optional<std::uint64_t> compressed_size;
  std::optional<std::string> encrypt;  // "true" or absent

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = PostputAttr;
    return record("PostputAttr", required<&P::attr_id>("attrID", "attr_id"),
                  optional<&P::attr_buf>("attrBuf", "attr_buf"),
                  optional<&P::attr_probe_cookie>("attrProbeCookie", "attr_probe_cookie"),
                  optional<&P::checksum>("checksum", "checksum"),
                  optional<&P::compressed_size>("compressedSize", "compressed_size"),
                  optional<&P::encrypt>("encrypt", "encrypt"));
  }
  QNSPEC_WIRE_WRITERS(PostputAttr);
};

struct PostputComponent {
  std::string id;
  std::optional<std::vector<PostputAttr>> attrs;
  std::optional<std::vector<PostputChunk>> postput_chunks;
  std::optional<FileStat> stat;
  std::string sync_method;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = PostputComponent;
    return record("PostputComponent", required<&P::id>("id", "id"), optional<&P::attrs>("attrs", "attrs"),
                  optional<&P::postput_chunks>("postputChunks", "postput_chunks"),
                  optional<&P::stat>("stat", "stat"), required<&P::sync_method>("syncMethod", "sync_method"));
  }
  QNSPEC_WIRE_WRITERS(PostputComponent);
};

// One committed path: a final commit ("last") or an entry that only adds chunks, large
// attributes or components.
struct ObjCommitPathReq {
  std::uint32_t appliance_id = 0;
  std::optional<std::vector<PostputComponent>> components;
  std::optional<std::vector<PostputAttr>> attrs;
  bool last = false;
  std::string obj_cookie;
  arc_path_handling::SharedPath path;
  std::optional<std::vector<PostputChunk>> postput_chunks;
  std::optional<std::string> put_buf;  // always absent
  std::optional<FileStat> stat;
  std::string sync_method;
  std::optional<std::string> target_path;  // link target; through the path writer

  static constexpr auto wire() {
    using namespace qnspec::wire;
    using P = ObjCommitPathReq;
    return record("ObjCommitPathReq", required<&P::appliance_id>("applianceID", "appliance_id"),
                  optional<&P::components>("components", "components"), optional<&P::attrs>("attrs", "attrs"),
                  required<&P::last>("last", "last"), required<&P::obj_cookie>("objCookie", "obj_cookie"),
                  required<&P::path, arc_path_handling::Kind>("path", "path"),
                  optional<&P::postput_chunks>("postputChunks", "postput_chunks"),
                  optional<&P::put_buf>("putBuf", "put_buf"), optional<&P::stat>("stat", "stat"),
                  required<&P::sync_method>("syncMethod", "sync_method"),
                  optional<&P::target_path, optional_path_handling::Kind>("targetPath", "target_path"));
  }
  QNSPEC_WIRE_WRITERS(ObjCommitPathReq);
};

struct BatchCommitReq {
  std::vector<ObjCommitPathReq> commit_objs;
  std::vector<obj::DeleteObjReq> delete_objs;
  bool cache_bag_support = true;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchCommitReq", required<&BatchCommitReq::commit_objs>("commitObjs", "commit_objs"),
                  required<&BatchCommitReq::delete_objs>("deleteObjs", "delete_objs"),
                  required<&BatchCommitReq::cache_bag_support>("cacheBagSupport", "cache_bag_support"));
  }
  QNSPEC_WIRE_WRITERS(BatchCommitReq);
};

// ---- answer

struct PostputChunkRsp {
  std::optional<obj::ObjectError> error;
  std::uint64_t offset = 0;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("PostputChunkRsp", optional<&PostputChunkRsp::error>("error", "error"),
                  required<&PostputChunkRsp::offset>("offset", "offset"),
                  required<&PostputChunkRsp::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(PostputChunkRsp);

  bool succeeded() const { return success && !error; }
};

struct CommitAttrRsp {
  std::string attr_id;
  std::optional<obj::ObjectError> error;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitAttrRsp", required<&CommitAttrRsp::attr_id>("attrID", "attr_id"),
                  optional<&CommitAttrRsp::error>("error", "error"),
                  required<&CommitAttrRsp::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(CommitAttrRsp);

  bool succeeded() const { return success && !error; }
};

struct CommitComponentRsp {
  std::string id;
  std::optional<std::vector<CommitAttrRsp>> commit_attrs;
  std::optional<std::vector<PostputChunkRsp>> post_put_chunks;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitComponentRsp", required<&CommitComponentRsp::id>("id", "id"),
                  optional<&CommitComponentRsp::commit_attrs>("commitAttrs", "commit_attrs"),
                  optional<&CommitComponentRsp::post_put_chunks>("postPutChunks", "post_put_chunks"));
  }
  QNSPEC_WIRE_READERS(CommitComponentRsp);
};

struct PostputPathRsp {
  std::string path;
  std::optional<std::vector<CommitAttrRsp>> commit_attrs;
  std::optional<std::vector<CommitComponentRsp>> components;
  std::optional<std::vector<PostputChunkRsp>> post_put_chunks;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("PostputPathRsp", required<&PostputPathRsp::path, path_handling::Kind>("path", "path"),
                  optional<&PostputPathRsp::commit_attrs>("commitAttrs", "commit_attrs"),
                  optional<&PostputPathRsp::components>("components", "components"),
                  optional<&PostputPathRsp::post_put_chunks>("postPutChunks", "post_put_chunks"));
  }
  QNSPEC_WIRE_READERS(PostputPathRsp);
};

struct BatchCommitRsp {
  std::optional<std::vector<PostputPathRsp>> commit_info;
  std::optional<std::vector<obj::DeleteObjRsp>> delete_info;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("BatchCommitRsp", optional<&BatchCommitRsp::commit_info>("commitInfo", "commit_info"),
                  optional<&BatchCommitRsp::delete_info>("deleteInfo", "delete_info"));
  }
  QNSPEC_WIRE_READERS(BatchCommitRsp);
};

}  // namespace qnspec::objcommit
