// Object records of the data service: the listed object stat, the per-item error of the
// backup-object answers, and one deletion of the object commit with its answer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qnspec/path_handling.h"
#include "qnspec/record.h"

namespace qnspec::objcommit {

// One attribute of an object being deleted.
struct DeleteAttr {
  std::string attr_id;
  std::vector<std::uint8_t> attr_buf;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DeleteAttr", required<&DeleteAttr::attr_id>("attrID", "attr_id"),
                  required<&DeleteAttr::attr_buf>("attrBuf", "attr_buf"));
  }
  QNSPEC_WIRE_WRITERS(DeleteAttr);
};

}  // namespace qnspec::objcommit

namespace qnspec::obj {

// The stat of a backed-up object as listings return it; only read.
struct QnObjectStat {
  std::uint64_t dusize = 0;
  std::int64_t mtime = 0;  // seconds since the Unix epoch
  std::uint64_t size = 0;
  std::string sync_method;  // a block-size method, "FileBlob", "Folder" or "Container"
  std::optional<std::vector<std::uint8_t>> stat_attr;  // key required, nil gives none

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("QnObjectStat", required<&QnObjectStat::dusize>("duSize", "dusize"),
                  required<&QnObjectStat::mtime>("mtime", "mtime"), required<&QnObjectStat::size>("size", "size"),
                  required<&QnObjectStat::sync_method>("syncMethod", "sync_method"),
                  required<&QnObjectStat::stat_attr>("statAttr", "stat_attr"));
  }
  QNSPEC_WIRE_READERS(QnObjectStat);

  // QnObjectStat { dusize: 1, mtime: -1, size: 2, sync_method: File1M, stat_attr_len: Some(3) }:
  // the attribute bytes are never printed, also where the stat is nested.
  std::string debug() const;
  static void append_debug(std::string& out, const QnObjectStat& v);

  static QnObjectStat dummy_folder() { return QnObjectStat{0, 0, 0, "Folder", std::nullopt}; }
  bool is_folder() const { return sync_method == "Folder"; }
  bool is_container() const { return sync_method == "Container"; }

  bool operator==(const QnObjectStat&) const = default;
};

// The optional per-item error of the backup-object answers.
struct ObjectError {
  std::string code;
  std::optional<std::map<std::string, std::string>> data;
  std::string msg;
  bool retry = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("ObjectError", required<&ObjectError::code>("code", "code"),
                  optional<&ObjectError::data>("data", "data"), required<&ObjectError::msg>("msg", "msg"),
                  required<&ObjectError::retry>("retry", "retry"));
  }
  QNSPEC_WIRE_READERS(ObjectError);
  // ObjectError { code: "..", data: None, msg: "..", retry: false }
  std::string debug() const;

  bool operator==(const ObjectError&) const = default;
};

// One deletion of the object commit; all six keys are always written.
struct DeleteObjReq {
  std::string path;
  std::uint64_t previous_size = 0;
  std::uint64_t previous_dusize = 0;
  std::int64_t previous_mtime = 0;
  std::string sync_method;  // "Folder" for a folder, "Symlink" for a symbolic link
  std::optional<std::vector<objcommit::DeleteAttr>> previous_attrs;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DeleteObjReq", required<&DeleteObjReq::path, path_handling::Kind>("path", "path"),
                  required<&DeleteObjReq::previous_size>("previousSize", "previous_size"),
                  required<&DeleteObjReq::previous_dusize>("previousDUSize", "previous_dusize"),
                  required<&DeleteObjReq::previous_mtime>("previousMtime", "previous_mtime"),
                  required<&DeleteObjReq::sync_method>("syncMethod", "sync_method"),
                  optional<&DeleteObjReq::previous_attrs>("previousAttrs", "previous_attrs"));
  }
  QNSPEC_WIRE_WRITERS(DeleteObjReq);
};

// The answer to one deletion, matched by path.
struct DeleteObjRsp {
  std::string path;
  bool success = false;

  static constexpr auto wire() {
    using namespace qnspec::wire;
    return record("DeleteObjRsp", required<&DeleteObjRsp::path, path_handling::Kind>("path", "path"),
                  required<&DeleteObjRsp::success>("success", "success"));
  }
  QNSPEC_WIRE_READERS(DeleteObjRsp);
  // DeleteObjRsp { path: "..", success: true }
  std::string debug() const;
};

}  // namespace qnspec::obj
