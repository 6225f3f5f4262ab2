#include "socks/error.h"

#include "infra/debugfmt.h"

namespace socks {
namespace {
std::string_view prefix(Error::Kind k) {
  switch (k) {
#define VELMAR_X(name, text) \
  case Error::Kind::name:    \
    return text;
    VELMAR_SOCKS_ERRORS(VELMAR_X)
#undef VELMAR_X
  }
  return "";
}
}  // namespace

std::string_view kind_name(Error::Kind k) {
  switch (k) {
#define VELMAR_X(name, text) \
  case Error::Kind::name:    \
    return #name;
    VELMAR_SOCKS_ERRORS(VELMAR_X)
#undef VELMAR_X
  }
  return "";
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Io:
      return io_ ? io_->to_string() : std::string();
    case Kind::InvalidTargetAddress:
    case Kind::InvalidAuthValues:
      return std::string(prefix(kind_)) + text_;
    case Kind::PasswordAuthFailure:
    case Kind::GssapiAuthFailure:
      return std::string(prefix(kind_)) + std::to_string(byte_);
    default:
      return std::string(prefix(kind_));
  }
}

std::string Error::debug() const {
  infra::debugfmt::Tuple t(kind_name(kind_));
  switch (kind_) {
    case Kind::Io:
      if (io_) return t.field(*io_).finish();
      break;
    case Kind::InvalidTargetAddress:
    case Kind::InvalidAuthValues:
      return t.field(text_).finish();
    case Kind::PasswordAuthFailure:
    case Kind::GssapiAuthFailure:
      return t.field(static_cast<unsigned>(byte_)).finish();
    default:
      break;
  }
  return std::string(kind_name(kind_));
}

}  // namespace socks
