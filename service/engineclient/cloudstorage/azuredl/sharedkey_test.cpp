// Shared-key strings to sign worked out by hand from the service's rules, and
// their signatures checked against python3's hmac, which computes them
// independently of our code.
#include "azuredl/sharedkey.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "kit/base64.h"

namespace azuredl {
namespace {

const std::string kDate = "Tue, 15 Dec 2026 10:00:00 GMT";

struct Case {
  const char* what;
  SharedKeyRequest req;
  std::string want;
};

std::string PythonSignature(const std::string& keyB64, const std::string& sts) {
  std::string path = ::testing::TempDir() + "/sts-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << sts;
  std::string cmd = "/usr/bin/python3 -c 'import base64,hashlib,hmac,sys; "
                    "print(base64.b64encode(hmac.new(base64.b64decode(sys.argv[1]), open(sys.argv[2],\"rb\").read(), "
                    "hashlib.sha256).digest()).decode())' " + keyB64 + " " + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::remove(path.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(SharedKey, StringsToSignAndSignatures) {
  const Case cases[] = {
      {"block upload, path-style emulator URL: the account twice, query names sorted",
       {"PUT", "/devacct/box/dir/a%20b.bin", {{"comp", "block"}, {"blockid", "YmxrLTAwMDE="}},
        {{"x-ms-version", "2021-12-02"}, {"x-ms-date", kDate}, {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="}}, 11},
       "PUT\n\n\n11\nXrY7u+Ae7tCTyyK7j1rNww==\n\n\n\n\n\n\n\n"
       "x-ms-date:" + kDate + "\nx-ms-version:2021-12-02\n"
       "/devacct/devacct/box/dir/a%20b.bin\nblockid:YmxrLTAwMDE=\ncomp:block"},
      {"listing: query names lower-cased, x-ms- headers lower-cased, trimmed and sorted",
       {"GET", "/devacct/box", {{"restype", "container"}, {"comp", "list"}, {"Prefix", "p/dirty/"}, {"MARKER", "2!x"}},
        {{"x-ms-version", "2021-12-02"}, {"X-MS-Client-Request-Id", "  abc  "}, {"x-ms-date", kDate}}, 0},
       "GET\n\n\n\n\n\n\n\n\n\n\n\n"
       "x-ms-client-request-id:abc\nx-ms-date:" + kDate + "\nx-ms-version:2021-12-02\n"
       "/devacct/devacct/box\ncomp:list\nmarker:2!x\nprefix:p/dirty/\nrestype:container"},
      {"later range: If-Match in its slot, the range as an x-ms- header, production URL",
       {"GET", "/box/k", {}, {{"If-Match", "\"0x8D\""}, {"x-ms-range", "bytes=0-4194303"}, {"x-ms-date", kDate},
                               {"x-ms-version", "2021-12-02"}}, 0},
       "GET\n\n\n\n\n\n\n\n\"0x8D\"\n\n\n\n"
       "x-ms-date:" + kDate + "\nx-ms-range:bytes=0-4194303\nx-ms-version:2021-12-02\n/devacct/box/k"},
  };
  const std::string key = kit::Base64Encode("velmar-test-account-key-0123456789");
  for (const auto& c : cases) {
    std::string sts = StringToSign("devacct", c.req);
    EXPECT_EQ(sts, c.want) << c.what;
    auto sig = SignString(key, sts);
    ASSERT_TRUE(sig.ok()) << c.what;
    std::string py = PythonSignature(key, c.want);
    if (py.empty()) {
      ADD_FAILURE() << "python3 did not compute the reference signature";
      continue;
    }
    EXPECT_EQ(*sig, py) << c.what;
  }
}

TEST(SharedKey, BadKeyIsAnErrorThatDoesNotShowIt) {
  auto r = SignString("not base64 !!", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text().find("not base64 !!"), std::string::npos);
}

TEST(SharedKey, PercentEncoding) {
  EXPECT_EQ(PercentEncode("dir/a b+é~_.-", true), "dir/a%20b%2B%C3%A9~_.-");
  EXPECT_EQ(PercentEncode("https://storage.azure.com/", false), "https%3A%2F%2Fstorage.azure.com%2F");
}

}  // namespace
}  // namespace azuredl
