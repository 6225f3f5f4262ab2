#include "metaio/case_sensitive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

// A case-insensitive disk: look-ups ignore letter case, listings give the
// names as stored.
class FoldingMeta : public metaio::MetaIOHandler, public metaio::LegacyMetaCDComparator {
 public:
  std::map<std::string, std::vector<std::string>> tree{{".", {"Docs", "top.txt", "Broken", "Other"}},
                                                       {"Docs", {"a.txt", "Sub"}},
                                                       {"Docs/Sub", {"deep.bin"}},
                                                       {"Other", {"z"}}};
  std::atomic<int> listings{0};
  kit::Result<std::vector<types::DirEntry>> ListDir(const std::string& rel) override {
    ++listings;
    auto it = tree.find(rel);
    if (it == tree.end()) return kit::New("no folder " + rel);
    std::vector<types::DirEntry> out;
    for (const auto& n : it->second) {
      types::DirEntry e;
      e.Name = n;
      out.push_back(e);
    }
    return out;
  }
  fs::Ret<types::DirEntry> LookupPath(const std::string& rel, bool) override {
    types::DirEntry e;
    e.Name = rel;
    return {e, {}};  // found whatever the case
  }
  kit::Error SetWalkType(types::WalkType) override { return {}; }
  types::ChType CompareMetaCD(const std::string&, const kit::Bytes&, const kit::Bytes&) override {
    return types::ChType::NoChange;
  }
};

int64_t CodeOf(const kit::Error& e) {
  const auto* c = kit::As<types::ErrorCode>(e);
  return c != nullptr ? c->Code() : 0;
}

TEST(CaseSensitiveMetaIOTest, ExactSpellingAndCache) {
  auto inner = std::make_shared<FoldingMeta>();
  auto cs = metaio::NewCaseSensitiveMetaIO(inner);
  auto bad = cs->LookupPath("docs/a.txt", true);
  EXPECT_EQ(CodeOf(bad.err), 300001);
  EXPECT_FALSE(cs->LookupPath("Docs/a.txt", true).err);
  EXPECT_EQ(CodeOf(cs->LookupPath("Docs/A.TXT", true).err), 300001);
  const int lists = inner->listings;
  EXPECT_FALSE(cs->LookupPath(".", true).err);
  EXPECT_FALSE(cs->LookupPath("./", true).err);
  EXPECT_EQ(inner->listings, lists);  // the set's folder needs no listing
  // Same folders again: served from the cache.
  EXPECT_FALSE(cs->LookupPath("Docs/Sub/deep.bin", true).err);
  EXPECT_EQ(inner->listings, lists + 1);  // only Docs/Sub was new
  EXPECT_FALSE(cs->LookupPath("Docs/Sub/deep.bin", true).err);
  EXPECT_EQ(inner->listings, lists + 1);
  EXPECT_EQ(cs->GetCacheStats(), 3);
  // A file of the set's folder reuses the listing at depth 0.
  EXPECT_FALSE(cs->LookupPath("top.txt", true).err);
  EXPECT_EQ(inner->listings, lists + 1);
  EXPECT_EQ(cs->GetCacheStats(), 3);
  // Another folder at depth 1 replaces Docs and drops the listing below it.
  EXPECT_FALSE(cs->LookupPath("Other/z", true).err);
  EXPECT_EQ(inner->listings, lists + 2);
  EXPECT_EQ(cs->GetCacheStats(), 2);
  EXPECT_FALSE(cs->LookupPath("Docs/Sub/deep.bin", true).err);
  EXPECT_EQ(inner->listings, lists + 4);
  cs->ClearCache();
  EXPECT_EQ(cs->GetCacheStats(), 0);
  // A listing that fails skips the check; the wrapped look-up answers.
  EXPECT_FALSE(cs->LookupPath("Broken/x", true).err);
  EXPECT_EQ(cs->CompareMetaCD("x", {}, {}), types::ChType::NoChange);
}

TEST(CaseSensitiveMetaIOTest, ConcurrentLookups) {
  auto inner = std::make_shared<FoldingMeta>();
  auto cs = metaio::NewCaseSensitiveMetaIO(inner);
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool good = (i + t) % 2 == 0;
        auto r = cs->LookupPath(good ? "Docs/Sub/deep.bin" : "top.txt", true);
        if (r.err) ++wrong;
        if (CodeOf(cs->LookupPath("docs/sub", true).err) != 300001) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
