// Snapshot records of the control service: start, commit and the snapshot attributes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qnspec/cset.h"
#include "qnspec/record.h"
#include "qnspec/restore_spec.h"

namespace qnspec::snapshot {

// Body of the snapshot start; the one record with snake-case keys.
struct StartSnapReq {
  std::uint32_t storage_id = 0;
  std::uint32_t cset_id = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("StartSnapReq", required<&StartSnapReq::storage_id>("storage_id", "storage_id"),
                  required<&StartSnapReq::cset_id>("cset_id", "cset_id"));
  }
  QNSPEC_WIRE_WRITERS(StartSnapReq);
};

// Resync state of the configuration set at snapshot start.
struct ResyncInfo {
  std::string mode;
  std::string stage;
  bool cache_resync = false;
  std::uint64_t resync_id = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ResyncInfo", required<&ResyncInfo::mode>("mode", "mode"),
                  required<&ResyncInfo::stage>("stage", "stage"),
                  required<&ResyncInfo::cache_resync>("cacheResync", "cache_resync"),
                  defaulted<&ResyncInfo::resync_id>("id", "resync_id"));
  }
  QNSPEC_WIRE_READERS(ResyncInfo);
  // ResyncInfo { mode: "Off", stage: "..", cache_resync: false, resync_id: 0 }
  std::string debug() const;

  bool operator==(const ResyncInfo&) const = default;
};

struct StartSnapRsp {
  std::string checksum_algo;  // "SHA-1" or "SHA-256" for the snapshot's blocks
  std::string snapshot_id;
  ResyncInfo resync_info;     // required; nil is refused

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("StartSnapRsp", required<&StartSnapRsp::checksum_algo>("checksumAlgo", "checksum_algo"),
                  required<&StartSnapRsp::snapshot_id>("snapshotID", "snapshot_id"),
                  required<&StartSnapRsp::resync_info>("resyncInfo", "resync_info"));
  }
  QNSPEC_WIRE_READERS(StartSnapRsp);
};

// One name/value item of the commit's event attributes and of the attribute update.
struct SnapshotAttr {
  std::string name;
  std::vector<std::uint8_t> value;

  static constexpr auto wire() { return name_value_record<SnapshotAttr>("SnapshotAttr"); }
  QNSPEC_WIRE_WRITERS(SnapshotAttr);

  bool operator==(const SnapshotAttr&) const = default;
};

// Body of the snapshot commit; the two ids form the path and are not written.
struct CommitSnapReq {
  std::int64_t custom_timestamp = 0;
  std::vector<std::string> tags;
  std::int64_t utc_offset = 0;
  std::vector<SnapshotAttr> event_attributes;
  std::uint32_t storage_id = 0;
  std::uint32_t cset_id = 0;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitSnapReq", required<&CommitSnapReq::custom_timestamp>("customTimestamp", "custom_timestamp"),
                  required<&CommitSnapReq::tags>("tags", "tags"),
                  required<&CommitSnapReq::utc_offset>("utcOffset", "utc_offset"),
                  required<&CommitSnapReq::event_attributes>("eventAttributes", "event_attributes"));
  }
  QNSPEC_WIRE_WRITERS(CommitSnapReq);
};

struct CommitSnapRsp {
  std::string id;
  std::string name;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("CommitSnapRsp", required<&CommitSnapRsp::id>("id", "id"),
                  required<&CommitSnapRsp::name>("name", "name"));
  }
  QNSPEC_WIRE_READERS(CommitSnapRsp);
  // CommitSnapRsp { id: "..", name: ".." }
  std::string debug() const;
};

// The attribute update as the backup holds it; the body is the bare attribute list.
struct SetSnapshotAttrReq {
  std::string snapshot_id;
  std::vector<SnapshotAttr> attributes;
  std::uint32_t storage_id = 0;
  std::uint32_t cset_id = 0;

  QNSPEC_WIRE_WRITERS(SetSnapshotAttrReq);
};

struct SetSnapshotAttrRsp {
  static constexpr auto wire() { return qnspec::wire::record("SetSnapshotAttrRsp"); }
  QNSPEC_WIRE_READERS(SetSnapshotAttrRsp);
};

// In memory only: its fields form the page call's path and query.
struct GetSnapshotAttrReq {
  std::string snapshot_id;
  std::vector<std::string> attributes;
  std::string page_token;  // empty for the first page
  std::uint32_t storage_id = 0;
  std::uint32_t cset_id = 0;
};

// One attribute of a page (its own key order; not the configuration-set record).
struct SnapshotAttrInfoResponse {
  std::string name;
  std::optional<std::vector<std::uint8_t>> value;  // key required, nil gives none
  std::optional<std::uint64_t> size;
  std::optional<std::string> compression_algo;
  std::optional<restore_spec::DownloadInfo> download_info;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("SnapshotAttrInfoResponse", required<&SnapshotAttrInfoResponse::name>("name", "name"),
                  required<&SnapshotAttrInfoResponse::value>("value", "value"),
                  optional<&SnapshotAttrInfoResponse::size>("size", "size"),
                  optional<&SnapshotAttrInfoResponse::compression_algo>("compressionAlgo", "compression_algo"),
                  optional<&SnapshotAttrInfoResponse::download_info>("downloadInfo", "download_info"));
  }
  QNSPEC_WIRE_READERS(SnapshotAttrInfoResponse);
};

using SnapshotAttrPage = std::pair<std::vector<SnapshotAttr>, std::string>;

struct GetSnapshotAttrQnRsp {
  std::vector<SnapshotAttrInfoResponse> attributes;
  std::string next_page_token;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("GetSnapshotAttrQnRsp", required<&GetSnapshotAttrQnRsp::attributes>("attributes", "attributes"),
                  required<&GetSnapshotAttrQnRsp::next_page_token>("nextPageToken", "next_page_token"));
  }
  QNSPEC_WIRE_READERS(GetSnapshotAttrQnRsp);

  // The page's inline attributes in page order, with the next-page token. Nothing, after one
  // error event, when an attribute is block-stored or has no value: no partial page.
  static std::optional<SnapshotAttrPage> convert_into_get_snapshot_attr_response(GetSnapshotAttrQnRsp&& page);
};

}  // namespace qnspec::snapshot
