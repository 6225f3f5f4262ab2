#include "platform/hidden.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

class HiddenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("hidden-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::create_directories(dir_ / ".dotdir");
    std::ofstream(dir_ / "plain");
    std::ofstream(dir_ / ".dot");
  }
  void TearDown() override {
    platform::SetHiddenProbe(nullptr);
    stdfs::remove_all(dir_);
  }
  std::string P(const std::string& rel) { return (dir_ / rel).string(); }
  stdfs::path dir_;
};

TEST_F(HiddenTest, DotNamesAreHiddenAndMissingEntriesUnreadable) {
  struct Case {
    std::string path;
    int32_t want;
  } cases[] = {
      {P("plain"), 0},
      {P(".dot"), 1},
      {P(".dotdir"), 1},
      {P(".dotdir/"), 1},
      {P("missing"), -1},
      {P(".missing"), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_hidden_objc(c.path.c_str()), c.want) << c.path;
  EXPECT_EQ(is_path_hidden_objc(nullptr), -1);
}

TEST_F(HiddenTest, AnInjectedProbeAnswers) {
  platform::SetHiddenProbe([](const char* p) { return std::string(p).ends_with("plain") ? 1 : 0; });
  EXPECT_EQ(is_path_hidden_objc(P("plain").c_str()), 1);
  EXPECT_EQ(is_path_hidden_objc(P(".dot").c_str()), 0);
  platform::SetHiddenProbe(nullptr);
  EXPECT_EQ(is_path_hidden_objc(P(".dot").c_str()), 1);
}

}  // namespace
