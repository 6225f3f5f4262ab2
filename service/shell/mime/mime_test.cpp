#include "mime/mime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fs/linuxfs.h"
#include "svctest/capturing_logger.h"
#include "svctest/temp_dir.h"

namespace {

constexpr const char* kDB = "/usr/lib/file";

class MimeTest : public svctest::TempDirTest {
 protected:
  void SetUp() override {
    svctest::TempDirTest::SetUp();
    auto pool = magicmime::NewMagicPool(1, "", kDB);
    ASSERT_TRUE(pool.ok()) << pool.error().Text();
    pool_ = *pool;
  }
  void TearDown() override {
    pool_->Close();
    svctest::TempDirTest::TearDown();
  }
  std::shared_ptr<types::MimeDetector> Detector(kit::Slice<std::string> mimeRules = {}) {
    mime::Params p;
    p.Logger = log_;
    p.FS = std::make_shared<linuxfs::LinuxFS>();
    p.MagicMimePool = pool_;
    p.Fset = std::make_shared<types::Fset>();
    p.Fset->IOPath = dir_;
    p.Fset->BackupContents.MimeTypes = std::move(mimeRules);
    auto d = mime::NewMimeTypeDetector(p);
    EXPECT_TRUE(d.ok());
    return *d;
  }
  int Warns() {
    int n = 0;
    for (const auto& l : log_->Records()) n += l.level == "warn";
    return n;
  }

  std::shared_ptr<magicmime::types::MagicMimePool> pool_;
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(MimeTest, Outcomes) {
  Write("ten.txt", "hello mime");
  Write("empty", "");
  Write("img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 33));
  Write("doc.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n");
  std::filesystem::create_directory(P("dir"));
  std::filesystem::create_symlink(P("ten.txt"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    types::ObjType type;
    std::string want;
    int warns;
  } cases[] = {
      {"ten.txt", types::ObjType::RegularFile, "text/plain", 0},
      {"empty", types::ObjType::RegularFile, "application/octet-stream", 0},
      {"img.png", types::ObjType::RegularFile, "image/png", 0},
      {"doc.pdf", types::ObjType::RegularFile, "application/pdf", 0},
      {"dir", types::ObjType::Folder, "", 0},
      {"link", types::ObjType::SoftLinkFile, "", 0},
      {"fifo", types::ObjType::Pipe, "", 0},
      {"missing", types::ObjType::Folder, "", 0},             // not opened at all
      {"dir", types::ObjType::RegularFile, "", 0},            // a folder where a file was listed
      {"fifo", types::ObjType::RegularFile, "", 0},           // a FIFO swapped in: no hang
      {"link", types::ObjType::RegularFile, "", 1},           // never through a final link
      {"missing", types::ObjType::RegularFile, "", 1},
  };
  auto d = Detector();
  for (const auto& c : cases) {
    const int before = Warns();
    auto r = d->GetMimeType({c.path, c.type, 0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want) << c.path;
    EXPECT_EQ(Warns() - before, c.warns) << c.path;
  }
  auto last = log_->Records().back();
  EXPECT_EQ(last.Get("message"), "error detecting mime");
  EXPECT_EQ(last.Get("Path"), "missing");
  EXPECT_NE(last.Get("Cause").find("error opening file for mime detection Path=" + P("missing")), std::string::npos);
}

TEST_F(MimeTest, EstimateSkipsWithoutMimeRules) {
  Write("ten.txt", "hello mime");
  auto none = Detector();
  EXPECT_EQ(*none->GetMimeTypeFromCache({"ten.txt", types::ObjType::RegularFile, 0}), "");
  EXPECT_EQ(*none->GetMimeTypeFromCache({"missing", types::ObjType::RegularFile, 0}), "");
  EXPECT_EQ(Warns(), 0);  // nothing opened
  auto some = Detector({"text/plain"});
  EXPECT_EQ(*some->GetMimeTypeFromCache({"ten.txt", types::ObjType::RegularFile, 0}), "text/plain");
}

TEST_F(MimeTest, PoolConstruction) {
  EXPECT_EQ(magicmime::NewMagicPool(0, "", kDB).error().Text(), "magic number must greater than zero");
  EXPECT_EQ(magicmime::NewMagicPool(-1, "", kDB).error().Text(), "magic number must greater than zero");
  auto bad = magicmime::NewMagicPool(2, "", P("nodb"));
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Text().empty());
  mime::Params p;
  EXPECT_EQ(mime::NewMimeTypeDetector(p).error().Text(), "MagicMimePool not provided");
}

TEST_F(MimeTest, OneInstanceSerialisesDetectionsAndCloseIsSafe) {
  Write("ten.txt", "hello mime");
  auto d = Detector();
  // Hold the only instance: a detection waits for it.
  auto held = pool_->GetMagicMime();
  ASSERT_NE(held, nullptr);
  auto fut = std::async(std::launch::async, [&] { return *d->GetMimeType({"ten.txt", types::ObjType::RegularFile, 0}); });
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  pool_->ReleaseMagicMime(held);
  EXPECT_EQ(fut.get(), "text/plain");

  // After Close an instance answers an error, never a freed handle; the
  // detector logs and answers empty text.
  pool_->Close();
  auto m = pool_->GetMagicMime();
  EXPECT_FALSE(m->FromBuffer("abc").ok());
  pool_->ReleaseMagicMime(m);
  EXPECT_EQ(*d->GetMimeType({"ten.txt", types::ObjType::RegularFile, 0}), "");
  EXPECT_EQ(Warns(), 1);
}

TEST(MagicPoolTest, PoolNobodyClosesIsClosedWithItsLastUser) {
  auto pool = magicmime::NewMagicPool(2, "", kDB);
  ASSERT_TRUE(pool.ok());
  auto m = (*pool)->GetMagicMime();
  EXPECT_EQ(*m->FromBuffer("plain words here"), "text/plain");
  (*pool)->ReleaseMagicMime(m);
  m.reset();
  // Dropping the last reference closes every instance (leak checkers see it).
}

}  // namespace
