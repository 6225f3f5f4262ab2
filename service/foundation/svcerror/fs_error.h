// The error value of the file-system layer: a system error with its
// file-level code.
#pragma once

#include <cstdint>
#include <string>

#include "kit/error.h"
#include "types/types.h"

namespace errors {

class FsError : public kit::ErrorValue,
                public types::ErrorCode,
                public types::Existence,
                public types::DiskErrors {
 public:
  FsError(kit::Error err, std::int64_t code) : err_(std::move(err)), code_(code) {}

  std::string Text() const override { return err_ ? err_.Text() : std::string(); }
  kit::Error Unwrap() const override { return err_; }
  std::int64_t Code() const override { return code_; }
  bool IsNotExist() const override;
  bool IsExist() const override;
  bool IsNoSpaceLeft() const override;

 private:
  kit::Error err_;
  std::int64_t code_;
};

kit::Error NewFsError(kit::Error err, std::int64_t code);

}  // namespace errors
