#include "qnspec/snapshot.h"

#include "qnspec/log.h"
#include "qnspec/record_codec.h"

namespace qnspec::snapshot {

QNSPEC_DEFINE_WRITERS(StartSnapReq)
QNSPEC_DEFINE_READERS(ResyncInfo)
QNSPEC_DEFINE_READERS(StartSnapRsp)
QNSPEC_DEFINE_WRITERS(SnapshotAttr)
QNSPEC_DEFINE_WRITERS(CommitSnapReq)
QNSPEC_DEFINE_READERS(CommitSnapRsp)
QNSPEC_DEFINE_READERS(SetSnapshotAttrRsp)
QNSPEC_DEFINE_READERS(SnapshotAttrInfoResponse)
QNSPEC_DEFINE_READERS(GetSnapshotAttrQnRsp)

std::string ResyncInfo::debug() const { return wire::debug_string(*this); }
std::string CommitSnapRsp::debug() const { return wire::debug_string(*this); }

void SetSnapshotAttrReq::serialize(MpWriter& w) const { wire::Kind<std::vector<SnapshotAttr>>::write(w, attributes); }
void SetSnapshotAttrReq::serialize(JsonWriter& w) const {
  wire::Kind<std::vector<SnapshotAttr>>::write(w, attributes);
}

namespace {
constexpr std::string_view kTarget = "qnspec::snapshot";
constexpr std::string_view kOpField = " op=\"get_snapshot_attr\"";
}  // namespace

std::optional<SnapshotAttrPage> GetSnapshotAttrQnRsp::convert_into_get_snapshot_attr_response(
    GetSnapshotAttrQnRsp&& page) {
  std::vector<SnapshotAttr> out;
  out.reserve(page.attributes.size());
  for (auto& attr : page.attributes) {
    if (attr.download_info) {
      log::write(log::Level::Error, kTarget, "Got Unexpected Large Attr." + std::string(kOpField));
      return std::nullopt;
    }
    // Neither inline nor block-stored: refused like a block-stored value rather than handed on
    // as empty, as the configuration-set read does.
    if (!attr.value) {
      log::write(log::Level::Error, kTarget,
                 "Value is not present for attr " + text::quoted(attr.name) + std::string(kOpField));
      return std::nullopt;
    }
    out.push_back(SnapshotAttr{std::move(attr.name), std::move(*attr.value)});
  }
  return SnapshotAttrPage{std::move(out), std::move(page.next_page_token)};
}

}  // namespace qnspec::snapshot
