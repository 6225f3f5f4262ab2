#include "restore/restore_fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/linuxfs.h"
#include "statlib/statlib.h"
#include "svctest/capturing_logger.h"
#include "svctest/forwarding_fs.h"
#include "svctest/temp_dir.h"

namespace {

class RestoreFsTest : public svctest::TempDirTest {
 protected:
  std::shared_ptr<svctest::ForwardingFS> inner_ =
      std::make_shared<svctest::ForwardingFS>(std::make_shared<linuxfs::LinuxFS>());
  std::shared_ptr<svctest::CapturingLogger> log_ = std::make_shared<svctest::CapturingLogger>();
};

TEST_F(RestoreFsTest, CustomOwnershipOnVersion3Records) {
  Write("f", "x");
  auto v3 = *statlib::MarshalACLv3({0644, 0, 20});
  struct Case {
    const char* name;
    uint32_t uid, gid;
    uint8_t ver;
    kit::Bytes acl;
    types::AttrRestoreOption opt;
    bool logged;
    fs::UnixACL want;  // applied record (version 3 cases)
    bool changed;
  } cases[] = {
      {"uid 501", 501, 0, 3, v3, 0, true, {0644, 501, 20}, true},
      {"gid 7", 0, 7, 3, v3, 0, true, {0644, 0, 7}, true},
      {"version 1 unchanged", 501, 0, 1, v3, 0, true, {}, false},
      {"option bit 0", 501, 0, 3, v3, 1, false, {}, false},
      {"no custom ids", 0, 0, 3, v3, 0, false, {}, false},
      {"empty record", 501, 0, 3, kit::Bytes(), 0, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rfs = io::NewRestoreFs(inner_, c.uid, c.gid, log_);
    const size_t before = log_->Records().size();
    types::FileInfo info;
    info.Type = types::ObjType::RegularFile;
    info.Stat.Mtime = 1700000000;
    info.Attrs.ACL = c.acl;
    info.Attrs.ACLVer = c.ver;
    // Applied on disk as well (owner changes need root; the record is what counts here).
    (void)rfs->SetStat(P("f"), info, c.opt);
    ASSERT_FALSE(inner_->SetStats().empty());
    EXPECT_EQ(log_->Records().size() - before, c.logged ? 1u : 0u);
    const auto applied = inner_->SetStats().back().second.Attrs;
    if (c.changed) {
      auto got = *statlib::UnmarshalACLv3(applied.ACL);
      EXPECT_EQ(got.Mode, c.want.Mode);
      EXPECT_EQ(got.UID, c.want.UID);
      EXPECT_EQ(got.GID, c.want.GID);
    } else {
      EXPECT_EQ(applied.ACL, c.acl);
    }
  }
}

TEST_F(RestoreFsTest, BadRecordAppliesNothing) {
  auto rfs = io::NewRestoreFs(inner_, 501, 0, log_);
  types::FileInfo info;
  info.Attrs.ACL = kit::Bytes("\xc1\xc1");
  info.Attrs.ACLVer = 3;
  EXPECT_TRUE(rfs->SetStat(P("f"), info, 0));
  EXPECT_EQ(inner_->Calls("SetStat"), 0);
}

TEST_F(RestoreFsTest, PreferencesFileIsNeverReplaced) {
  auto rfs = io::NewRestoreFs(inner_, 0, 0, log_);
  Write("src", "x");
  for (const char* to : {"/LIBRARY/PREFERENCES/SystemConfiguration/Preferences.plist",
                         "/Library/Preferences/SystemConfiguration/preferences.plist"}) {
    EXPECT_FALSE(rfs->Rename(P("src"), to));
    EXPECT_TRUE(std::filesystem::exists(P("src")));
  }
  EXPECT_EQ(inner_->Calls("Rename"), 0);
  EXPECT_TRUE(log_->Contains("Skipping override of old file with new file"));
  // Only the new name is tested; other renames are forwarded.
  EXPECT_FALSE(rfs->Rename(P("src"), P("dst")));
  EXPECT_TRUE(std::filesystem::exists(P("dst")));
  EXPECT_EQ(inner_->Calls("Rename"), 1);
}

}  // namespace
