#include "troubleshoot/encrypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "svctest/temp_dir.h"
#include "troubleshoot/profiler.h"

namespace utils {
namespace {

class EncryptTest : public svctest::TempDirTest {
 protected:
  // Decrypts with the independent reader in testing/; false when it refuses.
  bool ReadBack(const std::string& enc, const std::string& out, const std::string& word, int64_t device,
                const std::string& version) {
    std::string cmd = std::string(VELMAR_PYTHON) + " " + VELMAR_SOURCE_DIR + "/testing/profile_reader.py" +
                      " --device-id " + std::to_string(device) + " --client-version '" + version + "'" +
                      (word.empty() ? "" : " --word " + word) + " " + enc + " " + out;
    return std::system(cmd.c_str()) == 0;
  }
};

TEST_F(EncryptTest, SizesDecryptWithTheIndependentReader) {
  struct Case {
    size_t size;
    size_t encrypted;
  } cases[] = {{16, 48}, {65537, 32 + 65552}, {0, 32}, {5, 48}, {131072, 32 + 131072}};
  auto prof = troubleshoot::NewProfiler("backup", nullptr, {true, dir_, 42, "1.2.3"});
  EXPECT_EQ(prof->Password(), std::string(troubleshoot::kDefaultPasswordWord) + "421.2.3");
  for (const auto& c : cases) {
    std::string plain;
    for (size_t i = 0; i < c.size; ++i) plain += static_cast<char>('a' + i % 26);
    std::string p = Write("f" + std::to_string(c.size), plain);
    ASSERT_FALSE(EncryptFileInPlace(p, prof->Password())) << c.size;
    std::string enc = Read(p);
    ASSERT_EQ(enc.size(), c.encrypted) << c.size;
    uint64_t len = 0, piece = 0;
    std::memcpy(&len, enc.data(), 8);
    std::memcpy(&piece, enc.data() + 8, 8);
    EXPECT_EQ(len, c.size);
    EXPECT_EQ(piece, 65536u);
    ASSERT_TRUE(ReadBack(p, P("out"), "", 42, "1.2.3")) << c.size;
    EXPECT_EQ(Read(P("out")), plain) << c.size;
  }
}

TEST_F(EncryptTest, TwoEncryptionsDiffer) {
  std::string a = Write("a", std::string(100, 'x')), b = Write("b", std::string(100, 'x'));
  ASSERT_FALSE(EncryptFileInPlace(a, "pw"));
  ASSERT_FALSE(EncryptFileInPlace(b, "pw"));
  EXPECT_NE(Read(a), Read(b));
}

TEST_F(EncryptTest, WordFromTheSetting) {
  troubleshoot::InitPasswordWord("Abcdef", nullptr);
  auto prof = troubleshoot::NewProfiler("restore", nullptr, {true, dir_, -7, "v9"});
  troubleshoot::InitPasswordWord(nullptr, nullptr);
  EXPECT_EQ(prof->Password(), "Abcdef-7v9");
  std::string p = Write("f", "hello profile");
  ASSERT_FALSE(EncryptFileInPlace(p, prof->Password()));
  ASSERT_TRUE(ReadBack(p, P("out"), "", -7, "v9"));  // CBC has no check: a wrong word gives noise
  EXPECT_NE(Read(P("out")), "hello profile");
  ASSERT_TRUE(ReadBack(p, P("out"), "Abcdef", -7, "v9"));
  EXPECT_EQ(Read(P("out")), "hello profile");
}

TEST_F(EncryptTest, BadWordSettingKeepsTheDefaultAndHidesTheValue) {
  struct Sink : logger::Logger {
    void Close() override {}
    void Rotate() override {}
    void SetLogLevel(int) override {}
    void DebugAt(const logger::Site&, std::span<const logger::Value> v) override { Add(v); }
    void InfoAt(const logger::Site&, std::span<const logger::Value> v) override { Add(v); }
    void WarnAt(const logger::Site&, std::span<const logger::Value> v) override { Add(v); }
    void ErrorAt(const logger::Site&, std::span<const logger::Value> v) override { Add(v); }
    kit::Error LogAt(const logger::Site&, std::span<const logger::Value> v) override {
      Add(v);
      return {};
    }
    void Add(std::span<const logger::Value> v) {
      for (const auto& x : v) text += x.Text() + " ";
    }
    std::string text;
  } log;
  for (const char* bad : {"s3cr3t!", "abc", "abcdefg", "äbcde"}) {
    troubleshoot::InitPasswordWord(bad, &log);
    EXPECT_EQ(troubleshoot::PasswordWord(), troubleshoot::kDefaultPasswordWord);
    EXPECT_EQ(log.text.find(bad), std::string::npos);
  }
  EXPECT_NE(log.text.find("PROFILE_PASSWORD_WORD"), std::string::npos);
  troubleshoot::InitPasswordWord("", nullptr);
}

TEST_F(EncryptTest, LinksAreNotFollowed) {
  std::string target = Write("target", "keep me");
  ASSERT_EQ(::symlink(target.c_str(), P("link").c_str()), 0);
  kit::Error err = EncryptFileInPlace(P("link"), "pw");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to read input file")) << err.Text();
  EXPECT_EQ(Read(target), "keep me");
  EXPECT_EQ(CreateProfileFile(P("link")), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Read(target), "keep me");
}

TEST_F(EncryptTest, MissingFileAndFailureKeepsTheOriginal) {
  EXPECT_EQ(EncryptFileInPlace(P("none"), "pw").Text(), "file does not exist");
  EXPECT_EQ(EncryptFileInPlace("", "pw").Text(), "file does not exist");
  // No temporary sibling can be made in a read-only folder: the original stays.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  std::string p = Write("f", "plain");
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  kit::Error err = EncryptFileInPlace(p, "pw");
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(Read(p), "plain");
}

TEST_F(EncryptTest, FilesAreCreatedForEveryoneBeforeTheUmask) {
  mode_t old = ::umask(0);
  int fd = CreateProfileFile(P("m"));
  if (fd >= 0) ::close(fd);
  kit::Error err = EncryptFileInPlace(P("m"), "pw");
  ::umask(old);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(err);
  struct stat st{};
  ASSERT_EQ(::stat(P("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

}  // namespace
}  // namespace utils
