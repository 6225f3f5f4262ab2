// Special-chunk records (POST /data/v1/qnobjs/specialchunks): ranges stored without data. The
// request body is a bare list of SpecialChunkReq, the answer a bare list of SpecialChunkRsp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnspec/path_handling.h"
#include "qnspec/record.h"

namespace qnspec::special_chunk {

struct SpecialChunk {
  std::uint64_t start_offset = 0;
  std::uint64_t size = 0;
  std::string chunk_type;  // "Zero" or "Sparse"

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SpecialChunk", required<&SpecialChunk::start_offset>("rangeStart", "start_offset"),
                  required<&SpecialChunk::size>("size", "size"),
                  required<&SpecialChunk::chunk_type>("specialChunkType", "chunk_type"));
  }
  QNSPEC_WIRE_WRITERS(SpecialChunk);
  std::string debug() const;
};

struct SpecialChunkReq {
  arc_path_handling::SharedPath path;
  std::vector<SpecialChunk> chunks;
  std::string sync_method;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SpecialChunkReq", required<&SpecialChunkReq::path, arc_path_handling::Kind>("path", "path"),
                  required<&SpecialChunkReq::chunks>("specialChunks", "chunks"),
                  required<&SpecialChunkReq::sync_method>("syncMethod", "sync_method"));
  }
  QNSPEC_WIRE_WRITERS(SpecialChunkReq);
  std::string debug() const;

  // The request body: the bare list.
  static void serialize_list(MpWriter& w, const std::vector<SpecialChunkReq>& list);
  static void serialize_list(JsonWriter& w, const std::vector<SpecialChunkReq>& list);
};

}  // namespace qnspec::special_chunk

namespace qnspec {

// The one description of the three-field per-path error, shared by the special-chunk and the
// expunge answers (two types, same wire form).
template <class R>
constexpr auto code_msg_retry_record() {
  using namespace qnspec::wire;
  return record("ErrorInfo", required<&R::code>("code", "code"), required<&R::msg>("msg", "msg"),
                required<&R::retry>("retry", "retry"));
}

}  // namespace qnspec

namespace qnspec::special_chunk {

// Per-path error of the special-chunk answer.
struct ErrorInfo {
  std::string code;
  std::string msg;
  bool retry = false;

  static constexpr auto wire() { return code_msg_retry_record<ErrorInfo>(); }
  QNSPEC_WIRE_READERS(ErrorInfo);
  std::string debug() const;

  bool operator==(const ErrorInfo&) const = default;
};

struct SpecialChunkRsp {
  arc_path_handling::SharedPath path;
  std::optional<ErrorInfo> error;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SpecialChunkRsp", required<&SpecialChunkRsp::path, arc_path_handling::Kind>("path", "path"),
                  optional<&SpecialChunkRsp::error>("error", "error"),
                  required<&SpecialChunkRsp::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(SpecialChunkRsp);

  bool succeeded() const { return success && !error; }

  // The answer body: the bare list.
  static Decoded<std::vector<SpecialChunkRsp>> read_list_msgpack(std::string_view body);
  static Decoded<std::vector<SpecialChunkRsp>> read_list_json(std::string_view body);
};

}  // namespace qnspec::special_chunk
