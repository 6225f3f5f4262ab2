#include "svcerror/fs_error.h"

#include <cerrno>

namespace errors {

bool FsError::IsNotExist() const {
  if (code_ == 300012) return false;
  if (code_ == 300001) return true;
  if (kit::ErrnoOf(err_) == ENOENT) return true;
  std::string text = Text();
  return text.find("name is invalid") != std::string::npos ||
         text.find("not a directory") != std::string::npos;
}

bool FsError::IsExist() const {
  int e = kit::ErrnoOf(err_);
  return e == EEXIST || e == ENOTEMPTY;
}

bool FsError::IsNoSpaceLeft() const {
  const auto* pe = kit::As<kit::PathError>(err_);
  if (!pe || !pe->Cause()) return false;
  std::string text = pe->Cause().Text();
  for (const char* s : {"There is not enough space on the disk.", "no space left on device",
                        "The disk is full."}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

kit::Error NewFsError(kit::Error err, std::int64_t code) {
  return kit::Make<FsError>(std::move(err), code);
}

}  // namespace errors
