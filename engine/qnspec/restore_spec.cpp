#include "qnspec/restore_spec.h"

#include "qnspec/host.h"
#include "qnspec/log.h"
#include "qnspec/record_codec.h"

namespace qnspec::restore_spec {

namespace {
constexpr std::string_view kTarget = "qnspec::restore_spec";
}  // namespace

bool deserialize_stat_for_none(MpReader& r, ListedStat& out) {
  if (!r.next_is_nil()) {
    out.absent = false;
    return wire::Kind<obj::QnObjectStat>::read(r, out);
  }
  MpHead h;
  r.head(h);
  log::write(log::Level::Error, kTarget, "No stat found op=\"deserialize_stat_for_none\"");
  out = ListedStat{};
  out.absent = true;
  return true;
}

bool deserialize_stat_for_none(JsonReader& r, ListedStat& out) {
  if (r.peek() != 'n') {
    out.absent = false;
    return wire::Kind<obj::QnObjectStat>::read(r, out);
  }
  if (!r.null()) return false;
  log::write(log::Level::Error, kTarget, "No stat found op=\"deserialize_stat_for_none\"");
  out = ListedStat{};
  out.absent = true;
  return true;
}

struct StatForNoneKind {
  static bool read(MpReader& r, ListedStat& out) { return deserialize_stat_for_none(r, out); }
  static bool read(JsonReader& r, ListedStat& out) { return deserialize_stat_for_none(r, out); }
  static void debug(std::string& out, const ListedStat& v) { obj::QnObjectStat::append_debug(out, v); }
};

QNSPEC_DEFINE_READERS(DownloadInfo)
QNSPEC_DEFINE_READERS(ErrorInfo)
QNSPEC_DEFINE_READERS(BlockInfo)
QNSPEC_DEFINE_READERS(FileChunk)
QNSPEC_DEFINE_READERS(ListAttrsResponse)
QNSPEC_DEFINE_READERS(ListComponentItem)
QNSPEC_DEFINE_READERS(ListResponseItem)
QNSPEC_DEFINE_READERS(ListObjectsResponse)
QNSPEC_DEFINE_WRITERS(DiffFetch)
QNSPEC_DEFINE_WRITERS(PathRange)
QNSPEC_DEFINE_WRITERS(ListObjectsRequest)
QNSPEC_DEFINE_READERS(FetchChunkObject)
QNSPEC_DEFINE_WRITERS(DownloadInfoRequest)
QNSPEC_DEFINE_READERS(DownloadInfoResponse)
QNSPEC_DEFINE_WRITERS(ListChunksRequestItem)
QNSPEC_DEFINE_WRITERS(ListChunksRequest)
QNSPEC_DEFINE_WRITERS(ListChunksRequestItemV3)
QNSPEC_DEFINE_WRITERS(ListChunksRequestV3)
QNSPEC_DEFINE_READERS(ListChunksResponseItem)
QNSPEC_DEFINE_READERS(ListChunksResponse)
QNSPEC_DEFINE_READERS(FetchComponentObject)
QNSPEC_DEFINE_READERS(ListChunksResponseItemV3)
QNSPEC_DEFINE_READERS(ListChunksResponseV3)
QNSPEC_DEFINE_WRITERS(ListMultiSnapshotsFilter)
QNSPEC_DEFINE_WRITERS(ListMultiSnapshotsRequest)
QNSPEC_DEFINE_WRITERS(MtimeFilter)
QNSPEC_DEFINE_WRITERS(SnapshotRange)
QNSPEC_DEFINE_WRITERS(AttributeFilter)
QNSPEC_DEFINE_WRITERS(ListMultiSnapshotsFilterV2)
QNSPEC_DEFINE_WRITERS(ListMultiSnapshotsRequestV2)
QNSPEC_DEFINE_READERS(ListMultiSnapshotComponentItem)
QNSPEC_DEFINE_READERS(ListQnObjItem)
QNSPEC_DEFINE_READERS(ListSingleQnObjResponseItem)
QNSPEC_DEFINE_READERS(ListMultiSnapshotsResponse)

Decoded<std::optional<DownloadInfo>> DownloadInfo::read_optional_msgpack(std::string_view body) {
  return wire::read_msgpack_value<std::optional<DownloadInfo>>(body);
}

Decoded<std::optional<DownloadInfo>> DownloadInfo::read_optional_json(std::string_view body) {
  return wire::read_json_value<std::optional<DownloadInfo>>(body);
}

std::string DownloadInfo::debug() const { return wire::debug_string(*this); }
std::string ErrorInfo::debug() const { return wire::debug_string(*this); }
std::string BlockInfo::debug() const { return wire::debug_string(*this); }
std::string FileChunk::debug() const { return wire::debug_string(*this); }
std::string AttrChunk::debug() const { return wire::debug_string(*this); }
std::string ComponentChunkInfo::debug() const { return wire::debug_string(*this); }
std::string ListAttrsResponse::debug() const { return wire::debug_string(*this); }
std::string ListComponentItem::debug() const { return wire::debug_string(*this); }

std::optional<std::string> DownloadInfo::host_name() const { return get_hostname(url.expose()); }

AttrChunk AttrChunk::from(ListAttrsResponse&& attr) {
  return AttrChunk{attr.block_id ? std::move(*attr.block_id) : std::string(), std::move(attr.attr_id),
                   attr.checksum ? std::move(*attr.checksum) : Bytes(), std::move(attr.error), attr.size,
                   attr.success};
}

AttrBlock AttrBlock::from(ListAttrsResponse&& attr) {
  return AttrBlock{attr.attr_buf ? std::move(*attr.attr_buf) : Bytes(), std::move(attr.attr_id)};
}

std::string DataChunk::block_id() const {
  return std::visit(
      [](const auto& c) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ComponentChunkInfo>) return c.chunk.block_id;
        else return c.block_id;
      },
      kind);
}

Bytes DataChunk::checksum() const {
  return std::visit(
      [](const auto& c) -> Bytes {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ComponentChunkInfo>) return c.chunk.checksum;
        else return c.checksum;
      },
      kind);
}

std::optional<std::string> DataChunk::attr_id() const {
  if (const auto* a = std::get_if<AttrChunk>(&kind)) return a->attr_id;
  return std::nullopt;
}

std::string DataChunk::debug() const {
  switch (kind.index()) {
    case 0: return "FileChunk(" + std::get<0>(kind).debug() + ")";
    case 1: return "AttrChunk(" + std::get<1>(kind).debug() + ")";
    default: return "ComponentChunk(" + std::get<2>(kind).debug() + ")";
  }
}

namespace {
bool any_block_stored(const std::optional<std::vector<ListAttrsResponse>>& attrs) {
  if (!attrs) return false;
  for (const auto& a : *attrs) {
    if (a.is_block_stored()) return true;
  }
  return false;
}
}  // namespace

bool ListResponseItem::has_largeattr() const { return any_block_stored(attrs); }

std::optional<std::string> ListObjectsResponse::contains_large_attrs() const {
  for (const auto& item : paths) {
    if (any_block_stored(item.attrs)) return item.path;
  }
  return std::nullopt;
}

}  // namespace qnspec::restore_spec
