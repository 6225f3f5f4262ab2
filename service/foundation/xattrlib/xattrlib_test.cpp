#include "xattrlib/xattrlib.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include "svctest/hex.h"
#include "svctest/temp_dir.h"

namespace xattrlib {
namespace {

using svctest::Hex;

class TempDir : public svctest::TempDirTest {
 protected:
  std::string File(const std::string& name, const std::string& content = "x") { return Write(name, content); }
  static void SetRaw(const std::string& p, const std::string& name, const std::string& v) {
    ASSERT_EQ(::lsetxattr(p.c_str(), name.c_str(), v.data(), v.size(), 0), 0) << name;
  }
};

// An object whose attribute calls the test scripts: values too large for
// this platform, names that vanish, names the system refuses.
class FakeTarget : public Target {
 public:
  std::map<std::string, std::string> attrs;  // system names
  std::set<std::string> vanish;              // listed, then gone
  std::set<std::string> refuse;              // setting fails with EPERM
  std::map<std::string, size_t> sizes;       // reported value sizes (for huge values)
  std::vector<size_t> getBuffers;

  ssize_t List(char* buf, size_t size) override {
    std::string all;
    for (const auto& [k, v] : attrs) all += k + '\0';
    for (const auto& k : vanish) all += k + '\0';
    if (!buf) return static_cast<ssize_t>(all.size());
    if (size < all.size()) return -ERANGE;
    std::copy(all.begin(), all.end(), buf);
    return static_cast<ssize_t>(all.size());
  }
  ssize_t Get(const std::string& n, char* buf, size_t size) override {
    getBuffers.push_back(size);
    if (vanish.count(n)) return -ENODATA;
    if (auto it = sizes.find(n); it != sizes.end()) return it->second > size ? -ERANGE : ssize_t(it->second);
    const std::string& v = attrs.at(n);
    if (v.size() > size) return -ERANGE;
    std::copy(v.begin(), v.end(), buf);
    return static_cast<ssize_t>(v.size());
  }
  int Set(const std::string& n, std::string_view v) override {
    if (refuse.count(n)) return -EPERM;
    attrs[n] = std::string(v);
    return 0;
  }
};

TEST_F(TempDir, NoAttributesGiveZeroBytes) {
  std::string p = File("f");
  auto r = GetXattrs(p);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value.size(), 0u);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  auto rf = GetFileXattrs(fd);
  ::close(fd);
  EXPECT_FALSE(rf.err);
  EXPECT_EQ(rf.value.size(), 0u);
}

TEST_F(TempDir, NamesSortedAndBlobBytesExact) {
  std::string p = File("f");
  SetRaw(p, "user.b", "2");
  SetRaw(p, "user.a", "");
  auto r = GetXattrs(p);
  ASSERT_FALSE(r.err) << r.err.Text();
  // 1, array of 2, {"a":"a","b":bin ""}, {"a":"b","b":bin "2"}
  EXPECT_EQ(Hex(r.value.view()), "019282A161A161A162C40082A161A162A162C40132");
}

TEST_F(TempDir, ValueOfExactly1024BytesIsReadWhole) {
  std::string p = File("f");
  std::string v(1024, 'v');
  SetRaw(p, "user.k", v);
  auto t = PathTarget(p);
  auto got = ReadValue(*t, "k");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, v);
}

TEST_F(TempDir, RoundTripThroughDescriptorAndPath) {
  std::string src = File("src"), dst = File("dst");
  SetRaw(src, "user.com.apple.quarantine", "q");
  SetRaw(src, "user.z", std::string(300, 'z'));  // bin16 length form
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  auto blob = GetFileXattrs(fd);
  ::close(fd);
  ASSERT_FALSE(blob.err);
  auto decoded = DecodeBlob(blob.value);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].Xkey, "com.apple.quarantine");  // stored without the Linux prefix
  EXPECT_FALSE(SetXattrs(blob.value, dst));
  EXPECT_EQ(GetXattrs(dst).value, blob.value);
  std::string dst2 = File("dst2");
  int wfd = ::open(dst2.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_FALSE(SetFileXattrs(blob.value, wfd));
  ::close(wfd);
  EXPECT_EQ(GetXattrs(dst2).value, blob.value);
}

TEST_F(TempDir, PathCallsDoNotFollowSymlinks) {
  std::string target = File("t");
  SetRaw(target, "user.a", "1");
  std::string link = dir_ + "/l";
  ASSERT_EQ(::symlink("t", link.c_str()), 0);
  // Reading the link gives the link's own (no) attributes.
  EXPECT_EQ(GetXattrs(link).value.size(), 0u);
  // Writing by the link's path goes to the link (Linux refuses user names
  // there), never to its target.
  auto other = GetXattrs(target).value;
  std::string src = File("src");
  SetRaw(src, "user.b", "2");
  kit::Error e = SetXattrs(GetXattrs(src).value, link);
  EXPECT_TRUE(e);
  EXPECT_EQ(GetXattrs(target).value, other);
}

TEST(Blob, WriteRefusalsAndBadVersions) {
  FakeTarget t;
  EXPECT_FALSE(Set(t, kit::Bytes()));  // empty blob: nothing to do
  kit::Error e = Set(t, kit::Bytes(std::string("\x02\x90", 2)));
  EXPECT_EQ(e.Text(), "invalid version: 2 received");
  e = Set(t, kit::Bytes(std::string("\x01", 1)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("failed msgpack unmarshal for xattrs: ", 0), 0u) << e.Text();
  EXPECT_TRUE(t.attrs.empty());

  auto blob = EncodeBlob({{"a", kit::Bytes("1")}, {"b", kit::Bytes("2")}, {"c", kit::Bytes("3")}});
  ASSERT_TRUE(blob.ok());
  t.refuse = {"user.a"};
  e = Set(t, *blob);
  EXPECT_EQ(e.Text(), "set xattr failed: operation not permitted");
  EXPECT_EQ(t.attrs, (std::map<std::string, std::string>{{"user.b", "2"}, {"user.c", "3"}}));
}

TEST(Blob, HugeAndVanishedValuesAreLeftOutAndReported) {
  FakeTarget t;
  t.attrs = {{"user.a", "1"}, {"user.c", "3"}};
  t.sizes = {{"user.big", 40u << 20}};
  t.attrs["user.big"] = "";
  t.vanish = {"user.b"};
  auto r = Get(t);
  auto decoded = DecodeBlob(r.value);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].Xkey, "a");
  EXPECT_EQ((*decoded)[1].Xkey, "c");
  // Failures listed last to first, the first one innermost.
  EXPECT_EQ(r.err.Text(),
            "failed to retrieve xattrs value for key big: value too large for defined data type: "
            "failed to retrieve xattrs value for key b: no data available");
  EXPECT_EQ(kit::ErrnoOf(kit::Root(r.err)), ENODATA);
  // The huge value was tried with buffers doubling from 1 KiB up to 32 MiB.
  size_t largest = 0;
  for (size_t s : t.getBuffers) largest = std::max(largest, s);
  EXPECT_EQ(largest, 32u << 20);
}

TEST(Blob, EncodingForms) {
  std::vector<fs::Xattr> many;
  for (int i = 0; i < 16; ++i) many.push_back({std::string(32, char('a' + i)), kit::Bytes::Nil()});
  auto blob = EncodeBlob(many);
  ASSERT_TRUE(blob.ok());
  // array16 header, then a map whose name uses str8 (32 bytes) and whose
  // empty value is binary, never nil.
  EXPECT_EQ(Hex(blob->view().substr(0, 9)), "01DC001082A161D920");
  EXPECT_EQ(Hex(blob->view().substr(41, 4)), "A162C400");
  EXPECT_EQ(EncodeBlob({})->size(), 0u);
}

}  // namespace
}  // namespace xattrlib
