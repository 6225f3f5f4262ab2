#include "halvo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "kit/clock.h"
#include "paths.h"

namespace halvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Line {
  std::string level;
  std::vector<std::pair<std::string, std::string>> items;  // key, value as text

  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : items) {
      if (k == key) return v;
    }
    return "<absent>";
  }
};

class RecordingLog : public logger::Logger {
 public:
  void Close() override {}
  void Rotate() override {}
  void SetLogLevel(int) override {}
  void DebugAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("debug", items);
  }
  void InfoAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("info", items);
  }
  void WarnAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("warn", items);
  }
  void ErrorAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("error", items);
  }
  kit::Error LogAt(const logger::Site&, std::span<const logger::Value> items) override {
    Add("", items);
    return nullptr;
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
  void Add(const char* level, std::span<const logger::Value> items) {
    Line line{level, {}};
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      line.items.emplace_back(items[i].Text(), items[i + 1].Text());
    }
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

const types::ActiveAttr kNoAttrs{};

constexpr auto kFile = types::ObjType::RegularFile;
constexpr auto kDir = types::ObjType::Folder;

types::ActiveAttr WithMime(std::string mime) {
  types::ActiveAttr a;
  a.MIMEType = std::move(mime);
  return a;
}

struct Built {
  std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
  std::unique_ptr<filter::Filter> filter;
};

Built Build(const types::ContentRule& rule, const std::string& source = "/src",
            const std::vector<std::string>& network = {}) {
  Built b;
  auto r = NewFilter(b.log, source, network, rule);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  if (r.ok()) b.filter = std::move(r).value();
  return b;
}

std::string BuildError(const types::ContentRule& rule, const std::string& source = "/src",
                       const std::vector<std::string>& network = {}) {
  auto r = NewFilter(std::make_shared<RecordingLog>(), source, network, rule);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().Text();
}

// A service clock that moves five seconds on at every reading: any expression
// that exhausts its first match budget is past its deadline, whatever the real time.
class JumpingClock : public kit::Clock {
 public:
  kit::Time Now() override { return kit::Time(std::chrono::seconds(5 * ticks_.fetch_add(1))); }
  uint64_t Schedule(kit::Duration, std::function<void(kit::Time)>) override { return 0; }
  bool Cancel(uint64_t) override { return false; }

 private:
  std::atomic<long> ticks_{0};
};

// Installs a JumpingClock for one test.
class ClockGuard {
 public:
  ClockGuard() : previous_(kit::SetClock(std::make_shared<JumpingClock>())) {}
  ~ClockGuard() { kit::SetClock(previous_); }
  ClockGuard(const ClockGuard&) = delete;
  ClockGuard& operator=(const ClockGuard&) = delete;

 private:
  std::shared_ptr<kit::Clock> previous_;
};

struct Ask {
  const char* path;
  types::ObjType type;
  bool allowed;
};

void ExpectAnswers(const filter::Filter& f, std::initializer_list<Ask> asks) {
  for (const auto& a : asks) {
    EXPECT_EQ(f.IsPathAllowed(a.path, a.type, kNoAttrs), a.allowed)
        << a.path << " (" << types::String(a.type) << ")";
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
  types::ContentRule rule;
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
  types::ContentRule rule;
  rule.ExcludeFolders = {"tmp"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"tmp", kDir, false},
                            {"a/tmp", kDir, false},
                            {"a/tmp/b", kFile, false},
                            {"a/tmpx", kDir, true},
                            {"a/TMP", kDir, true},
                            {"atmp/b", kFile, true}});
  Line l = b.log->Find("Following path got filtered against folder exclude");
  EXPECT_EQ(l.level, "debug");
  EXPECT_EQ(l.Get("path"), "a/tmp/b");
}

TEST(ContentFilter, IncludeFolders) {
  types::ContentRule rule;
  rule.IncludeFolders = {"Documents"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a.txt", kFile, false},  // parent prepares to "//"
                            {"Documents/a.txt", kFile, true},
                            {"x/Documents/y/a.txt", kFile, true},
                            {"Music/a.txt", kFile, false},
                            {"Music", kDir, true},  // folders pass include folders
                            {"Documents", kFile, false}});
  EXPECT_TRUE(b.filter->CheckIncludeFolder("Documents"));
  EXPECT_TRUE(b.filter->CheckIncludeFolder("x/Documents/y"));
  EXPECT_FALSE(b.filter->CheckIncludeFolder("Music"));

  rule.IncludeFolders = {"Documents", "/"};
  auto root = Build(rule);
  ASSERT_NE(root.filter, nullptr);
  EXPECT_TRUE(root.filter->IsPathAllowed("a.txt", kFile, kNoAttrs));

  auto none = Build(types::ContentRule{});
  ASSERT_NE(none.filter, nullptr);
  EXPECT_TRUE(none.filter->CheckIncludeFolder("anything"));
}

TEST(ContentFilter, ExtensionTypesIgnoreCaseAndMatchWholeNames) {
  types::ContentRule rule;
  rule.IncludeTypes = {"*.txt", "txt"};
  rule.ExcludeTypes = {"secret*"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a.txt", kFile, true},
                            {"d/B.TXT", kFile, true},
                            {"a.txt.bak", kFile, false},
                            {"txt", kFile, true},
                            {"atxt", kFile, false},
                            {"d/secret.txt", kFile, false},
                            {"d/SECRET.txt", kFile, false},
                            {"d.bak", kDir, true}});  // folders skip extension rules
  EXPECT_EQ(b.log->Find("Following extension got filtered").Get("path"), "d/SECRET.txt");

  types::ContentRule only;
  only.IncludeTypes = {"txt"};
  auto exact = Build(only);
  ASSERT_NE(exact.filter, nullptr);
  EXPECT_FALSE(exact.filter->IsPathAllowed("a.txt", kFile, kNoAttrs));
  EXPECT_TRUE(exact.filter->IsPathAllowed("TXT", kFile, kNoAttrs));
}

TEST(ContentFilter, GlobalExcludeTypesApplyToEveryNonFolder) {
  types::ContentRule rule;
  rule.GlobalExcludeTypes = {"*.tmp"};
  rule.MimeTypes = {"text/plain", ""};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  const types::ActiveAttr text = WithMime("text/plain");
  const types::ActiveAttr image = WithMime("image/png");
  EXPECT_FALSE(b.filter->IsPathAllowed("a/x.TMP", kFile, text));
  EXPECT_EQ(b.log->Find("Following path got filtered against globally excluded ext").Get("path"),
            "a/x.TMP");
  EXPECT_TRUE(b.filter->IsPathAllowed("a/x.txt", kFile, text));
  EXPECT_FALSE(b.filter->IsPathAllowed("a/x.png", kFile, image));
  Line l = b.log->Find("Following path got filtered against include MIME types");
  EXPECT_EQ(l.Get("MIME"), "image/png");
  EXPECT_EQ(l.Get("path"), "a/x.png");
  EXPECT_TRUE(b.filter->IsPathAllowed("a.tmp", kDir, image));
}

TEST(ContentFilter, ConstructionErrors) {
  struct Case {
    const char* name;
    types::ContentRule rule;
    std::vector<std::string> network;
    std::string prefix;
  };
  types::ContentRule badInclude, badExclude, badGlobal, mimeAndTypes, mimeAndExclude, tree, network;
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
      {"exclusion off", types::ContentRule{}, {"/Volumes/Share"},
       "non empty network paths to exclude provided when exclusion is false in content rule"},
  };
  for (const auto& c : cases) {
    std::string text = BuildError(c.rule, "/src", c.network);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << ": " << text;
  }

  auto r = NewFilter(nullptr, "/src", {}, types::ContentRule{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "logger cannot be nil");
}

TEST(ContentFilter, InvalidGlobalExpressionIsLoggedAndLeftOut) {
  types::ContentRule rule;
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

TEST(ContentFilter, LogsTheWholeRuleWithFieldNames) {
  types::ContentRule rule;
  rule.IncludeTypes = {"*.txt", "*.md"};
  rule.NetworkPathExclusion = true;
  rule.AccessTierPolicy = kit::Bytes("\x01\x02");
  auto b = Build(rule, "/src", {"/Volumes/A", "/Volumes/B"});
  ASSERT_NE(b.filter, nullptr);
  Line info = b.log->Find("NewFilter");
  EXPECT_EQ(info.Get("rule"),
            "{IncludeTypes:[*.txt *.md] ExcludeTypes:[] IncludeFolders:[] ExcludeFolders:[] "
            "CaseInsensitiveIncExc:false GlobalExcludeTypes:[] GlobalExcludeFolders:[] "
            "GlobalRegex:[] OnlineMailExcludes:[] PathSelection:[] MimeTypes:[] AdcBaud:false "
            "NetworkPathExclusion:true RelativePathExclusion:false SkipEmptyFolders:false "
            "ExcludeTRM:false DataAccessAllowed:false FsetAtStorageAccount:false "
            "AccessTierPolicy:[1 2]}");
  EXPECT_EQ(info.Get("networkPathsToExclude"), "[/Volumes/A /Volumes/B]");
}

TEST(ContentFilter, GlobalRulesUseFullOrRelativePath) {
  types::ContentRule rule;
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
  types::ContentRule rule;
  rule.GlobalRegex = {"(a+)+$", "never"};
  ClockGuard clock;
  auto b = Build(rule, "/src", {});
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
  types::ContentRule include;
  include.IncludeTypes = {"(a+)+"};
  ClockGuard clock;
  auto b = Build(include, "/src", {});
  ASSERT_NE(b.filter, nullptr);
  const std::string name = std::string(48, 'a') + "!";
  EXPECT_FALSE(b.filter->IsPathAllowed(name, kFile, kNoAttrs));  // no include matched
  EXPECT_EQ(b.log->Find("Timeout err while matching regex").Get("Error"), "match timeout after 2s");

  types::ContentRule exclude;
  exclude.ExcludeTypes = {"(a+)+"};
  auto e = Build(exclude, "/src", {});
  ASSERT_NE(e.filter, nullptr);
  EXPECT_TRUE(e.filter->IsPathAllowed(name, kFile, kNoAttrs));  // no exclude matched
  EXPECT_FALSE(e.filter->IsPathAllowed("AAA", kFile, kNoAttrs));
}

TEST(ContentFilter, PathSelectionIncludeUnderExclude) {
  types::ContentRule rule;
  rule.PathSelection = {"-/", "+Users/u/Documents"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"Users", kDir, true},
                            {"Users/u", kDir, true},
                            {"Users/v", kDir, false},
                            {"Users/u/Music", kDir, false},
                            {"Users/u/Documents/a.txt", kFile, true},
                            {"users/u/Documents/a.txt", kFile, false}});
  EXPECT_EQ(b.log->Find("Following path got filtered against path selection filter").Get("path"),
            "users/u/Documents/a.txt");
}

TEST(ContentFilter, PathSelectionExcludeUnderInclude) {
  types::ContentRule rule;
  rule.PathSelection = {"+/", "-a", "+a/b"};
  auto b = Build(rule);
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"a/x", kFile, false},
                            {"a/b", kDir, true},
                            {"a/b/c.txt", kFile, true},
                            {"z.txt", kFile, true}});
  auto all = Build(types::ContentRule{});
  ASSERT_NE(all.filter, nullptr);
  EXPECT_TRUE(all.filter->IsPathStringAllowed("any/path/at/all"));
}

TEST(ContentFilter, OnDemandEntriesAreRefusedEvenAsFolders) {
  auto b = Build(types::ContentRule{});
  ASSERT_NE(b.filter, nullptr);
  types::ActiveAttr onDemand;
  onDemand.OneDriveOnDemand = true;
  EXPECT_FALSE(b.filter->IsPathAllowed("Cloud", kDir, onDemand));
  Line l = b.log->Find("Following path got filtered against OneDrive On-Demand check");
  EXPECT_EQ(l.Get("objectType"), "Folder");
  EXPECT_EQ(l.Get("path"), "Cloud");
  EXPECT_TRUE(b.filter->IsPathAllowed("Cloud", kDir, kNoAttrs));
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
  types::ContentRule rule;
  rule.NetworkPathExclusion = true;
  for (const std::string& given : {Share(), Share() + "/"}) {
    // The source itself lies under root_; treat root_/Volumes/Share as a mount seen from it.
    auto b = Build(rule, root_.string(), {given, ""});
    ASSERT_NE(b.filter, nullptr);
    ExpectAnswers(*b.filter, {{"Volumes/Share", kDir, false},
                              {"Volumes/Share/docs", kDir, false},
                              {"Volumes/Share/docs/a.txt", kFile, false},
                              {"Volumes/Other", kDir, true},
                              {"Volumes/ShareX", kDir, true},
                              {"src/Share", kDir, true}});
    EXPECT_EQ(b.log->Find("Following path got filtered against network path exclude").Get("path"),
              Share() + "/docs/a.txt");
  }
}

TEST_F(NetworkPaths, LinkIntoShareIsRefusedOtherLinksAreNot) {
  fs::create_directory_symlink(root_ / "Volumes" / "Share" / "docs", root_ / "src" / "toShare");
  fs::create_directory_symlink(root_ / "Volumes" / "Other", root_ / "src" / "toOther");
  fs::create_symlink(root_ / "Volumes" / "gone", root_ / "src" / "dangling");
  types::ContentRule rule;
  rule.NetworkPathExclusion = true;
  auto b = Build(rule, Src(), {Share()});
  ASSERT_NE(b.filter, nullptr);
  ExpectAnswers(*b.filter, {{"toShare", types::ObjType::SoftLinkFolder, false},
                            {"toOther", types::ObjType::SoftLinkFolder, true},
                            {"toShare", types::ObjType::Unknown, true},  // only links are resolved
                            {"dangling", types::ObjType::SoftLinkFile, true}});
  EXPECT_TRUE(b.filter->IsPathStringAllowed("toShare"));
  Line l = b.log->Find("Failed to get resolved path");
  EXPECT_EQ(l.level, "error");
  EXPECT_EQ(l.Get("path"), Src() + "/dangling");
}

TEST_F(NetworkPaths, UnresolvableForLackOfPermissionIsRefused) {
  fs::create_directories(root_ / "locked" / "inner");
  fs::create_directory_symlink(root_ / "locked" / "inner", root_ / "src" / "toLocked");
  fs::permissions(root_ / "locked", fs::perms::none);
  types::ContentRule rule;
  rule.NetworkPathExclusion = true;
  // Root reads any folder: the question is asked in a child that gives up root first.
  auto ask = [&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    auto b = Build(rule, Src(), {Share()});
    if (b.filter == nullptr) std::_Exit(4);
    if (b.filter->IsPathAllowed("toLocked", types::ObjType::SoftLinkFolder, kNoAttrs)) std::_Exit(5);
    if (b.log->Find("Access denied error for symlink with getting resolved path").level !=
        "error") {
      std::_Exit(6);
    }
    std::_Exit(0);
  };
  // "fast" forks here, so the child shares this fixture's folder and the parent's TearDown
  // removes it; "threadsafe" would rerun SetUp in the child and leave a second folder behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(ask(), ::testing::ExitedWithCode(0), "");
}

TEST(ContentFilter, SharedByManyThreads) {
  types::ContentRule rule;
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
        if (b.filter->IsPathAllowed(p, kFile, kNoAttrs) != (k == 3)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halvo
