// One listing page of the engine and its objects, as the listing interfaces
// of backup_op.h hand them out. Texts are copies; attribute bytes are views
// into the page, valid until its Done.
#pragma once

#include <velmar.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumarc/backup_op.h"

namespace lumarc {

class QnObjAttr : public QnObjAttrOp {
 public:
  explicit QnObjAttr(const ::QnObjAttr& a) : a_(a) {}
  std::string_view AttrBuf() override;
  std::string AttrId() override;

 private:
  ::QnObjAttr a_;
};

class QnObj : public QnObjOp {
 public:
  explicit QnObj(const ::QnObj& o) : o_(o) {}
  std::string Path() override;
  std::vector<std::unique_ptr<QnObjAttrOp>> SliceAttrs() override;

 private:
  ::QnObj o_;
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
