#include "infra/io_error.h"

#include <cerrno>
#include <cstring>

#include "infra/debugfmt.h"

namespace infra::io {

std::string_view kind_name(ErrorKind k) {
  switch (k) {
#define VELMAR_X(name, text) \
  case ErrorKind::name:      \
    return #name;
    VELMAR_IO_ERROR_KINDS(VELMAR_X)
#undef VELMAR_X
  }
  return "Uncategorized";
}

std::string_view kind_description(ErrorKind k) {
  switch (k) {
#define VELMAR_X(name, text) \
  case ErrorKind::name:      \
    return text;
    VELMAR_IO_ERROR_KINDS(VELMAR_X)
#undef VELMAR_X
  }
  return "uncategorized error";
}

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case E2BIG: return ErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ECONNABORTED: return ErrorKind::ConnectionAborted;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EDEADLK: return ErrorKind::Deadlock;
    case EDQUOT: return ErrorKind::FilesystemQuotaExceeded;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EFBIG: return ErrorKind::FileTooLarge;
    case EHOSTUNREACH: return ErrorKind::HostUnreachable;
    case EINTR: return ErrorKind::Interrupted;
    case EINVAL: return ErrorKind::InvalidInput;
    case EISDIR: return ErrorKind::IsADirectory;
    case ELOOP: return ErrorKind::Uncategorized;
    case ENOENT: return ErrorKind::NotFound;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOSPC: return ErrorKind::StorageFull;
    case ENOSYS: return ErrorKind::Unsupported;
    case EMLINK: return ErrorKind::TooManyLinks;
    case ENAMETOOLONG: return ErrorKind::InvalidFilename;
    case ENETDOWN: return ErrorKind::NetworkDown;
    case ENETUNREACH: return ErrorKind::NetworkUnreachable;
    case ENOTCONN: return ErrorKind::NotConnected;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EPIPE: return ErrorKind::BrokenPipe;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return ErrorKind::NotSeekable;
    case ESTALE: return ErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case ETXTBSY: return ErrorKind::ExecutableFileBusy;
    case EXDEV: return ErrorKind::CrossesDevices;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EAGAIN: return ErrorKind::WouldBlock;
    default: return ErrorKind::Uncategorized;
  }
}

namespace {
std::string strerror_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message, which need not be in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("Unknown error ") + std::to_string(code);
}
}  // namespace

Error Error::from_errno(int code) { return Error(Repr::Os, kind_of_errno(code), code, strerror_text(code)); }

Error Error::last_os_error() { return from_errno(errno); }

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return from_errno(ec.value());
  return custom(ErrorKind::Other, ec.message());
}

Error Error::custom(ErrorKind kind, std::string text) { return Error(Repr::Custom, kind, std::nullopt, std::move(text)); }

Error Error::from_kind(ErrorKind kind) {
  return Error(Repr::Simple, kind, std::nullopt, std::string(kind_description(kind)));
}

std::string Error::to_string() const {
  if (repr_ == Repr::Os) return text_ + " (os error " + std::to_string(*code_) + ")";
  return text_;
}

std::string Error::debug() const {
  using infra::debugfmt::Raw;
  switch (repr_) {
    case Repr::Os:
      return debugfmt::Record("Os")
          .field("code", *code_)
          .field("kind", Raw{std::string(kind_name(kind_))})
          .field("message", text_)
          .finish();
    case Repr::Custom:
      return debugfmt::Record("Custom").field("kind", Raw{std::string(kind_name(kind_))}).field("error", text_).finish();
    case Repr::Simple:
      break;
  }
  return "Kind(" + std::string(kind_name(kind_)) + ")";
}

}  // namespace infra::io
