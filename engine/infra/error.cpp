#include "infra/error.h"

#include "infra/debugfmt.h"

namespace infra::error {

std::string Error::to_string() const {
  return (kind_ == Kind::MemoryAllocationError ? "Memory Allocation Failed. Error "
                                               : "Error Occurred in Logger. Error ") +
         text_;
}

std::string Error::debug() const {
  return debugfmt::Tuple(kind_ == Kind::MemoryAllocationError ? "MemoryAllocationError" : "LoggerError")
      .field(text_)
      .finish();
}

}  // namespace infra::error
