#pragma once
// The engine's I/O error value: a kind, the system error number when a system call
// failed, and a text. Its debug form carries the kind's camel-case name, which the
// interface-replacement and retry rules search for, e.g.
//   Os { code: 99, kind: AddrNotAvailable, message: "Cannot assign requested address" }

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace infra::io {

#define VELMAR_IO_ERROR_KINDS(X)                                   \
  X(NotFound, "entity not found")                                  \
  X(PermissionDenied, "permission denied")                         \
  X(ConnectionRefused, "connection refused")                       \
  X(ConnectionReset, "connection reset")                           \
  X(HostUnreachable, "host unreachable")                           \
  X(NetworkUnreachable, "network unreachable")                     \
  X(ConnectionAborted, "connection aborted")                       \
  X(NotConnected, "not connected")                                 \
  X(AddrInUse, "address in use")                                   \
  X(AddrNotAvailable, "address not available")                     \
  X(NetworkDown, "network down")                                   \
  X(BrokenPipe, "broken pipe")                                     \
  X(AlreadyExists, "entity already exists")                        \
  X(WouldBlock, "operation would block")                           \
  X(NotADirectory, "not a directory")                              \
  X(IsADirectory, "is a directory")                                \
  X(DirectoryNotEmpty, "directory not empty")                      \
  X(ReadOnlyFilesystem, "read-only filesystem or storage medium")  \
  X(StaleNetworkFileHandle, "stale network file handle")           \
  X(InvalidInput, "invalid input parameter")                       \
  X(InvalidData, "invalid data")                                   \
  X(TimedOut, "timed out")                                         \
  X(WriteZero, "write zero")                                       \
  X(StorageFull, "no storage space")                               \
  X(NotSeekable, "seek on unseekable file")                        \
  X(FilesystemQuotaExceeded, "filesystem quota exceeded")          \
  X(FileTooLarge, "file too large")                                \
  X(ResourceBusy, "resource busy")                                 \
  X(ExecutableFileBusy, "executable file busy")                    \
  X(Deadlock, "deadlock")                                          \
  X(CrossesDevices, "cross-device link or rename")                 \
  X(TooManyLinks, "too many links")                                \
  X(InvalidFilename, "invalid filename")                           \
  X(ArgumentListTooLong, "argument list too long")                 \
  X(Interrupted, "operation interrupted")                          \
  X(Unsupported, "unsupported")                                    \
  X(UnexpectedEof, "unexpected end of file")                       \
  X(OutOfMemory, "out of memory")                                  \
  X(Other, "other error")                                          \
  X(Uncategorized, "uncategorized error")

enum class ErrorKind {
#define VELMAR_X(name, text) name,
  VELMAR_IO_ERROR_KINDS(VELMAR_X)
#undef VELMAR_X
};

// "AddrNotAvailable".
std::string_view kind_name(ErrorKind k);
// "address not available".
std::string_view kind_description(ErrorKind k);
// The kind of a system error number, matched by errno name (EPIPE -> BrokenPipe).
ErrorKind kind_of_errno(int code);

class Error {
 public:
  // A failed system call: kind from the number, message from the C library.
  static Error from_errno(int code);
  // The calling thread's errno.
  static Error last_os_error();
  // A std::error_code: system and generic categories keep their number; others
  // become Other with the code's message.
  static Error from_error_code(const std::error_code& ec);
  // An error of our own with a text.
  static Error custom(ErrorKind kind, std::string text);
  // A bare kind, without number or text.
  static Error from_kind(ErrorKind kind);

  ErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return code_; }
  // The custom text, the system message, or the kind's description.
  const std::string& message() const { return text_; }

  // "Cannot assign requested address (os error 99)", the custom text, or the kind's description.
  std::string to_string() const;
  // Os { code: .., kind: .., message: ".." } / Custom { kind: .., error: ".." } / Kind(..).
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  enum class Repr { Os, Custom, Simple };
  Error(Repr r, ErrorKind k, std::optional<int> code, std::string text)
      : repr_(r), kind_(k), code_(code), text_(std::move(text)) {}
  Repr repr_;
  ErrorKind kind_;
  std::optional<int> code_;
  std::string text_;
};

}  // namespace infra::io
