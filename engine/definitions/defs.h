// The fixed vocabulary shared by the engine's stages and its REST client about the storage
// service: body codec, sync-method block sizes, block kinds, compression names, error codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace defs::error {

// Error of the definitions; carries the text that was not recognised.
class Error {
 public:
  enum class Kind : std::uint8_t { UnknownContentType, InvalidSyncMethod };

  static Error unknown_content_type(std::string content_type) {
    return Error(Kind::UnknownContentType, std::move(content_type));
  }
  static Error invalid_sync_method(std::string method) {
    return Error(Kind::InvalidSyncMethod, std::move(method));
  }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Unknown codec <text>" / "Unknown sync method <text>".
  std::string display() const;
  // UnknownContentType("<text>") / InvalidSyncMethod("<text>").
  std::string debug() const;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace defs::error

namespace defs::lumarc {

// Body codec of a request or reply, picked by the exact content type.
enum class Codec : std::uint8_t { Msgpack = 0, Json = 1 };

// "Msgpack" / "Json".
std::string_view debug(Codec codec);
// "application/msgpack" / "application/json".
std::string_view content_type(Codec codec);
// Exact match only: no parameters, no case folding, no blanks.
std::variant<Codec, error::Error> codec_from_content_type(std::string_view content_type);

}  // namespace defs::lumarc

namespace defs::qn {

// Block size in bytes of "File64K" .. "File8M"; 0 for any other text.
std::uint64_t sync_method_to_blocksz(std::string_view sync_method);
// "Zero" and "Sparse": kinds that have no stored data.
bool is_special_block(std::string_view kind);
// "Block" and "Bag": kinds whose data is stored on the object store or the cache server.
bool is_block_or_bag(std::string_view kind);
// Resync is on unless the mode is exactly "Off".
bool is_resync_on(std::string_view mode);
bool is_map_resync_stage(std::string_view stage);
bool compression_algo_supported(std::string_view name);
// 4 for "ZLib", -1 for "ZStd", 0 otherwise.
std::int32_t get_default_comp_level(std::string_view name);

std::vector<std::string> quennar_token_expired_error_codes();
std::vector<std::string> quennar_session_corruption_error_codes();
std::vector<std::string> quennar_session_already_cancelled_error_codes();
std::vector<std::string> quennar_session_already_ended_error_codes();
std::vector<std::string> datasvc_session_corruption_error_codes();
std::vector<std::string> datasvc_session_already_cancelled_error_codes();
std::vector<std::string> datasvc_session_already_ended_error_codes();

// Substring predicates over error texts.
bool is_block_missing_error(std::string_view text);
bool is_block_corrupted_error(std::string_view text);
bool is_http_stream_error(std::string_view text);
bool is_http_incomplete_msg_error(std::string_view text);

// The marker a transport error text carries when a reply ended before it was complete.
inline constexpr std::string_view kIncompleteMessageMarker = "INCOMPLETE_HTTP_BODY";

}  // namespace defs::qn
