#include "halvo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "paths.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Line {
  std::string level;
  FilterLog::Items items;

  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : items) {
      if (k == key) return v;
    }
    return "<absent>";
  }
};

class RecordingLog : public FilterLog {
 public:
  void Debug(const Items& items) override { Add("debug", items); }
  void Info(const Items& items) override { Add("info", items); }
  void Error(const Items& items) override { Add("error", items); }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The last line whose "message" is message, or a line with level "none".
  Line Find(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->Get("message") == message) return *it;
    }
    return Line{"none", {}};
  }

 private:
  void Add(const char* level, const Items& items) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(Line{level, items});
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

const FilterAttrs kNoAttrs{};

struct Built {
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::unique_ptr<filter::Filter> filter;
};

Built Build(const FilterRule& rule, const std::string& source = "/src",
            const std::vector<std::string>& network = {}, Clock clock = nullptr) {
  Built b;
  auto r = NewFilterWithClock(b.log, source, network, rule, std::move(clock));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (r.ok()) b.filter = std::move(r).value();
  return b;
}

std::string BuildError(const FilterRule& rule, const std::string& source = "/src",
                       const std::vector<std::string>& network = {}) {
  auto r = NewFilter(std::make_shared<RecordingLog>(), source, network, rule);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().Text();
}

// A clock that moves five seconds on at every reading: any expression that
// exhausts its first match budget is past its deadline, whatever the real time.
Clock JumpingClock() {
  auto ticks = std::make_shared<std::atomic<long>>(0);
  return [ticks] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(5 * ticks->fetch_add(1)));
  };
}

struct Ask {
  const char* path;
  ObjType type;
  bool allowed;
};

void ExpectAnswers(const filter::Filter& f, std::initializer_list<Ask> asks) {
  for (const auto& a : asks) {
    EXPECT_EQ(f.IsPathAllowed(a.path, a.type, kNoAttrs), a.allowed)
        << a.path << " (type " << int(a.type) << ")";
  }
}

TEST(Paths, CleanJoinDirPrepare) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a//b/./c/../"), "/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  EXPECT_EQ(CleanPath("../a/.."), "..");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(JoinPath("/src", "a/b"), "/src/a/b");
  EXPECT_EQ(JoinPath("/src/", "/a/"), "/src/a");
  EXPECT_EQ(DirPath("/a/b"), "/a");
  EXPECT_EQ(DirPath("/a"), "/");
  EXPECT_EQ(PrepareText("Library/Caches/"), "/Library/Caches/");
  EXPECT_EQ(PrepareText("//Library/Caches"), "/Library/Caches/");
  EXPECT_EQ(PrepareText(""), "//");
  EXPECT_EQ(PrepareText("/"), "//");
}

TEST(ExtensionExpression, RewritesTypeText) {
  EXPECT_EQ(ExtensionExpression("*.txt"), "(?i)(^.*\\.txt$)");
  EXPECT_EQ(ExtensionExpression("  txt \t"), "(?i)(^txt$)");
  EXPECT_EQ(ExtensionExpression("a.b*c"), "(?i)(^a\\.b.*c$)");
}

TEST(ContentFilter, RootPathsPassEveryPathOnlyRule) {
  FilterRule rule;
  rule.PathSelection = {"-/"};
  rule.ExcludeFolders = {"/"};
  rule.GlobalExcludeFolders = {"/"};
  rule.GlobalRegex = {".*"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  for (const char* p : {".", "/", ""}) EXPECT_TRUE(b.filter->IsPathStringAllowed(p)) << p;
  EXPECT_FALSE(b.filter->IsPathStringAllowed("a"));
}

TEST(ContentFilter, ExcludeFolderMatchesWholeComponentsCaseSensitively) {
  FilterRule rule;
  rule.ExcludeFolders = {"tmp"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"tmp", kFolder, false},
                            {"a/tmp", kFolder, false},
                            {"a/tmp/b", kRegularFile, false},
                            {"a/tmpx", kFolder, true},
                            {"a/TMP", kFolder, true},
                            {"atmp/b", kRegularFile, true}});
  Line l = b.log->Find("Following path got filtered against folder exclude");
  EXPECT_EQ(l.level, "debug");
  EXPECT_EQ(l.Get("path"), "a/tmp/b");
}

TEST(ContentFilter, IncludeFolders) {
  FilterRule rule;
  rule.IncludeFolders = {"Documents"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a.txt", kRegularFile, false},  // parent prepares to "//"
                            {"Documents/a.txt", kRegularFile, true},
                            {"x/Documents/y/a.txt", kRegularFile, true},
                            {"Music/a.txt", kRegularFile, false},
                            {"Music", kFolder, true},  // folders pass include folders
                            {"Documents", kRegularFile, false}});
  EXPECT_TRUE(b.filter->CheckIncludeFolder("Documents"));
  EXPECT_TRUE(b.filter->CheckIncludeFolder("x/Documents/y"));
  EXPECT_FALSE(b.filter->CheckIncludeFolder("Music"));

  rule.IncludeFolders = {"Documents", "/"};
  auto root = Build(rule);
  ASSERT_NE(root.filter, nullptr);
  EXPECT_TRUE(root.filter->IsPathAllowed("a.txt", kRegularFile, kNoAttrs));

  auto none = Build(FilterRule{});
  ASSERT_NE(none.filter, nullptr);
  EXPECT_TRUE(none.filter->CheckIncludeFolder("anything"));
}

TEST(ContentFilter, ExtensionTypesIgnoreCaseAndMatchWholeNames) {
  FilterRule rule;
  rule.IncludeTypes = {"*.txt", "txt"};
  rule.ExcludeTypes = {"secret*"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a.txt", kRegularFile, true},
                            {"d/B.TXT", kRegularFile, true},
                            {"a.txt.bak", kRegularFile, false},
                            {"txt", kRegularFile, true},
                            {"atxt", kRegularFile, false},
                            {"d/secret.txt", kRegularFile, false},
                            {"d/SECRET.txt", kRegularFile, false},
                            {"d.bak", kFolder, true}});  // folders skip extension rules
  EXPECT_EQ(b.log->Find("Following extension got filtered").Get("path"), "d/SECRET.txt");

  FilterRule only;
  only.IncludeTypes = {"txt"};
  auto exact = Build(only);
  ASSERT_NE(exact.filter, nullptr);
  EXPECT_FALSE(exact.filter->IsPathAllowed("a.txt", kRegularFile, kNoAttrs));
  EXPECT_TRUE(exact.filter->IsPathAllowed("TXT", kRegularFile, kNoAttrs));
}

TEST(ContentFilter, GlobalExcludeTypesApplyToEveryNonFolder) {
  FilterRule rule;
  rule.GlobalExcludeTypes = {"*.tmp"};
  rule.MimeTypes = {"text/plain", ""};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  FilterAttrs text{false, "text/plain"};
  FilterAttrs image{false, "image/png"};
  EXPECT_FALSE(b.filter->IsPathAllowed("a/x.TMP", kRegularFile, text));
  EXPECT_EQ(b.log->Find("Following path got filtered against globally excluded ext").Get("path"),
            "a/x.TMP");
  EXPECT_TRUE(b.filter->IsPathAllowed("a/x.txt", kRegularFile, text));
  EXPECT_FALSE(b.filter->IsPathAllowed("a/x.png", kRegularFile, image));
  Line l = b.log->Find("Following path got filtered against include MIME types");
  EXPECT_EQ(l.Get("MIME"), "image/png");
  EXPECT_EQ(l.Get("path"), "a/x.png");
  EXPECT_TRUE(b.filter->IsPathAllowed("a.tmp", kFolder, image));
}

TEST(ContentFilter, ConstructionErrors) {
  struct Case {
    const char* name;
    FilterRule rule;
    std::vector<std::string> network;
    std::string prefix;
  };
  FilterRule badInclude, badExclude, badGlobal, mimeAndTypes, mimeAndExclude, tree, network;
  badInclude.IncludeTypes = {"*.txt", "(a"};
  badExclude.ExcludeTypes = {"[z-a]"};
  badGlobal.GlobalExcludeTypes = {"a{2,1}"};
  mimeAndTypes.MimeTypes = {"text/plain"};
  mimeAndTypes.IncludeTypes = {"*.txt"};
  mimeAndExclude.MimeTypes = {"text/plain"};
  mimeAndExclude.ExcludeTypes = {"*.txt"};
  tree.PathSelection = {"+/", "+a/b", "-a"};
  network.NetworkPathExclusion = true;
  const Case cases[] = {
      {"include", badInclude, {}, "error building include ext types filter: error parsing regexp: "},
      {"exclude", badExclude, {}, "error building exclude ext types filter: error parsing regexp: "},
      {"global", badGlobal, {}, "error building global exclude ext types filter: error parsing regexp: "},
      {"mime+include", mimeAndTypes, {},
       "includeTypes/excludeTypes and mimeTypes can't be applied together, expecting either "
       "IncludeTypes/ExcludeTypes or MimeTypes"},
      {"mime+exclude", mimeAndExclude, {},
       "includeTypes/excludeTypes and mimeTypes can't be applied together"},
      {"tree", tree, {}, "error building path selection filter: Inconsistent path filter definition"},
      {"not absolute", network, {"Volumes/Share"},
       "error building network path exclusion filter: network path 'Volumes/Share' is not absolute path"},
      {"source", network, {"/src/./"},
       "error building network path exclusion filter: network path '/src' is fset source path"},
      {"exclusion off", FilterRule{}, {"/Volumes/Share"},
       "non empty network paths to exclude provided when exclusion is false in content rule"},
  };
  for (const auto& c : cases) {
    std::string text = BuildError(c.rule, "/src", c.network);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
  }

  auto r = NewFilter(nullptr, "/src", {}, FilterRule{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "logger cannot be nil");
}

TEST(ContentFilter, InvalidGlobalExpressionIsLoggedAndLeftOut) {
  FilterRule rule;
  rule.GlobalRegex = {"(unclosed", "\\.bak$"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  Line l = b.log->Find("Invalid regular expression configured");
  EXPECT_EQ(l.level, "error");
  EXPECT_EQ(l.Get("globalRegex"), "(unclosed");
  EXPECT_NE(l.Get("Error").find("error parsing regexp"), std::string::npos);
  EXPECT_FALSE(b.filter->IsPathStringAllowed("a/x.bak"));
  EXPECT_TRUE(b.filter->IsPathStringAllowed("a/(unclosed"));

  Line info = b.log->Find("NewFilter");
  EXPECT_EQ(info.level, "info");
  EXPECT_EQ(info.Get("fsetSourcePath"), "/src");
  EXPECT_NE(info.Get("rule").find("GlobalRegex:[(unclosed \\.bak$]"), std::string::npos);
  EXPECT_EQ(info.Get("networkPathsToExclude"), "[]");
}

TEST(ContentFilter, GlobalRulesUseFullOrRelativePath) {
  FilterRule rule;
  rule.GlobalRegex = {"^/src/private"};
  rule.GlobalExcludeFolders = {"src/cache"};
  rule.OnlineMailExcludes = {"src/mail"};
  auto full = Build(rule);
  ASSERT_NE(full.filter, nullptr);
  EXPECT_FALSE(full.filter->IsPathStringAllowed("private/x"));
  EXPECT_EQ(full.log->Find("Following path got filtered against global regex").Get("path"),
            "/src/private/x");
  EXPECT_FALSE(full.filter->IsPathStringAllowed("cache/x"));
  EXPECT_FALSE(full.filter->IsPathStringAllowed("mail"));

  rule.RelativePathExclusion = true;
  auto rel = Build(rule);
  ASSERT_NE(rel.filter, nullptr);
  EXPECT_TRUE(rel.filter->IsPathStringAllowed("private/x"));
  EXPECT_TRUE(rel.filter->IsPathStringAllowed("cache/x"));
  EXPECT_FALSE(rel.filter->IsPathStringAllowed("mail"));  // always the full path
  EXPECT_EQ(rel.log->Find("Following path got filtered against online mail exclude").Get("path"),
            "/src/mail");
}

TEST(ContentFilter, RunawayGlobalExpressionTimesOutAsNoMatch) {
  FilterRule rule;
  rule.GlobalRegex = {"(a+)+$", "never"};
  auto b = Build(rule, "/src", {}, JumpingClock());
  ASSERT_NE(b.filter, nullptr);
  const std::string path = std::string(48, 'a') + "!";
  EXPECT_TRUE(b.filter->IsPathStringAllowed(path));
  Line l = b.log->Find("Timeout err while matching regex");
  EXPECT_EQ(l.level, "debug");
  EXPECT_EQ(l.Get("Regex"), "(a+)+$");
  EXPECT_EQ(l.Get("Path"), "/src/" + path);
  EXPECT_EQ(l.Get("Error"), "match timeout after 10s");
  EXPECT_FALSE(b.filter->IsPathStringAllowed("aaaa"));  // an ordinary match still counts
}

TEST(ContentFilter, RunawayExtensionExpressionTimesOutAsNoMatch) {
  FilterRule include;
  include.IncludeTypes = {"(a+)+"};
  auto b = Build(include, "/src", {}, JumpingClock());
  ASSERT_NE(b.filter, nullptr);
  const std::string name = std::string(48, 'a') + "!";
  EXPECT_FALSE(b.filter->IsPathAllowed(name, kRegularFile, kNoAttrs));  // no include matched
  EXPECT_EQ(b.log->Find("Timeout err while matching regex").Get("Error"), "match timeout after 2s");

  FilterRule exclude;
  exclude.ExcludeTypes = {"(a+)+"};
  auto e = Build(exclude, "/src", {}, JumpingClock());
  ASSERT_NE(e.filter, nullptr);
  EXPECT_TRUE(e.filter->IsPathAllowed(name, kRegularFile, kNoAttrs));  // no exclude matched
  EXPECT_FALSE(e.filter->IsPathAllowed("AAA", kRegularFile, kNoAttrs));
}

TEST(ContentFilter, PathSelectionIncludeUnderExclude) {
  FilterRule rule;
  rule.PathSelection = {"-/", "+Users/u/Documents"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"Users", kFolder, true},
                            {"Users/u", kFolder, true},
                            {"Users/v", kFolder, false},
                            {"Users/u/Music", kFolder, false},
                            {"Users/u/Documents/a.txt", kRegularFile, true},
                            {"users/u/Documents/a.txt", kRegularFile, false}});
  EXPECT_EQ(b.log->Find("Following path got filtered against path selection filter").Get("path"),
            "users/u/Documents/a.txt");
}

TEST(ContentFilter, PathSelectionExcludeUnderInclude) {
  FilterRule rule;
  rule.PathSelection = {"+/", "-a", "+a/b"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a/x", kRegularFile, false},
                            {"a/b", kFolder, true},
                            {"a/b/c.txt", kRegularFile, true},
                            {"z.txt", kRegularFile, true}});
  auto all = Build(FilterRule{});
  ASSERT_NE(all.filter, nullptr);
  EXPECT_TRUE(all.filter->IsPathStringAllowed("any/path/at/all"));
}

TEST(ContentFilter, OnDemandEntriesAreRefusedEvenAsFolders) {
  auto b = Build(FilterRule{});
  ASSERT_NE(b.filter, nullptr);
  FilterAttrs onDemand{true, ""};
  EXPECT_FALSE(b.filter->IsPathAllowed("Cloud", kFolder, onDemand));
  Line l = b.log->Find("Following path got filtered against OneDrive On-Demand check");
  EXPECT_EQ(l.Get("objectType"), "Folder");
  EXPECT_EQ(l.Get("path"), "Cloud");
  EXPECT_TRUE(b.filter->IsPathAllowed("Cloud", kFolder, kNoAttrs));
}

class NetworkPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("halvo-net-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "src" / "Share");  // a source folder named like the share
    fs::create_directories(root_ / "Volumes" / "Share" / "docs");
    fs::create_directories(root_ / "Volumes" / "Other");
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::string Src() const { return (root_ / "src").string(); }
  std::string Share() const { return (root_ / "Volumes" / "Share").string(); }

  fs::path root_;
};

TEST_F(NetworkPaths, ShareAndEverythingBelowIsRefused) {
  FilterRule rule;
  rule.NetworkPathExclusion = true;
  for (const std::string& given : {Share(), Share() + "/"}) {
    // The source itself lies under root_; treat root_/Volumes/Share as a mount seen from it.
    auto b = Build(rule, root_.string(), {given, ""});
    ASSERT_NE(b.filter, nullptr);
    ExpectAnswers(*b.filter, {{"Volumes/Share", kFolder, false},
                              {"Volumes/Share/docs", kFolder, false},
                              {"Volumes/Share/docs/a.txt", kRegularFile, false},
                              {"Volumes/Other", kFolder, true},
                              {"Volumes/ShareX", kFolder, true},
                              {"src/Share", kFolder, true}});
    EXPECT_EQ(b.log->Find("Following path got filtered against network path exclude").Get("path"),
              Share() + "/docs/a.txt");
  }
}

TEST_F(NetworkPaths, LinkIntoShareIsRefusedOtherLinksAreNot) {
  fs::create_directory_symlink(root_ / "Volumes" / "Share" / "docs", root_ / "src" / "toShare");
  fs::create_directory_symlink(root_ / "Volumes" / "Other", root_ / "src" / "toOther");
  fs::create_symlink(root_ / "Volumes" / "gone", root_ / "src" / "dangling");
  FilterRule rule;
  rule.NetworkPathExclusion = true;
  auto b = Build(rule, Src(), {Share()});
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"toShare", kSoftLinkFolder, false},
                            {"toOther", kSoftLinkFolder, true},
                            {"toShare", kUnknownObj, true},  // only links are resolved
                            {"dangling", kSoftLinkFile, true}});
  EXPECT_TRUE(b.filter->IsPathStringAllowed("toShare"));
  Line l = b.log->Find("Failed to get resolved path");
  EXPECT_EQ(l.level, "error");
  EXPECT_EQ(l.Get("path"), Src() + "/dangling");
}

TEST_F(NetworkPaths, UnresolvableForLackOfPermissionIsRefused) {
  fs::create_directories(root_ / "locked" / "inner");
  fs::create_directory_symlink(root_ / "locked" / "inner", root_ / "src" / "toLocked");
  fs::permissions(root_ / "locked", fs::perms::none);
  FilterRule rule;
  rule.NetworkPathExclusion = true;
  // Root reads any folder: the question is asked in a child that gives up root first.
  auto ask = [&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    auto b = Build(rule, Src(), {Share()});
    if (b.filter == nullptr) std::_Exit(4);
    if (b.filter->IsPathAllowed("toLocked", kSoftLinkFolder, kNoAttrs)) std::_Exit(5);
    if (b.log->Find("Access denied error for symlink with getting resolved path").level !=
        "error") {
      std::_Exit(6);
    }
    std::_Exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ask(), ::testing::ExitedWithCode(0), "");
}

TEST(ContentFilter, SharedByManyThreads) {
  FilterRule rule;
  rule.ExcludeTypes = {"*.tmp"};
  rule.GlobalRegex = {"/cache/"};
  rule.ExcludeFolders = {"build"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const int k = (i + t) % 4;
        const std::string p = k == 0   ? "a/x.tmp"
                              : k == 1 ? "a/cache/x"
                              : k == 2 ? "build/x.c"
                                       : "a/b/x.c";
        if (b.filter->IsPathAllowed(p, kRegularFile, kNoAttrs) != (k == 3)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halvo
