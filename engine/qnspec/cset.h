// Configuration-set records of the control service: the attribute read and update, the resync
// update, and the attributes the engine keeps for itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qnspec/record.h"
#include "qnspec/restore_spec.h"

namespace qnspec {

// The one description of a name/value item, shared by the snapshot commit's event attributes
// and the configuration-set attribute update (two types, same wire form).
template <class R>
constexpr auto name_value_record(std::string_view type_name) {
  using namespace qnspec::wire;
  return record(type_name, required<&R::name>("name", "name"), required<&R::value>("value", "value"));
}

}  // namespace qnspec

namespace qnspec::cset {

// Attributes the engine owns; the data-plane service may read but never write them.
inline constexpr std::string_view kHcGeneration = "hc-generation";
inline constexpr std::string_view kSmapRebuildInProgress = "smap-rebuild-inprogress";
inline constexpr std::string_view kSkipBlobHcache = "skip-blob-hcache";
inline constexpr std::array<std::string_view, 3> kEngineOwnedAttrs = {kHcGeneration, kSmapRebuildInProgress,
                                                                      kSkipBlobHcache};

// One attribute of a read page: inline ("value") or block-stored ("downloadInfo" with its size
// and compression algorithm).
struct GetCsetAttrData {
  std::string name;
  std::optional<std::vector<std::uint8_t>> value;  // key required, nil gives none
  std::optional<restore_spec::DownloadInfo> download_info;
  std::optional<std::string> compression_algo;
  std::optional<std::uint64_t> size;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("GetCsetAttrData", required<&GetCsetAttrData::name>("name", "name"),
                  required<&GetCsetAttrData::value>("value", "value"),
                  optional<&GetCsetAttrData::download_info>("downloadInfo", "download_info"),
                  optional<&GetCsetAttrData::compression_algo>("compressionAlgo", "compression_algo"),
                  optional<&GetCsetAttrData::size>("size", "size"));
  }
  QNSPEC_WIRE_READERS(GetCsetAttrData);
  // GetCsetAttrData { name: "x", value: Some([1, 2]), download_info: None, ... }, the whole value.
  std::string debug() const;

  bool operator==(const GetCsetAttrData&) const = default;
};

// One page of the attribute read; an empty token ends the reading.
struct GetCsetAttrRsp {
  std::vector<GetCsetAttrData> attributes;
  std::string next_page_token;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("GetCsetAttrRsp", required<&GetCsetAttrRsp::attributes>("attributes", "attributes"),
                  required<&GetCsetAttrRsp::next_page_token>("nextPageToken", "next_page_token"));
  }
  QNSPEC_WIRE_READERS(GetCsetAttrRsp);
};

// In memory only: names and token go into the read call's query.
struct GetCsetAttrReq {
  std::vector<std::string> attributes;
  std::string page_token;  // empty for the first page
};

// One attribute to store.
struct SetCsetAttrData {
  std::string name;
  std::vector<std::uint8_t> value;

  static constexpr auto wire() { return name_value_record<SetCsetAttrData>("SetCsetAttrData"); }
  QNSPEC_WIRE_WRITERS(SetCsetAttrData);

  bool operator==(const SetCsetAttrData&) const = default;
};

// The attribute update; its body is the bare item list.
struct SetCsetAttrReq {
  std::vector<SetCsetAttrData> attributes;

  QNSPEC_WIRE_WRITERS(SetCsetAttrReq);
};

struct SetCsetAttrRsp {
  static constexpr auto wire() { return qnspec::wire::record("SetCsetAttrRsp"); }
  QNSPEC_WIRE_READERS(SetCsetAttrRsp);
};

// Body of the resync update: the new resync stage.
struct ResyncInfo {
  std::string stage;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ResyncInfo", required<&ResyncInfo::stage>("stage", "stage"));
  }
  QNSPEC_WIRE_WRITERS(ResyncInfo);
};

struct UpdateResyncRsp {
  static constexpr auto wire() { return qnspec::wire::record("UpdateResyncRsp"); }
  QNSPEC_WIRE_READERS(UpdateResyncRsp);
};

}  // namespace qnspec::cset
