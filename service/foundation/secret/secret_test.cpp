#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "keychain/native.h"
#include "secret/ambrel.h"
#include "secret/decrypt_secret.h"
#include "security/gcm.h"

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

// Sets USER_NAME (or unsets it for none) for one test and restores it after.
class UserName {
 public:
  explicit UserName(const char* value) {
    if (const char* old = std::getenv("USER_NAME")) saved_ = old;
    if (value) {
      setenv("USER_NAME", value, 1);
    } else {
      unsetenv("USER_NAME");
    }
  }
  ~UserName() {
    if (saved_) {
      setenv("USER_NAME", saved_->c_str(), 1);
    } else {
      unsetenv("USER_NAME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

std::string Seal(const std::string& secret, const std::string& password) {
  auto token = security::EncryptSecretGCM(secret, password);
  EXPECT_TRUE(token.ok());
  return token.ok() ? *token : "";
}

TEST(DecryptSecret, WithUserName) {
  TempKeychain kc;
  kc.Store("DATAPLANE_SECRET (alice)", "keychain-password");
  UserName user("alice");
  std::string token = Seal("the service secret", "keychain-password");
  for (const char* first : {"", "anything at all"}) {
    auto secret = security::DecryptSecret(first, token, kc.path());
    ASSERT_TRUE(secret.ok()) << secret.error().Text();
    EXPECT_EQ(*secret, "the service secret");
  }
}

TEST(DecryptSecret, WithoutUserNameLooksUpEmptyParentheses) {
  TempKeychain kc;
  kc.Store("DATAPLANE_SECRET (alice)", "pw-alice");
  std::string token = Seal("s", "pw-none");
  {
    UserName user(nullptr);
    auto secret = security::DecryptSecret("", token, kc.path());
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error().Text().rfind("failed to get keychain item: status code -25300, ", 0), 0u)
        << secret.error().Text();
  }
  kc.Store("DATAPLANE_SECRET ()", "pw-none");
  UserName user(nullptr);
  auto secret = security::DecryptSecret("", token, kc.path());
  ASSERT_TRUE(secret.ok()) << secret.error().Text();
  EXPECT_EQ(*secret, "s");
}

TEST(DecryptSecret, TokenErrorsPassThrough) {
  TempKeychain kc;
  kc.Store("DATAPLANE_SECRET (bob)", "right");
  UserName user("bob");
  auto wrong = security::DecryptSecret("", Seal("s", "wrong"), kc.path());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text().rfind("decryption failed", 0), 0u) << wrong.error().Text();
  auto garbled = security::DecryptSecret("", "not base64 !!", kc.path());
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.error().Text().rfind("base64 decoding failed", 0), 0u) << garbled.error().Text();
}

}  // namespace
