#include "definitions/defs.h"

#include <initializer_list>

namespace defs::error {

std::string Error::display() const {
  return std::string(kind_ == Kind::UnknownContentType ? "Unknown codec " : "Unknown sync method ") +
         text_;
}

std::string Error::debug() const {
  std::string out = kind_ == Kind::UnknownContentType ? "UnknownContentType(\"" : "InvalidSyncMethod(\"";
  for (char c : text_) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace defs::error

namespace defs::lumarc {

std::string_view debug(Codec codec) { return codec == Codec::Msgpack ? "Msgpack" : "Json"; }

std::string_view content_type(Codec codec) {
  return codec == Codec::Msgpack ? "application/msgpack" : "application/json";
}

std::variant<Codec, error::Error> codec_from_content_type(std::string_view content_type) {
  if (content_type == "application/json") return Codec::Json;
  if (content_type == "application/msgpack") return Codec::Msgpack;
  return error::Error::unknown_content_type(std::string(content_type));
}

}  // namespace defs::lumarc

namespace defs::qn {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> pieces) {
  for (auto piece : pieces) {
    if (text.find(piece) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::uint64_t sync_method_to_blocksz(std::string_view m) {
  if (m == "File64K") return 64 * 1024;
  if (m == "File256K") return 256 * 1024;
  if (m == "File512K") return 512 * 1024;
  if (m == "File1M") return 1024 * 1024;
  if (m == "File4M") return 4 * 1024 * 1024;
  if (m == "File8M") return 8 * 1024 * 1024;
  return 0;
}

bool is_special_block(std::string_view kind) { return kind == "Zero" || kind == "Sparse"; }
bool is_block_or_bag(std::string_view kind) { return kind == "Block" || kind == "Bag"; }
bool is_resync_on(std::string_view mode) { return mode != "Off"; }
bool is_map_resync_stage(std::string_view stage) { return stage == "MapResync"; }

bool compression_algo_supported(std::string_view name) {
  return name == "None" || name == "ZLib" || name == "ZStd";
}

std::int32_t get_default_comp_level(std::string_view name) {
  if (name == "ZLib") return 4;
  if (name == "ZStd") return -1;
  return 0;
}

std::vector<std::string> quennar_token_expired_error_codes() {
  return {"QuennarControl-1022", "QuennarData-1014"};
}
std::vector<std::string> quennar_session_corruption_error_codes() {
  return {"QuennarControl-1016", "QuennarData-1013", "QuennarControl-1007", "QuennarData-1021"};
}
std::vector<std::string> quennar_session_already_cancelled_error_codes() {
  return {"QuennarData-1012", "QuennarControl-1023"};
}
std::vector<std::string> quennar_session_already_ended_error_codes() {
  return {"QuennarData-1011", "QuennarControl-1010"};
}
std::vector<std::string> datasvc_session_corruption_error_codes() {
  return {"KztInvalidToken", "KztSessionCorrupted"};
}
std::vector<std::string> datasvc_session_already_cancelled_error_codes() { return {"SessionCancelled"}; }
std::vector<std::string> datasvc_session_already_ended_error_codes() { return {"SessionMarkedForDelete"}; }

bool is_block_missing_error(std::string_view t) { return contains_any(t, {"QuennarFS-1044", "NoSuchKey"}); }
bool is_block_corrupted_error(std::string_view t) { return contains_any(t, {"DataIntegrityFailed"}); }
bool is_http_stream_error(std::string_view t) {
  return contains_any(t, {"CANCEL", "REFUSED_STREAM", "STREAM_CLOSED"});
}
bool is_http_incomplete_msg_error(std::string_view t) { return contains_any(t, {kIncompleteMessageMarker}); }

}  // namespace defs::qn
