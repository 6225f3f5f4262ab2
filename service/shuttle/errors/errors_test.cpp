#include "errors/errors.h"

#include <gtest/gtest.h>

#include "lumarc/lumarc_error.h"
#include "spec/spec.h"

namespace {

TEST(JobErrorTest, EngineErrorKeepsCodeHintAndText) {
  struct Case {
    int64_t code;
    bool hint;
  } cases[] = {{100095, false}, {100030, true}, {400, true}};
  for (const auto& c : cases) {
    kit::Error lu = lumarc::NewLumarcError(kit::New("engine says no"), c.code, c.hint);
    kit::Error e = errors::TranslateLuErr(kit::Wrap(lu, "context"));
    const auto* je = kit::As<errors::Error>(e);
    ASSERT_NE(je, nullptr);
    EXPECT_EQ(je->Code(), c.code);
    EXPECT_EQ(je->IsAbortable(), c.hint);
    EXPECT_EQ(e.Text(), "engine says no");
    ASSERT_NE(kit::As<lumarc::LumarcError>(e), nullptr);
    EXPECT_EQ(kit::As<lumarc::LumarcError>(e)->Errcode(), c.code);
  }
}

TEST(JobErrorTest, PlainErrorTranslatesWithoutCodeOrHint) {
  kit::Error e = errors::TranslateLuErr(kit::New("boom"));
  EXPECT_EQ(e.Text(), "data pipeline err translation failed,boom");
  const auto* je = kit::As<errors::Error>(e);
  ASSERT_NE(je, nullptr);
  EXPECT_EQ(je->Code(), 0);
  EXPECT_FALSE(je->IsAbortable());
}

TEST(JobErrorTest, NewTakesTheFirstCodeInTheChain) {
  kit::Error inner = errors::New(kit::New("x"), false);  // code 0 offers a code too
  EXPECT_EQ(kit::As<errors::Error>(errors::New(kit::Wrap(inner, "ctx"), true))->Code(), 0);
  kit::Error coded = lumarc::NewLumarcError(kit::New("y"), 7, false);
  kit::Error e = errors::New(kit::Wrap(errors::TranslateLuErr(coded), "ctx"), true);
  EXPECT_EQ(kit::As<errors::Error>(e)->Code(), 7);
  EXPECT_TRUE(kit::As<errors::Error>(e)->IsAbortable());
  EXPECT_EQ(lumarc::LumarcError(kit::Error(), 1, false).Error(), "No error");
}

}  // namespace

namespace {

TEST(JobErrorTest, PredicatesFollowTheCode) {
  struct Case {
    int64_t code;
    bool (errors::Error::*pred)() const;
  } cases[] = {
      {100030, &errors::Error::IsSessionRetry},
      {100072, &errors::Error::IsSessionCancelled},
      {100074, &errors::Error::IsServerCertificateError},
      {100093, &errors::Error::IsProxyAuthenticationError},
      {100094, &errors::Error::IsServiceUnavailableError},
      {100095, &errors::Error::IsNetworkError},
      {100096, &errors::Error::IsTokenExpired},
      {100098, &errors::Error::IsNetworkInterfaceUnavailableError},
      {100101, &errors::Error::IsNetworkInterfaceBlackListedError},
      {100102, &errors::Error::IsNetworkInterfaceWhiteListedError},
      {100031, &errors::Error::IsBackupWindowExpired},
  };
  for (const auto& c : cases) {
    errors::Error hit(kit::New("x"), c.code, false);
    errors::Error miss(kit::New("x"), c.code + 1000, false);
    EXPECT_TRUE((hit.*c.pred)()) << c.code;
    EXPECT_FALSE((miss.*c.pred)()) << c.code;
  }
  errors::Error any(kit::New("x"), 100055, true);
  EXPECT_FALSE(any.IsErrCacheIO());
  EXPECT_FALSE(any.IsErrCacheUnavailable());
  EXPECT_FALSE(any.IsErrCacheVolumeFull());
  EXPECT_FALSE(any.IsErrCacheVolumeUnmounted());
}

TEST(JobErrorTest, NetworkErrorWithoutHintThroughTheSharedView) {
  kit::Error e = errors::TranslateLuErr(lumarc::NewLumarcError(kit::New("net down"), 100095, false));
  const auto* view = types::AsOstrandError(e);
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->IsNetworkError());
  EXPECT_FALSE(kit::As<types::ConflictCheckerError>(e)->IsAbortable());
  EXPECT_EQ(types::AsErrorCode(e)->Code(), 100095);
}

TEST(JobErrorTest, NoSpaceLeftOnlyForTheSharedValue) {
  errors::Error shared(errors::ErrNoSpaceLeftOnDevice, 0, false);
  errors::Error lookalike(kit::New("no space left on device"), 0, false);
  EXPECT_TRUE(shared.IsNoSpaceLeft());
  EXPECT_FALSE(lookalike.IsNoSpaceLeft());
  EXPECT_EQ(lookalike.Text(), shared.Text());
  EXPECT_TRUE(kit::As<types::DiskErrors>(errors::New(errors::ErrNoSpaceLeftOnDevice, false))->IsNoSpaceLeft());
}

TEST(JobErrorTest, NewTakesACodeFromADeeperCause) {
  errors::Error coded(kit::New("file"), 300001, false);
  kit::Error e = errors::New(kit::Wrap(kit::Make<errors::Error>(coded), "while reading"), true);
  EXPECT_EQ(kit::As<errors::Error>(e)->Code(), 300001);
  EXPECT_EQ(e.Text(), "while reading: file");
}

TEST(SyncMethodTables, LookupsAndAbsentKeys) {
  EXPECT_EQ(spec::LumarcSyncMethodName(2), "FileBlob");
  EXPECT_EQ(spec::LumarcSyncMethodName(8), "File8M");
  EXPECT_EQ(spec::LumarcSyncMethodName(9), "");
  EXPECT_EQ(spec::LumarcSyncMethodName(0), "");
  EXPECT_EQ(spec::VZSyncMethod("File256K"), 4);
  EXPECT_EQ(spec::VZSyncMethod("File2M"), 0);
  EXPECT_EQ(spec::VZSyncMethodSize("FileBlob"), 0u);
  EXPECT_EQ(spec::VZSyncMethodSize("Folder"), 0u);
  EXPECT_EQ(spec::VZSyncMethodSize("File64K"), 65536u);
  EXPECT_EQ(spec::VZSyncMethodSize("File8M"), 8388608u);
  for (const auto& [n, name] : spec::LumarcSyncMethodMap) EXPECT_EQ(spec::VZSyncMethod(name), n);
}

}  // namespace
