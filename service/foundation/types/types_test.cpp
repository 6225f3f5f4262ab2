#include "types/types.h"

#include <gtest/gtest.h>

#include "types/msgpack.h"
#include "svctest/hex.h"

namespace {

std::string Hex(std::string_view s) { return svctest::LowerHex(s); }

TEST(Types, EnumNames) {
  struct {
    int v;
    std::string_view ch, obj;
  } cases[] = {
      {0, "NoChange", "Unknown"},      {1, "Added", "RegularFile"},     {2, "Modified", "Folder"},
      {3, "Deleted", "Unknown"},       {4, "StatModified", "BlockDevice"}, {5, "AddedRenameTarget", "CharDevice"},
      {6, "RemovedRenameSource", "Socket"}, {7, "Unknown", "Pipe"},      {11, "Unknown", "ReparsePoint"},
      {99, "Unknown", "Unknown"},      {255, "Unknown", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types::String(static_cast<types::ChType>(c.v)), c.ch) << c.v;
    EXPECT_EQ(types::String(static_cast<types::ObjType>(c.v)), c.obj) << c.v;
  }
  EXPECT_EQ(lumarc::String(lumarc::HashAlgo::SHA256), "SHA-256");
  EXPECT_EQ(lumarc::String(static_cast<lumarc::HashAlgo>(7)), "Unknown HashAlgo (7)");
}

TEST(ContentRule, AbsentListsEncodeAsNilAndDecodeEmpty) {
  types::ContentRule r;
  auto bytes = msgpack::Marshal(r);
  ASSERT_TRUE(bytes.ok());
  // 19 entries, keys "a".."s" in order; lists and bytes nil, booleans false.
  std::string want = "de0013";
  const char* kinds = "LLLLBLLLLLLBBBBBBBY";
  for (int i = 0; i < 19; ++i) {
    want += "a1";
    want += Hex(std::string(1, static_cast<char>('a' + i)));
    want += kinds[i] == 'B' ? "c2" : "c0";
  }
  EXPECT_EQ(Hex(*bytes), want);
  types::ContentRule back;
  back.IncludeTypes = {"stale"};
  ASSERT_FALSE(msgpack::unmarshal(*bytes, back, msgpack::kMaxReadSize));
  EXPECT_TRUE(back.IncludeTypes.empty());
  EXPECT_EQ(back, r);
}

TEST(ContentRule, RoundTripWithValues) {
  types::ContentRule r;
  r.IncludeTypes = {"pdf", "doc"};
  r.ExcludeFolders = kit::Slice<std::string>::Empty();
  r.CaseInsensitiveIncExc = true;
  r.MimeTypes = {"text/plain"};
  r.FsetAtStorageAccount = true;
  r.AccessTierPolicy = kit::Bytes(std::string("\x01\x02", 2));
  auto bytes = msgpack::Marshal(r);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(Hex(*bytes).find("a164" "90"), std::string::npos);  // "d": empty list, not nil
  EXPECT_NE(Hex(*bytes).find("a173" "c4020102"), std::string::npos);
  types::ContentRule back;
  ASSERT_FALSE(msgpack::unmarshal(*bytes, back, msgpack::kMaxReadSize));
  EXPECT_EQ(back, r);
}

TEST(Msgpack, EntryPointErrors) {
  types::FRN f;
  EXPECT_EQ(msgpack::unmarshal("", f, 10).Text(), "msgpack: empty data passed for unmarshal");
  std::string eleven(11, '\x80');
  EXPECT_EQ(msgpack::unmarshal(eleven, f, 10).Text(), "msgpack: data size 11 exceeds max allowed size 10");
  EXPECT_EQ(msgpack::unmarshal("\x82\xa1", f, 10).Text(), "msgpack: unmarshal failed: msgpack: unexpected end of data");
  EXPECT_FALSE(msgpack::unmarshal(std::string(1, '\x80'), f, 1));
}

TEST(Fset, AccessorsReadAndReplaceTheirField) {
  types::Fset f;
  f.SetPrevJournalState(kit::Bytes("j"));
  f.SetPrevSnapshotState(kit::Bytes("s"));
  f.SetPrevSourcePath("/old");
  f.SetSnapshotPath("/snap");
  f.SetPendingFullScan(true);
  EXPECT_EQ(f.GetPrevJournalState().str(), "j");
  EXPECT_EQ(f.GetPrevSnapshotState().str(), "s");
  EXPECT_EQ(f.GetPrevSourcePath(), "/old");
  EXPECT_EQ(f.GetSnapshotPath(), "/snap");
  EXPECT_TRUE(f.GetPendingFullScan());
  types::FileInfo fi;
  EXPECT_EQ(fi.Flag, 0);
  EXPECT_EQ(fi.Attrs, types::ActiveAttr{});
  fi.SetFileID(kit::Bytes("id"));
  EXPECT_EQ(fi.GetFileID().str(), "id");
}

TEST(ScanStats, ReportLeavesOutZeroCountersAndMarksSpecial) {
  types::ScanStats s;
  s.FileAdded = 3;
  s.SpecialFileAdded = 2;
  s.MaxDepth = 7;
  s.ScanDuration = 12;
  std::vector<std::string> seen;
  types::ForEachReportedCounter(s, [&](const types::ScanCounter& c) {
    seen.push_back(std::string(c.name) + (c.special ? "/special" : "") +
                   (c.kind == types::TelemetryKind::Gauge ? "/gauge" : "") + "=" + std::to_string(c.value));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"files.added=3", "files.added/special=2", "maxDepth/gauge=7",
                                            "scanDuration=12"}));
}

class NetErr : public kit::ErrorValue, public types::OstrandError, public types::ErrorCode {
 public:
  std::string Text() const override { return "net"; }
  bool IsBackupWindowExpired() const override { return false; }
  bool IsErrCacheIO() const override { return false; }
  bool IsErrCacheUnavailable() const override { return false; }
  bool IsErrCacheVolumeFull() const override { return false; }
  bool IsErrCacheVolumeUnmounted() const override { return false; }
  bool IsNetworkError() const override { return true; }
  bool IsNetworkInterfaceBlackListedError() const override { return false; }
  bool IsNetworkInterfaceUnavailableError() const override { return false; }
  bool IsNetworkInterfaceWhiteListedError() const override { return false; }
  bool IsNoSpaceLeft() const override { return false; }
  bool IsProxyAuthenticationError() const override { return false; }
  bool IsServerCertificateError() const override { return false; }
  bool IsServiceUnavailableError() const override { return false; }
  bool IsSessionCancelled() const override { return false; }
  bool IsSessionRetry() const override { return false; }
  bool IsTokenExpired() const override { return false; }
  int64_t Code() const override { return 100095; }
};

TEST(ErrorViews, FoundThroughWrapping) {
  kit::Error e = kit::Wrap(kit::Wrap(kit::Make<NetErr>(), "upload"), "job");
  ASSERT_NE(types::AsOstrandError(e), nullptr);
  EXPECT_TRUE(types::AsOstrandError(e)->IsNetworkError());
  EXPECT_EQ(types::AsErrorCode(e)->Code(), 100095);
  EXPECT_EQ(types::AsOstrandError(kit::New("plain")), nullptr);
}

}  // namespace
