#include "infra/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace infra::io {
namespace {

TEST(IoError, ErrnoMapsToKindsByName) {
  const struct {
    int code;
    ErrorKind kind;
  } rows[] = {
      {EPIPE, ErrorKind::BrokenPipe},           {EADDRNOTAVAIL, ErrorKind::AddrNotAvailable},
      {ETIMEDOUT, ErrorKind::TimedOut},         {ECONNREFUSED, ErrorKind::ConnectionRefused},
      {ECONNRESET, ErrorKind::ConnectionReset}, {EHOSTUNREACH, ErrorKind::HostUnreachable},
      {ENETUNREACH, ErrorKind::NetworkUnreachable}, {EINVAL, ErrorKind::InvalidInput},
      {ENOENT, ErrorKind::NotFound},            {EACCES, ErrorKind::PermissionDenied},
      {EAGAIN, ErrorKind::WouldBlock},          {EPROTO, ErrorKind::Uncategorized},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(Error::from_errno(r.code).kind(), r.kind);
  }
}

TEST(IoError, TextForms) {
  const Error os = Error::from_errno(EADDRNOTAVAIL);
  EXPECT_EQ(os.debug(), "Os { code: 99, kind: AddrNotAvailable, message: \"Cannot assign requested address\" }");
  EXPECT_EQ(os.to_string(), "Cannot assign requested address (os error 99)");
  EXPECT_EQ(os.raw_os_error(), 99);

  const Error custom = Error::custom(ErrorKind::InvalidData, "bad \"frame\"");
  EXPECT_EQ(custom.debug(), "Custom { kind: InvalidData, error: \"bad \\\"frame\\\"\" }");
  EXPECT_EQ(custom.to_string(), "bad \"frame\"");
  EXPECT_FALSE(custom.raw_os_error());

  const Error eof = Error::from_kind(ErrorKind::UnexpectedEof);
  EXPECT_EQ(eof.debug(), "Kind(UnexpectedEof)");
  EXPECT_EQ(eof.to_string(), "unexpected end of file");

  EXPECT_EQ(Error::from_error_code(std::make_error_code(std::errc::broken_pipe)).kind(), ErrorKind::BrokenPipe);
  EXPECT_EQ(Error::from_error_code(std::make_error_code(std::future_errc::broken_promise)).kind(), ErrorKind::Other);
}

}  // namespace
}  // namespace infra::io
