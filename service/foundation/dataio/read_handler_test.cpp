#include "dataio/read_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs/linuxfs.h"
#include "fs/test_util.h"
#include "metaio/test_logger.h"

namespace dataio {
namespace {

using fs::testing::TempDirTest;
using metaio::testing::RecordingLogger;
using types::ObjType;

// A regular-file handle whose attributes cannot be read.
class NoXattrFile : public fs::FileV2 {
 public:
  explicit NoXattrFile(fs::FilePtr inner) : inner_(std::move(inner)) {}
  kit::Error Close() override {
    ++closes;
    return inner_->Close();
  }
  std::string Name() const override { return inner_->Name(); }
  fs::Ret<uint64_t> ReadAt(std::span<char> b, int64_t o) override { return inner_->ReadAt(b, o); }
  kit::Result<kit::Bytes> ReadSpecial() override { return inner_->ReadSpecial(); }
  fs::Ret<types::FileInfo> Stat() override {
    auto r = inner_->Stat();
    r.value.Err = kit::New("on-demand check failed");
    return r;
  }
  kit::Error Sync() override { return inner_->Sync(); }
  fs::Ret<uint64_t> WriteAt(std::span<const char> b, int64_t o) override { return inner_->WriteAt(b, o); }
  fs::Ret<uint64_t> WriteSpecial(const kit::Bytes& d) override { return inner_->WriteSpecial(d); }
  fs::Ret<kit::Bytes> GetXAttrs() override { return {kit::Bytes(), kit::FromErrno(EIO)}; }
  kit::Error SetXAttrs(const kit::Bytes&) override { return kit::FromErrno(EIO); }
  static inline int closes = 0;

 private:
  fs::FilePtr inner_;
};

class FaultyFS : public linuxfs::LinuxFS {
 public:
  kit::Result<fs::FilePtr> Open(const std::string& path) override {
    auto f = LinuxFS::Open(path);
    if (!f.ok()) return f;
    return fs::FilePtr(std::make_unique<NoXattrFile>(std::move(*f)));
  }
};

class ReadHandlerTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fset_ = std::make_shared<types::Fset>();
    fset_->IOPath = dir_;
    log_ = std::make_shared<RecordingLogger>();
    h_ = NewReadHandler(std::make_shared<linuxfs::LinuxFS>(), fset_, log_);
  }
  std::shared_ptr<types::Fset> fset_;
  std::shared_ptr<RecordingLogger> log_;
  std::unique_ptr<ReadHandler> h_;
};

TEST_F(ReadHandlerTest, RegularFileStatDataAndAttributes) {
  Write("f", "hello world");
  ASSERT_EQ(::setxattr(P("f").c_str(), "user.k", "v", 1, 0), 0);
  struct timespec t[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, P("f").c_str(), t, 0), 0);
  auto f = h_->Prepare({"f", ObjType::RegularFile, 0, {}});
  ASSERT_TRUE(f.ok()) << f.error().Text();
  auto st = (*f)->GetStat();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Mtime, 1700000000);
  EXPECT_EQ(st->Size, 11u);
  std::vector<char> buf(5);
  auto r = (*f)->ReadAt(buf, 6);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf.data(), 5), "world");
  auto* v2 = dynamic_cast<BackupFileV2*>(f->get());
  ASSERT_NE(v2, nullptr);
  auto x = v2->GetXAttrs();
  ASSERT_TRUE(x.ok());
  EXPECT_GT(x->size(), 1u);
  auto ea = (*f)->GetEAttr();
  ASSERT_TRUE(ea.ok());
  EXPECT_TRUE(ea->empty());
  EXPECT_FALSE((*f)->Commit(kit::New("upload failed")));
  EXPECT_TRUE(log_->Lines().empty());
}

TEST_F(ReadHandlerTest, TypeTable) {
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d", P("l").c_str()), 0);
  ASSERT_EQ(::mkfifo(P("p").c_str(), 0644), 0);
  Write("f", "x");
  struct Case {
    std::string rel;
    ObjType type;
    types::EntryFlag flag;
    std::string err;  // empty: prepared
  } cases[] = {
      {".", ObjType::Folder, 0, ""},
      {"d", ObjType::Folder, 0, ""},
      {"l", ObjType::SoftLinkFolder, 0, ""},
      {"p", ObjType::Pipe, 0, ""},
      {"missing-but-special", ObjType::Socket, 0, ""},  // nothing is opened yet
      {"f", ObjType::RegularFile, types::Encrypted, kEncryptedNotSupported},
      {"f", static_cast<ObjType>(3), 0, kUndefinedFileType},
      {"f", ObjType::Unknown, 0, kUndefinedFileType},
      {"f", static_cast<ObjType>(0), 0, kUndefinedFileType},
      {"f", static_cast<ObjType>(12), 0, kUndefinedFileType},
      {"nope", ObjType::RegularFile, 0, "open " + P("nope") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = h_->Prepare({c.rel, c.type, c.flag, {}});
    if (c.err.empty()) {
      ASSERT_TRUE(f.ok()) << c.rel << ": " << f.error().Text();
      EXPECT_FALSE((*f)->Commit(nullptr));
    } else {
      ASSERT_FALSE(f.ok()) << c.rel;
      EXPECT_EQ(f.error().Text(), c.err) << c.rel;
    }
  }
}

TEST_F(ReadHandlerTest, RootFolderIsTheSetItselfAndLinksGiveTargets) {
  auto root = h_->Prepare({".", ObjType::Folder, 0, {}});
  ASSERT_TRUE(root.ok());
  auto st = (*root)->GetStat();
  ASSERT_TRUE(st.ok());
  struct stat own {};
  ASSERT_EQ(::lstat(dir_.c_str(), &own), 0);
  EXPECT_EQ(st->Mtime, own.st_mtim.tv_sec);
  EXPECT_EQ(st->Size, static_cast<uint64_t>(own.st_size));
  ASSERT_EQ(::symlink("target/x", P("l").c_str()), 0);
  auto l = h_->Prepare({"l", ObjType::SoftLinkFile, 0, {}});
  auto payload = (*l)->ReadSpecial();
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->str(), "target/x");
  EXPECT_FALSE((*l)->GetStat().ok());  // a special handle has no stat
}

TEST_F(ReadHandlerTest, GetIDIsEmpty) {
  auto id = h_->GetID("/any/path", "x");
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(id->empty());
}

TEST_F(ReadHandlerTest, UnreadableAttributesAreLoggedNotReported) {
  auto h = NewReadHandler(std::make_shared<FaultyFS>(), fset_, log_);
  Write("f", "x");
  auto f = h->Prepare({"f", ObjType::RegularFile, 0, {}});
  ASSERT_TRUE(f.ok());
  auto x = dynamic_cast<BackupFileV2*>(f->get())->GetXAttrs();
  ASSERT_TRUE(x.ok());
  EXPECT_TRUE(x->empty());
  auto st = (*f)->GetStat();
  EXPECT_TRUE(st.ok());
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Get("message"), "xattrs error in dataio GetXAttrs");
  EXPECT_EQ(lines[0].Get("path"), "f");
  EXPECT_EQ(lines[0].Get("Error"), "input/output error");
  EXPECT_EQ(lines[1].Get("Error"), "non-critical error in GetStat");
  EXPECT_EQ(lines[1].Get("error"), "on-demand check failed");
  int before = NoXattrFile::closes;
  EXPECT_FALSE((*f)->Commit(kit::New("any")));
  EXPECT_EQ(NoXattrFile::closes, before + 1);
}

}  // namespace
}  // namespace dataio
