#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "keychain/native.h"
#include "secret/ambrel.h"

namespace {

// A private folder with a keychain file path inside it.
class TempKeychain {
 public:
  TempKeychain() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "svcsecret-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "System.keychain").string();
  }
  ~TempKeychain() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& path() const { return path_; }
  void Store(const std::string& account, const std::string& password) {
    ASSERT_EQ(keychain::cStoreKeychainItem(path_.c_str(), ambrel::kServiceName, account.c_str(),
                                           password.data(),
                                           static_cast<std::uint32_t>(password.size())),
              0);
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

TEST(GetKeychainItem, ReadsTheUsersItem) {
  TempKeychain kc;
  kc.Store("DATAPLANE_SECRET (alice)", std::string("pw\0rd", 5));
  auto item = ambrel::GetKeychainItem(kc.path(), "alice", "DATAPLANE_SECRET");
  ASSERT_TRUE(item.ok()) << item.error().Text();
  EXPECT_EQ(*item, std::string("pw\0rd", 5));
}

TEST(GetKeychainItem, NotFound) {
  TempKeychain kc;
  kc.Store("DATAPLANE_SECRET (alice)", "pw");
  auto item = ambrel::GetKeychainItem(kc.path(), "", "DATAPLANE_SECRET");
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().Text(),
            "failed to get keychain item: status code -25300, errmsg: The specified item could "
            "not be found in the keychain.");
}

TEST(GetKeychainItem, MissingKeychainFolder) {
  auto item = ambrel::GetKeychainItem("/nonexistent-folder/System.keychain", "u", "K");
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().Text().rfind("failed to get keychain item: status code -25294, errmsg: ", 0),
            0u)
      << item.error().Text();
}

TEST(GetErrorMessage, KnownStatus) {
  auto msg = ambrel::GetErrorMessage(-25300);
  ASSERT_TRUE(msg.ok());
  EXPECT_EQ(*msg, "The specified item could not be found in the keychain.");
}

}  // namespace
