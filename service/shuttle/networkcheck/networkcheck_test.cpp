// The network-check job over the engine client and the fake libvelmar.
#include "networkcheck/networkcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control.h"
#include "errors/errors.h"
#include "shuttle.h"
#include "svctest/capturing_logger.h"

namespace {

using ::testing::IsEmpty;

class NetworkCheckJob : public ::testing::Test {
 protected:
  void SetUp() override {
    fakevelmar::reset();
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
    before_ = fakevelmar::leaks();
  }
  void TearDown() override {
    EXPECT_THAT(fakevelmar::reports(), IsEmpty());
    EXPECT_EQ(fakevelmar::leaks(), before_);
    fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
  }
  networkcheck::Params params() {
    networkcheck::Params p;
    p.Host = "https://127.0.0.1:1";
    p.StdoutLogger = true;
    p.Logger = std::make_shared<svctest::CapturingLogger>();
    return p;
  }
  std::vector<std::string> before_;
};

TEST_F(NetworkCheckJob, EmptyHostRefusedBeforeAnyEngineCall) {
  auto p = params();
  p.Host.clear();
  for (networkcheck::Params* arg : {&p, static_cast<networkcheck::Params*>(nullptr)}) {
    auto j = shuttle::NewNetworkCheck(arg);
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error().Text(), "networkcheck: Host is required");
    EXPECT_TRUE(errors::AsJobError(j.error())->IsAbortable());
  }
  EXPECT_TRUE(fakevelmar::journal().empty());
}

TEST_F(NetworkCheckJob, NoTargetsGiveAnEmptyListAndTheFilterReadsInfo) {
  auto p = params();
  auto j = shuttle::NewNetworkCheck(&p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(p.LogFilter, "info");
  auto data = (*j)->CheckDataConnectivity();
  ASSERT_TRUE(data.ok());
  EXPECT_THAT(*data, IsEmpty());
  auto meta = (*j)->CheckMetaConnectivity();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->Status, "ok");
  EXPECT_FALSE(meta->Err);
  EXPECT_FALSE((*j)->Close());
  EXPECT_EQ(fakevelmar::journal_of("close_network_check").size(), 1u);
}

TEST_F(NetworkCheckJob, ResultsCopiedInTheEnginesOrder) {
  fakevelmar::fail_network_target("https://b", {100095, "unreachable", false});
  fakevelmar::fail_network_meta(fakevelmar::EngineError{100094, "meta down", true});
  auto p = params();
  p.LogFilter = "debug";
  p.TargetStoreURLs = {{"https://a", "aws_s3"}, {"https://b", "azure_blob"}, {"https://c", "tarn_hold"}};
  auto j = networkcheck::NewNetworkCheckJob(&p);
  ASSERT_TRUE(j.ok()) << j.error().Text();
  EXPECT_EQ(p.LogFilter, "debug");
  auto meta = (*j)->CheckMetaConnectivity();
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->Status, "failed");
  ASSERT_NE(kit::As<lumarc::LumarcError>(meta->Err), nullptr);  // the engine's error, as it came
  EXPECT_EQ(kit::As<lumarc::LumarcError>(meta->Err)->Errcode(), 100094);
  auto data = (*j)->CheckDataConnectivity();
  ASSERT_TRUE(data.ok());
  ASSERT_EQ(data->size(), 3u);
  const char* urls[] = {"https://a", "https://b", "https://c"};
  const char* kinds[] = {"aws_s3", "azure_blob", "tarn_hold"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*data)[i].Target.URL, urls[i]);
    EXPECT_EQ((*data)[i].Target.Type, kinds[i]);
    EXPECT_EQ((*data)[i].Result.Status, i == 1 ? "failed" : "ok");
  }
  EXPECT_EQ(kit::As<lumarc::LumarcError>((*data)[1].Result.Err)->Errcode(), 100095);
  EXPECT_FALSE((*data)[0].Result.Err);
  (*j)->Close();
}

TEST_F(NetworkCheckJob, EngineRefusalIsTranslatedAndTheConstructorReplaceable) {
  fakevelmar::script_export("new_network_check", {{}, fakevelmar::EngineError{100093, "proxy auth", true}});
  auto p = params();
  auto j = networkcheck::NewNetworkCheckJob(&p);
  ASSERT_FALSE(j.ok());
  const auto* je = errors::AsJobError(j.error());
  ASSERT_NE(je, nullptr);
  EXPECT_TRUE(je->IsProxyAuthenticationError());
  EXPECT_TRUE(je->IsAbortable());

  auto saved = networkcheck::newLumarcNetworkCheck;
  lumarc::NetworkCheckParams seen;
  networkcheck::newLumarcNetworkCheck = [&](const lumarc::NetworkCheckParams& np)
      -> kit::Result<std::shared_ptr<lumarc::NetworkCheckOp>> {
    seen = np;
    return lumarc::NewLumarcError(kit::New("stand-in"), 400, true);
  };
  p.ConnectTimeout = 7;
  p.Proxy.Proxies = {{"socks5", "p:1080", "u", "pw", true}};
  p.TargetStoreURLs = {{"https://x", "aws_s3"}};
  EXPECT_FALSE(networkcheck::NewNetworkCheckJob(&p).ok());
  networkcheck::newLumarcNetworkCheck = saved;
  EXPECT_EQ(seen.Host, p.Host);
  EXPECT_EQ(seen.ConnectTimeout, 7u);
  ASSERT_EQ(seen.Proxy.Proxies.size(), 1u);
  EXPECT_EQ(seen.Proxy.Proxies[0].password, "pw");
  ASSERT_EQ(seen.TargetStores.size(), 1u);
  EXPECT_EQ(seen.TargetStores[0].StoreType, "aws_s3");
}

}  // namespace
