#include "qnspec/special_chunk.h"

#include "qnspec/record_codec.h"

namespace qnspec::special_chunk {

QNSPEC_DEFINE_WRITERS(SpecialChunk)
QNSPEC_DEFINE_WRITERS(SpecialChunkReq)
QNSPEC_DEFINE_READERS(ErrorInfo)
QNSPEC_DEFINE_READERS(SpecialChunkRsp)

std::string SpecialChunk::debug() const { return wire::debug_string(*this); }
std::string SpecialChunkReq::debug() const { return wire::debug_string(*this); }
std::string ErrorInfo::debug() const { return wire::debug_string(*this); }

void SpecialChunkReq::serialize_list(MpWriter& w, const std::vector<SpecialChunkReq>& list) {
  wire::Kind<std::vector<SpecialChunkReq>>::write(w, list);
}
void SpecialChunkReq::serialize_list(JsonWriter& w, const std::vector<SpecialChunkReq>& list) {
  wire::Kind<std::vector<SpecialChunkReq>>::write(w, list);
}

Decoded<std::vector<SpecialChunkRsp>> SpecialChunkRsp::read_list_msgpack(std::string_view body) {
  return wire::read_msgpack_value<std::vector<SpecialChunkRsp>>(body);
}
Decoded<std::vector<SpecialChunkRsp>> SpecialChunkRsp::read_list_json(std::string_view body) {
  return wire::read_json_value<std::vector<SpecialChunkRsp>>(body);
}

}  // namespace qnspec::special_chunk
