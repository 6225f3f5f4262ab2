#pragma once
// How a path entered a batch, with the reply of whoever waits for its outcome. The
// alternative's index is the kind's number.

#include <variant>

#include "syncer/bkp/types.h"

namespace syncer::bkp::batch::pathinfo {

namespace op {
struct NewFile {
  CookieReply reply;
};
struct FileCommit {
  DoneReply reply;
};
struct Chunk {};
struct LargeAttr {};
struct Blob {
  DoneReply reply;
};
struct Component {};
struct ContainerCommit {
  DoneReply reply;
};
struct FileDelete {
  DeleteReply reply;
};
}  // namespace op

using FileOpKind = std::variant<op::NewFile, op::FileCommit, op::Chunk, op::LargeAttr, op::Blob, op::Component,
                                op::ContainerCommit, op::FileDelete>;

}  // namespace syncer::bkp::batch::pathinfo
