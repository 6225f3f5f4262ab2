// The engine's in-memory view of one listed object (cached read, direct read, C interface).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qnspec/obj.h"
#include "qnspec/restore_spec.h"

namespace qnspec::obj {

struct QnObject {
  std::string path;
  std::optional<std::vector<restore_spec::ListAttrsResponse>> attrs;
  std::optional<QnObjectStat> stat;  // absent when the listing reported the item as failed
  std::optional<std::vector<restore_spec::ListComponentItem>> components;
  bool is_quarantined = false;

  // From the listed item of the requested path; the stat only when the item succeeded.
  static QnObject from_listed(restore_spec::ListResponseItem&& item) {
    QnObject o{std::move(item.path), std::move(item.attrs), std::nullopt, std::move(item.components),
               item.is_quarantined};
    if (item.success) o.stat = static_cast<QnObjectStat&&>(std::move(item.stat));
    return o;
  }
  QnObject clone() const { return *this; }

  bool operator==(const QnObject&) const = default;
};

}  // namespace qnspec::obj
