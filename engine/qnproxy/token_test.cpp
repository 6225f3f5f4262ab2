#include "qnproxy/token.h"

#include <gtest/gtest.h>

#include "infra/test_util.h"

namespace qnproxy {
namespace {

namespace asio = boost::asio;
using infra::testing::block_on;
using Result = infra::Expected<ProxyAuthTokenRsp, TokenRequestError>;

TEST(TokenBridge, AccessorsPerKind) {
  const struct {
    Tokentype t;
    const char* name;
    const char* challenge;
    const char* cookie;
  } rows[] = {
      {Tokentype::ntlm_negotiate(), "NTLMNegotiate", "", ""},
      {Tokentype::ntlm_challenge("ck1", "TlRMTVNTUAACAAAA"), "NTLMChallenge", "TlRMTVNTUAACAAAA", "ck1"},
      {Tokentype::krb_negotiate(), "KRBNegotiate", "", ""},
      {Tokentype::krb_challenge("ck2", "oYG2MIGz"), "KRBChallenge", "oYG2MIGz", "ck2"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto [req, rx] = ProxyAuthToken::make(r.t, "proxy.example:1080");
    EXPECT_EQ(req.get_tokentype(), r.name);
    EXPECT_EQ(r.t.to_string(), r.name);
    EXPECT_EQ(req.get_challenge(), r.challenge);
    EXPECT_EQ(req.get_cookie(), r.cookie);
    EXPECT_EQ(req.get_address(), "proxy.example:1080");
  }
}

TEST(TokenBridge, AnswersReachTheirOwnRequesterInAnyOrder) {
  auto rt = infra::testing::test_runtime();
  auto [tx, rx] = token_channel();
  auto first = rt.spawn(request_token(tx, Tokentype::ntlm_negotiate(), "p1:3128"));
  auto second = rt.spawn(request_token(tx, Tokentype::krb_negotiate(), "p2:3128"));
  auto a = block_on(rt, rx.recv());
  auto b = block_on(rt, rx.recv());
  ASSERT_TRUE(a && b);
  if (a->get_address() != "p1:3128") std::swap(a, b);
  EXPECT_EQ(a->get_tokentype(), "NTLMNegotiate");
  // Answer the second request first.
  b->send_back_token_and_cookie("cookie-2", "token-2", "gss-2");
  a->send_back_token_and_cookie("cookie-1", "token-1", "");
  auto r1 = block_on(rt, first.join());
  auto r2 = block_on(rt, second.join());
  ASSERT_TRUE(r1 && r2);
  ASSERT_TRUE(*r1 && *r2);
  EXPECT_EQ((**r1).cookie, "cookie-1");
  EXPECT_EQ((**r1).response_token, "token-1");
  EXPECT_EQ((**r2).cookie, "cookie-2");
  EXPECT_EQ((**r2).response_token, "token-2");
  EXPECT_EQ((**r2).gssapi_token, "gss-2");
}

TEST(TokenBridge, DroppedRequestsAndAVanishedReceiverFailTheRequesters) {
  auto rt = infra::testing::test_runtime();
  {
    auto [tx, rx] = token_channel();
    auto waiting = rt.spawn(request_token(tx, Tokentype::ntlm_negotiate(), "p:1"));
    auto req = block_on(rt, rx.recv());
    ASSERT_TRUE(req);
    req.reset();  // pulled, then dropped without an answer
    auto r = block_on(rt, waiting.join());
    ASSERT_TRUE(r);
    EXPECT_EQ((*r).error(), TokenRequestError::ReplyDropped);
  }
  {
    // Queued requests fail at once when the receiving half goes.
    auto [tx, rx] = token_channel();
    std::vector<infra::runtime::JoinHandle<Result>> hs;
    for (int i = 0; i < 3; ++i) hs.push_back(rt.spawn(request_token(tx, Tokentype::krb_negotiate(), "p:1")));
    infra::testing::eventually([&] { return rx.len() == 3; });
    { auto gone = std::move(rx); }
    for (auto& h : hs) {
      auto r = block_on(rt, h.join());
      ASSERT_TRUE(r);
      EXPECT_EQ((*r).error(), TokenRequestError::ReplyDropped);
    }
    // Later sends are refused.
    auto late = block_on(rt, request_token(tx, Tokentype::krb_negotiate(), "p:1"));
    EXPECT_EQ(late.error(), TokenRequestError::SendFailed);
  }
}

TEST(TokenBridge, TheHundredAndFirstSenderWaitsForRoom) {
  auto rt = infra::testing::test_runtime();
  auto [tx, rx] = token_channel();
  std::vector<infra::runtime::JoinHandle<Result>> hs;
  for (size_t i = 0; i < kTokenChannelCapacity; ++i)
    hs.push_back(rt.spawn(request_token(tx, Tokentype::ntlm_negotiate(), std::to_string(i))));
  infra::testing::eventually([&] { return rx.len() == kTokenChannelCapacity; });
  hs.push_back(rt.spawn(request_token(tx, Tokentype::ntlm_negotiate(), "extra")));
  // The extra request is not queued while the channel is full...
  EXPECT_EQ(rx.len(), kTokenChannelCapacity);
  EXPECT_EQ(tx.capacity(), 0u);
  // ...and gets in once a pull makes room; answer everything in queue order.
  std::vector<std::string> seen;
  for (size_t i = 0; i <= kTokenChannelCapacity; ++i) {
    auto req = block_on(rt, rx.recv());
    ASSERT_TRUE(req);
    seen.push_back(req->get_address());
    req->send_back_token_and_cookie("c", "t" + req->get_address(), "");
  }
  EXPECT_EQ(seen.back(), "extra");
  for (auto& h : hs) {
    auto r = block_on(rt, h.join());
    ASSERT_TRUE(r && *r);
  }
}

TEST(TokenBridge, ALateAnswerLogsOneWarn) {
  infra::testing::LogCapture cap("warn");
  auto rt = infra::testing::test_runtime();
  auto [tx, rx] = token_channel();
  auto h = rt.spawn(request_token(tx, Tokentype::ntlm_negotiate(), "p:1"));
  auto req = block_on(rt, rx.recv());
  ASSERT_TRUE(req);
  h.abort();  // the attempt is abandoned (connect time-out)
  (void)block_on(rt, h.join());
  req->send_back_token_and_cookie("c", "secret-token-u8", "");
  int warns = 0;
  for (const auto& l : cap.lines()) {
    if (l.find("WARN qnproxy: Issue sending the agent token to Client") != std::string::npos) ++warns;
    EXPECT_EQ(l.find("secret-token-u8"), std::string::npos);
  }
  EXPECT_EQ(warns, 1);
}

}  // namespace
}  // namespace qnproxy
