#include "keychain/keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keychain/native.h"

namespace keychain {
namespace {

using namespace std::string_literals;

const Access kAccess{"test access", {"/usr/bin/a", "/usr/bin/b"}};

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keychain_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/login.keychain";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void WriteRaw(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    ::chmod(path.c_str(), mode);
  }

  std::string dir_;
  std::string path_;
};

TEST_F(KeychainTest, AddFindModifyDelete) {
  std::string value;
  EXPECT_EQ(FindGenericPassword(path_, "svc", "acct", &value), kItemNotFound);
  ASSERT_EQ(AddGenericPassword(path_, "svc", "acct", "first", kAccess), kSuccess);

  Access access;
  ASSERT_EQ(FindGenericPassword(path_, "svc", "acct", &value, &access), kSuccess);
  EXPECT_EQ(value, "first");
  EXPECT_EQ(access.description, kAccess.description);
  EXPECT_EQ(access.trusted_apps, kAccess.trusted_apps);

  ASSERT_EQ(ModifyGenericPassword(path_, "svc", "acct", "second"), kSuccess);
  ASSERT_EQ(FindGenericPassword(path_, "svc", "acct", &value, &access), kSuccess);
  EXPECT_EQ(value, "second");
  EXPECT_EQ(access.trusted_apps, kAccess.trusted_apps);  // a modify keeps the access list

  // Service and account both key the item.
  EXPECT_EQ(FindGenericPassword(path_, "svc", "other", &value), kItemNotFound);
  EXPECT_EQ(FindGenericPassword(path_, "other", "acct", &value), kItemNotFound);

  ASSERT_EQ(DeleteGenericPassword(path_, "svc", "acct"), kSuccess);
  EXPECT_EQ(FindGenericPassword(path_, "svc", "acct", &value), kItemNotFound);
  EXPECT_EQ(DeleteGenericPassword(path_, "svc", "acct"), kItemNotFound);
}

TEST_F(KeychainTest, MissingItemsAndDuplicates) {
  EXPECT_EQ(ModifyGenericPassword(path_, "s", "a", "v"), kItemNotFound);
  EXPECT_EQ(DeleteGenericPassword(path_, "s", "a"), kItemNotFound);
  EXPECT_FALSE(std::filesystem::exists(path_));  // failed changes create no keychain

  ASSERT_EQ(AddGenericPassword(path_, "s", "a", "v", kAccess), kSuccess);
  EXPECT_EQ(AddGenericPassword(path_, "s", "a", "w", kAccess), kDuplicateItem);
  std::string value;
  ASSERT_EQ(FindGenericPassword(path_, "s", "a", &value), kSuccess);
  EXPECT_EQ(value, "v");
}

TEST_F(KeychainTest, ValuesKeepEveryByte) {
  const std::vector<std::string> values = {""s, "\0"s, "a\0b"s, "\xff\0\x01\0"s,
                                           std::string(100000, '\0')};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::string account = "acct" + std::to_string(i);
    ASSERT_EQ(AddGenericPassword(path_, "svc", account, values[i], kAccess), kSuccess);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    std::string account = "acct" + std::to_string(i);
    std::string value = "junk";
    ASSERT_EQ(FindGenericPassword(path_, "svc", account, &value), kSuccess);
    EXPECT_EQ(value, values[i]);

    char* buf = nullptr;
    std::uint32_t len = 99;
    ASSERT_EQ(cGetKeychainItem(path_.c_str(), "svc", account.c_str(), &buf, &len), kSuccess);
    ASSERT_NE(buf, nullptr);  // even for an empty value
    EXPECT_EQ(std::string(buf, len), values[i]);
    std::free(buf);
  }
}

TEST_F(KeychainTest, FileIsPrivateAndKeychainsAreApart) {
  const std::string other = dir_ + "/other.keychain";
  ASSERT_EQ(AddGenericPassword(path_, "svc", "acct", "one", kAccess), kSuccess);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string value;
  EXPECT_EQ(FindGenericPassword(other, "svc", "acct", &value), kItemNotFound);
  ASSERT_EQ(AddGenericPassword(other, "svc", "acct", "two", kAccess), kSuccess);
  ASSERT_EQ(FindGenericPassword(path_, "svc", "acct", &value), kSuccess);
  EXPECT_EQ(value, "one");
  ASSERT_EQ(FindGenericPassword(other, "svc", "acct", &value), kSuccess);
  EXPECT_EQ(value, "two");
}

TEST_F(KeychainTest, LocationRules) {
  const std::string open_dir = dir_ + "/open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 01777), 0);
  const std::string group_writable = dir_ + "/gw.keychain";
  WriteRaw(group_writable, EncodeKeychain({}), 0620);
  const std::string link = dir_ + "/link.keychain";
  WriteRaw(dir_ + "/target.keychain", EncodeKeychain({}));
  ASSERT_EQ(::symlink((dir_ + "/target.keychain").c_str(), link.c_str()), 0);
  const std::string folder = dir_ + "/folder.keychain";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  struct Case {
    std::string path;
    Status want;
  };
  const std::vector<Case> cases = {
      {"", kParamError},
      {dir_ + "/with\0nul"s, kParamError},
      {dir_ + "/", kParamError},
      {dir_ + "/missing/x.keychain", kNoSuchKeychain},
      {open_dir + "/x.keychain", kUnsafeLocation},
      {group_writable, kUnsafeLocation},
      {link, kInvalidKeychain},
      {folder, kInvalidKeychain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string value;
    EXPECT_EQ(FindGenericPassword(c.path, "s", "a", &value), c.want);
    EXPECT_EQ(AddGenericPassword(c.path, "s", "a", "v", kAccess), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(open_dir + "/x.keychain"));
}

TEST_F(KeychainTest, EncodingGolden) {
  const std::vector<Item> items = {{"s", "ab", "\0z"s, {"d", {"/x"}}}};
  const std::string want =
      "VKCH"
      "\x01\0\0\0"
      "\x01\0\0\0"
      "\x01\0\0\0s"
      "\x02\0\0\0ab"
      "\x02\0\0\0\0z"
      "\x01\0\0\0d"
      "\x01\0\0\0"
      "\x02\0\0\0/x"s;
  EXPECT_EQ(EncodeKeychain(items), want);
  std::vector<Item> back;
  ASSERT_EQ(DecodeKeychain(want, &back), kSuccess);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].password, "\0z"s);
  EXPECT_EQ(back[0].access.trusted_apps, std::vector<std::string>{"/x"});
}

TEST_F(KeychainTest, DamagedFilesAreRefused) {
  const std::string good = EncodeKeychain({{"svc", "acct", "pw", kAccess}, {"s", "a", "", {}}});
  std::vector<Item> items;
  ASSERT_EQ(DecodeKeychain(good, &items), kSuccess);
  // Every cut short file, trailing garbage, a wrong magic or version, a huge count.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_EQ(DecodeKeychain(good.substr(0, n), &items), kInvalidKeychain) << n;
  }
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_version = good;
  bad_version[4] = 2;
  std::string huge_count = good.substr(0, 8) + "\xff\xff\xff\xff"s;
  for (const std::string& bytes : {good + "x", bad_magic, bad_version, huge_count}) {
    EXPECT_EQ(DecodeKeychain(bytes, &items), kInvalidKeychain);
  }

  WriteRaw(path_, good.substr(0, good.size() - 1));
  std::string value;
  EXPECT_EQ(FindGenericPassword(path_, "svc", "acct", &value), kInvalidKeychain);
  EXPECT_EQ(AddGenericPassword(path_, "x", "y", "z", kAccess), kInvalidKeychain);
  EXPECT_EQ(ReadRaw(path_), good.substr(0, good.size() - 1));  // left as it was
}

TEST_F(KeychainTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kProcesses = 3;
  constexpr int kPerWorker = 15;
  auto work = [&](const std::string& prefix) {
    int failures = 0;
    for (int i = 0; i < kPerWorker; ++i) {
      std::string account = prefix + std::to_string(i);
      failures += AddGenericPassword(path_, "svc", account, account, kAccess) != kSuccess;
      failures += ModifyGenericPassword(path_, "svc", account, account + "!") != kSuccess;
    }
    return failures;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(work("p" + std::to_string(p) + "-") == 0 ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { failures[t] = work("t" + std::to_string(t) + "-"); });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  }
  for (int f : failures) EXPECT_EQ(f, 0);

  std::vector<Item> items;
  ASSERT_EQ(ListItems(path_, &items), kSuccess);
  EXPECT_EQ(items.size(), std::size_t{(kThreads + kProcesses) * kPerWorker});
  for (const Item& item : items) EXPECT_EQ(item.password, item.account + "!");
}

TEST_F(KeychainTest, NativeStoreUpdateRemove) {
  const std::string value = "pw\0tail"s;
  ASSERT_EQ(cUpdateKeychainItem(path_.c_str(), "com.example", "k (u)", value.data(),
                                static_cast<std::uint32_t>(value.size())),
            kItemNotFound);
  ASSERT_EQ(cStoreKeychainItem(path_.c_str(), "com.example", "k (u)", value.data(),
                               static_cast<std::uint32_t>(value.size())),
            kSuccess);
  std::string read;
  Access access;
  ASSERT_EQ(FindGenericPassword(path_, "com.example", "k (u)", &read, &access), kSuccess);
  EXPECT_EQ(read, value);
  EXPECT_EQ(access.description, kAccessDescription);
  EXPECT_EQ(access.trusted_apps,
            std::vector<std::string>(kTrustedApplications.begin(), kTrustedApplications.end()));

  ASSERT_EQ(cUpdateKeychainItem(path_.c_str(), "com.example", "k (u)", nullptr, 0), kSuccess);
  ASSERT_EQ(FindGenericPassword(path_, "com.example", "k (u)", &read), kSuccess);
  EXPECT_EQ(read, "");

  // The empty account is an account like any other.
  ASSERT_EQ(cStoreKeychainItem(path_.c_str(), "com.example", "", "x", 1), kSuccess);
  EXPECT_EQ(cRemoveKeychainItem(path_.c_str(), "com.example", nullptr), kSuccess);
  EXPECT_EQ(cRemoveKeychainItem(path_.c_str(), "com.example", ""), kItemNotFound);
  EXPECT_EQ(cRemoveKeychainItem(path_.c_str(), "com.example", "k (u)"), kSuccess);

  char* out = nullptr;
  std::uint32_t len = 7;
  EXPECT_EQ(cGetKeychainItem(path_.c_str(), "com.example", "k (u)", &out, &len), kItemNotFound);
  EXPECT_EQ(out, nullptr);  // failures leave the outputs alone
  EXPECT_EQ(len, 7u);
}

TEST(KeychainAccess, CreateAccessRefusesIncompleteInput) {
  Access access;
  EXPECT_EQ(create_access("d", {"/a", "/b"}, &access), kSuccess);
  EXPECT_EQ(access.trusted_apps, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(create_access(nullptr, {"/a"}, &access), kAccessCreateFailed);
  EXPECT_EQ(create_access("d", {}, &access), kAccessCreateFailed);
  EXPECT_EQ(create_access("d", {"relative"}, &access), kAccessCreateFailed);
}

TEST(KeychainMessages, TableAndUnknownCodes) {
  struct Case {
    Status status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {kSuccess, "No error."},
      {kItemNotFound, "The specified item could not be found in the keychain."},
      {kDuplicateItem, "The specified item already exists in the keychain."},
      {kAccessCreateFailed, "The access object for the item could not be created."},
      {12345, "Unknown keychain status 12345."},
      {-2147483647 - 1, "Unknown keychain status -2147483648."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorMessage(c.status), c.message);
    char* text = nullptr;
    std::uint32_t len = 0;
    ASSERT_EQ(cGetErrorMessageString(c.status, &text, &len), kSuccess);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, len), c.message);
    EXPECT_EQ(text[len], '\0');
    std::free(text);
  }
}

}  // namespace
}  // namespace keychain
