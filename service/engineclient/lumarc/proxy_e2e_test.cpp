// A read session on the fake whose token requests are answered by the
// service's own proxy-token calls, against the API-server double on
// 127.0.0.1: a token reaches the engine, and so does the empty answer after
// a refused call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "control.h"
#include "lumarc/read.h"
#include "proxyutil/proxyauth.h"
#include "svctest/api_server_double.h"
#include "svctest/capturing_logger.h"

namespace lumarc {
namespace {

using Answer = svctest::APIServerDouble::Answer;
using Obj = std::map<std::string, kit::json::Value>;

constexpr const char* kSecret = "test-secret";

TEST(ProxyTokensEndToEnd, TokenAndRefusedCallBothReachTheEngine) {
  fakevelmar::reset();
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Collect);
  fakevelmar::use_token_queue();
  auto before = fakevelmar::leaks();
  svctest::APIServerDouble api{kSecret};
  api.Set("/get_ntlm_negotiate_token", Answer::Sealed(Obj{{"negotiateToken", "N1"}, {"cookie", "C1"}}));
  api.Set("/get_ntlm_authenticate_token", Answer::Raw("refused", 500));
  auto log = std::make_shared<svctest::CapturingLogger>();
  utils::HTTPOptions o;
  o.ConnectTimeout = std::chrono::milliseconds(2000);
  o.RequestTimeout = std::chrono::seconds(30);
  std::vector<types::ProxyInfo> proxies{{"http", "proxy.local:3128", "", "", true}};
  auto pa = proxyutil::NewProxyAuth(kSecret, "tok", proxies, api.URL(), 9, log, o);

  ReadParams p;
  p.Host = "https://127.0.0.1:1";
  p.Session = {"refresh-secret", "session-1"};
  p.WorkloadType = 11;
  p.IOThreads = 2;
  p.BlockingThreads = 3;
  p.IPCChannelCap = 200;
  p.JobID = 9;
  p.Logger = NewStdoutLogger();
  p.ServiceLogger = log;
  p.Proxy.Proxies = {{"http", "proxy.local:3128", "", "", true}};
  p.Proxy.ntlmAuthInt = pa;
  p.Proxy.kerbAuthInt = pa;
  auto r = NewRead(p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  fakevelmar::push_token_request({"NTLMNegotiate", "", "", "proxy.local:3128"});
  fakevelmar::push_token_request({"NTLMChallenge", "CH", "C1", "proxy.local:3128"});
  for (int i = 0; i < 6000 && fakevelmar::token_answers().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto got = fakevelmar::token_answers();
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, fakevelmar::TokenAnswer> byType;
  for (const auto& a : got) byType[a.type] = a;
  EXPECT_EQ(byType["NTLMNegotiate"].response, "N1");
  EXPECT_EQ(byType["NTLMNegotiate"].cookie, "C1");
  EXPECT_EQ(byType["NTLMChallenge"].response, "");
  (*r)->Close();
  EXPECT_EQ(fakevelmar::journal_of("free_proxy_auth_handler").size(), 1u);
  EXPECT_THAT(fakevelmar::reports(), ::testing::IsEmpty());
  EXPECT_EQ(fakevelmar::leaks(), before);
  fakevelmar::on_misuse(fakevelmar::OnMisuse::Abort);
}

}  // namespace
}  // namespace lumarc
