// Attributes the service writes and reads through the backup session: those of the
// backup set (where the engine keeps names of its own) and those of the started snapshot.

#include "infra/logger.h"
#include "qnspec/cset.h"
#include "syncer/bkp/backup_inner.h"
#include "syncer/bkp/cset_attr.h"
#include "syncer/bkp/snapattr.h"

namespace syncer::bkp::backup {

using error::Error;
using infra::Expected;
using infra::unexpected;
using Tag = error::ErrorKind::Tag;

namespace {

constexpr const char* kTarget = "syncer::bkp::backup";

using Pairs = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// The names only: attribute values may be secrets and stay out of the log.
std::string debug_names(const Pairs& attrs) {
  std::string s = "{";
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i) s += ", ";
    infra::debugfmt::append_quoted(s, attrs[i].first);
  }
  return s + "}";
}

}  // namespace

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::set_cset_attr(Pairs attrs) {
  if (!attrs.empty()) {
    for (std::string_view restricted : qnspec::cset::kEngineOwnedAttrs) {
      bool present = false;
      for (const auto& [name, value] : attrs) present = present || name == restricted;
      if (!present) continue;
      VLOG_ERROR(kTarget)
          .message("msg : Unexpected Input: set_cset_attr request (" + debug_names(attrs) +
                   ") contains internal cset-attr:" + std::string(restricted))
          .field("op", "set_cset_attr");
      co_return unexpected(Error(error::ErrorKind(Tag::UnexpectedInput, "Attempt to modify Restricted Cset-Attrs")));
    }
  }
  VLOG_INFO(kTarget).field("op", "set_cset_attr").field("attrmap_len", static_cast<uint64_t>(attrs.size()));
  std::vector<qnspec::cset::SetCsetAttrData> list;
  list.reserve(attrs.size());
  for (auto& [name, value] : attrs) list.push_back(qnspec::cset::SetCsetAttrData{std::move(name), std::move(value)});
  auto op = cset_attr::set_cset_attr(ctx_, std::move(list));
  co_return co_await std::move(op);
}

boost::asio::awaitable<BackupInner::UnitResult> BackupInner::set_snapshot_attr(Pairs attrs) {
  VLOG_INFO(kTarget).field("op", "set_snapshot_attr").field("count", static_cast<uint64_t>(attrs.size()));
  std::vector<qnspec::snapshot::SnapshotAttr> list;
  list.reserve(attrs.size());
  for (auto& [name, value] : attrs) list.push_back(qnspec::snapshot::SnapshotAttr{std::move(name), std::move(value)});
  auto op = snapattr::set_snapshot_attr(ctx_, std::move(list));
  co_return co_await std::move(op);
}

boost::asio::awaitable<Expected<qnspec::snapshot::SnapshotAttrPage, Error>> BackupInner::get_snapshot_attr(
    std::vector<std::string> names, std::string page_token) {
  VLOG_INFO(kTarget).field("op", "get_snapshot_attr").field("attr_count", static_cast<uint64_t>(names.size()));
  auto op = snapattr::get_snapshot_attr(ctx_, std::move(names), std::move(page_token));
  auto page = co_await std::move(op);
  if (!page) co_return unexpected(std::move(page).error());
  auto checked = qnspec::snapshot::GetSnapshotAttrQnRsp::convert_into_get_snapshot_attr_response(std::move(*page));
  if (!checked) co_return unexpected(Error(error::ErrorKind(Tag::UnexpectedLargeAttr).path(std::string())));
  co_return std::move(*checked);
}

}  // namespace syncer::bkp::backup
