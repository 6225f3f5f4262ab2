// Digests against values computed with Python's hashlib.
#include "infra/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace infra::digest {
namespace {

std::string hex(const std::vector<uint8_t>& v) {
  std::string s;
  char b[3];
  for (uint8_t c : v) {
    std::snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

// 1 MiB of (i*7+3) mod 256.
std::vector<uint8_t> pattern() {
  std::vector<uint8_t> v(1 << 20);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

struct Fixture {
  const char* what;
  std::vector<uint8_t> data;
  const char* sha1;
  const char* sha256;
};

TEST(Digest, OneShotAndSplitFeedMatchHashlib) {
  const std::string abc = "abc";
  const Fixture cases[] = {
      {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", {abc.begin(), abc.end()}, "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"1 MiB pattern", pattern(), "9d4a07b141606cf1c54373230e895e684c654460",
       "172c15dc2e12b50e523d8e657cbe7fbb11c1053252bbf1e1431077d57d8128fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(digest(Algo::Sha1, c.data.data(), c.data.size())), c.sha1);
    EXPECT_EQ(hex(digest(Algo::Sha256, c.data.data(), c.data.size())), c.sha256);
    for (Algo a : {Algo::Sha1, Algo::Sha256}) {
      // Fed in three uneven parts, with a copy taken half-way that goes on by itself.
      Stream s(a);
      const size_t n = c.data.size(), third = n / 3, half = n / 2;
      s.update(c.data.data(), third);
      Stream copy = s;
      s.update(c.data.data() + third, half - third);
      s.update(c.data.data() + half, n - half);
      copy.update(c.data.data() + third, n - third);
      const auto want = a == Algo::Sha1 ? c.sha1 : c.sha256;
      EXPECT_EQ(hex(s.finish()), want);
      EXPECT_EQ(hex(s.finish()), want) << "finish leaves the state as it was";
      EXPECT_EQ(hex(copy.finish()), want);
    }
  }
}

TEST(Digest, NullDataIsEmpty) {
  EXPECT_EQ(hex(digest(Algo::Sha1, nullptr, 100)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Stream s(Algo::Sha256);
  s.update(nullptr, 100);
  EXPECT_EQ(hex(s.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, ChoiceByName) {
  struct Case {
    std::optional<std::string_view> name;
    size_t len;
  };
  const Case cases[] = {{"SHA-256", 32}, {"sha-256", 20}, {"SHA256", 20}, {std::nullopt, 20}, {"SHA-1", 20}, {"", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? std::string(*c.name) : "<none>");
    Algo a = algo_or_sha1(c.name);
    EXPECT_EQ(digest_len(a), c.len);
    EXPECT_EQ(digest(a, "x", 1).size(), c.len);
  }
}

}  // namespace
}  // namespace infra::digest
