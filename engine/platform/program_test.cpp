#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/program.h"
#include "platform/programs.h"
#include "platform/wifi.h"

namespace fs = std::filesystem;
using namespace engine_platform;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "velmar-prog-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string script(const std::string& name, const std::string& body) const {
    const auto p = path / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
};

TEST(Program, ArgumentsAreSeparateEntriesAndOutputIsCaptured) {
  TempDir d;
  const auto s = d.script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3\n");
  auto r = program::run(s, {"-getairportnetwork", "en0; touch x", "a b", ""});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->out, "[-getairportnetwork][en0; touch x][a b][]");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(fs::exists(d.path / "x"));
}

TEST(Program, StartFailuresAndRelativePaths) {
  auto missing = program::run("/nonexistent/velmar-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().raw_os_error(), ENOENT);
  // A bare name would go through the search path: refused before anything runs.
  EXPECT_FALSE(program::run("sh", {"-c", "true"}));
}

TEST(Program, SignalledProgramHasNoExitCode) {
  TempDir d;
  auto r = program::run(d.script("kill", "printf partial; kill -9 $$\n"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "partial");
  EXPECT_EQ(r->exit_status, -1);
}

TEST(Program, OutputIsCappedAndDrained) {
  TempDir d;
  auto r = program::run(d.script("big", "head -c 3000000 /dev/zero; exit 4\n"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), program::kMaxOutput);
  EXPECT_EQ(r->exit_status, 4);  // the rest was read, so the program ran to its end
}

TEST(Programs, LinuxVersionSourceAndTableOverride) {
  programs::reset_paths();
  auto v = programs::product_version();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, "15.0\n");
  EXPECT_EQ(v->exit_status, 0);

  TempDir d;
  auto p = programs::default_paths();
  p.sw_vers = d.script("sw_vers", "[ \"$1\" = -productVersion ] && echo 14.6.1\n");
  programs::set_paths(p);
  v = programs::product_version();
  programs::reset_paths();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->out, "14.6.1\n");
}

TEST(Wifi, IwLinkOutput) {
  const struct {
    std::string out, ssid;
  } cases[] = {
      {"Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: My Net\n\tfreq: 2412\n", "My Net"},
      {"Not connected.\n", ""},
      {"", ""},
      {"Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: caf\\xc3\\xa9\\x20x\n", "caf\xc3\xa9 x"},
      {"\tSSID: bad\\xzz\\xff\n", "bad\\xzz\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(wifi::parse_iw_link(c.out), c.ssid) << c.out;
}

TEST(Wifi, IwByTablePathWithInterfaceAsItsOwnArgument) {
  TempDir d;
  auto p = programs::default_paths();
  p.iw = d.script("iw", "[ \"$1 $2 $3\" = 'dev wl an0 link' ] || exit 1\nprintf 'Connected\\n\\tSSID: Home\\n'\n");
  programs::set_paths(p);
  wifi::IwWifiClient c;
  EXPECT_EQ(c.ssid("wl an0"), std::optional<std::string>("Home"));
  EXPECT_EQ(c.ssid("wlan0"), std::nullopt);  // exit 1
  p.iw = (d.path / "absent").string();
  programs::set_paths(p);
  EXPECT_EQ(c.ssid("wl an0"), std::nullopt);
  programs::reset_paths();
}

TEST(Wifi, FakeTable) {
  wifi::FakeWifiClient f({{"en0", "Office"}, {"en1", ""}});
  EXPECT_EQ(f.ssid("en0"), std::optional<std::string>("Office"));
  EXPECT_EQ(f.ssid("en1"), std::optional<std::string>(""));
  EXPECT_EQ(f.ssid("en9"), std::nullopt);
}

}  // namespace
