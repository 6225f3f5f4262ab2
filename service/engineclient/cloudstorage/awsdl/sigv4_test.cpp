#include "awsdl/sigv4.h"

#include <gtest/gtest.h>

namespace awsdl {
namespace {

constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Published example vectors: the SigV4 test suite's get-vanilla cases and
// the S3 documentation's header-signing examples.
TEST(SigV4, PublishedVectors) {
  const Credentials suite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  const Credentials s3doc{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};
  struct Case {
    const char* name;
    SignRequest req;
    Credentials cred;
    const char* authorization;
  } cases[] = {
      {"get-vanilla",
       {"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty,
        "20150830T123600Z", "us-east-1", "service"},
       suite,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
        {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmpty, "20150830T123600Z",
        "us-east-1", "service"},
       suite,
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
       "SignedHeaders=host;x-amz-date, Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"s3-get-object",
       {"GET", "/test.txt", {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmpty},
         {"x-amz-date", "20130524T000000Z"}},
        kEmpty, "20130524T000000Z", "us-east-1", "s3"},
       s3doc,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
       "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"s3-put-object",
       {"PUT", "/" + URIEncode("test$file.text", false), {},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", SHA256Hex("Welcome to Amazon S3.")}},
        SHA256Hex("Welcome to Amazon S3."), "20130524T000000Z", "us-east-1", "s3"},
       s3doc,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
       "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"s3-list-objects",
       {"GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmpty},
         {"x-amz-date", "20130524T000000Z"}},
        kEmpty, "20130524T000000Z", "us-east-1", "s3"},
       s3doc,
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sign(c.req, c.cred), c.authorization) << c.name;
}

TEST(SigV4, Encoding) {
  EXPECT_EQ(URIEncode("a b/c~d*é", false), "a%20b/c~d%2A%C3%A9");
  EXPECT_EQ(URIEncode("a/b", true), "a%2Fb");
  EXPECT_EQ(CanonicalQuery({{"prefix", "p/x y"}, {"encoding-type", "url"}, {"delete", ""}}),
            "delete=&encoding-type=url&prefix=p%2Fx%20y");
}

}  // namespace
}  // namespace awsdl
