#include "svcerror/fs_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace errors {
namespace {

TEST(FsError, Existence) {
  struct Case {
    kit::Error err;
    std::int64_t code;
    bool not_exist;
    bool exist;
  } cases[] = {
      {kit::NewPathError("open", "/a", ENOENT), 300000, true, false},
      {kit::New("whatever"), 300001, true, false},
      {kit::New("lstat /a/b: not a directory"), 300012, false, false},
      {kit::New("lstat /a/b: not a directory"), 300000, true, false},
      {kit::New("The filename, directory name, or volume label syntax name is invalid"), 0, true,
       false},
      {kit::NewPathError("mkdir", "/a", EEXIST), 300000, false, true},
      {kit::NewPathError("rmdir", "/a", ENOTEMPTY), 300000, false, true},
      {kit::NewPathError("open", "/a", EACCES), 300004, false, false},
  };
  for (const auto& c : cases) {
    FsError e(c.err, c.code);
    EXPECT_EQ(e.IsNotExist(), c.not_exist) << c.err.Text() << " " << c.code;
    EXPECT_EQ(e.IsExist(), c.exist) << c.err.Text() << " " << c.code;
  }
}

TEST(FsError, NoSpaceLeft) {
  EXPECT_TRUE(FsError(kit::NewPathError("write", "/a", ENOSPC), 300000).IsNoSpaceLeft());
  EXPECT_FALSE(FsError(kit::New("no space left on device"), 300000).IsNoSpaceLeft());
  EXPECT_FALSE(FsError(nullptr, 300000).IsNoSpaceLeft());
}

TEST(FsError, ViewsThroughWrapping) {
  auto err = kit::Wrap(NewFsError(kit::NewPathError("open", "/a", ENOENT), 300001), "read");
  const auto* code = kit::As<types::ErrorCode>(err);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code(), 300001);
  EXPECT_EQ(err.Text(), "read: open /a: no such file or directory");
  EXPECT_EQ(FsError(nullptr, 1).Text(), "");
}

}  // namespace
}  // namespace errors
