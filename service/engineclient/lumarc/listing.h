// One listing page of the engine and its objects, as the listing interfaces
// of backup_op.h hand them out. Texts are copies; attribute bytes are views
// into the page, valid until its Done.
#pragma once

#include <velmar.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lumarc-sys/lumarc_sys.h"
#include "lumarc/backup_op.h"
#include "lumarc/read_op.h"

namespace lumarc {

class QnObjAttr : public QnObjAttrOp {
 public:
  explicit QnObjAttr(const ::QnObjAttr& a) : a_(a) {}
  std::string_view AttrBuf() override;
  std::string AttrId() override;

 private:
  ::QnObjAttr a_;
};

// A copy of one engine object record. A page object's memory goes back with
// its page; a stream object's with its own Done (once).
class QnObj : public MapQnObjOp {
 public:
  explicit QnObj(const ::QnObj& o) : o_(o) {}
  uint64_t DUSize() override { return o_.qn_obj_stat.dusize; }
  std::string ErrCode() override;
  bool IsUncommitted() override { return o_.uncommitted; }
  int64_t Mtime() override { return o_.qn_obj_stat.mtime; }
  std::string Path() override;
  uint64_t Size() override { return o_.qn_obj_stat.size; }
  std::vector<std::unique_ptr<QnObjAttrOp>> SliceAttrs() override;
  std::string_view StatAttr() override;
  std::string SyncMethod() override;
  void Done(bool writeError) override;
  std::pair<std::string, kit::Error> GetBlobChecksum() override;

  // The owned copy of the record (the lookup's result).
  QnObjInfo getQnObjInfo() const;
  const ::QnObj& Raw() const { return o_; }

 private:
  ::QnObj o_;
  std::atomic<bool> done_{false};
};

class Dispatcher;

// The map-rebuild stream; its handle goes back (free_object_receiver) when
// the stream object goes, which the session outlives.
class QnObjReceiver : public QnObjChannelOp {
 public:
  QnObjReceiver(std::shared_ptr<void> owner, Dispatcher& d, lumarc_sys::QnObjReceiver sys)
      : owner_(std::move(owner)), disp_(d), sys_(std::move(sys)) {}
  ~QnObjReceiver() override { sys_.Close(); }
  Next NextObject() override;
  const lumarc_sys::QnObjReceiver& Sys() const { return sys_; }
  Dispatcher& Disp() const { return disp_; }

 private:
  std::shared_ptr<void> owner_;  // keeps the dispatcher alive
  Dispatcher& disp_;
  std::mutex mu_;
  lumarc_sys::QnObjReceiver sys_;
};

// The page goes back to the engine once, with the first Done.
class QnObjVec : public QnObjVecOp {
 public:
  explicit QnObjVec(const ::QnObjVec& v) : v_(v) {}
  void Done() override;
  std::vector<std::unique_ptr<QnObjOp>> Slice() override;

 private:
  ::QnObjVec v_;
  std::atomic<bool> done_{false};
};

}  // namespace lumarc
